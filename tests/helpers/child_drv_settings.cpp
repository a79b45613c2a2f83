// Helper-process commands of the device driver's settings tests: a writer of
// the device settings key that follows the writers' rule, as the device
// parameter library does.
#include <string>

#include "common/device_settings.h"
#include "tests/helpers/child_main.h"

namespace {

bool watch_alive() {
  HANDLE alive = OpenEventW(SYNCHRONIZE, FALSE, SETTINGS_WATCH_ALIVE_EVENT_NAME);
  if (!alive) return false;
  CloseHandle(alive);
  return true;
}

}  // namespace

// drv_settings_write NAME dword|text VALUE: 0 written and signalled, 3 written but no watch alive, 1 failed.
XQT_CHILD_COMMAND(drv_settings_write) {
  if (args.size() != 3) return 2;
  HKEY key = nullptr;
  if (RegCreateKeyExW(HKEY_CURRENT_USER, DEVICE_SETTINGS_KEY_PATH, 0, nullptr, 0, KEY_SET_VALUE | KEY_WOW64_64KEY, nullptr, &key,
                      nullptr) != ERROR_SUCCESS)
    return 1;
  LONG e;
  if (args[1] == WSTR("dword")) {
    DWORD v = 0;
    for (WCHAR c : args[2]) v = v * 10 + static_cast<DWORD>(c - WSTR('0'));
    e = RegSetValueExW(key, args[0].c_str(), 0, REG_DWORD, reinterpret_cast<const BYTE*>(&v), sizeof v);
  } else {
    e = RegSetValueExW(key, args[0].c_str(), 0, REG_SZ, reinterpret_cast<const BYTE*>(args[2].c_str()),
                       static_cast<DWORD>(args[2].size() * sizeof(WCHAR)));
  }
  RegCloseKey(key);
  if (e != ERROR_SUCCESS) return 1;
  if (!watch_alive()) return 3;
  return signal_settings_changed() == ERROR_SUCCESS ? 0 : 1;
}
