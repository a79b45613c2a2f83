// Discovery of the present devices of the package and the driver's choice
// among them.
#pragma once

#include <vector>

#include "platform/win32.h"

class CRegUtil2;

// Device-interface class of the devices: KSCATEGORY_AUDIO.
extern const GUID XQ_KSCATEGORY_AUDIO;
// Kernel service of the devices' driver, compared exactly with SPDRP_SERVICE.
#define XQ_DEVICE_SERVICE_NAME WSTR("Sevrin_XQ_Lark_Wren")
// The control path is the interface path cut where this marker begins, plus "\asio".
#define XQ_INTERFACE_PATH_MARKER WSTR("\\{3511542A-5565-41DA-B101-279CB14B90B1}")
#define XQ_CONTROL_PATH_SUFFIX WSTR("\\asio")

#define DEVICE_RECORD_PATH_CHARS 260
#define DEVICE_RECORD_TEXT_CHARS 128

struct DeviceRecord {
  WCHAR instanceId[DEVICE_RECORD_PATH_CHARS] = {};
  WCHAR controlPath[DEVICE_RECORD_PATH_CHARS] = {};
  WCHAR description[DEVICE_RECORD_TEXT_CHARS] = {};
  UINT rateMin = 0;
  UINT rateMax = 0;
  UINT dsdSupport = 0;
  WCHAR name[DEVICE_RECORD_TEXT_CHARS] = {};  // the sort key
  UINT infoDword = 0;

  // Fills the record from the cut interface path, the description and the
  // instance id (each cut to its field) and queries the device: rate range,
  // DSD support, name, info value. True when all four queries succeeded.
  bool QueryInfo(const WCHAR* cutInterfacePath, const WCHAR* descriptionText, const WCHAR* instanceIdText);
  // The two-step name query into `name`.
  bool QueryName();
  // One synchronous request on a handle of its own on `controlPath`.
  BOOL Ioctl(DWORD code, const void* in, DWORD inSize, void* out, DWORD outSize, DWORD* returned);
  // Output-only request that succeeds only when exactly `outSize` bytes came back.
  bool IoctlExact(DWORD code, void* out, DWORD outSize);
};

class DeviceList {
 public:
  DeviceList();
  ~DeviceList();
  DeviceList(const DeviceList&) = delete;
  DeviceList& operator=(const DeviceList&) = delete;

  size_t Size() const { return records_.size(); }
  bool Empty() const { return records_.empty(); }
  DeviceRecord* At(size_t index) const { return index < records_.size() ? records_[index] : nullptr; }
  // Takes ownership; false (and the record freed) when it cannot be stored.
  bool Append(DeviceRecord* record);
  void Clear();
  // Index of the first record whose instanceId equals `instanceId` ignoring
  // case; Size() when none does (also for a null id).
  size_t FindByInstanceId(const WCHAR* instanceId) const;
  // Sorts by name, comparing the 16-bit character codes.
  void SortByName();

 private:
  std::vector<DeviceRecord*> records_;
};

// Frees every record of `list`, then fills it with the present devices, sorted by name.
void EnumerateDevices(DeviceList& list);

// The driver's selection: reads `selected` (at most 127 characters) into
// `selectedId` (room for XQ_SELECTED_ID_CHARS + 1 characters), enumerates the
// devices into `list`, and looks the id up. When no record matches (also an
// empty id), the first record's instance id (cut to 127 characters) becomes
// the selection and is written back to `selected`. Returns the index of the
// selected record, or -1 when there is no device (selectedId is then "").
int SelectDevice(DeviceList& list, CRegUtil2& store, WCHAR* selectedId);
