// Broadcasts across processes: every top-level window of every process gets
// them, message-only windows do not.
#include <gtest/gtest.h>

#include <string>

#include "tests/testlib/testlib.h"

#if !defined(_WIN32)
#include <filesystem>

#include "platform/broadcast.h"
#include "platform/sysroot.h"
#endif

namespace {

constexpr DWORD kLong = 30000;  // only against hangs

// A child process with a hidden top-level and a message-only window.
class Listener {
 public:
  Listener()
      : ready_name_(xqt::unique_name("ready")),
        got_name_(xqt::unique_name("got")),
        ready_(CreateEventW(nullptr, FALSE, FALSE, ready_name_.c_str())),
        got_(CreateEventW(nullptr, FALSE, FALSE, got_name_.c_str())) {
    process_ = xqt::spawn_child(u"window_listen " + ready_name_ + u" " + got_name_, &pid_);
  }
  ~Listener() {
    if (process_) xqt::wait_child(process_, 1);
    CloseHandle(ready_);
    CloseHandle(got_);
  }
  bool started() { return process_ && WaitForSingleObject(ready_, kLong) == WAIT_OBJECT_0; }
  bool got() { return WaitForSingleObject(got_, kLong) == WAIT_OBJECT_0; }
  int exit_code() {
    int code = xqt::wait_child(process_, kLong);
    process_ = nullptr;
    return code;
  }
  HANDLE process() const { return process_; }
  DWORD pid() const { return pid_; }

 private:
  std::u16string ready_name_, got_name_;
  HANDLE ready_, got_;
  HANDLE process_ = nullptr;
  DWORD pid_ = 0;
};

TEST(WindowBroadcasts, PowerMessagesReachHiddenWindowsOfEveryProcessButNotMessageOnlyOnes) {
  Listener a, b;
  ASSERT_TRUE(a.started());
  ASSERT_TRUE(b.started());
  ASSERT_TRUE(PostMessageW(HWND_BROADCAST, WM_POWERBROADCAST, PBT_APMSUSPEND, 0));
  EXPECT_TRUE(a.got());
  EXPECT_TRUE(b.got());
  // The resume ends both listeners; each tells whether its message-only window heard anything.
  ASSERT_TRUE(PostMessageW(HWND_BROADCAST, WM_POWERBROADCAST, PBT_APMRESUMEAUTOMATIC, 0));
  EXPECT_EQ(a.exit_code(), 0);
  EXPECT_EQ(b.exit_code(), 0);
}

#if !defined(_WIN32)

// The sending side that the device tree and `xqsim suspend|resume` use.
TEST(WindowBroadcasts, DeviceChangeFromTheBroadcastFunction) {
  Listener a;
  ASSERT_TRUE(a.started());
  EXPECT_GE(xq::broadcast::post(WM_DEVICECHANGE, DBT_DEVNODES_CHANGED, 0), 1);
  EXPECT_TRUE(a.got());
  xq::broadcast::post(WM_POWERBROADCAST, PBT_APMRESUMEAUTOMATIC, 0);
  EXPECT_EQ(a.exit_code(), 0);
}

TEST(WindowBroadcasts, AKilledProcessIsSkippedAndItsSocketRemoved) {
  Listener a;
  ASSERT_TRUE(a.started());
  const std::string socket = xq::sysroot::runtime_subdir("win") + "/w-" + std::to_string(a.pid());
  ASSERT_TRUE(std::filesystem::exists(socket));
  ASSERT_TRUE(TerminateProcess(a.process(), 9));
  ASSERT_EQ(WaitForSingleObject(a.process(), kLong), WAIT_OBJECT_0);
  EXPECT_EQ(xq::broadcast::post(WM_DEVICECHANGE, DBT_DEVNODES_CHANGED, 0), 0);
  EXPECT_FALSE(std::filesystem::exists(socket));
}

#endif

}  // namespace
