// xqsim's device commands as scripts use them: plug, unplug, power and faults
// of the USB audio device stand-in, seen through SetupAPI and device handles.
#include <gtest/gtest.h>

#include <string>

#include "tests/platform/device_fixture.h"
#include "tests/system/program_output.h"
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

xqt::ProgramOutput xqsim_says(const std::string& args) { return xqt::run_with_output("xqsim", args); }

// What a new user meets: help, unknown commands and bad arguments exit 2 (help 0)
// and say what was wrong; a refused plug leaves no stand-in behind; a missing
// device number never falls on the last device.
TEST_F(XqsimDevices, UsageErrorsExitTwoAndSayWhatWasWrong) {
  struct Case {
    const char* args;
    int code;
    const char* says;
  } const before[] = {
      {"--help", 0, "usage: xqsim COMMAND"},
      {"frob", 2, "xqsim: unknown command 'frob'"},
      {"devices", 0, "no device is plugged"},
      {"plug heron", 2, "unknown model heron"},
      {"plug wren --bits 12", 2, "bits must be 16, 24 or 32"},
      {"plug wren --id", 2, "--id needs a value"},
      {"plug wren --id x", 2, "bad id x"},
      {"plug wren --frob", 2, "unknown option --frob"},
      {"unplug --id", 2, "usage: xqsim unplug"},
  };
  for (const Case& c : before) {
    xqt::ProgramOutput said = xqsim_says(c.args);
    EXPECT_EQ(said.code, c.code) << c.args << ": " << said.text;
    EXPECT_NE(said.text.find(c.says), std::string::npos) << c.args << ": " << said.text;
  }
  std::string reply;
  EXPECT_FALSE(devkit::control("usbaudio", "ping", &reply));  // no stand-in was left running

  ASSERT_EQ(xqsim(u"plug wren --id 3"), 0);
  const Case after[] = {
      {"unplug --id", 2, "usage: xqsim unplug"},
      {"power off --id", 2, "--id needs a device number"},
      {"unplug --id 7", 1, "no device with id 7"},
      {"plug wren --id 3", 1, "id 3 is plugged already"},
      {"devices", 0, "id=3"},
  };
  for (const Case& c : after) {
    xqt::ProgramOutput said = xqsim_says(c.args);
    EXPECT_EQ(said.code, c.code) << c.args << ": " << said.text;
    EXPECT_NE(said.text.find(c.says), std::string::npos) << c.args << ": " << said.text;
  }
  EXPECT_EQ(find_devices().size(), 1u);  // the device is still there, powered
  EXPECT_EQ(xqsim(u"unplug --all"), 0);
  EXPECT_NE(xqsim_says("devices").text.find("no device is plugged"), std::string::npos);
}

}  // namespace
