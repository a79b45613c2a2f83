// GetProcessHandleCount as documented: this process through the pseudo handle
// or its own id, another process opened for querying, an ended process, and
// the failures (a handle that is no process, a missing out-pointer).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/testlib/testlib.h"

namespace {

DWORD count_of(HANDLE process) {
  DWORD n = 0xDEADBEEF;
  EXPECT_TRUE(GetProcessHandleCount(process, &n)) << GetLastError();
  return n;
}

xqt::wstring helper_command(const xqt::wstring& args) {
  WCHAR self[MAX_PATH * 2];
  DWORD n = GetModuleFileNameW(nullptr, self, MAX_PATH * 2);
  xqt::wstring path(self, n);
  return WSTR("\"") + path.substr(0, path.find_last_of(WCHAR('\\'))) + WSTR("\\xqtest-child.exe\" ") + args;
}

TEST(ProcessHandleCount, FailuresLeaveTheCountUntouched) {
  HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  ASSERT_NE(event, nullptr);
  HANDLE closed = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  ASSERT_TRUE(CloseHandle(closed));
  struct Case {
    const char* what;
    HANDLE process;
    bool with_out;
    DWORD error;
  } cases[] = {
      {"null handle", nullptr, true, ERROR_INVALID_HANDLE},
      {"closed handle", closed, true, ERROR_INVALID_HANDLE},
      {"an event, not a process", event, true, ERROR_INVALID_HANDLE},
      {"a value never handed out", reinterpret_cast<HANDLE>(static_cast<uintptr_t>(0x7FFFF0)), true,
       ERROR_INVALID_HANDLE},
      {"no out-pointer", GetCurrentProcess(), false, ERROR_NOACCESS},
      {"no out-pointer and no process", nullptr, false, ERROR_NOACCESS},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    DWORD n = 0xDEADBEEF;
    SetLastError(0);
    EXPECT_FALSE(GetProcessHandleCount(c.process, c.with_out ? &n : nullptr));
    EXPECT_EQ(GetLastError(), c.error);
    EXPECT_EQ(n, 0xDEADBEEFu);
  }
  CloseHandle(event);
}

TEST(ProcessHandleCount, ThisProcessFollowsItsHandles) {
  const DWORD before = count_of(GetCurrentProcess());
  EXPECT_GT(before, 0u);
  std::vector<HANDLE> events;
  for (int i = 0; i < 5; ++i) events.push_back(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  EXPECT_EQ(count_of(GetCurrentProcess()), before + 5);
  // Its own id opened for querying names the same table, which now holds that handle too.
  for (DWORD access : {DWORD{PROCESS_QUERY_INFORMATION}, DWORD{PROCESS_QUERY_LIMITED_INFORMATION}}) {
    HANDLE self = OpenProcess(access, FALSE, GetCurrentProcessId());
    ASSERT_NE(self, nullptr) << GetLastError();
    EXPECT_EQ(count_of(self), before + 6);
    EXPECT_EQ(count_of(self), count_of(GetCurrentProcess()));
    CloseHandle(self);
  }
  for (HANDLE e : events) CloseHandle(e);
  EXPECT_EQ(count_of(GetCurrentProcess()), before);
}

// A child holds ten events for one step: another process sees them come and go.
TEST(ProcessHandleCount, AnotherProcessOpenedForQuerying) {
  const xqt::wstring step_name = xqt::unique_name("step"), go_name = xqt::unique_name("go");
  HANDLE step = CreateEventW(nullptr, FALSE, FALSE, step_name.c_str());
  HANDLE go = CreateEventW(nullptr, FALSE, FALSE, go_name.c_str());
  ASSERT_TRUE(step && go);
  xqt::wstring cmd = helper_command(WSTR("hold_events 10 ") + step_name + WSTR(" ") + go_name);
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  ASSERT_TRUE(CreateProcessW(nullptr, cmd.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi))
      << GetLastError();
  CloseHandle(pi.hThread);
  HANDLE limited = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pi.dwProcessId);
  HANDLE full = OpenProcess(PROCESS_QUERY_INFORMATION, FALSE, pi.dwProcessId);
  ASSERT_TRUE(limited && full) << GetLastError();
  DWORD seen[3] = {};
  for (DWORD& n : seen) {
    HANDLE both[2] = {step, pi.hProcess};
    ASSERT_EQ(WaitForMultipleObjects(2, both, FALSE, 60000), WAIT_OBJECT_0);
    n = count_of(limited);
    EXPECT_EQ(count_of(full), n);
    EXPECT_EQ(count_of(pi.hProcess), n);
    SetEvent(go);
  }
  EXPECT_GT(seen[0], 0u);
  EXPECT_EQ(seen[1], seen[0] + 10);
  EXPECT_EQ(seen[2], seen[0]);
  ASSERT_EQ(WaitForSingleObject(pi.hProcess, 60000), WAIT_OBJECT_0);
  DWORD code = 1;
  EXPECT_TRUE(GetExitCodeProcess(pi.hProcess, &code));
  EXPECT_EQ(code, 0u);
  // An ended process has no handle table left.
  EXPECT_EQ(count_of(full), 0u);
  CloseHandle(limited);
  CloseHandle(full);
  CloseHandle(pi.hProcess);
  CloseHandle(step);
  CloseHandle(go);
}

}  // namespace
