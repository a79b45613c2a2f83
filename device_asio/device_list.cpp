#include "device_asio/device_list.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "device_asio/device_channel.h"
#include "device_asio/reg_util.h"
#include "device_asio/text_copy.h"
#include "device_asio/wpp_trace.h"

DRV_TRACE_FILE(DRV_TRACE_FILE_DEVICE_LIST);

const GUID XQ_KSCATEGORY_AUDIO = {0x6994AD04, 0x93EF, 0x11D0, {0xA3, 0xCC, 0x00, 0xA0, 0xC9, 0x22, 0x31, 0x96}};

namespace {

// Case-insensitive compare of two instance ids (device ids are ASCII; the
// system's lower-case mapping covers the rest).
bool EqualNoCase(const WCHAR* a, const WCHAR* b) { return lstrcmpiW(a, b) == 0; }

// A string device property: size query, then a read into a zeroed buffer of
// that size plus a terminator. Null on failure.
WCHAR* ReadStringProperty(HDEVINFO set, SP_DEVINFO_DATA* dev, DWORD property) {
  DWORD needed = 0;
  if (SetupDiGetDeviceRegistryPropertyW(set, dev, property, nullptr, nullptr, 0, &needed) ||
      GetLastError() != ERROR_INSUFFICIENT_BUFFER || needed == 0 || needed > 0x10000)
    return nullptr;
  DWORD chars = needed / sizeof(WCHAR) + 1;
  WCHAR* text = new (std::nothrow) WCHAR[chars];
  if (!text) return nullptr;
  std::memset(text, 0, chars * sizeof(WCHAR));
  if (!SetupDiGetDeviceRegistryPropertyW(set, dev, property, nullptr, reinterpret_cast<BYTE*>(text), needed, nullptr)) {
    delete[] text;
    return nullptr;
  }
  text[chars - 1] = 0;
  return text;
}

}  // namespace

// DeviceRecord -------------------------------------------------------------------

BOOL DeviceRecord::Ioctl(DWORD code, const void* in, DWORD inSize, void* out, DWORD outSize, DWORD* returned) {
  DWORD local = 0;
  DWORD* bytes = returned ? returned : &local;
  *bytes = 0;
  HANDLE h = CreateFileW(controlPath, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                         OPEN_EXISTING, 0, nullptr);
  if (h == INVALID_HANDLE_VALUE) return FALSE;
  BOOL ok = DeviceIoControl(h, code, const_cast<void*>(in), inSize, out, outSize, bytes, nullptr);
  DWORD error = ok ? ERROR_SUCCESS : GetLastError();
  CloseHandle(h);
  SetLastError(error);
  return ok;
}

bool DeviceRecord::IoctlExact(DWORD code, void* out, DWORD outSize) {
  DWORD bytes = 0;
  return Ioctl(code, nullptr, 0, out, outSize, &bytes) && bytes == outSize;
}

bool DeviceRecord::QueryName() {
  name[0] = 0;
  BYTE head[6] = {};
  DWORD bytes = 0;
  BOOL ok = Ioctl(IOCTL_ASIODEV_GET_DEVICE_NAME, nullptr, 0, head, sizeof head, &bytes);
  if (!(ok && bytes == sizeof head) && !(!ok && GetLastError() == ERROR_MORE_DATA && bytes >= 4)) return false;
  UINT count = 0;
  std::memcpy(&count, head, 4);
  // The name field takes 127 characters: a longer name is asked for only as far as it fits.
  const UINT maxChars = DEVICE_RECORD_TEXT_CHARS - 1;
  const bool cut = count > maxChars;
  const UINT chars = cut ? maxChars : count;
  const DWORD size = 2 * chars + 6;
  BYTE reply[2 * (DEVICE_RECORD_TEXT_CHARS - 1) + 6] = {};
  if (!cut) {
    if (!IoctlExact(IOCTL_ASIODEV_GET_DEVICE_NAME, reply, size)) return false;
  } else {
    // The device answers ERROR_MORE_DATA with the part that fits.
    bytes = 0;
    ok = Ioctl(IOCTL_ASIODEV_GET_DEVICE_NAME, nullptr, 0, reply, size, &bytes);
    if (!((ok || GetLastError() == ERROR_MORE_DATA) && bytes == size)) return false;
    DRV_TRACE_WARNING(count);
  }
  UINT n = 0;
  for (; n < chars; ++n) {
    WCHAR c;
    std::memcpy(&c, reply + 4 + 2 * n, sizeof c);
    if (!c) break;
    name[n] = c;
  }
  name[n] = 0;
  return true;
}

