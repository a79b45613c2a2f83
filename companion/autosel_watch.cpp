#include "companion/autosel_watch.h"

#include "common/device_settings.h"
#include "companion/companion_state.h"

DWORD WINAPI autosel_watch_thread(LPVOID) {
  SetThreadPriority(GetCurrentThread(), THREAD_PRIORITY_TIME_CRITICAL);
  DWORD last = read_setting(WSTR("drvAutoSel"));
  HKEY key = nullptr;
  if (RegOpenKeyExW(HKEY_CURRENT_USER, DEVICE_SETTINGS_KEY_PATH, 0, KEY_READ | KEY_NOTIFY, &key) != ERROR_SUCCESS)
    return 0;
  for (;;) {
    if (RegNotifyChangeKeyValue(key, FALSE, REG_NOTIFY_CHANGE_LAST_SET, nullptr, FALSE) != ERROR_SUCCESS) {
      Sleep(500);  // a key that went away: wait for it to be made again
      continue;
    }
    bool found = false;
    DWORD value = read_setting(WSTR("drvAutoSel"), &found);
    if (!found || value == last) continue;
    last = value;
    HWND window = companion().window.load();
    if (window) PostMessageW(window, WM_APP_AUTOSEL_CHANGED, value, 0);
  }
  return 0;
}
