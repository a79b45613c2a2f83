// The Windows C runtime's wide-path file functions and the console code pages.
#pragma once

#include <cstdio>

#include "platform/wintypes.h"

// A Windows path; mode as fopen's. Text mode ("r" without "b") reads a
// carriage return and line feed as one line feed, as the Windows runtime does.
XQ_API FILE* _wfopen(const WCHAR* filename, const WCHAR* mode);
// As _wfopen on an open stream. "CONOUT$" and "CONIN$" are the standard
// output and input the process was started with.
XQ_API FILE* _wfreopen(const WCHAR* filename, const WCHAR* mode, FILE* stream);

// Console code pages: recorded (the terminal's text is UTF-8 either way).
XQ_API BOOL WINAPI SetConsoleOutputCP(UINT wCodePageID);
XQ_API UINT WINAPI GetConsoleOutputCP(void);
