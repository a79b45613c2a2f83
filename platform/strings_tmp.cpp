// Temporary until the strings family lands.
#include <string_view>
#include "platform/internal/wide.h"
#include "platform/strings.h"
XQ_API int WINAPI MultiByteToWideChar(UINT, DWORD, LPCSTR s, int n, LPWSTR o, int on) {
  auto u = xq::k::utf8_to_u16(std::string_view(s, n < 0 ? __builtin_strlen(s) + 1 : n));
  if (on == 0) return (int)u.size();
  for (size_t i = 0; i < u.size() && (int)i < on; ++i) o[i] = u[i];
  return (int)u.size();
}
XQ_API int WINAPI WideCharToMultiByte(UINT, DWORD, LPCWSTR s, int n, LPSTR o, int on, LPCSTR, LPBOOL) {
  auto u = xq::k::u16_to_utf8(std::u16string_view(s, n < 0 ? xq::k::wlen(s) + 1 : n));
  if (on == 0) return (int)u.size();
  for (size_t i = 0; i < u.size() && (int)i < on; ++i) o[i] = u[i];
  return (int)u.size();
}
