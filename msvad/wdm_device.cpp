// Device access: the device finder, the control-path opener and the I/O-control wrappers.
#include <clocale>
#include <cstring>
#include <vector>

#include "msvad/wdm_text.h"
#include "msvad/xqagent_wdm_api.h"

namespace {

const WCHAR kService[] = WSTR("xqmixer_svc");
const WCHAR kAsio[] = WSTR("\\asio");

// A text property read zero-filled, at most `bytes` bytes, and terminated whatever it held.
bool read_text_property(HDEVINFO set, SP_DEVINFO_DATA* dev, DWORD property, WCHAR* out, DWORD bytes) {
  std::memset(out, 0, bytes + 2 * sizeof(WCHAR));
  DWORD type = 0;
  if (!SetupDiGetDeviceRegistryPropertyW(set, dev, property, &type, reinterpret_cast<PBYTE>(out), bytes, nullptr))
    return false;
  out[bytes / sizeof(WCHAR)] = 0;
  return true;
}

// The device path of the first render interface that reads in full; false when none.
bool first_interface_path(HDEVINFO set, SP_DEVINFO_DATA* dev, WCHAR* path, size_t path_chars, HRESULT* copy_result) {
  SP_DEVICE_INTERFACE_DATA itf{};
  itf.cbSize = sizeof itf;
  for (DWORD i = 0; SetupDiEnumDeviceInterfaces(set, dev, &KSCATEGORY_RENDER, i, &itf); ++i) {
    DWORD size = 0;
    if (SetupDiGetDeviceInterfaceDetailW(set, &itf, nullptr, 0, &size, nullptr) ||
        GetLastError() != ERROR_INSUFFICIENT_BUFFER) {
      wdm_error_line(kStepDetailSize);
      continue;
    }
    std::vector<BYTE> block;
    if (size >= sizeof(DWORD)) block.assign(size + sizeof(WCHAR), 0);
    if (block.empty()) {
      wdm_error_line(kStepDetailAlloc);
      continue;
    }
    auto* detail = reinterpret_cast<SP_DEVICE_INTERFACE_DETAIL_DATA_W*>(block.data());
    detail->cbSize = sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_W);
    if (!SetupDiGetDeviceInterfaceDetailW(set, &itf, detail, size, nullptr, nullptr)) {
      wdm_error_line(kStepDetailRead);
      continue;
    }
    // Never a path cut to the caller's room: a device whose path does not fit is not the answer.
    size_t n = wdm_length(detail->DevicePath);
    if (n > VWDM_MAX_PATH || n >= path_chars) {
      wdm_error_line(kStepPathTooLong);
      return false;
    }
    std::memcpy(path, detail->DevicePath, (n + 1) * sizeof(WCHAR));
    if (copy_result) *copy_result = S_OK;
    return true;
  }
  return false;
}

}  // namespace

