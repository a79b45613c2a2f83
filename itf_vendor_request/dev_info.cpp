#include "itf_vendor_request/dev_info.h"

#include <memory>
#include <new>

#include "itf_vendor_request/devparam_trace.h"
#include "xq_build_ids.h"

DEVPARAM_TRACE_FILE(DEVPARAM_TRACE_FILE_DEV_INFO);

const DevModelRow g_devModels[3] = {
    {WSTR(XQ_LARK_HARDWARE_ID), WSTR("Sevrin XQ-Lark")},
    {WSTR(XQ_WREN_HARDWARE_ID), WSTR("Sevrin XQ-Wren")},
    {nullptr, nullptr},
};

namespace {

// The interface detail buffer: the size field and a path of up to 260 characters and its terminator.
constexpr DWORD kDetailBufferSize = 526;
// Device properties larger than this are not ours.
constexpr DWORD kMaxPropertyBytes = 32768;

// A device property as wide text, always ended by two terminators within the buffer.
bool ReadDeviceText(HDEVINFO set, SP_DEVINFO_DATA* dev, DWORD property, std::vector<WCHAR>* out) {
  DWORD type = 0, need = 0;
  out->assign(256, 0);
  for (int attempt = 0; attempt < 2; ++attempt) {
    DWORD bytes = static_cast<DWORD>((out->size() - 2) * sizeof(WCHAR));
    if (SetupDiGetDeviceRegistryPropertyW(set, dev, property, &type, reinterpret_cast<BYTE*>(out->data()), bytes,
                                          &need)) {
      if (type != REG_SZ && type != REG_MULTI_SZ) return false;
      DWORD chars = (need < bytes ? need : bytes) / sizeof(WCHAR);
      out->resize(chars + 2);  // the data, then the two terminators the buffer may lack
      (*out)[chars] = 0;
      (*out)[chars + 1] = 0;
      return true;
    }
    if (GetLastError() != ERROR_INSUFFICIENT_BUFFER || need > kMaxPropertyBytes || need <= bytes) return false;
    out->assign(need / sizeof(WCHAR) + 3, 0);
  }
  return false;
}

// True when one string of the hardware-id list names a model, ignoring case.
bool IsModelDevice(const std::vector<WCHAR>& ids) {
  for (size_t i = 0; i < ids.size() && ids[i];) {
    const WCHAR* id = &ids[i];
    for (const DevModelRow* row = g_devModels; row->hardwareId; ++row)
      if (SameId(id, row->hardwareId, true)) return true;
    i += static_cast<size_t>(lstrlenW(id)) + 1;
  }
  return false;
}

// The model whose hardware id begins the instance id, ignoring case.
void FindModelName(const WCHAR* instanceId, WCHAR (&out)[128]) {
  out[0] = 0;
  for (const DevModelRow* row = g_devModels; row->hardwareId; ++row) {
    int n = lstrlenW(row->hardwareId);
    if (n >= 200 || lstrlenW(instanceId) < n) continue;
    WCHAR head[200];
    lstrcpynW(head, instanceId, n + 1);
    if (SameId(head, row->hardwareId, true)) {
      lstrcpynW(out, row->modelName, 128);
      return;
    }
  }
}

}  // namespace

CKsAudFilter2::CKsAudFilter2(LPCWSTR path) : CKsAudFilter(path) {
  friendlyName[0] = 0;
  instanceId[0] = 0;
}

void AggregatePinDataRanges(const std::vector<CKsPin*>& pins, PinRangeSummary* out) {
  *out = PinRangeSummary{};
  bool any = false;
  for (const CKsPin* pin : pins) {
    for (const KSDATARANGE_AUDIO& r : pin->m_audioRanges) {
      if (!any) {
        *out = {r.MaximumChannels, r.MinimumBitsPerSample, r.MaximumBitsPerSample, r.MinimumSampleFrequency,
                r.MaximumSampleFrequency};
        any = true;
        continue;
      }
      if (r.MaximumChannels > out->maxChannels) out->maxChannels = r.MaximumChannels;
      if (r.MinimumBitsPerSample < out->minBits) out->minBits = r.MinimumBitsPerSample;
      if (r.MaximumBitsPerSample > out->maxBits) out->maxBits = r.MaximumBitsPerSample;
      if (r.MinimumSampleFrequency < out->minRate) out->minRate = r.MinimumSampleFrequency;
      if (r.MaximumSampleFrequency > out->maxRate) out->maxRate = r.MaximumSampleFrequency;
    }
  }
}

CDevInfo::~CDevInfo() { ClearAll(); }

void CDevInfo::ClearAll() {
  records.clear();
  selectedFilter = nullptr;  // it goes with the filters
  DestroyLists();
}

