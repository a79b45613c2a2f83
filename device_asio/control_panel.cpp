#include "device_asio/control_panel.h"

#include <cstring>

#include "device_asio/driver_ids.h"
#include "device_asio/wpp_trace.h"

DRV_TRACE_FILE(DRV_TRACE_FILE_CONTROL_PANEL);

bool ReadControlPanelPath(WCHAR* path, DWORD* byteSize) {
  if (!path || !byteSize || *byteSize < sizeof(WCHAR)) return false;
  const DWORD room = *byteSize < CONTROL_PANEL_PATH_BYTES ? *byteSize : CONTROL_PANEL_PATH_BYTES;
  std::memset(path, 0, room);
  *byteSize = 0;
  HKEY key = nullptr;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, XQ_SETUP_KEY_PATH, 0, KEY_READ | KEY_WOW64_64KEY, &key) != ERROR_SUCCESS)
    return false;
  DWORD type = REG_NONE;
  DWORD size = room;
  LONG e = RegQueryValueExW(key, XQ_SETUP_CONTROL_PANEL_VALUE, nullptr, &type, reinterpret_cast<BYTE*>(path), &size);
  RegCloseKey(key);
  const DWORD chars = room / sizeof(WCHAR);
  if (e != ERROR_SUCCESS || type != REG_SZ) {
    std::memset(path, 0, room);
    return false;
  }
  // A value that fills the whole room without its terminator does not fit either.
  DWORD n = size / sizeof(WCHAR);
  while (n > 0 && path[n - 1] == 0) --n;
  if (n >= chars) {
    std::memset(path, 0, room);
    return false;
  }
  path[n] = 0;
  *byteSize = size;
  return true;
}

bool LaunchControlPanel() {
  WCHAR path[CONTROL_PANEL_PATH_BYTES / sizeof(WCHAR)];
  DWORD size = sizeof path;
  if (!ReadControlPanelPath(path, &size)) {
    DRV_TRACE_ERROR();
    return false;
  }
  STARTUPINFOW startup;
  std::memset(&startup, 0, sizeof startup);
  startup.cb = sizeof startup;
  PROCESS_INFORMATION process;
  std::memset(&process, 0, sizeof process);
  if (CreateProcessW(path, nullptr, nullptr, nullptr, FALSE, NORMAL_PRIORITY_CLASS | CREATE_NEW_CONSOLE, nullptr,
                     nullptr, &startup, &process)) {
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
  } else {
    DRV_TRACE_WARNING(path, GetLastError());
  }
  return true;
}
