#include "companion/companion_state.h"

#include <cstdio>

#include "common/device_settings.h"
#include "common/launcher.h"
#include "common/xq_names.h"

CompanionState& companion() {
  static CompanionState state;
  return state;
}

void start_settings_panel() { launch_program(xq_names::kSettingsPanelProgram, xq_names::kInstallFolder, true); }

DWORD read_setting(const WCHAR* name, bool* found) {
  if (found) *found = false;
  HKEY key = nullptr;
  if (RegOpenKeyExW(HKEY_CURRENT_USER, DEVICE_SETTINGS_KEY_PATH, 0, KEY_READ, &key) != ERROR_SUCCESS) return 1;
  DWORD type = 0, value = 0, size = sizeof value;
  LONG rc = RegQueryValueExW(key, name, nullptr, &type, reinterpret_cast<BYTE*>(&value), &size);
  RegCloseKey(key);
  if (rc != ERROR_SUCCESS || type != REG_DWORD || size != sizeof value) return 1;
  if (found) *found = true;
  return value;
}

void qmx_reg__set_dword() {
  char path[256];
  narrow_text(DEVICE_SETTINGS_KEY_PATH, path, sizeof path);
  std::printf("qmx_reg__set_dword(%s, %s, %d, %p)\n", path, "sub_afterinstall", 0,
              static_cast<void*>(HKEY_CURRENT_USER));
  HKEY key = nullptr;
  if (RegOpenKeyExW(HKEY_CURRENT_USER, DEVICE_SETTINGS_KEY_PATH, 0, KEY_ALL_ACCESS, &key) != ERROR_SUCCESS) {
    std::printf("ERROR:qmx_reg__set_dword():RegOpenKeyEx()\n");
    std::fflush(stdout);
    return;
  }
  DWORD zero = 0;
  LONG rc = RegSetValueExW(key, WSTR("sub_afterinstall"), 0, REG_DWORD, reinterpret_cast<const BYTE*>(&zero),
                           sizeof zero);
  if (rc != ERROR_SUCCESS) std::printf("ERROR:qmx_reg__set_dword():RegSetValueEx():gle:%d\n", static_cast<int>(rc));
  RegCloseKey(key);
  std::fflush(stdout);
}
