// CreateFileW on names that are not drive paths ("\\.\pipe\NAME", "\\.\DEVICE",
// "\\?\..." device interface paths and any other name that starts with "\\").
// The file family hands these to the family that serves them.
#pragma once

#include "platform/wintypes.h"

namespace xq::k {

// Opens a special path. Sets *handled to true when the name is served here; the
// returned handle (INVALID_HANDLE_VALUE on failure, with the last error set) is
// then CreateFileW's result. *handled false: CreateFileW reports the name as not found.
// "\\?\X:\..." drive paths are opened as files and never reach this hook.
// The default definition is weak and serves nothing; the pipe family provides the real one.
HANDLE open_special_path(LPCWSTR name, DWORD access, DWORD share, DWORD disposition, DWORD flags, bool* handled);

}  // namespace xq::k
