// Bounded copies of terminated strings into the driver's fixed text fields.
#pragma once

#include <cstddef>

// Copies at most `room` - 1 characters and always terminates (room > 0); a null
// `src` gives an empty text. False when `src` was cut.
template <typename C>
inline bool CopyText(C* dst, size_t room, const C* src) {
  size_t n = 0;
  if (src)
    while (src[n] && n + 1 < room) {
      dst[n] = src[n];
      ++n;
    }
  dst[n] = 0;
  return !src || !src[n];
}

template <typename C>
inline size_t TextLength(const C* s) {
  size_t n = 0;
  while (s[n]) ++n;
  return n;
}
