// Direct access to the device settings key for the driver's tests.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/win32.h"
#include "tests/testlib/before_each_test.h"
#include "tests/testlib/settings_key.h"

namespace drvt {

using xqt::settings::kSettingsKey;

// Every test starts on a machine without the settings key, whichever test ran
// before it in the same process (and on Windows, the one machine, whatever ran before).
inline const bool kNoSettingsKey = xqt::before_each_test([] { RegDeleteTreeW(HKEY_CURRENT_USER, kSettingsKey); });

using xqt::settings::RawValue;
using xqt::settings::read_dword;
using xqt::settings::read_raw;
using xqt::settings::write_dword;
using xqt::settings::write_raw;
using xqt::settings::write_text;

inline bool key_exists(HKEY root, const WCHAR* path) {
  HKEY key = nullptr;
  if (RegOpenKeyExW(root, path, 0, KEY_READ | KEY_WOW64_64KEY, &key) != ERROR_SUCCESS) return false;
  RegCloseKey(key);
  return true;
}

}  // namespace drvt
