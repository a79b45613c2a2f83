// The debug console's commands: one-letter switches of the mix and the status.
#pragma once

#include <cstdio>

#include "platform/win32.h"

class CMixerCore;

// Acts on the first two characters of a line and prints the status after it.
void handle_console_line(const char* line, CMixerCore& mixer, FILE* out);
void print_console_status(CMixerCore& mixer, FILE* out);
// The console thread: lines of at most 255 characters from standard input.
DWORD WINAPI debug_console_thread(LPVOID mixer);
