// Direct access to the device settings key for the driver's tests.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/win32.h"

namespace drvt {

inline const WCHAR* kSettingsKey = WSTR("SOFTWARE\\Sevrin\\XQ-Lark & XQ-Wren");

// Every test process starts on a machine without the settings key: on Linux
// its own system root gives that; on Windows, the one machine, the key goes first.
class NoSettingsKey : public ::testing::Environment {
 public:
  void SetUp() override { RegDeleteTreeW(HKEY_CURRENT_USER, kSettingsKey); }
};
inline const auto* const kNoSettingsKey = ::testing::AddGlobalTestEnvironment(new NoSettingsKey);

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

inline LONG write_raw(HKEY root, const WCHAR* path, const WCHAR* name, DWORD type, const void* data, DWORD size) {
  HKEY key = nullptr;
  LONG e = RegCreateKeyExW(root, path, 0, nullptr, 0, KEY_WRITE | KEY_WOW64_64KEY, nullptr, &key, nullptr);
  if (e != ERROR_SUCCESS) return e;
  e = RegSetValueExW(key, name, 0, type, static_cast<const BYTE*>(data), size);
  RegCloseKey(key);
  return e;
}

inline LONG write_dword(const WCHAR* name, DWORD v) {
  return write_raw(HKEY_CURRENT_USER, kSettingsKey, name, REG_DWORD, &v, 4);
}

// A REG_SZ with or without its terminator.
inline LONG write_text(const WCHAR* name, const std::basic_string<WCHAR>& text, bool terminated) {
  DWORD size = static_cast<DWORD>((text.size() + (terminated ? 1 : 0)) * sizeof(WCHAR));
  return write_raw(HKEY_CURRENT_USER, kSettingsKey, name, REG_SZ, text.c_str(), size);
}

inline DWORD read_dword(const WCHAR* name) {
  RawValue v = read_raw(HKEY_CURRENT_USER, kSettingsKey, name);
  DWORD out = 0xDEADBEEF;
  if (v.error == ERROR_SUCCESS && v.type == REG_DWORD && v.data.size() == 4) memcpy(&out, v.data.data(), 4);
  return out;
}

inline bool key_exists(HKEY root, const WCHAR* path) {
  HKEY key = nullptr;
  if (RegOpenKeyExW(root, path, 0, KEY_READ | KEY_WOW64_64KEY, &key) != ERROR_SUCCESS) return false;
  RegCloseKey(key);
  return true;
}

}  // namespace drvt
