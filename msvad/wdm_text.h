// Small helpers on terminated 16-bit strings (the C library's wide functions
// are not the Windows ones on every system).
#pragma once

#include "platform/win32.h"

size_t wdm_length(const WCHAR* s);
bool wdm_equal(const WCHAR* a, const WCHAR* b);
// True when `text` occurs in `s` (case counting); an empty `s` contains nothing.
bool wdm_contains(const WCHAR* s, const WCHAR* text);
