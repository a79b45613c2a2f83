#include "device_asio/reg_util.h"

#include <cstring>

#include "device_asio/wpp_trace.h"

DRV_TRACE_FILE(DRV_TRACE_FILE_REG_UTIL);

namespace {

const RegValueRow kRows[] = {
    {REGID_DEFAULT, kSettingDefaultValue},
    {REGID_BUFFER_SIZE, kSettingBufferSize},
    {REGID_BUFFER_SIZE_INDEX, {WSTR("buffer_size_index"), REG_DWORD, 4}},
    {REGID_SAMPLING_RATE, kSettingSamplingRate},
    {REGID_SELECTED, kSettingSelected},
};

LONG WriteRaw(HKEY key, LPCWSTR name, DWORD type, const void* data, DWORD count) {
  return RegSetValueExW(key, name, 0, type, static_cast<const BYTE*>(data), count);
}

}  // namespace

int BufferSizeToIndex(DWORD size) {
  if (size < 64) size = 64;
  if (size > 2048) size = 2048;
  if (size % 64) return -1;
  return static_cast<int>((size - 64) / 64);
}

// Events -------------------------------------------------------------------------

SYNCOBJ_ASIO::~SYNCOBJ_ASIO() { close_settings_events(); }

bool SYNCOBJ_ASIO::create_settings_events() {
  if (settingsWatchAliveEvent && settingsChangedEvent && settingsStopEvent) return true;
  close_settings_events();
  // Default security: the events belong to this user, as every named object of the system.
  settingsWatchAliveEvent = CreateEventW(nullptr, TRUE, FALSE, SETTINGS_WATCH_ALIVE_EVENT_NAME);
  if (settingsWatchAliveEvent) settingsChangedEvent = CreateEventW(nullptr, FALSE, FALSE, SETTINGS_CHANGED_EVENT_NAME);
  if (settingsChangedEvent) settingsStopEvent = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  if (settingsWatchAliveEvent && settingsChangedEvent && settingsStopEvent) return true;
  DRV_TRACE_ERROR(GetLastError());
  close_settings_events();
  return false;
}

void SYNCOBJ_ASIO::close_settings_events() {
  HANDLE* all[] = {&settingsWatchAliveEvent, &settingsChangedEvent, &settingsStopEvent};
  for (HANDLE* h : all) {
    if (*h) CloseHandle(*h);
    *h = nullptr;
  }
}

bool SYNCOBJ_ASIO::get_settings_event_handles(HANDLE* aliveEvent, HANDLE* changedEvent, HANDLE* stopEvent) const {
  if (!aliveEvent || !changedEvent || !stopEvent) return false;
  if (!settingsWatchAliveEvent || !settingsChangedEvent || !settingsStopEvent) return false;
  *aliveEvent = settingsWatchAliveEvent;
  *changedEvent = settingsChangedEvent;
  *stopEvent = settingsStopEvent;
  return true;
}

// Values -------------------------------------------------------------------------

const RegValueRow* CmnRegUtil::findRow(int id) {
  for (const RegValueRow& r : kRows)
    if (r.id == id) return &r;
  return nullptr;
}

bool CRegUtil2::createKey() {
  static const BYTE kEmptySelected[kSelectedBytes] = {};
  static const DWORD bufferSize = kDefaultBufferSize, bufferIndex = XQ_DEFAULT_BUFFER_SIZE_INDEX,
                     samplingRate = kDefaultSamplingRate;
  static const DeviceSettingDefault kDefaults[] = {
      {kSettingSelected.name, REG_SZ, kEmptySelected, sizeof kEmptySelected},
      {kSettingBufferSize.name, REG_DWORD, &bufferSize, 4},
      {WSTR("buffer_size_index"), REG_DWORD, &bufferIndex, 4},
      {kSettingSamplingRate.name, REG_DWORD, &samplingRate, 4},
  };
  bool created = false;
  LSTATUS e = CreateDeviceSettingsKey(kDefaults, sizeof kDefaults / sizeof kDefaults[0], &created);
  if (e != ERROR_SUCCESS) DRV_TRACE_ERROR(e);
  return created && e == ERROR_SUCCESS;
}

