// TEMPORARY until the registry and files families are merged: weak stand-ins
// that fail, so that the COM code links. Removed at the merge.
#include "platform/asio/pending_tmp.h"
#include "platform/fileapi.h"
#include "platform/module.h"
#include "platform/winerror.h"
#define W __attribute__((weak, visibility("default")))
extern "C" {
W LONG WINAPI RegOpenKeyExW(HKEY, LPCWSTR, DWORD, REGSAM, PHKEY) { return ERROR_FILE_NOT_FOUND; }
W LONG WINAPI RegCreateKeyExW(HKEY, LPCWSTR, DWORD, LPWSTR, DWORD, REGSAM, const LPSECURITY_ATTRIBUTES, PHKEY, LPDWORD) { return ERROR_ACCESS_DENIED; }
W LONG WINAPI RegQueryValueExW(HKEY, LPCWSTR, LPDWORD, LPDWORD, LPBYTE, LPDWORD) { return ERROR_FILE_NOT_FOUND; }
W LONG WINAPI RegSetValueExW(HKEY, LPCWSTR, DWORD, DWORD, const BYTE*, DWORD) { return ERROR_ACCESS_DENIED; }
W LONG WINAPI RegDeleteTreeW(HKEY, LPCWSTR) { return ERROR_FILE_NOT_FOUND; }
W LONG WINAPI RegDeleteKeyW(HKEY, LPCWSTR) { return ERROR_FILE_NOT_FOUND; }
W LONG WINAPI RegEnumKeyExW(HKEY, DWORD, LPWSTR, LPDWORD, LPDWORD, LPWSTR, LPDWORD, PFILETIME) { return ERROR_NO_MORE_ITEMS; }
W LONG WINAPI RegCloseKey(HKEY) { return ERROR_SUCCESS; }
W HMODULE WINAPI LoadLibraryW(LPCWSTR) { return nullptr; }
W BOOL WINAPI FreeLibrary(HMODULE) { return FALSE; }
W FARPROC WINAPI GetProcAddress(HMODULE, LPCSTR) { return nullptr; }
W HMODULE WINAPI GetModuleHandleW(LPCWSTR) { return nullptr; }
W DWORD WINAPI GetModuleFileNameW(HMODULE, LPWSTR, DWORD) { return 0; }
W DWORD WINAPI GetFileAttributesW(LPCWSTR) { return INVALID_FILE_ATTRIBUTES; }
}
#include "platform/sysroot.h"
namespace xq::sysroot {
__attribute__((weak)) std::u16string to_windows_path(std::string_view) { return {}; }
}
#include "platform/strings.h"
extern "C" {
W DWORD WINAPI CharLowerBuffW(LPWSTR s, DWORD n) { for (DWORD i = 0; i < n; ++i) if (s[i] >= u'A' && s[i] <= u'Z') s[i] += 32; return n; }
W DWORD WINAPI CharUpperBuffW(LPWSTR s, DWORD n) { for (DWORD i = 0; i < n; ++i) if (s[i] >= u'a' && s[i] <= u'z') s[i] -= 32; return n; }
}
