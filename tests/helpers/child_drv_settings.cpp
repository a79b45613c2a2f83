// Helper-process commands of the device driver's settings tests: a writer of
// the device settings key that follows the writers' rule, as the device
// parameter library does.
#include <string>

#include "tests/helpers/child_main.h"

namespace {

const WCHAR* kKey = u"SOFTWARE\\Sevrin\\XQ-Lark & XQ-Wren";

// After a write: set the changed event only when a settings watch is alive.
bool signal_change() {
  HANDLE alive = OpenEventW(SYNCHRONIZE, FALSE, u"{CB2AA4B8-46F1-4F99-93BC-D3181071BAAD}0");
  if (!alive) return false;
  CloseHandle(alive);
  HANDLE changed = OpenEventW(EVENT_MODIFY_STATE, FALSE, u"{CB2AA4B8-46F1-4F99-93BC-D3181071BAAD}1");
  if (!changed) return false;
  BOOL ok = SetEvent(changed);
  CloseHandle(changed);
  return ok != FALSE;
}

}  // namespace

// drv_settings_write NAME dword|text VALUE: 0 written and signalled, 3 written but no watch alive, 1 failed.
XQT_CHILD_COMMAND(drv_settings_write) {
  if (args.size() != 3) return 2;
  HKEY key = nullptr;
  if (RegCreateKeyExW(HKEY_CURRENT_USER, kKey, 0, nullptr, 0, KEY_SET_VALUE | KEY_WOW64_64KEY, nullptr, &key,
                      nullptr) != ERROR_SUCCESS)
    return 1;
  LONG e;
  if (args[1] == u"dword") {
    DWORD v = 0;
    for (char16_t c : args[2]) v = v * 10 + static_cast<DWORD>(c - u'0');
    e = RegSetValueExW(key, args[0].c_str(), 0, REG_DWORD, reinterpret_cast<const BYTE*>(&v), sizeof v);
  } else {
    e = RegSetValueExW(key, args[0].c_str(), 0, REG_SZ, reinterpret_cast<const BYTE*>(args[2].c_str()),
                       static_cast<DWORD>(args[2].size() * sizeof(WCHAR)));
  }
  RegCloseKey(key);
  if (e != ERROR_SUCCESS) return 1;
  return signal_change() ? 0 : 3;
}
