// controlPanel's helpers: start the program the installer recorded under the setup key.
#pragma once

#include "platform/win32.h"

#define CONTROL_PANEL_PATH_BYTES 256

// Reads HKLM "SOFTWARE\Sevrin\XQ-Lark & XQ-Wren Setup" "ControlPanel" (64-bit
// view) into `path`; *byteSize is its size in bytes (at most 256 are used) and
// receives the bytes read. Succeeds only for a REG_SZ that fits; the text is
// always terminated.
bool ReadControlPanelPath(WCHAR* path, DWORD* byteSize);
// Starts the recorded program without waiting for it. False only when the
// setup value is missing or unreadable; a program that cannot be started
// still counts as success (it is traced).
bool LaunchControlPanel();