LONG CRegUtil2::readValue(int id, void* buffer, DWORD byteCount) {
  if (!buffer || byteCount == 0) return REGUTIL_BAD_ARGUMENT;
  // Zero-filled first, so that a short value or a failed read leaves nothing stale.
  std::memset(buffer, 0, byteCount);
  HKEY key = nullptr;
  LONG result = OpenDeviceSettingsForReading([this] { return createKey(); }, &key, nullptr);
  if (result != REGUTIL_OK) return result;
  const RegValueRow* row = findRow(id);
  if (row) {
    if (byteCount < row->value.size) {
      result = REGUTIL_BAD_ARGUMENT;
    } else {
      result = QueryDeviceSetting(key, row->value, buffer, nullptr);
      // A value stored without terminator, or filling the whole row, is cut to fit.
      if (result == REGUTIL_OK && row->value.type == REG_SZ)
        static_cast<WCHAR*>(buffer)[row->value.size / sizeof(WCHAR) - 1] = 0;
    }
  }
  RegCloseKey(key);
  return result;
}

LONG CRegUtil2::writeValue(int id, const void* data, DWORD byteCount) {
  if (id < 0 || !data || byteCount == 0) return REGUTIL_BAD_ARGUMENT;
  const RegValueRow* row = findRow(id);
  if (!row) return REGUTIL_OK;
  // Nothing longer than a read could take back.
  if (byteCount > row->value.size) return REGUTIL_BAD_ARGUMENT;
  HKEY key = nullptr;
  if (OpenDeviceSettingsKey(KEY_SET_VALUE, &key) != ERROR_SUCCESS) return REGUTIL_OPEN_FAILED;
  LONG e = WriteRaw(key, row->value.name, row->value.type, data, byteCount);
  RegCloseKey(key);
  if (e != ERROR_SUCCESS) {
    DRV_TRACE_ERROR(id, e);
    return REGUTIL_WRITE_FAILED;
  }
  return REGUTIL_OK;
}

DWORD CRegUtil2::getSamplingRate() {
  DWORD rate = 0;
  if (readValue(REGID_SAMPLING_RATE, &rate, sizeof rate) != REGUTIL_OK) return 0;
  return rate;
}

int CRegUtil2::getBufferSizeIndex() {
  DWORD size = 0;
  if (readValue(REGID_BUFFER_SIZE, &size, sizeof size) != REGUTIL_OK) size = 0;
  return BufferSizeToIndex(size);
}

LONG CRegUtil2::getSelected(WCHAR* buffer, DWORD chars) {
  if (!buffer || chars == 0) return REGUTIL_BAD_ARGUMENT;
  WCHAR value[kSelectedBytes / sizeof(WCHAR)];
  LONG r = readValue(REGID_SELECTED, value, sizeof value);
  DWORD n = 0;
  if (r == REGUTIL_OK)
    while (n + 1 < chars && value[n]) {
      buffer[n] = value[n];
      ++n;
    }
  buffer[n] = 0;
  return r;
}

LONG CRegUtil2::setSamplingRate(DWORD rate) { return writeValue(REGID_SAMPLING_RATE, &rate, sizeof rate); }

LONG CRegUtil2::setSelected(const WCHAR* instanceId) {
  if (!instanceId) return REGUTIL_BAD_ARGUMENT;
  int n = lstrlenW(instanceId);
  if (n == 0) {
    // An empty selection: a REG_SZ of no characters.
    HKEY key = nullptr;
    if (OpenDeviceSettingsKey(KEY_SET_VALUE, &key) != ERROR_SUCCESS) return REGUTIL_OPEN_FAILED;
    static const WCHAR kNothing[1] = {0};
    LONG e = WriteRaw(key, kSettingSelected.name, REG_SZ, kNothing, 0);
    RegCloseKey(key);
    return e == ERROR_SUCCESS ? REGUTIL_OK : REGUTIL_WRITE_FAILED;
  }
  return writeValue(REGID_SELECTED, instanceId, static_cast<DWORD>(n) * sizeof(WCHAR));
}
