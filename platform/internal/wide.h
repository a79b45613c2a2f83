// UTF-16 helpers for the layer's own use.
#pragma once

#include <string>
#include <string_view>

#include "platform/wintypes.h"

namespace xq::k {

// UTF-8 <-> UTF-16. Invalid sequences become U+FFFD; `ok` (when given) tells whether any did.
std::u16string utf8_to_u16(std::string_view s, bool* ok = nullptr);
std::string u16_to_utf8(std::u16string_view s, bool* ok = nullptr);

// Length of a terminated wide string.
size_t wlen(const WCHAR* s);
inline std::u16string_view wview(const WCHAR* s) { return s ? std::u16string_view(s, wlen(s)) : std::u16string_view(); }

// Simple case mapping of one UTF-16 unit (Latin-1, Latin Extended-A, Greek, Cyrillic, full-width Latin).
WCHAR wlower(WCHAR c);
WCHAR wupper(WCHAR c);
bool wequal_nocase(std::u16string_view a, std::u16string_view b);

}  // namespace xq::k
