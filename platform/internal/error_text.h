// English system texts of the Win32 error codes, as FormatMessage gives them.
#pragma once

#include "platform/wintypes.h"

namespace xq::k {

// The message text of a system error code or of an HRESULT (FACILITY_WIN32
// codes map to their Win32 code), ending in "\r\n"; nullptr when unknown.
const char* system_error_text(DWORD code);

}  // namespace xq::k