bool DeviceRecord::QueryInfo(const WCHAR* cutInterfacePath, const WCHAR* descriptionText, const WCHAR* instanceIdText) {
  if (!cutInterfacePath || !descriptionText || !instanceIdText) return false;
  const size_t suffix = TextLength(XQ_CONTROL_PATH_SUFFIX);
  const size_t pathLength = TextLength(cutInterfacePath);
  if (pathLength + suffix + 1 > DEVICE_RECORD_PATH_CHARS) {
    DRV_TRACE_ERROR((UINT)pathLength);
    return false;
  }
  CopyText(controlPath, DEVICE_RECORD_PATH_CHARS, cutInterfacePath);
  CopyText(controlPath + pathLength, DEVICE_RECORD_PATH_CHARS - pathLength, XQ_CONTROL_PATH_SUFFIX);
  CopyText(description, DEVICE_RECORD_TEXT_CHARS, descriptionText);
  CopyText(instanceId, DEVICE_RECORD_PATH_CHARS, instanceIdText);

  UINT range[2] = {};
  if (!IoctlExact(IOCTL_ASIODEV_GET_RATE_RANGE, range, sizeof range)) {
    DRV_TRACE_ERROR(instanceId, GetLastError());
    return false;
  }
  rateMin = range[0];
  rateMax = range[1];
  UINT dsd = 0;
  if (!IoctlExact(IOCTL_ASIODEV_GET_DSD_SUPPORT, &dsd, sizeof dsd)) {
    dsdSupport = 0;
    DRV_TRACE_ERROR(instanceId, GetLastError());
    return false;
  }
  dsdSupport = dsd;
  if (!QueryName()) {
    DRV_TRACE_ERROR(instanceId, GetLastError());
    return false;
  }
  UINT info = 0;
  if (!IoctlExact(IOCTL_ASIODEV_GET_INFO_DWORD, &info, sizeof info)) {
    DRV_TRACE_ERROR(instanceId, GetLastError());
    return false;
  }
  infoDword = info;
  return true;
}

// DeviceList ---------------------------------------------------------------------

DeviceList::DeviceList() {
  try {
    records_.reserve(8);
  } catch (...) {
    // Grows on demand instead.
  }
}

DeviceList::~DeviceList() { Clear(); }

bool DeviceList::Append(DeviceRecord* record) {
  if (!record) return false;
  try {
    records_.push_back(record);
    return true;
  } catch (...) {
    delete record;
    return false;
  }
}

void DeviceList::Clear() {
  for (DeviceRecord* r : records_) delete r;
  records_.clear();
}

size_t DeviceList::FindByInstanceId(const WCHAR* instanceIdText) const {
  if (!instanceIdText) return records_.size();
  for (size_t i = 0; i < records_.size(); ++i)
    if (EqualNoCase(records_[i]->instanceId, instanceIdText)) return i;
  return records_.size();
}

void DeviceList::SortByName() {
  std::sort(records_.begin(), records_.end(), [](const DeviceRecord* a, const DeviceRecord* b) {
    const WCHAR* x = a->name;
    const WCHAR* y = b->name;
    while (*x && *x == *y) {
      ++x;
      ++y;
    }
    return static_cast<USHORT>(*x) < static_cast<USHORT>(*y);
  });
}

// Enumeration --------------------------------------------------------------------

