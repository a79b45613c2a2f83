#include "itf_vendor_request/devparam_app.h"

#include <cstdio>
#include <cstring>
#include <new>

#include "itf_vendor_request/devparam_trace.h"

DEVPARAM_TRACE_FILE(DEVPARAM_TRACE_FILE_APP);

namespace {

// Short lines on the library's standard output.
void PrintLine(const char* text) {
  std::printf("%s\n", text);
  std::fflush(stdout);
}

void PrintWide(const WCHAR* text) {
  char narrow[512];
  if (!WideCharToMultiByte(CP_ACP, 0, text, -1, narrow, sizeof narrow, nullptr, nullptr)) narrow[0] = 0;
  PrintLine(narrow);
}

// A model name as a menu text: every "&" doubled.
void DoubleAmpersands(const WCHAR* in, WCHAR (&out)[256]) {
  int n = 0;
  for (; *in && n + 1 < 256; ++in) {
    if (*in == WSTR('&')) {
      if (n + 2 >= 256) break;
      out[n++] = WSTR('&');
    }
    out[n++] = *in;
  }
  out[n] = 0;
}

}  // namespace

CdevparamApp::CdevparamApp() {
  DevparamTraceInit();
  try {
    // The first list and selection are made before the lock event exists, so
    // they are never locked.
    RefreshDeviceList();
  } catch (...) {
    DEVPARAM_TRACE_ERROR(deviceCount);
  }
  lockEvent = CreateEventW(nullptr, TRUE, FALSE, DEVPARAM_LOCK_EVENT_NAME);
  if (!lockEvent) DEVPARAM_TRACE_ERROR(GetLastError());
}

CdevparamApp::~CdevparamApp() {
  if (lockEvent) CloseHandle(lockEvent);
  lockEvent = nullptr;
  DevparamTraceCleanup();
}

CKsAudFilter2* CdevparamApp::SelectedFilter() const {
  if (selectedIndex < 0 || selectedIndex >= devInfo.RecordCount()) return nullptr;
  return devInfo.GetSelectedFilter();
}

void CdevparamApp::RefreshDeviceList() {
  // While the settings are locked the device selected so far stays selected.
  WCHAR previous[201] = {};
  const bool locked = IsParameterLocked();
  if (locked && selectedIndex != -1) devInfo.GetActiveInstanceId(previous);

  requestedIndex = selectedIndex = -1;
  deviceName[0] = 0;
  char line[64];
  std::snprintf(line, sizeof line, "devInfo.makeActiveDeviceList():%d", devInfo.makeActiveDeviceList());
  PrintLine(line);

  deviceCount = 0;
  for (int i = 0; i < devInfo.RecordCount(); ++i) {
    ++deviceCount;
    WCHAR shown[256];
    DoubleAmpersands(devInfo.GetRecord(i)->modelName, shown);
    PrintWide(shown);
  }

  if (previous[0]) {
    devInfo.SelectByStoredId(previous);
  } else {
    WCHAR stored[kSelectedBytes / sizeof(WCHAR)] = {};
    if (ReadSetting(stored, SETTING_SELECTED, sizeof stored) != 0) stored[0] = 0;  // counts as no id
    devInfo.SelectByStoredId(stored);
  }
  int active = -1;
  selectedIndex = devInfo.GetActiveIndex(&active) ? active : -1;
  requestedIndex = -1;
  SelectDevice(selectedIndex != -1 ? selectedIndex : 0);

  // The device name is the selected device's model name.
  if (const DevInfoRecord* r = devInfo.GetRecord(selectedIndex)) {
    WCHAR shown[256];
    DoubleAmpersands(r->modelName, shown);
    char narrow[256];
    if (!WideCharToMultiByte(CP_ACP, 0, shown, -1, narrow, sizeof narrow, nullptr, nullptr)) narrow[0] = 0;
    lstrcpynA(deviceName, narrow, sizeof deviceName);
  }
}

void CdevparamApp::SelectDevice(int index) {
  const bool locked = IsParameterLocked();
  if (index < 0 || index >= deviceCount) {
    requestedIndex = selectedIndex = -1;
    if (!locked) {
      const BYTE empty[2] = {};
      if (WriteSetting(SETTING_SELECTED, empty, sizeof empty) == 0) NotifySettingsChanged();
    }
  } else {
    requestedIndex = index;
    if (!locked && !IsDeviceReady()) {
      WCHAR id[201] = {};
      if (devInfo.SelectByIndex(index) && devInfo.GetActiveInstanceId(id)) {
        // The id's characters without the terminator.
        if (WriteSetting(SETTING_SELECTED, id, static_cast<DWORD>(lstrlenW(id)) * sizeof(WCHAR)) == 0)
          NotifySettingsChanged();
        selectedIndex = requestedIndex;
        PrintWide(id);
      } else {
        DEVPARAM_TRACE_ERROR(index);
      }
    }
  }
  QuerySampleRate();
  LoadBufferSize();
}

int CdevparamApp::ReadParameter(BYTE code, WORD index, BYTE* out, DWORD outSize) {
  CKsAudFilter2* filter = SelectedFilter();
  if (!out || !filter) return 1;
  BYTE reply[2] = {};
  const DWORD length = code == GET_FW_VERSION ? 2 : 1;
  if (outSize < length || BuildVendorRequest(code, filter, 0, index, reply, length) != 0) return 1;
  for (DWORD i = 0; i < length; ++i) out[i] = reply[i];
  return 0;
}

int CdevparamApp::WriteParameter(BYTE code, WORD value, WORD index) {
  CKsAudFilter2* filter = SelectedFilter();
  if (!filter) return 1;
  return BuildVendorRequest(code, filter, value, index, nullptr, 0) == 0 ? 0 : 1;
}

int CdevparamApp::GetNumOfDevice(BYTE* out) {
  if (!out) return 0;
  RefreshDeviceList();
  out[0] = static_cast<BYTE>(deviceCount > 255 ? 255 : deviceCount);
  return 0;
}

int CdevparamApp::GetDevName(BYTE* out) {
  RefreshDeviceList();
  if (!out) return 0;
  BYTE model = 0;
  if (std::strcmp(deviceName, "Sevrin XQ-Lark") == 0)
    model = 1;
  else if (std::strcmp(deviceName, "Sevrin XQ-Wren") == 0)
    model = 2;
  if (!model) return 1;
  out[0] = model;
  return 0;
}

int CdevparamApp::SelfTest() {
  char line[32];
  SetSampleRate(48000, 0);
  QuerySampleRate();
  std::snprintf(line, sizeof line, "sample:%d", static_cast<int>(currentRate));
  PrintLine(line);
  SetSampleRate(44100, 0);
  QuerySampleRate();
  std::snprintf(line, sizeof line, "sample:%d", static_cast<int>(currentRate));
  PrintLine(line);
  SetBufferSize(2048);
  LoadBufferSize();
  std::snprintf(line, sizeof line, "buffer:%d", static_cast<int>(bufferSize));
  PrintLine(line);
  SetBufferSize(256);
  LoadBufferSize();
  std::snprintf(line, sizeof line, "buffer:%d", static_cast<int>(bufferSize));
  PrintLine(line);
  return 88;
}
