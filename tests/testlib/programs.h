// Running the programs of the build folder from a test: a path beside the
// test program, a program run to its end, and regsvr32 (the stand-in of sim/
// on Linux, the system's own on Windows).
#pragma once

#include <string>

#include "platform/win32.h"
#include "tests/testlib/testlib.h"

namespace xqt {

inline wstring beside_test_program(const WCHAR* file) {
  WCHAR self[1024];
  DWORD n = GetModuleFileNameW(nullptr, self, 1024);
  wstring path(self, n);
  return path.substr(0, path.find_last_of(WCHAR('\\')) + 1) + file;
}

// Runs `exe` with `args` (a Windows command line) to its end; its exit code, or -1.
inline int run_program(const wstring& exe, const wstring& args, DWORD timeout_ms = 60000) {
  wstring cmd = WSTR("\"") + exe + WSTR("\" ") + args;
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  if (!CreateProcessW(exe.c_str(), cmd.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi)) return -1;
  CloseHandle(pi.hThread);
  return wait_child(pi.hProcess, timeout_ms);
}

inline int regsvr32(const wstring& args) {
#if defined(_WIN32)
  WCHAR system[MAX_PATH];
  UINT n = GetSystemDirectoryW(system, MAX_PATH);
  return run_program(wstring(system, n) + WSTR("\\regsvr32.exe"), args);
#else
  return run_program(beside_test_program(WSTR("regsvr32")), args);
#endif
}

// A plain copy through the file API.
inline bool copy_file(const wstring& from, const wstring& to) {
  HANDLE in = CreateFileW(from.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  if (in == INVALID_HANDLE_VALUE) return false;
  HANDLE out = CreateFileW(to.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
  bool ok = out != INVALID_HANDLE_VALUE;
  static char buffer[65536];
  DWORD n = 0;
  while (ok && ReadFile(in, buffer, sizeof buffer, &n, nullptr) && n > 0) {
    DWORD written = 0;
    ok = WriteFile(out, buffer, n, &written, nullptr) && written == n;
  }
  CloseHandle(in);
  if (out != INVALID_HANDLE_VALUE) CloseHandle(out);
  return ok;
}

inline wstring quoted(const wstring& s) { return WSTR("\"") + s + WSTR("\""); }

}  // namespace xqt