int find_mixing_device_path(const WCHAR* description, WCHAR* path, size_t path_chars, HRESULT* copy_result) {
  if (!description) {
    wdm_error_line(kStepNullDescription);
    return 0;
  }
  if (!path || !path_chars) return 0;
  HDEVINFO set = SetupDiGetClassDevsW(&KSCATEGORY_RENDER, nullptr, nullptr, DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
  if (set == INVALID_HANDLE_VALUE) {
    wdm_error_line(kStepClassDevs);
    return 0;
  }
  int found = 0;
  SP_DEVINFO_DATA dev{};
  dev.cbSize = sizeof dev;
  for (DWORD i = 0; !found && SetupDiEnumDeviceInfo(set, i, &dev); ++i) {
    WCHAR text[128 + 2];
    if (!read_text_property(set, &dev, SPDRP_SERVICE, text, 254)) {
      wdm_error_line(kStepServiceRead);
      continue;
    }
    if (!wdm_equal(text, kService)) continue;
    xq_wprintf(WSTR("xqagent_wdm_api:%d:SERVICE: %s\n"), kStepServiceRead, text);
    if (!read_text_property(set, &dev, SPDRP_DEVICEDESC, text, 254)) {
      wdm_error_line(kStepDescriptionRead);
      continue;
    }
    if (!wdm_equal(text, description)) {
      wdm_error_line(kStepDescriptionDiffers);
      continue;
    }
    xq_wprintf(WSTR("xqagent_wdm_api:%d:DEVICE_DESC: %s\n"), kStepDescriptionRead, text);
    WCHAR instance[VWDM_MAX_INSTANCE_ID + 1] = {};
    if (!SetupDiGetDeviceInstanceIdW(set, &dev, instance, VWDM_MAX_INSTANCE_ID, nullptr)) {
      wdm_error_line(kStepInstanceId);
      continue;
    }
    found = first_interface_path(set, &dev, path, path_chars, copy_result) ? 1 : 0;
  }
  SetupDiDestroyDeviceInfoList(set);
  return found;
}

HANDLE open_mixing_device_asio(int index) {
  if (index != 0 && index != 1) {
    wdm_error_line(kStepBadIndex);
    return INVALID_HANDLE_VALUE;
  }
  WCHAR path[VWDM_MAX_PATH + 1];
  HRESULT copied = E_FAIL;
  if (!find_mixing_device_path(kMixingDeviceDescription[index], path, VWDM_MAX_PATH + 1, &copied)) {
    wdm_error_line(kStepNotFound);
    return INVALID_HANDLE_VALUE;
  }
  size_t cut = wdm_length(path);
  while (cut && path[cut - 1] != '\\') --cut;
  if (!cut) {
    wdm_error_line(kStepNoBackslash);
    return INVALID_HANDLE_VALUE;
  }
  size_t tail = wdm_length(kAsio);
  if (cut - 1 + tail > VWDM_MAX_PATH) {
    wdm_error_line(kStepControlPathTooLong);
    return INVALID_HANDLE_VALUE;
  }
  std::memcpy(path + cut - 1, kAsio, (tail + 1) * sizeof(WCHAR));
  HANDLE h = CreateFileW(path, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                         OPEN_EXISTING, 0, nullptr);
  if (h == INVALID_HANDLE_VALUE) wdm_error_line(kStepOpen);
  return h;
}

namespace {

// A query with no input; the bytes it returned, or -1 when it failed.
long long query(HANDLE device, DWORD code, void* out, DWORD size) {
  DWORD returned = 0;
  if (!DeviceIoControl(device, code, nullptr, 0, out, size, &returned, nullptr)) return -1;
  return returned;
}

int status(HANDLE device, DWORD code, BYTE* format, int step) {
  if (!format || query(device, code, format, VWDM_STATUS_BYTES) < 0) {
    wdm_error_line(step);
    return 0;
  }
  return 1;
}

DWORD stored(HANDLE device, DWORD code, int step) {
  DWORD value = 0;
  if (query(device, code, &value, sizeof value) < 0) {
    wdm_error_line(step);
    return 0;
  }
  return value;
}

int ksstate(HANDLE device, DWORD code, DWORD* state, int step, int size_step) {
  DWORD value = 0;
  long long got = query(device, code, &value, sizeof value);
  if (got < 0) {
    wdm_error_line(step);
    return 0;
  }
  if (got != sizeof value) {
    wdm_error_line(size_step);
    return 0;
  }
  if (state) *state = value;
  return 1;
}

}  // namespace

int vwdm_get_rec_status(HANDLE d, BYTE* f) { return status(d, IOCTL_VWDM_GET_REC_STATUS, f, kStepRecStatus); }
int vwdm_get_play_status(HANDLE d, BYTE* f) { return status(d, IOCTL_VWDM_GET_PLAY_STATUS, f, kStepPlayStatus); }
DWORD vwdm_get_rec_stored(HANDLE d) { return stored(d, IOCTL_VWDM_GET_REC_STORED, kStepRecStored); }
DWORD vwdm_get_play_stored(HANDLE d) { return stored(d, IOCTL_VWDM_GET_PLAY_STORED, kStepPlayStored); }
int vwdm_query_play_stored(HANDLE d, DWORD* held) {
  DWORD value = 0;
  const bool ok = query(d, IOCTL_VWDM_GET_PLAY_STORED, &value, sizeof value) >= 0;
  if (held) *held = ok ? value : 0;
  return ok ? 1 : 0;
}
int vwdm_get_rec_ksstate(HANDLE d, DWORD* s) {
  return ksstate(d, IOCTL_VWDM_GET_REC_KSSTATE, s, kStepRecKsState, kStepRecKsStateSize);
}
int vwdm_get_play_ksstate(HANDLE d, DWORD* s) {
  return ksstate(d, IOCTL_VWDM_GET_PLAY_KSSTATE, s, kStepPlayKsState, kStepPlayKsStateSize);
}

int vwdm_register_event(HANDLE device, HANDLE event) {
  DWORD returned = 0;
  // The handle value as this build holds it: 4 bytes in 32-bit builds, 8 in 64-bit ones.
  if (!DeviceIoControl(device, IOCTL_VWDM_REGISTER_EVENT, &event, sizeof event, nullptr, 0, &returned, nullptr)) {
    wdm_error_line(kStepRegisterEvent);
    return 0;
  }
  return 1;
}

int vwdm_unregister_event(HANDLE device) {
  DWORD returned = 0;
  if (!DeviceIoControl(device, IOCTL_VWDM_UNREGISTER_EVENT, nullptr, 0, nullptr, 0, &returned, nullptr)) {
    wdm_error_line(kStepUnregisterEvent);
    return 0;
  }
  return 1;
}

void print_system_error(DWORD code) {
  std::setlocale(LC_ALL, "");
  WCHAR text[512];
  DWORD n = FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code, 0, text, 512,
                           nullptr);
  if (n) {
    xq_wprintf(WSTR("%s\n"), text);
  } else {
    DWORD lookup = GetLastError();
    xq_wprintf(WSTR("Last Error = %x, FormatMessage() Error = %x\n"), code, lookup);
  }
}
