// The simulated machine's tool as people and scripts use it: power broadcasts,
// registry edits, trace control and the install step, each reaching other processes.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "platform/sysroot.h"
#include "platform/trace.h"
#include "tests/system/program_output.h"
#include "tests/testlib/testlib.h"

namespace {

constexpr DWORD kLong = 30000;  // only against hangs

std::u16string bin_folder() {
  WCHAR self[MAX_PATH * 2];
  DWORD n = GetModuleFileNameW(nullptr, self, MAX_PATH * 2);
  std::u16string path(self, n);
  return path.substr(0, path.find_last_of(u'\\') + 1);
}

// Runs xqsim with Windows command-line rules and returns its exit code.
int xqsim(const std::u16string& args) {
  std::u16string exe = bin_folder() + u"xqsim";
  std::u16string cmd = u"\"" + exe + u"\" " + args;
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  if (!CreateProcessW(exe.c_str(), cmd.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi)) return -1;
  CloseHandle(pi.hThread);
  return xqt::wait_child(pi.hProcess, kLong);
}

TEST(Xqsim, SuspendAndResumeReachAHiddenWindowInAnotherProcess) {
  std::u16string ready = xqt::unique_name("ready"), got = xqt::unique_name("got");
  HANDLE r = CreateEventW(nullptr, FALSE, FALSE, ready.c_str());
  HANDLE g = CreateEventW(nullptr, FALSE, FALSE, got.c_str());
  HANDLE listener = xqt::spawn_child(u"window_listen " + ready + u" " + got);
  ASSERT_NE(listener, nullptr);
  ASSERT_EQ(WaitForSingleObject(r, kLong), WAIT_OBJECT_0);
  EXPECT_EQ(xqsim(u"suspend"), 0);
  EXPECT_EQ(WaitForSingleObject(g, kLong), WAIT_OBJECT_0);
  EXPECT_EQ(xqsim(u"resume"), 0);  // the listener ends on the automatic resume
  EXPECT_EQ(xqt::wait_child(listener, kLong), 0);
  CloseHandle(r);
  CloseHandle(g);
}

TEST(Xqsim, RegSetQueryDeleteOnTheSharedStore) {
  const std::u16string key = u"\"HKCU\\Software\\Sevrin\\XQ-Lark & XQ-Wren\"";
  ASSERT_EQ(xqsim(u"reg set " + key + u" buffer_size REG_DWORD 64"), 0);
  HKEY k;
  ASSERT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, u"Software\\Sevrin\\XQ-Lark & XQ-Wren", 0, KEY_READ, &k),
            ERROR_SUCCESS);
  DWORD type = 0, value = 0, size = sizeof value;
  EXPECT_EQ(RegQueryValueExW(k, u"buffer_size", nullptr, &type, reinterpret_cast<BYTE*>(&value), &size),
            ERROR_SUCCESS);
  EXPECT_EQ(type, static_cast<DWORD>(REG_DWORD));
  EXPECT_EQ(value, 64u);
  EXPECT_EQ(xqsim(u"reg query " + key + u" buffer_size"), 0);
  EXPECT_EQ(xqsim(u"reg delete " + key + u" buffer_size"), 0);
  EXPECT_EQ(RegQueryValueExW(k, u"buffer_size", nullptr, &type, nullptr, &size), ERROR_FILE_NOT_FOUND);
  RegCloseKey(k);
  // Bad input gets the usage text and exit code 2; a missing value is an error (1).
  EXPECT_EQ(xqsim(u"reg set " + key + u" v REG_DWORD notanumber"), 2);
  EXPECT_EQ(xqsim(u"reg set " + key + u" v REG_WHATEVER 1"), 2);
  EXPECT_EQ(xqsim(u"reg query " + key + u" missing"), 1);
}

TEST(Xqsim, TraceEnableReachesAProviderInAnotherProcess) {
  GUID g{0x5EED0001, 0x2222, 0x4333, {9, 8, 7, 6, 5, 4, 3, 2}};
  g.Data1 ^= GetCurrentProcessId();
  WCHAR text[40];
  ASSERT_EQ(StringFromGUID2(g, text, 40), 39);
  std::u16string ready = xqt::unique_name("ready"), enabled = xqt::unique_name("enabled");
  HANDLE r = CreateEventW(nullptr, TRUE, FALSE, ready.c_str());
  HANDLE e = CreateEventW(nullptr, TRUE, FALSE, enabled.c_str());
  HANDLE child = xqt::spawn_child(u"trace_provider " + std::u16string(text) + u" " + ready + u" " + enabled);
  ASSERT_NE(child, nullptr);
  ASSERT_EQ(WaitForSingleObject(r, kLong), WAIT_OBJECT_0);
  EXPECT_EQ(xqsim(u"trace enable " + std::u16string(text) + u" 4 1"), 0);
  EXPECT_EQ(xqt::wait_child(child, kLong), 0);
  std::ifstream f(xq::trace::records_path(g));
  std::stringstream s;
  s << f.rdbuf();
  EXPECT_NE(s.str().find("n=42"), std::string::npos);
  EXPECT_EQ(xqsim(u"trace enable not-a-guid 4 1"), 2);
  CloseHandle(r);
  CloseHandle(e);
}

TEST(Xqsim, InstallCopiesTheDeliverablesUnderTheirWindowsNames) {
  std::string bin;
  ASSERT_TRUE(xq::sysroot::to_linux_path(bin_folder(), &bin));
  ASSERT_EQ(xqsim(u"install \"" + xqt::to_u16(std::filesystem::path(bin).lexically_normal().parent_path().string()) + u"\""), 0);
  std::string folder;
  ASSERT_TRUE(xq::sysroot::to_linux_path(u"C:\\Program Files\\Sevrin\\XQ-Lark & XQ-Wren Mixing Driver\\", &folder));
  EXPECT_TRUE(std::filesystem::exists(std::filesystem::path(folder) / "libxq_platform.so"));
  EXPECT_EQ(xqsim(u"install /no/such/folder"), 1);
}

// The install step's output is its own: a library that prints while regsvr32
// loads it (the device parameter library does) shows nothing, as on Windows,
// where regsvr32 gives a library no console.
TEST(Xqsim, InstallPrintsOnlyItsOwnLines) {
  std::string bin;
  ASSERT_TRUE(xq::sysroot::to_linux_path(bin_folder(), &bin));
  xqt::ProgramOutput out = xqt::run_with_output("xqsim", "install '" + bin + "'");
  ASSERT_EQ(out.code, 0) << out.text;
  std::istringstream lines(out.text);
  int registered = 0;
  for (std::string line; std::getline(lines, line);) {
    EXPECT_TRUE(line.rfind("installed C:\\", 0) == 0 || line.rfind("registered ", 0) == 0 ||
                line.rfind("started ", 0) == 0)
        << line;
    registered += line.rfind("registered ", 0) == 0;
  }
  EXPECT_GE(registered, 1) << out.text;
  EXPECT_EQ(xqt::run_with_output("regsvr32", "/s '" + bin + "/devparam.dll'").text, "");
  EXPECT_EQ(xqt::run_with_output("xqsim", "vdev stop").code, 0);  // the stand-in the install started
}

}  // namespace
