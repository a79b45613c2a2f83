// The per-user device settings key HKCU "SOFTWARE\Sevrin\XQ-Lark & XQ-Wren",
// shared by the device ASIO driver, the device parameter library, the mixing
// engine, the settings panel and the companion program: its path and view,
// the values they share, key creation with a reader's defaults, and the two
// named events through which a write reaches a running device ASIO driver.
#pragma once

#include <cstddef>

#include "platform/win32.h"

#define DEVICE_SETTINGS_KEY_PATH WSTR("SOFTWARE\\Sevrin\\XQ-Lark & XQ-Wren")
// Set by the driver's watch thread while it runs; writers only test that it exists.
#define SETTINGS_WATCH_ALIVE_EVENT_NAME WSTR("{CB2AA4B8-46F1-4F99-93BC-D3181071BAAD}0")
// Set by a writer after a change of the key; the watch thread waits on it.
#define SETTINGS_CHANGED_EVENT_NAME WSTR("{CB2AA4B8-46F1-4F99-93BC-D3181071BAAD}1")

// One value of the key: name, type and size in bytes (the limit of a read).
struct DeviceSettingValue {
  const WCHAR* name;
  DWORD type;
  DWORD size;
};

// `selected` is read with at most 256 bytes: 127 characters and the terminator.
constexpr DWORD kSelectedBytes = 256;

inline constexpr DeviceSettingValue kSettingDefaultValue = {WSTR(""), REG_SZ, 128};
inline constexpr DeviceSettingValue kSettingBufferSize = {WSTR("buffer_size"), REG_DWORD, 4};
inline constexpr DeviceSettingValue kSettingSamplingRate = {WSTR("sampling_rate"), REG_DWORD, 4};
inline constexpr DeviceSettingValue kSettingSelected = {WSTR("selected"), REG_SZ, kSelectedBytes};

// Defaults of a new key, whichever reader makes it.
constexpr DWORD kDefaultBufferSize = 256;
constexpr DWORD kDefaultSamplingRate = 44100;

// Results of the settings stores' reads and writes.
enum DeviceSettingsResult : LONG {
  SETTINGS_OK = 0,
  SETTINGS_BAD_ARGUMENT = -1,  // no buffer or data, a count of 0, or a buffer below the value's size
  SETTINGS_OPEN_FAILED = -2,
  SETTINGS_CREATE_FAILED = -3,  // the key was missing and could not be created
  SETTINGS_READ_FAILED = -4,    // also: the stored type differs from the value's
  SETTINGS_WRITE_FAILED = -5,
};

// Opens the key, always in the 64-bit view so 32-bit and 64-bit builds share it.
LSTATUS OpenDeviceSettingsKey(REGSAM access, HKEY* key);

// A value a reader writes when it creates the key, in its order.
struct DeviceSettingDefault {
  const WCHAR* name;
  DWORD type;
  const void* data;
  DWORD size;
};

// Creates the key when it is missing and then writes the defaults in order,
// the first failed write ending it; a key that exists is never completed.
// *createdNow tells whether the key was made by this call. Returns the first
// registry error, ERROR_SUCCESS when there was none.
LSTATUS CreateDeviceSettingsKey(const DeviceSettingDefault* defaults, size_t count, bool* createdNow);

// Opens the key for reading; a missing key is made by `create()` (the reader's
// own defaults) and opened again. SETTINGS_OK, SETTINGS_OPEN_FAILED or
// SETTINGS_CREATE_FAILED; *error is the registry error of a failure.
template <typename Create>
LONG OpenDeviceSettingsForReading(Create&& create, HKEY* key, LSTATUS* error) {
  LSTATUS e = OpenDeviceSettingsKey(KEY_READ, key);
  LONG result = SETTINGS_OK;
  if (e == ERROR_FILE_NOT_FOUND) {
    const bool created = create();
    // Another reader may have made it meanwhile: open it whoever made it.
    e = OpenDeviceSettingsKey(KEY_READ, key);
    if (e != ERROR_SUCCESS) result = created ? SETTINGS_OPEN_FAILED : SETTINGS_CREATE_FAILED;
  } else if (e != ERROR_SUCCESS) {
    result = SETTINGS_OPEN_FAILED;
  }
  if (error) *error = e;
  return result;
}

// Queries `value` into `out` (value.size bytes, zero-filled first) with the
// value's size as the limit. SETTINGS_OK, or SETTINGS_READ_FAILED (query
// failed or another type; `out` stays zero). *bytes: the size read.
LONG QueryDeviceSetting(HKEY key, const DeviceSettingValue& value, void* out, DWORD* bytes);

// The rule every signalling writer follows after its write: when
// SettingsWatchAliveEvent exists, set SettingsChangedEvent; otherwise nothing.
// ERROR_SUCCESS, or the error of an event that exists but could not be set.
DWORD signal_settings_changed();
