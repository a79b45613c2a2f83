// The companion programs started from the build's folder, whatever else the
// machine has: the companion gives way to a running instance, the launcher
// ends with 0 with or without its mutex held and with no panel to start.
// Windows API only: it runs under Wine too.
#include <gtest/gtest.h>

#include "platform/win32.h"
#include "tests/testlib/testlib.h"

namespace {

// Runs a program of this test's folder and returns its exit code (-1: it did not end).
int run_beside(const WCHAR* exe) {
  WCHAR self[MAX_PATH];
  DWORD n = GetModuleFileNameW(nullptr, self, MAX_PATH);
  if (n == 0 || n >= MAX_PATH) return -2;
  xqt::wstring path(self, n);
  path = path.substr(0, path.find_last_of(WCHAR('\\')) + 1) + exe;
  xqt::wstring command = WSTR("\"") + path + WSTR("\"");
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  if (!CreateProcessW(path.c_str(), command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi))
    return -3;
  CloseHandle(pi.hThread);
  int code = -1;
  if (WaitForSingleObject(pi.hProcess, 30000) == WAIT_OBJECT_0) {
    DWORD c = 0;
    GetExitCodeProcess(pi.hProcess, &c);
    code = static_cast<int>(c);
  } else {
    TerminateProcess(pi.hProcess, 1);
  }
  CloseHandle(pi.hProcess);
  return code;
}

TEST(CompanionInstance, ASecondCompanionEndsAtOnceWithZero) {
  HANDLE mutex = CreateMutexW(nullptr, FALSE, WSTR("XQVMIX_Software_Mixer_Sub"));
  ASSERT_NE(mutex, nullptr);
  EXPECT_EQ(run_beside(WSTR("xqvmixsub.exe")), 0);
  CloseHandle(mutex);
}

TEST(CompanionInstance, TheLauncherEndsWithZeroWithOrWithoutItsMutexHeld) {
  EXPECT_EQ(run_beside(WSTR("xqlarkwrensp.exe")), 0);
  HANDLE mutex = CreateMutexW(nullptr, FALSE, WSTR("XQ-Fennmoss_Software_Mixer"));
  ASSERT_NE(mutex, nullptr);
  EXPECT_EQ(run_beside(WSTR("xqlarkwrensp.exe")), 0);
  CloseHandle(mutex);
}

}  // namespace
