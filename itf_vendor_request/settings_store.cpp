// The per-user device settings key, shared with the device ASIO driver, and
// the named events through which a change reaches a running driver.
#include <cstring>

#include "itf_vendor_request/devparam_app.h"
#include "itf_vendor_request/devparam_trace.h"

DEVPARAM_TRACE_FILE(DEVPARAM_TRACE_FILE_SETTINGS);

namespace {

struct SettingRow {
  int id;
  const WCHAR* name;
  DWORD type;
  DWORD size;  // the limit of a read
};

const SettingRow kSettings[] = {
    {SETTING_DEFAULT, WSTR(""), REG_SZ, 128},
    {SETTING_BUFFER_SIZE, WSTR("buffer_size"), REG_DWORD, 4},
    {SETTING_SAMPLING_RATE, WSTR("sampling_rate"), REG_DWORD, 4},
    {SETTING_BIT_DEPTH, WSTR("bit_depth"), REG_DWORD, 4},
    {SETTING_FORMAT, WSTR("format"), REG_BINARY, 1},
    {SETTING_SELECTED, WSTR("selected"), REG_SZ, kSelectedBytes},
    {SETTING_LOCK, WSTR("lock"), REG_BINARY, 1},
    {SETTING_NOTIFY, WSTR("notify"), REG_BINARY, 1},
    {SETTING_STREAMING, WSTR("streaming"), REG_DWORD, 4},
};

const SettingRow* FindSetting(int id) {
  for (const SettingRow& r : kSettings)
    if (r.id == id) return &r;
  return nullptr;
}

// The key is shared by 32-bit and 64-bit processes: always the 64-bit view.
constexpr REGSAM kView = KEY_WOW64_64KEY;

LSTATUS OpenKey(REGSAM access, HKEY* key) {
  return RegOpenKeyExW(HKEY_CURRENT_USER, DEVPARAM_SETTINGS_KEY, 0, access | kView, key);
}

}  // namespace

bool CdevparamApp::CreateSettingsKey() {
  HKEY key = nullptr;
  DWORD disposition = 0;
  LSTATUS r = RegCreateKeyExW(HKEY_CURRENT_USER, DEVPARAM_SETTINGS_KEY, 0, nullptr, REG_OPTION_NON_VOLATILE,
                              KEY_WRITE | kView, nullptr, &key, &disposition);
  if (r != ERROR_SUCCESS) {
    DEVPARAM_TRACE_ERROR(r);
    return false;
  }
  // A key that exists is never completed.
  if (disposition == REG_OPENED_EXISTING_KEY) {
    RegCloseKey(key);
    return false;
  }
  const BYTE noSelection[kSelectedBytes] = {};
  const DWORD bufferSizeDefault = 256, rateDefault = 44100, bitDepthDefault = 16;
  const BYTE zero = 0;
  struct Default {
    const WCHAR* name;
    DWORD type;
    const void* data;
    DWORD size;
  } const defaults[] = {
      {WSTR("selected"), REG_SZ, noSelection, sizeof noSelection},
      {WSTR("buffer_size"), REG_DWORD, &bufferSizeDefault, 4},
      {WSTR("sampling_rate"), REG_DWORD, &rateDefault, 4},
      {WSTR("bit_depth"), REG_DWORD, &bitDepthDefault, 4},
      {WSTR("format"), REG_BINARY, &zero, 1},
      {WSTR("lock"), REG_BINARY, &zero, 1},
      {WSTR("notify"), REG_BINARY, &zero, 1},
  };
  bool ok = true;
  for (const Default& d : defaults) {
    r = RegSetValueExW(key, d.name, 0, d.type, static_cast<const BYTE*>(d.data), d.size);
    if (r != ERROR_SUCCESS) {
      DEVPARAM_TRACE_ERROR(r);
      ok = false;
      break;
    }
  }
  RegCloseKey(key);
  return ok;
}

int CdevparamApp::ReadSetting(void* buffer, int id, DWORD size) {
  const SettingRow* row = FindSetting(id);
  if (!buffer || !row || size < row->size) return -1;
  HKEY key = nullptr;
  LSTATUS r = OpenKey(KEY_READ, &key);
  if (r == ERROR_FILE_NOT_FOUND) {
    bool created = CreateSettingsKey();
    // Another process may have made it meanwhile: open it whoever made it.
    r = OpenKey(KEY_READ, &key);
    if (r != ERROR_SUCCESS) {
      DEVPARAM_TRACE_ERROR(id, r);
      return created ? -2 : -3;
    }
  } else if (r != ERROR_SUCCESS) {
    DEVPARAM_TRACE_ERROR(id, r);
    return -2;
  }
  // Read into a zero-filled value of the row's size, so text is terminated.
  BYTE value[kSelectedBytes] = {};
  DWORD type = 0, bytes = row->size;
  r = RegQueryValueExW(key, row->name, nullptr, &type, value, &bytes);
  RegCloseKey(key);
  bool good = r == ERROR_SUCCESS && type == row->type;
  if (good && row->type == REG_SZ) {
    // Text that fills the whole field leaves no room for its terminator.
    WCHAR last;
    std::memcpy(&last, value + row->size - sizeof(WCHAR), sizeof last);
    good = last == 0;
  } else if (good) {
    good = bytes == row->size;
  }
  if (!good) {
    DEVPARAM_TRACE_ERROR(id, r, type, bytes);
    return -4;
  }
  std::memcpy(buffer, value, row->size);
  return 0;
}

int CdevparamApp::WriteSetting(int id, const void* data, DWORD count) {
  const SettingRow* row = FindSetting(id);
  if (!data || count == 0 || !row) return -1;
  HKEY key = nullptr;
  LSTATUS r = OpenKey(KEY_SET_VALUE, &key);
  if (r == ERROR_FILE_NOT_FOUND) {
    // Removed since it was read: made again with its defaults first.
    CreateSettingsKey();
    r = OpenKey(KEY_SET_VALUE, &key);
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
  // Only a running driver's watch thread keeps the first event alive.
  HANDLE alive = OpenEventW(SYNCHRONIZE, FALSE, SETTINGS_WATCH_ALIVE_EVENT_NAME);
  if (!alive) return;
  HANDLE changed = OpenEventW(EVENT_MODIFY_STATE, FALSE, SETTINGS_CHANGED_EVENT_NAME);
  if (changed) {
    if (!SetEvent(changed)) DEVPARAM_TRACE_ERROR(GetLastError());
    CloseHandle(changed);
  } else {
    DEVPARAM_TRACE_ERROR(GetLastError());
  }
  CloseHandle(alive);
}

bool CdevparamApp::IsParameterLocked() const { return lockEvent && WaitForSingleObject(lockEvent, 0) == WAIT_OBJECT_0; }

void CdevparamApp::StoreDword(int id, DWORD value) {
  if (WriteSetting(id, &value, sizeof value) == 0) NotifySettingsChanged();
}
