// Shell folders: the user's folders live in drive_c as on Windows.
#include "platform/shell.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "platform/internal/wide.h"
#include "platform/sysroot.h"
#include "platform/winerror.h"

namespace {

std::string user_name() {
  if (const char* u = std::getenv("USER"); u && *u) return u;
  if (passwd* pw = getpwuid(getuid())) return pw->pw_name;
  return "user";
}

// The Windows path of a folder, made in drive_c when missing; empty for an unknown id.
std::u16string folder(int csidl) {
  std::string rel;
  switch (csidl & 0xFF) {
    case CSIDL_APPDATA:
      rel = "Users/" + user_name() + "/AppData/Roaming";
      break;
    case CSIDL_LOCAL_APPDATA:
      rel = "Users/" + user_name() + "/AppData/Local";
      break;
    case CSIDL_PERSONAL:
      rel = "Users/" + user_name() + "/Documents";
      break;
    case CSIDL_COMMON_APPDATA:
      rel = "ProgramData";
      break;
    case CSIDL_PROGRAM_FILES:
      rel = "Program Files";
      break;
    default:
      return {};
  }
  std::error_code ec;
  std::filesystem::create_directories(xq::sysroot::root() + "/drive_c/" + rel, ec);
  std::string win = "C:\\" + rel;
  for (char& c : win)
    if (c == '/') c = '\\';
  return xq::k::utf8_to_u16(win);
}

}  // namespace

XQ_API HRESULT WINAPI SHGetFolderPathW(struct HWND__*, int csidl, HANDLE, DWORD, LPWSTR pszPath) {
  if (!pszPath) return E_INVALIDARG;
  std::u16string f = folder(csidl);
  if (f.empty()) return E_INVALIDARG;
  if (f.size() >= MAX_PATH) return E_FAIL;
  std::memcpy(pszPath, f.c_str(), (f.size() + 1) * sizeof(WCHAR));
  return S_OK;
}

XQ_API HRESULT WINAPI SHGetFolderPathA(struct HWND__* hwnd, int csidl, HANDLE token, DWORD flags, LPSTR pszPath) {
  if (!pszPath) return E_INVALIDARG;
  WCHAR w[MAX_PATH];
  HRESULT hr = SHGetFolderPathW(hwnd, csidl, token, flags, w);
  if (FAILED(hr)) return hr;
  std::string s = xq::k::u16_to_utf8(xq::k::wview(w));
  if (s.size() >= MAX_PATH) return E_FAIL;
  std::memcpy(pszPath, s.c_str(), s.size() + 1);
  return S_OK;
}

// The list holds one item: the folder's path; a zero-length item ends it.
XQ_API HRESULT WINAPI SHGetSpecialFolderLocation(struct HWND__*, int csidl, PIDLIST_ABSOLUTE* ppidl) {
  if (!ppidl) return E_INVALIDARG;
  *ppidl = nullptr;
  std::u16string f = folder(csidl);
  if (f.empty()) return E_INVALIDARG;
  size_t item = sizeof(USHORT) + (f.size() + 1) * sizeof(WCHAR);
  auto* p = static_cast<unsigned char*>(std::calloc(1, item + sizeof(USHORT)));
  if (!p) return E_OUTOFMEMORY;
  USHORT cb = static_cast<USHORT>(item);
  std::memcpy(p, &cb, sizeof cb);
  std::memcpy(p + sizeof cb, f.c_str(), (f.size() + 1) * sizeof(WCHAR));
  *ppidl = reinterpret_cast<PIDLIST_ABSOLUTE>(p);
  return S_OK;
}

XQ_API BOOL WINAPI SHGetPathFromIDListW(PCIDLIST_ABSOLUTE pidl, LPWSTR pszPath) {
  if (!pidl || !pszPath) return FALSE;
  USHORT cb;
  std::memcpy(&cb, pidl, sizeof cb);
  size_t chars = (cb - sizeof(USHORT)) / sizeof(WCHAR);
  if (cb < sizeof(USHORT) + sizeof(WCHAR) || chars > MAX_PATH) {
    pszPath[0] = 0;
    return FALSE;
  }
  std::memcpy(pszPath, reinterpret_cast<const unsigned char*>(pidl) + sizeof cb, chars * sizeof(WCHAR));
  pszPath[chars - 1] = 0;
  return TRUE;
}

XQ_API BOOL WINAPI SHGetPathFromIDListA(PCIDLIST_ABSOLUTE pidl, LPSTR pszPath) {
  if (!pszPath) return FALSE;
  WCHAR w[MAX_PATH];
  if (!SHGetPathFromIDListW(pidl, w)) {
    pszPath[0] = 0;
    return FALSE;
  }
  std::string s = xq::k::u16_to_utf8(xq::k::wview(w));
  if (s.size() >= MAX_PATH) return FALSE;
  std::memcpy(pszPath, s.c_str(), s.size() + 1);
  return TRUE;
}

XQ_API void WINAPI ILFree(PIDLIST_ABSOLUTE pidl) { std::free(pidl); }
