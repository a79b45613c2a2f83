// CreateFileW for device paths: "\\?\..." device interface paths and the
// paths below them ("...#{class}\asio"). Called from the special-path hook.
#pragma once

#include "platform/wintypes.h"

namespace xq::k {

// True when `name` has the form of a device interface path ("\\?\" followed by
// something that is not a drive path).
bool is_device_path(LPCWSTR name);
// Opens the device file behind `name`: a handle, or INVALID_HANDLE_VALUE with the last error set.
HANDLE open_device_path(LPCWSTR name, DWORD access, DWORD share, DWORD disposition, DWORD flags);

}  // namespace xq::k
