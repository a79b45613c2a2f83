#include "mixer/registry_watch.h"

#include "common/dbg_log.h"
#include "common/device_settings.h"
#include "common/xq_names.h"
#include "mixer/engine_messages.h"

namespace {

constexpr DWORD kDefaultRate = 44100;

bool read_rate(HKEY key, DWORD* rate) {
  DWORD type = 0, value = 0, size = sizeof value;
  if (RegQueryValueExW(key, kSettingSamplingRate.name, nullptr, &type, reinterpret_cast<BYTE*>(&value), &size) !=
          ERROR_SUCCESS ||
      type != REG_DWORD || size != sizeof value)
    return false;
  *rate = value;
  return true;
}

}  // namespace

DWORD WINAPI registry_watch_thread(LPVOID p) {
  const RegistryWatchArgs args = *static_cast<RegistryWatchArgs*>(p);
  SetThreadPriority(GetCurrentThread(), THREAD_PRIORITY_TIME_CRITICAL);
  DWORD last = kDefaultRate;
  HKEY key = nullptr;
  bool at_start = true;
  // A key that is not there yet is looked for again every second.
  while (RegOpenKeyExW(HKEY_CURRENT_USER, DEVICE_SETTINGS_KEY_PATH, 0, KEY_READ | KEY_NOTIFY, &key) !=
         ERROR_SUCCESS) {
    key = nullptr;
    at_start = false;
    if (WaitForSingleObject(args.stop, 1000) == WAIT_OBJECT_0) return 0;
  }
  // The rate the engine starts with; a key that came later holds a new one.
  if (at_start) static_cast<void>(read_rate(key, &last));
  HANDLE changed = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  if (!changed) {
    RegCloseKey(key);
    return 1;
  }
  dbg_logf("registry_watch_thread", "watching, rate:%lu", static_cast<unsigned long>(last));
  for (;;) {
    // Armed before the read: a write between the read and the wait is not missed.
    LSTATUS armed = RegNotifyChangeKeyValue(key, FALSE, REG_NOTIFY_CHANGE_LAST_SET, changed, TRUE);
    DWORD rate = 0;
    if (read_rate(key, &rate) && rate != last) {
      last = rate;
      if (HWND w = args.window->load()) PostMessageW(w, WM_APP_RATE_CHANGED, 0, static_cast<LPARAM>(rate));
    }
    if (armed != ERROR_SUCCESS) {
      dbg_logf("registry_watch_thread", "RegNotifyChangeKeyValue:%ld", static_cast<long>(armed));
      if (WaitForSingleObject(args.stop, 1000) == WAIT_OBJECT_0) break;
      continue;
    }
    HANDLE events[2] = {args.stop, changed};
    if (WaitForMultipleObjects(2, events, FALSE, INFINITE) != WAIT_OBJECT_0 + 1) break;
  }
  CloseHandle(changed);
  RegCloseKey(key);
  return 0;
}