bool CDevInfo::EnumerateDevices() {
  ClearAll();
  HDEVINFO set = SetupDiGetClassDevsW(&KSCATEGORY_AUDIO, nullptr, nullptr, DIGCF_DEVICEINTERFACE | DIGCF_PRESENT);
  if (set == INVALID_HANDLE_VALUE) {
    DEVPARAM_TRACE_ERROR(GetLastError());
    return false;
  }
  try {
    std::vector<WCHAR> text;
    for (DWORD i = 0;; ++i) {
      SP_DEVICE_INTERFACE_DATA itf{};
      itf.cbSize = sizeof itf;
      if (!SetupDiEnumDeviceInterfaces(set, nullptr, &KSCATEGORY_AUDIO, i, &itf)) break;
      std::unique_ptr<BYTE[]> buffer(new (std::nothrow) BYTE[kDetailBufferSize]);
      if (!buffer) {
        DEVPARAM_TRACE_ERROR(i);
        break;
      }
      auto* detail = reinterpret_cast<SP_DEVICE_INTERFACE_DETAIL_DATA_W*>(buffer.get());
      detail->cbSize = sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_W);
      SP_DEVINFO_DATA dev{};
      dev.cbSize = sizeof dev;
      std::unique_ptr<CKsAudFilter2> filter;
      if (!SetupDiGetDeviceInterfaceDetailW(set, &itf, detail, kDetailBufferSize, nullptr, &dev)) {
        DEVPARAM_TRACE_ERROR(i, GetLastError());
        continue;
      }
      // Another maker's audio device is not ours, and not an error.
      if (!ReadDeviceText(set, &dev, SPDRP_HARDWAREID, &text) || !IsModelDevice(text)) continue;
      if (!ReadDeviceText(set, &dev, SPDRP_DEVICEDESC, &text)) {
        DEVPARAM_TRACE_ERROR(i, GetLastError());
        continue;
      }
      filter.reset(new (std::nothrow) CKsAudFilter2(detail->DevicePath));
      if (!filter) {
        DEVPARAM_TRACE_ERROR(i);
        continue;
      }
      lstrcpynW(filter->friendlyName, text.data(), 260);
      HRESULT opened = filter->Instantiate();
      HRESULT pins = SUCCEEDED(opened) ? filter->EnumeratePins() : opened;
      DWORD need = 0;
      if (FAILED(opened) || FAILED(pins)) {
        DEVPARAM_TRACE_ERROR(i, opened, pins);
      } else if (filter->m_renderPins.empty() && filter->m_capturePins.empty()) {
        DEVPARAM_TRACE_ERROR(i, filter->friendlyName);
      } else if (!SetupDiGetDeviceInstanceIdW(set, &dev, filter->instanceId, 201, &need)) {
        DEVPARAM_TRACE_ERROR(i, GetLastError(), need);
      } else if (!filter->instanceId[0] || lstrlenW(filter->instanceId) > kMaxRecordIdChars) {
        // A record could not name it exactly, so it could not be selected by its id.
        DEVPARAM_TRACE_ERROR(i, filter->instanceId);
      } else {
        m_listFilters.push_back(filter.get());
        filter.release();
      }
    }
  } catch (const std::bad_alloc&) {
    DEVPARAM_TRACE_ERROR(m_listFilters.size());
  }
  SetupDiDestroyDeviceInfoList(set);
  return !m_listFilters.empty();
}

int CDevInfo::makeActiveDeviceList() {
  records.clear();
  EnumerateDevices();
  try {
    records.reserve(m_listFilters.size());
    for (CKsFilter* f : m_listFilters) {
      auto* filter = static_cast<CKsAudFilter2*>(f);
      DevInfoRecord r{};
      lstrcpynW(r.instanceId, filter->instanceId, 200);
      FindModelName(r.instanceId, r.modelName);
      AggregatePinDataRanges(filter->m_renderPins, &r.playbackRange);
      AggregatePinDataRanges(filter->m_capturePins, &r.captureRange);
      r.active = 0;
      r.filter = filter;
      DEVPARAM_TRACE_INFO(r.instanceId, r.modelName, r.playbackRange, r.captureRange);
      records.push_back(r);
    }
  } catch (const std::bad_alloc&) {
    DEVPARAM_TRACE_ERROR(records.size());
    ClearAll();  // no record without its filter, no filter without its record
  }
  return 1;
}

DevInfoRecord* CDevInfo::GetRecord(int index) {
  if (index < 0 || index >= RecordCount()) return nullptr;
  return &records[static_cast<size_t>(index)];
}

bool CDevInfo::SelectByInstanceId(LPCWSTR id) {
  if (!id || m_listFilters.empty()) return false;
  CKsAudFilter2* match = nullptr;
  for (CKsFilter* f : m_listFilters) {
    auto* filter = static_cast<CKsAudFilter2*>(f);
    if (SameId(filter->instanceId, id, true)) {
      match = filter;
      break;
    }
  }
  for (DevInfoRecord& r : records) r.active = match && SameId(r.instanceId, id, true) ? 1 : 0;
  if (!match) return false;
  selectedFilter = match;
  return true;
}

bool CDevInfo::SelectByIndex(int index) {
  const DevInfoRecord* r = GetRecord(index);
  return r && SelectByInstanceId(r->instanceId);
}

bool CDevInfo::SelectByStoredId(LPCWSTR id) {
  if (!id || !id[0]) return false;
  for (int i = 0; i < RecordCount(); ++i)
    if (SameId(records[static_cast<size_t>(i)].instanceId, id, false)) return SelectByIndex(i);
  return false;
}

bool CDevInfo::GetActiveIndex(int* index) const {
  for (size_t i = 0; i < records.size(); ++i)
    if (records[i].active) {
      *index = static_cast<int>(i);
      return true;
    }
  return false;
}

bool CDevInfo::GetActiveInstanceId(WCHAR (&out)[201]) const {
  for (const DevInfoRecord& r : records)
    if (r.active) {
      lstrcpynW(out, r.instanceId, 201);
      return true;
    }
  return false;
}