void EnumerateDevices(DeviceList& list) {
  list.Clear();
  HDEVINFO set = SetupDiGetClassDevsW(&XQ_KSCATEGORY_AUDIO, nullptr, nullptr, DIGCF_DEVICEINTERFACE | DIGCF_PRESENT);
  if (set == INVALID_HANDLE_VALUE) {
    DRV_TRACE_ERROR(GetLastError());
    return;
  }
  WCHAR marker[64];
  CopyText(marker, 64, XQ_INTERFACE_PATH_MARKER);
  const DWORD markerLength = static_cast<DWORD>(TextLength(marker));
  CharLowerBuffW(marker, markerLength);

  for (DWORD index = 0;; ++index) {
    SP_DEVICE_INTERFACE_DATA itf{};
    itf.cbSize = sizeof itf;
    if (!SetupDiEnumDeviceInterfaces(set, nullptr, &XQ_KSCATEGORY_AUDIO, index, &itf)) break;

    // 528 bytes: room for a path of 261 characters and its terminator.
    const DWORD detailSize = 528;
    BYTE* detailBuffer = new (std::nothrow) BYTE[detailSize + sizeof(WCHAR)];
    if (!detailBuffer) break;
    std::memset(detailBuffer, 0, detailSize + sizeof(WCHAR));
    auto* detail = reinterpret_cast<SP_DEVICE_INTERFACE_DETAIL_DATA_W*>(detailBuffer);
    detail->cbSize = sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_W);
    SP_DEVINFO_DATA dev{};
    dev.cbSize = sizeof dev;
    WCHAR* service = nullptr;
    WCHAR* desc = nullptr;
    do {
      if (!SetupDiGetDeviceInterfaceDetailW(set, &itf, detail, detailSize, nullptr, &dev)) {
        DRV_TRACE_ERROR(index, GetLastError());
        break;
      }
      service = ReadStringProperty(set, &dev, SPDRP_SERVICE);
      if (!service || lstrcmpW(service, XQ_DEVICE_SERVICE_NAME) != 0) break;  // another driver's device

      WCHAR* path = detail->DevicePath;
      path[(detailSize - offsetof(SP_DEVICE_INTERFACE_DETAIL_DATA_W, DevicePath)) / sizeof(WCHAR)] = 0;
      const DWORD pathLength = static_cast<DWORD>(TextLength(path));
      CharLowerBuffW(path, pathLength);
      WCHAR* found = nullptr;
      for (DWORD i = 0; i + markerLength <= pathLength && !found; ++i)
        if (std::memcmp(path + i, marker, markerLength * sizeof(WCHAR)) == 0) found = path + i;
      if (!found) {
        DRV_TRACE_ERROR(index, path);
        break;
      }
      *found = 0;

      desc = ReadStringProperty(set, &dev, SPDRP_DEVICEDESC);
      if (!desc) {
        DRV_TRACE_ERROR(index, GetLastError());
        break;
      }
      WCHAR id[DEVICE_RECORD_PATH_CHARS] = {};
      if (!SetupDiGetDeviceInstanceIdW(set, &dev, id, DEVICE_RECORD_PATH_CHARS, nullptr)) {
        DRV_TRACE_ERROR(index, GetLastError());
        break;
      }
      id[DEVICE_RECORD_PATH_CHARS - 1] = 0;
      // The selection keeps 127 characters: a longer id could never be found again.
      if (TextLength(id) > XQ_SELECTED_READ_CHARS) {
        DRV_TRACE_ERROR(index, id);
        break;
      }
      DeviceRecord* record = new (std::nothrow) DeviceRecord;
      if (!record) break;
      if (record->QueryInfo(path, desc, id)) {
        list.Append(record);
      } else {
        DRV_TRACE_ERROR(index, id);
        delete record;
      }
    } while (false);
    delete[] service;
    delete[] desc;
    delete[] detailBuffer;
  }
  SetupDiDestroyDeviceInfoList(set);
  list.SortByName();
}

// Selection ----------------------------------------------------------------------

int SelectDevice(DeviceList& list, CRegUtil2& store, WCHAR* selectedId) {
  if (!selectedId) return -1;
  store.getSelected(selectedId, XQ_SELECTED_READ_CHARS + 1);
  EnumerateDevices(list);
  if (list.Empty()) {
    selectedId[0] = 0;
    return -1;
  }
  size_t index = list.FindByInstanceId(selectedId);
  if (index == list.Size()) {
    index = 0;
    CopyText(selectedId, XQ_SELECTED_READ_CHARS + 1, list.At(0)->instanceId);
    store.setSelected(selectedId);
  }
  return static_cast<int>(index);
}
