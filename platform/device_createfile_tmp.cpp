// Until the file family's CreateFileW lands: device paths only.
#include "platform/fileapi.h"
#include "platform/internal/dev_open.h"

XQ_API HANDLE WINAPI CreateFileW(LPCWSTR name, DWORD access, DWORD share, LPSECURITY_ATTRIBUTES, DWORD disposition,
                                 DWORD flags, HANDLE) {
  if (!name) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return INVALID_HANDLE_VALUE;
  }
  if (xq::k::is_device_path(name)) return xq::k::open_device_path(name, access, share, disposition, flags);
  SetLastError(ERROR_PATH_NOT_FOUND);
  return INVALID_HANDLE_VALUE;
}
