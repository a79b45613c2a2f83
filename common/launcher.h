// Starting the package's programs and asking whether one runs.
#pragma once

#include "platform/win32.h"

// Starts `program` (full path) in `folder` (null: this program's own folder)
// without waiting for it. With `check`, a missing program or folder is shown
// in a message box and nothing starts. Returns 0 when the program started,
// else the Win32 error (ERROR_FILE_NOT_FOUND: no program, ERROR_PATH_NOT_FOUND:
// no folder, else the process start's).
DWORD launch_program(const WCHAR* program, const WCHAR* folder, bool check);

// True when a running process's main module has exactly this base name.
bool is_process_running(const WCHAR* name);

// This program's own folder with a trailing backslash (empty when unknown).
// Returns the length; out holds `capacity` characters.
DWORD own_folder(WCHAR* out, DWORD capacity);

// UTF-8 text of a Windows string for log and console lines (cut to fit).
void narrow_text(const WCHAR* text, char* out, int out_size);
