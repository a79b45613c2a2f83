// The engine as a process, installed and started as the mixer ASIO driver
// starts it: it runs in the background, says so through the pop-up program,
// hands out its log on the debug pipe, starts the companion, refuses a
// second start and ends cleanly when its window is closed.
#include <gtest/gtest.h>

#include <string>

#include "tests/mixer/engine_install.h"

namespace {

using namespace xqt::engine;
using xqt::Handle;
using xqt::popup::Start;
using xqt::popup::starts;

bool recorded(const char* program, const char* message) {
  for (const Start& s : starts())
    if (s.program == program && (!message || (!s.messages.empty() && s.messages[0] == message))) return true;
  return false;
}

bool wait_recorded(const char* program, const char* message, DWORD ms = 30000) {
  for (DWORD waited = 0; waited < ms; waited += 50) {
    if (recorded(program, message)) return true;
    Sleep(50);
  }
  return false;
}

class EngineProcess : public ::testing::Test {
 protected:
  void SetUp() override {
    install_engine();
    xqt::popup::set_linger(0);
    xqt::popup::clear_starts();
  }
};

TEST_F(EngineProcess, RunsRefusesASecondStartAndEndsCleanlyWhenItsWindowCloses) {
  Handle engine(start_engine());
  ASSERT_TRUE(engine.ok());
  HWND window = wait_window(engine);
  ASSERT_NE(window, nullptr);
  EXPECT_TRUE(mutex_exists());
  ASSERT_TRUE(wait_recorded("xqvinfo.exe", "Sound Engine started"));
  char program[1024];
  narrow_text(xq_names::kPopupProgram, program, sizeof program);
  for (const Start& s : starts()) {
    if (!s.messages.empty() && s.messages[0] == "Sound Engine started") {
      EXPECT_EQ(s.command, std::string("\"") + program + "\" \"Sound Engine started\" ");
    }
  }

  // The log on the debug pipe, oldest line first.
  Handle debug;
  for (int i = 0; i < 300 && !debug.ok(); ++i) {
    debug.h = CreateFileW(xq_names::kDebugPipe, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    if (!debug.ok()) Sleep(20);
  }
  ASSERT_TRUE(debug.ok());
  std::string log;
  char buf[512];
  DWORD n = 0;
  while (log.find("Sound Engine started") == std::string::npos && ReadFile(debug, buf, sizeof buf, &n, nullptr) && n)
    log.append(buf, n);
  EXPECT_NE(log.find("xqvmix start"), std::string::npos) << log;
  EXPECT_LT(log.find("xqvmix start"), log.find("Sound Engine started"));

  // A second start exits at once; the first runs on.
  Handle second(start_engine());
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(exit_code(second), 0);
  EXPECT_TRUE(wait_recorded("xqvinfo.exe", "Already started."));
  EXPECT_EQ(WaitForSingleObject(engine, 0), static_cast<DWORD>(WAIT_TIMEOUT));

  // The companion on the 16th tick of the 500 ms timer.
  EXPECT_TRUE(wait_recorded("xqvmixsub.exe", nullptr, 20000));

  // Closing its window ends it with 0; the mutex and the debug pipe go with it.
  ASSERT_TRUE(PostMessageW(window, WM_CLOSE, 0, 0));
  EXPECT_EQ(exit_code(engine), 0);
  debug.close();
  EXPECT_FALSE(mutex_exists());
  EXPECT_EQ(CreateFileW(xq_names::kDebugPipe, GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr),
            INVALID_HANDLE_VALUE);
  EXPECT_EQ(FindWindowW(xq_names::kEngineWindowClass, nullptr), nullptr);
}

TEST_F(EngineProcess, AfterAKillANewStartWorks) {
  Handle engine(start_engine());
  ASSERT_TRUE(engine.ok());
  ASSERT_NE(wait_window(engine), nullptr);
  TerminateProcess(engine, 9);
  EXPECT_EQ(exit_code(engine), 9);
  EXPECT_FALSE(mutex_exists());
  xqt::popup::clear_starts();
  Handle again(start_engine());
  ASSERT_TRUE(again.ok());
  HWND window = wait_window(again);
  ASSERT_NE(window, nullptr);
  EXPECT_TRUE(wait_recorded("xqvinfo.exe", "Sound Engine started"));
  PostMessageW(window, WM_CLOSE, 0, 0);
  EXPECT_EQ(exit_code(again), 0);
}

}  // namespace
