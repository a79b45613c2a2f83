// Temporary until the modules family lands.
#include <unistd.h>
#include <climits>
#include "platform/module.h"
#include "platform/sync.h"
#include "platform/sysroot.h"
XQ_API DWORD WINAPI GetModuleFileNameW(HMODULE, LPWSTR out, DWORD n) {
  char buf[PATH_MAX];
  ssize_t len = readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (len <= 0) return 0;
  std::u16string w = xq::sysroot::to_windows_path(std::string_view(buf, (size_t)len));
  if (n == 0) return 0;
  size_t c = w.size() < n ? w.size() : n - 1;
  for (size_t i = 0; i < c; ++i) out[i] = w[i];
  out[c] = 0;
  if (w.size() >= n) { SetLastError(ERROR_INSUFFICIENT_BUFFER); return n; }
  return (DWORD)c;
}
XQ_API HMODULE WINAPI GetModuleHandleW(LPCWSTR) { return reinterpret_cast<HMODULE>(0x10000); }
