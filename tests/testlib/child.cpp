#include <string>

#include "tests/testlib/testlib.h"

namespace xqt {

HANDLE spawn_child(const xqt::wstring& args, DWORD* pid) {
  // The helper program sits beside the test program.
  WCHAR self[MAX_PATH * 2];
  DWORD n = GetModuleFileNameW(nullptr, self, MAX_PATH * 2);
  if (n == 0 || n >= MAX_PATH * 2) return nullptr;
  xqt::wstring path(self, n);
  path = path.substr(0, path.find_last_of(WSTR('\\')) + 1) + WSTR("xqtest-child.exe");
  xqt::wstring cmd = WSTR("\"") + path + WSTR("\" ") + args;
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  if (!CreateProcessW(path.c_str(), cmd.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi))
    return nullptr;
  CloseHandle(pi.hThread);
  if (pid) *pid = pi.dwProcessId;
  return pi.hProcess;
}

int wait_child(HANDLE process, DWORD timeout_ms) {
  if (WaitForSingleObject(process, timeout_ms) != WAIT_OBJECT_0) {
    TerminateProcess(process, 255);
    WaitForSingleObject(process, 5000);
    CloseHandle(process);
    return -1;
  }
  DWORD code = 0;
  GetExitCodeProcess(process, &code);
  CloseHandle(process);
  return static_cast<int>(code);
}

}  // namespace xqt
