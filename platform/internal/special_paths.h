// CreateFileW's hook for names that begin with "\\": named pipes
// ("\\.\pipe\NAME") now, device interfaces later.
#pragma once

#include "platform/fileapi.h"

namespace xq::k {

// Opens `name` when it is a special path: sets *handled = true and returns the
// handle, or INVALID_HANDLE_VALUE with the last error set. For any other name
// sets *handled = false (and the caller treats the name as a file path).
HANDLE open_special_path(LPCWSTR name, DWORD access, DWORD share, DWORD disposition, DWORD flags, bool* handled);

}  // namespace xq::k
