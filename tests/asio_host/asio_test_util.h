// Registry set-up shared by the host library tests and the test-host tests:
// ASIO driver entries, the fake driver's registration and its settings.
#pragma once

#include <string>

#include "platform/win32.h"
#include "tests/asio_host/fake_asio.h"

namespace xqt::asio {

using wstr = std::basic_string<WCHAR>;

// A file beside the running test program.
inline wstr beside_program(const WCHAR* file) {
  WCHAR self[1024];
  DWORD n = GetModuleFileNameW(nullptr, self, 1024);
  wstr path(self, n);
  return path.substr(0, path.find_last_of(WCHAR('\\')) + 1) + file;
}

inline bool put_string(HKEY root, const wstr& path, const WCHAR* name, const wstr& value) {
  HKEY k = nullptr;
  if (RegCreateKeyExW(root, path.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &k, nullptr) != ERROR_SUCCESS)
    return false;
  LONG rc = RegSetValueExW(k, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                           static_cast<DWORD>((value.size() + 1) * sizeof(WCHAR)));
  RegCloseKey(k);
  return rc == ERROR_SUCCESS;
}

inline bool put_dword(HKEY root, const wstr& path, const WCHAR* name, DWORD value) {
  HKEY k = nullptr;
  if (RegCreateKeyExW(root, path.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &k, nullptr) != ERROR_SUCCESS)
    return false;
  LONG rc = RegSetValueExW(k, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), sizeof value);
  RegCloseKey(k);
  return rc == ERROR_SUCCESS;
}

inline wstr widen(const std::string& s) {
  wstr out(s.size() * 2 + 1, 0);
  int n = MultiByteToWideChar(CP_UTF8, 0, s.c_str(), -1, out.data(), static_cast<int>(out.size()));
  out.resize(n > 0 ? n - 1 : 0);
  return out;
}

// An entry of HKLM\SOFTWARE\ASIO; `description` null writes none, `server`
// empty registers no class for the id.
inline bool add_driver(const wstr& subkey, const wstr& clsid_text, const WCHAR* description, const wstr& server) {
  const wstr key = WSTR("SOFTWARE\\ASIO\\") + subkey;
  if (!put_string(HKEY_LOCAL_MACHINE, key, WSTR("CLSID"), clsid_text)) return false;
  if (description && !put_string(HKEY_LOCAL_MACHINE, key, WSTR("Description"), description)) return false;
  return server.empty() ||
         put_string(HKEY_CLASSES_ROOT, WSTR("CLSID\\") + clsid_text + WSTR("\\InprocServer32"), nullptr, server);
}

// No ASIO driver installed and the fake's settings at their defaults.
inline void clear_drivers() {
  RegDeleteTreeW(HKEY_LOCAL_MACHINE, WSTR("SOFTWARE\\ASIO"));
  RegDeleteTreeW(HKEY_CURRENT_USER, fake::kConfigKey);
}

inline bool fake_setting(const WCHAR* name, DWORD value) {
  return put_dword(HKEY_CURRENT_USER, fake::kConfigKey, name, value);
}
inline bool fake_setting(const WCHAR* name, const std::string& value) {
  return put_string(HKEY_CURRENT_USER, fake::kConfigKey, name, widen(value));
}

}  // namespace xqt::asio
