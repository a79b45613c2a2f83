#include "common/device_settings.h"

#include <cstring>

LSTATUS OpenDeviceSettingsKey(REGSAM access, HKEY* key) {
  return RegOpenKeyExW(HKEY_CURRENT_USER, DEVICE_SETTINGS_KEY_PATH, 0, access | KEY_WOW64_64KEY, key);
}

LSTATUS CreateDeviceSettingsKey(const DeviceSettingDefault* defaults, size_t count, bool* createdNow) {
  if (createdNow) *createdNow = false;
  HKEY key = nullptr;
  DWORD disposition = 0;
  LSTATUS e = RegCreateKeyExW(HKEY_CURRENT_USER, DEVICE_SETTINGS_KEY_PATH, 0, nullptr, REG_OPTION_NON_VOLATILE,
                              KEY_WRITE | KEY_WOW64_64KEY, nullptr, &key, &disposition);
  if (e != ERROR_SUCCESS) return e;
  if (disposition == REG_CREATED_NEW_KEY) {
    if (createdNow) *createdNow = true;
    for (size_t i = 0; i < count && e == ERROR_SUCCESS; ++i)
      e = RegSetValueExW(key, defaults[i].name, 0, defaults[i].type, static_cast<const BYTE*>(defaults[i].data),
                         defaults[i].size);
  }
  RegCloseKey(key);
  return e;
}

LONG QueryDeviceSetting(HKEY key, const DeviceSettingValue& value, void* out, DWORD* bytes) {
  std::memset(out, 0, value.size);
  DWORD type = REG_NONE, size = value.size;
  LSTATUS e = RegQueryValueExW(key, value.name, nullptr, &type, static_cast<BYTE*>(out), &size);
  if (e != ERROR_SUCCESS || type != value.type) {
    // A failed or mistyped read leaves nothing behind.
    std::memset(out, 0, value.size);
    if (bytes) *bytes = 0;
    return SETTINGS_READ_FAILED;
  }
  if (bytes) *bytes = size;
  return SETTINGS_OK;
}

DWORD signal_settings_changed() {
  // Only a running driver's watch thread keeps the first event alive.
  HANDLE alive = OpenEventW(SYNCHRONIZE, FALSE, SETTINGS_WATCH_ALIVE_EVENT_NAME);
  if (!alive) return ERROR_SUCCESS;
  CloseHandle(alive);
  HANDLE changed = OpenEventW(EVENT_MODIFY_STATE, FALSE, SETTINGS_CHANGED_EVENT_NAME);
  if (!changed) return GetLastError();
  DWORD result = SetEvent(changed) ? ERROR_SUCCESS : GetLastError();
  CloseHandle(changed);
  return result;
}
