#include "msvad/wdm_text.h"

#include <cstdio>

#include "msvad/xqagent_wdm_api.h"

const WCHAR* const kMixingDeviceDescription[2] = {WSTR("Mixing Driver 1 for XQ-Lark & XQ-Wren"),
                                                  WSTR("Mixing Driver 2 for XQ-Lark & XQ-Wren")};

size_t wdm_length(const WCHAR* s) {
  size_t n = 0;
  while (s[n]) ++n;
  return n;
}

bool wdm_equal(const WCHAR* a, const WCHAR* b) {
  while (*a && *a == *b) ++a, ++b;
  return *a == *b;
}

bool wdm_contains(const WCHAR* s, const WCHAR* text) {
  if (!s || !*s || !text) return false;
  size_t n = wdm_length(text);
  for (; *s; ++s) {
    size_t i = 0;
    while (i < n && s[i] == text[i]) ++i;
    if (i == n) return true;
  }
  return false;
}

void wdm_error_line(int step) { xq_wprintf(WSTR("xqagent_wdm_api:%d:ERROR:\n"), step); }
