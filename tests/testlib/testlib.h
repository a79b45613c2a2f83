// Shared test helpers: a per-process system root and child processes.
#pragma once

#include <string>

#include "platform/win32.h"

namespace xqt {

// Windows strings: WCHAR is char16_t here and wchar_t on Windows, so tests
// spell them WSTR("...") and xqt::wstring to build on both systems.
using wstring = std::basic_string<WCHAR>;

// A name unique to this test process, for named objects and pipes.
wstring unique_name(const char* stem);

// Starts the test helper program with the given arguments (Windows command-line
// rules); returns the process handle, or nullptr with GetLastError set.
HANDLE spawn_child(const wstring& args, DWORD* pid = nullptr);

// Waits for a child and returns its exit code, or -1 on time-out (the child is killed).
int wait_child(HANDLE process, DWORD timeout_ms = 30000);

wstring to_u16(const std::string& s);
std::string to_utf8(const wstring& s);

}  // namespace xqt
