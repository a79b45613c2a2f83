// xqsim's device commands as scripts use them: plug, unplug, power and faults
// of the USB audio device stand-in, seen through SetupAPI and device handles.
#include <gtest/gtest.h>

#include "tests/platform/device_fixture.h"
#include "tests/testlib/testlib.h"

namespace {

using xqt::find_devices;

constexpr DWORD kLong = 30000;  // only against hangs

int xqsim(const std::u16string& args) {
  WCHAR self[MAX_PATH * 2];
  DWORD n = GetModuleFileNameW(nullptr, self, MAX_PATH * 2);
  std::u16string exe(self, n);
  exe = exe.substr(0, exe.find_last_of(u'\\') + 1) + u"xqsim";
  std::u16string cmd = u"\"" + exe + u"\" " + args;
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  if (!CreateProcessW(exe.c_str(), cmd.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi)) return -1;
  CloseHandle(pi.hThread);
  return xqt::wait_child(pi.hProcess, kLong);
}

class XqsimDevices : public ::testing::Test {
 protected:
  // xqsim leaves the stand-in running on its own: end it whatever happened.
  void TearDown() override {
    std::string ignored;
    devkit::control("usbaudio", "quit", &ignored);
    devkit::wait_gone("usbaudio", 5000);
  }
};

TEST_F(XqsimDevices, PlugUnplugPowerAndFaults) {
  EXPECT_EQ(xqsim(u"devices"), 0);  // nothing runs yet: no device
  ASSERT_EQ(xqsim(u"plug wren --id 7 --fw 1.23"), 0);
  ASSERT_EQ(xqsim(u"plug lark"), 0);
  auto found = find_devices();
  ASSERT_EQ(found.size(), 2u);
  std::u16string wren;
  for (auto& d : found)
    if (d.instance_id.find(u"&0007") != std::u16string::npos) wren = d.instance_id;
  ASSERT_FALSE(wren.empty());

  EXPECT_EQ(xqsim(u"unplug"), 0);  // the device plugged last
  found = find_devices();
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].instance_id, wren);

  HANDLE h = xqt::open_device(found[0].control_path, false);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  BOOL on = TRUE;
  EXPECT_EQ(xqsim(u"power off"), 0);
  ASSERT_TRUE(GetDevicePowerState(h, &on));
  EXPECT_FALSE(on);
  EXPECT_EQ(xqsim(u"power on --id 7"), 0);
  ASSERT_TRUE(GetDevicePowerState(h, &on));
  EXPECT_TRUE(on);
  EXPECT_EQ(xqsim(u"fault fail 0x22205C"), 0);
  EXPECT_FALSE(xqt::ioctl(h, 0x22205C, nullptr, 0, nullptr, 0).ok);
  EXPECT_TRUE(xqt::ioctl(h, 0x22205C, nullptr, 0, nullptr, 0).ok);
  EXPECT_NE(xqsim(u"fault nonsense"), 0);
  EXPECT_NE(xqsim(u"power on --id 99"), 0);
  EXPECT_NE(xqsim(u"plug heron"), 0);

  EXPECT_EQ(xqsim(u"unplug --all"), 0);
  EXPECT_TRUE(find_devices().empty());
  EXPECT_FALSE(xqt::ioctl(h, 0x22205C, nullptr, 0, nullptr, 0).ok);
  CloseHandle(h);
  std::string reply;
  EXPECT_FALSE(devkit::control("usbaudio", "ping", &reply));  // the stand-in has ended
  EXPECT_NE(xqsim(u"unplug"), 0);
}

}  // namespace
