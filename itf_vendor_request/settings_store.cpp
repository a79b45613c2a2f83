// The library's side of the per-user device settings key (common/device_settings.h):
// its value table, the key's creation with the library's defaults, and the
// notification of a running driver after each write.
#include <cstring>

#include "itf_vendor_request/devparam_app.h"
#include "itf_vendor_request/devparam_trace.h"

DEVPARAM_TRACE_FILE(DEVPARAM_TRACE_FILE_SETTINGS);

namespace {

struct SettingRow {
  int id;
  DeviceSettingValue value;
};

const SettingRow kSettings[] = {
    {SETTING_DEFAULT, kSettingDefaultValue},
    {SETTING_BUFFER_SIZE, kSettingBufferSize},
    {SETTING_SAMPLING_RATE, kSettingSamplingRate},
    {SETTING_BIT_DEPTH, {WSTR("bit_depth"), REG_DWORD, 4}},
    {SETTING_FORMAT, {WSTR("format"), REG_BINARY, 1}},
    {SETTING_SELECTED, kSettingSelected},
    {SETTING_LOCK, {WSTR("lock"), REG_BINARY, 1}},
    {SETTING_NOTIFY, {WSTR("notify"), REG_BINARY, 1}},
    {SETTING_STREAMING, {WSTR("streaming"), REG_DWORD, 4}},
};

const DeviceSettingValue* FindSetting(int id) {
  for (const SettingRow& r : kSettings)
    if (r.id == id) return &r.value;
  return nullptr;
}

}  // namespace

bool CdevparamApp::CreateSettingsKey() {
  static const BYTE noSelection[kSelectedBytes] = {};
  static const DWORD bufferSizeDefault = kDefaultBufferSize, rateDefault = kDefaultSamplingRate, bitDepthDefault = 16;
  static const BYTE zero = 0;
  static const DeviceSettingDefault defaults[] = {
      {kSettingSelected.name, REG_SZ, noSelection, sizeof noSelection},
      {kSettingBufferSize.name, REG_DWORD, &bufferSizeDefault, 4},
      {kSettingSamplingRate.name, REG_DWORD, &rateDefault, 4},
      {WSTR("bit_depth"), REG_DWORD, &bitDepthDefault, 4},
      {WSTR("format"), REG_BINARY, &zero, 1},
      {WSTR("lock"), REG_BINARY, &zero, 1},
      {WSTR("notify"), REG_BINARY, &zero, 1},
  };
  bool created = false;
  LSTATUS r = CreateDeviceSettingsKey(defaults, sizeof defaults / sizeof defaults[0], &created);
  if (r != ERROR_SUCCESS) DEVPARAM_TRACE_ERROR(r);
  return created && r == ERROR_SUCCESS;
}

int CdevparamApp::ReadSetting(void* buffer, int id, DWORD size) {
  const DeviceSettingValue* row = FindSetting(id);
  if (!buffer || !row || size < row->size) return -1;
  HKEY key = nullptr;
  LSTATUS error = ERROR_SUCCESS;
  LONG result = OpenDeviceSettingsForReading([this] { return CreateSettingsKey(); }, &key, &error);
  if (result != SETTINGS_OK) {
    DEVPARAM_TRACE_ERROR(id, error);
    return result;
  }
  // Read into a zero-filled value of the row's size, so text is terminated.
  BYTE value[kSelectedBytes] = {};
  DWORD bytes = 0;
  result = QueryDeviceSetting(key, *row, value, &bytes);
  RegCloseKey(key);
  bool good = result == SETTINGS_OK;
  if (good && row->type == REG_SZ) {
    // Text that fills the whole field leaves no room for its terminator.
    WCHAR last;
    std::memcpy(&last, value + row->size - sizeof(WCHAR), sizeof last);
    good = last == 0;
  } else if (good) {
    good = bytes == row->size;
  }
  if (!good) {
    DEVPARAM_TRACE_ERROR(id, bytes);
    return SETTINGS_READ_FAILED;
  }
  std::memcpy(buffer, value, row->size);
  return SETTINGS_OK;
}

int CdevparamApp::WriteSetting(int id, const void* data, DWORD count) {
  const DeviceSettingValue* row = FindSetting(id);
  if (!data || count == 0 || !row) return -1;
  HKEY key = nullptr;
  LSTATUS r = OpenDeviceSettingsKey(KEY_SET_VALUE, &key);
  if (r == ERROR_FILE_NOT_FOUND) {
    // Removed since it was read: made again with its defaults first.
    CreateSettingsKey();
    r = OpenDeviceSettingsKey(KEY_SET_VALUE, &key);
  }
  if (r != ERROR_SUCCESS) {
    DEVPARAM_TRACE_ERROR(id, r);
    return -2;
  }
  r = RegSetValueExW(key, row->name, 0, row->type, static_cast<const BYTE*>(data), count);
  RegCloseKey(key);
  if (r != ERROR_SUCCESS) {
    DEVPARAM_TRACE_ERROR(id, r);
    return -5;
  }
  return 0;
}

void CdevparamApp::NotifySettingsChanged() {
  DWORD e = signal_settings_changed();
  if (e != ERROR_SUCCESS) DEVPARAM_TRACE_ERROR(e);
}

bool CdevparamApp::IsParameterLocked() const { return lockEvent && WaitForSingleObject(lockEvent, 0) == WAIT_OBJECT_0; }

void CdevparamApp::StoreDword(int id, DWORD value) {
  if (WriteSetting(id, &value, sizeof value) == 0) NotifySettingsChanged();
}
