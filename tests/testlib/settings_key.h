// The device settings key as the tests see it: raw values read and written
// the way the settings panel and a user's registry editor would.
#pragma once

#include <cstring>
#include <vector>

#include "platform/win32.h"
#include "tests/testlib/testlib.h"

namespace xqt::settings {

inline const WCHAR* const kSettingsKey = WSTR("SOFTWARE\\Sevrin\\XQ-Lark & XQ-Wren");

struct RawValue {
  LONG error = ERROR_FILE_NOT_FOUND;
  DWORD type = REG_NONE;
  std::vector<BYTE> data;
};

inline RawValue read_raw(HKEY root, const WCHAR* path, const WCHAR* name) {
  RawValue v;
  HKEY key = nullptr;
  v.error = RegOpenKeyExW(root, path, 0, KEY_READ | KEY_WOW64_64KEY, &key);
  if (v.error != ERROR_SUCCESS) return v;
  DWORD size = 0;
  v.error = RegQueryValueExW(key, name, nullptr, &v.type, nullptr, &size);
  if (v.error == ERROR_SUCCESS) {
    v.data.resize(size);
    v.error = RegQueryValueExW(key, name, nullptr, &v.type, v.data.data(), &size);
    v.data.resize(size);
  }
  RegCloseKey(key);
  return v;
}
inline RawValue read_raw(const WCHAR* name) { return read_raw(HKEY_CURRENT_USER, kSettingsKey, name); }

inline LONG write_raw(HKEY root, const WCHAR* path, const WCHAR* name, DWORD type, const void* data, DWORD size) {
  HKEY key = nullptr;
  LONG e = RegCreateKeyExW(root, path, 0, nullptr, 0, KEY_WRITE | KEY_WOW64_64KEY, nullptr, &key, nullptr);
  if (e != ERROR_SUCCESS) return e;
  e = RegSetValueExW(key, name, 0, type, static_cast<const BYTE*>(data), size);
  RegCloseKey(key);
  return e;
}
inline LONG write_raw(const WCHAR* name, DWORD type, const void* data, DWORD size) {
  return write_raw(HKEY_CURRENT_USER, kSettingsKey, name, type, data, size);
}

inline LONG write_dword(const WCHAR* name, DWORD v) { return write_raw(name, REG_DWORD, &v, 4); }

// A REG_SZ with or without its terminator.
inline LONG write_text(const WCHAR* name, const xqt::wstring& text, bool terminated) {
  DWORD size = static_cast<DWORD>((text.size() + (terminated ? 1 : 0)) * sizeof(WCHAR));
  return write_raw(name, REG_SZ, text.c_str(), size);
}

// A stored value as a DWORD; 0xDEADBEEF when it is missing or of another kind.
inline DWORD read_dword(const WCHAR* name) {
  RawValue v = read_raw(name);
  DWORD out = 0xDEADBEEF;
  if (v.error == ERROR_SUCCESS && v.type == REG_DWORD && v.data.size() == 4) std::memcpy(&out, v.data.data(), 4);
  return out;
}

// The stored text up to its terminator or its end.
inline xqt::wstring read_text(const WCHAR* name) {
  RawValue v = read_raw(name);
  xqt::wstring s;
  for (size_t i = 0; i + 1 < v.data.size(); i += 2) {
    WCHAR c = static_cast<WCHAR>(v.data[i] | (v.data[i + 1] << 8));
    if (!c) break;
    s.push_back(c);
  }
  return s;
}

}  // namespace xqt::settings
