#include <atomic>
#include <cstdio>

#include "tests/testlib/testlib.h"

namespace xqt {

wstring unique_name(const char* stem) {
  static std::atomic<int> counter{0};
  char buf[160];
  std::snprintf(buf, sizeof buf, "xqt-%s-%d-%d", stem, static_cast<int>(GetCurrentProcessId()), counter++);
  return to_u16(buf);
}

wstring to_u16(const std::string& s) {
  int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
  wstring out(static_cast<size_t>(n > 0 ? n : 0), WSTR('\0'));
  if (n > 0) MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), out.data(), n);
  return out;
}

std::string to_utf8(const wstring& s) {
  int n = WideCharToMultiByte(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<size_t>(n > 0 ? n : 0), '\0');
  if (n > 0) WideCharToMultiByte(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), out.data(), n, nullptr, nullptr);
  return out;
}

}  // namespace xqt
