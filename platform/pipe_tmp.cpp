// Temporary until the files family lands: CreateFileW for pipe names only.
#include "platform/fileapi.h"
#include "platform/internal/special_paths.h"
XQ_API HANDLE WINAPI CreateFileW(LPCWSTR name, DWORD access, DWORD share, LPSECURITY_ATTRIBUTES, DWORD disposition,
                                 DWORD flags, HANDLE) {
  bool handled = false;
  HANDLE h = xq::k::open_special_path(name, access, share, disposition, flags, &handled);
  if (!handled) {
    SetLastError(ERROR_PATH_NOT_FOUND);
    return INVALID_HANDLE_VALUE;
  }
  return h;
}
