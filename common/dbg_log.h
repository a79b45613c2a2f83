// The debug log of the mixer processes: numbered, time-stamped lines that go
// into the log ring and, while the console switch is on, to standard output.
#pragma once

#include <cstddef>

#include "platform/win32.h"

// One line "%8x %s: [Ti:%x] %s: %s %s\n" (counter, local time, thread id,
// module tag, place, text); place and text may be null.
void dbg_log(const char* place, const char* text);
// The same with the text formatted first (printf rules, cut at 1024 bytes).
void dbg_logf(const char* place, const char* format, ...) __attribute__((format(printf, 2, 3)));
// Into the ring only, never to the console: for the real-time threads, which
// write to no console or file themselves.
void dbg_log_quiet(const char* place, const char* text);

// The module tag names the thread that set it last (one process-wide text).
void dbg_set_module_tag(const char* tag);
void dbg_set_console(bool on);
bool dbg_console();

// "%02x " for each of n bytes into out (cut to fit, always terminated).
void hex_dump(const void* bytes, int n, char* out, size_t out_size);
// The system's message text for a Win32 error, empty when it has none.
void error_text(DWORD code, char* out, size_t out_size);
// Once per process: a console, standard output and input reopened on it.
// False when the console could not be had.
bool open_debug_console();
