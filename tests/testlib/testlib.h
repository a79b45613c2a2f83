// Shared test helpers: a per-process system root and child processes.
#pragma once

#include <string>

#include "platform/win32.h"

namespace xqt {

// A name unique to this test process, for named objects and pipes.
std::u16string unique_name(const char* stem);

// Starts the test helper program with the given arguments (Windows command-line
// rules); returns the process handle, or nullptr with GetLastError set.
HANDLE spawn_child(const std::u16string& args, DWORD* pid = nullptr);

// Waits for a child and returns its exit code, or -1 on time-out (the child is killed).
int wait_child(HANDLE process, DWORD timeout_ms = 30000);

std::u16string to_u16(const std::string& s);
std::string to_utf8(const std::u16string& s);

}  // namespace xqt
