// Kernel-streaming helper classes over DeviceIoControl(IOCTL_KS_PROPERTY).
#include "platform/ks/ks_helpers.h"

#include <cstring>
#include <new>

namespace {

// An audio range's own fields end here; the record itself is padded to 8.
constexpr ULONG kAudioRangeBytes = offsetof(KSDATARANGE_AUDIO, MaximumSampleFrequency) + sizeof(ULONG);

HRESULT last_error_hr() {
  DWORD e = GetLastError();
  return e ? HRESULT_FROM_WIN32(e) : E_FAIL;
}

// KSPROPERTY header followed by the instance data.
bool build_request(std::vector<BYTE>* buf, REFGUID set, ULONG id, ULONG flags, const void* instance, ULONG size) {
  if (size && !instance) return false;
  buf->assign(sizeof(KSPROPERTY) + size, 0);
  KSPROPERTY p{};
  p.Set = set;
  p.Id = id;
  p.Flags = flags;
  std::memcpy(buf->data(), &p, sizeof p);
  if (size) std::memcpy(buf->data() + sizeof p, instance, size);
  return true;
}

}  // namespace

CKsIrpTarget::~CKsIrpTarget() { Close(); }

void CKsIrpTarget::Close() {
  if (m_handle != INVALID_HANDLE_VALUE) CloseHandle(m_handle);
  m_handle = INVALID_HANDLE_VALUE;
}

HRESULT CKsIrpTarget::SyncIoctl(DWORD code, const void* in, ULONG in_size, void* out, ULONG out_size,
                                ULONG* returned) {
  if (m_handle == INVALID_HANDLE_VALUE) return E_HANDLE;
  OVERLAPPED ov{};
  ov.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (!ov.hEvent) return E_OUTOFMEMORY;
  DWORD bytes = 0;
  BOOL ok = DeviceIoControl(m_handle, code, const_cast<void*>(in), in_size, out, out_size, &bytes, &ov);
  if (!ok && GetLastError() == ERROR_IO_PENDING) ok = GetOverlappedResult(m_handle, &ov, &bytes, TRUE);
  else if (ok) GetOverlappedResult(m_handle, &ov, &bytes, TRUE);
  HRESULT hr = ok ? S_OK : last_error_hr();
  DWORD saved = GetLastError();
  CloseHandle(ov.hEvent);
  SetLastError(saved);
  if (returned) *returned = bytes;
  return hr;
}

HRESULT CKsIrpTarget::GetPropertySimple(REFGUID set, ULONG id, void* value, ULONG value_size, const void* instance,
                                        ULONG instance_size, ULONG* returned) {
  if (value_size && !value) return E_POINTER;
  try {
    std::vector<BYTE> req;
    if (!build_request(&req, set, id, KSPROPERTY_TYPE_GET, instance, instance_size)) return E_POINTER;
    return SyncIoctl(IOCTL_KS_PROPERTY, req.data(), static_cast<ULONG>(req.size()), value, value_size, returned);
  } catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
  }
}

HRESULT CKsIrpTarget::SetPropertySimple(REFGUID set, ULONG id, const void* value, ULONG value_size,
                                        const void* instance, ULONG instance_size) {
  if (value_size && !value) return E_POINTER;
  try {
    std::vector<BYTE> req;
    if (!build_request(&req, set, id, KSPROPERTY_TYPE_SET, instance, instance_size)) return E_POINTER;
    std::vector<BYTE> copy(static_cast<const BYTE*>(value), static_cast<const BYTE*>(value) + value_size);
    ULONG ignored = 0;
    return SyncIoctl(IOCTL_KS_PROPERTY, req.data(), static_cast<ULONG>(req.size()), copy.data(), value_size,
                     &ignored);
  } catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
  }
}

HRESULT CKsIrpTarget::GetPropertyMulti(REFGUID set, ULONG id, KSMULTIPLE_ITEM** out, const void* instance,
                                       ULONG instance_size) {
  if (!out) return E_POINTER;
  *out = nullptr;
  try {
    std::vector<BYTE> req;
    if (!build_request(&req, set, id, KSPROPERTY_TYPE_GET, instance, instance_size)) return E_POINTER;
    // Size query: an empty output answers ERROR_MORE_DATA with the size needed.
    ULONG need = 0;
    HRESULT hr = SyncIoctl(IOCTL_KS_PROPERTY, req.data(), static_cast<ULONG>(req.size()), nullptr, 0, &need);
    if (hr != HRESULT_FROM_WIN32(ERROR_MORE_DATA) && FAILED(hr)) return hr;
    if (need < sizeof(KSMULTIPLE_ITEM)) return E_FAIL;
    auto* buf = new BYTE[need];
    ULONG got = 0;
    hr = SyncIoctl(IOCTL_KS_PROPERTY, req.data(), static_cast<ULONG>(req.size()), buf, need, &got);
    auto* item = reinterpret_cast<KSMULTIPLE_ITEM*>(buf);
    if (FAILED(hr) || got < sizeof(KSMULTIPLE_ITEM) || item->Size > got) {
      delete[] buf;
      return FAILED(hr) ? hr : E_FAIL;
    }
    *out = item;
    return S_OK;
  } catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
  }
}

CKsFilter::CKsFilter(LPCWSTR path) {
  if (path) m_path = path;
}

CKsFilter::~CKsFilter() { DestroyPins(); }

void CKsFilter::DestroyPins() {
  for (CKsPin* p : m_pins) delete p;
  m_pins.clear();
}

HRESULT CKsFilter::Instantiate() {
  Close();
  m_handle = CreateFileW(m_path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                         FILE_FLAG_OVERLAPPED, nullptr);
  return m_handle == INVALID_HANDLE_VALUE ? last_error_hr() : S_OK;
}

HRESULT CKsFilter::QueryPin(ULONG id, CKsPin* pin) {
  pin->m_id = id;
  KSP_PIN instance_full{};
  instance_full.PinId = id;
  // The instance data is what follows the KSPROPERTY header of a KSP_PIN.
  const void* inst = reinterpret_cast<const BYTE*>(&instance_full) + sizeof(KSPROPERTY);
  const ULONG inst_size = sizeof(KSP_PIN) - sizeof(KSPROPERTY);
  ULONG flow = 0, comm = 0;
  HRESULT hr = GetPropertySimple(KSPROPSETID_Pin, KSPROPERTY_PIN_DATAFLOW, &flow, sizeof flow, inst, inst_size);
  if (FAILED(hr)) return hr;
  pin->m_dataFlow = static_cast<KSPIN_DATAFLOW>(flow);
  if (SUCCEEDED(GetPropertySimple(KSPROPSETID_Pin, KSPROPERTY_PIN_COMMUNICATION, &comm, sizeof comm, inst, inst_size)))
    pin->m_communication = static_cast<KSPIN_COMMUNICATION>(comm);
  KSMULTIPLE_ITEM* ranges = nullptr;
  hr = GetPropertyMulti(KSPROPSETID_Pin, KSPROPERTY_PIN_DATARANGES, &ranges, inst, inst_size);
  if (FAILED(hr)) return hr;
  // Ranges follow the header, each FormatSize bytes rounded up to 8.
  const BYTE* p = reinterpret_cast<const BYTE*>(ranges + 1);
  const BYTE* end = reinterpret_cast<const BYTE*>(ranges) + ranges->Size;
  for (ULONG i = 0; i < ranges->Count && p + sizeof(KSDATARANGE) <= end; ++i) {
    KSDATARANGE r;
    std::memcpy(&r, p, sizeof r);
    if (r.FormatSize < sizeof r || p + r.FormatSize > end) break;
    if (r.FormatSize >= kAudioRangeBytes && std::memcmp(&r.MajorFormat, &KSDATAFORMAT_TYPE_AUDIO, sizeof(GUID)) == 0) {
      KSDATARANGE_AUDIO a{};
      std::memcpy(&a, p, kAudioRangeBytes);
      pin->m_audioRanges.push_back(a);
    }
    p += (r.FormatSize + 7) & ~7u;
  }
  delete[] reinterpret_cast<BYTE*>(ranges);
  return S_OK;
}

HRESULT CKsFilter::EnumeratePins() {
  DestroyPins();
  ULONG count = 0;
  HRESULT hr = GetPropertySimple(KSPROPSETID_Pin, KSPROPERTY_PIN_CTYPES, &count, sizeof count);
  if (FAILED(hr)) return hr;
  if (count > 64) return E_FAIL;
  try {
    for (ULONG i = 0; i < count; ++i) {
      auto* pin = new CKsPin;
      hr = QueryPin(i, pin);
      if (FAILED(hr)) {
        delete pin;
        DestroyPins();
        return hr;
      }
      m_pins.push_back(pin);
    }
  } catch (const std::bad_alloc&) {
    DestroyPins();
    return E_OUTOFMEMORY;
  }
  return S_OK;
}

HRESULT CKsAudFilter::EnumeratePins() {
  m_renderPins.clear();
  m_capturePins.clear();
  HRESULT hr = CKsFilter::EnumeratePins();
  if (FAILED(hr)) return hr;
  for (CKsPin* p : m_pins) (p->m_dataFlow == KSPIN_DATAFLOW_IN ? m_renderPins : m_capturePins).push_back(p);
  return S_OK;
}

CKsEnumFilters::~CKsEnumFilters() { DestroyLists(); }

void CKsEnumFilters::DestroyLists() {
  for (CKsFilter* f : m_listFilters) delete f;
  m_listFilters.clear();
}

HRESULT CKsEnumFilters::EnumFilters(const GUID* categories, ULONG count) {
  DestroyLists();
  if (!categories || !count) return E_INVALIDARG;
  for (ULONG c = 0; c < count; ++c) {
    HDEVINFO set = SetupDiGetClassDevsW(&categories[c], nullptr, nullptr, DIGCF_DEVICEINTERFACE | DIGCF_PRESENT);
    if (set == INVALID_HANDLE_VALUE) return last_error_hr();
    for (DWORD i = 0;; ++i) {
      SP_DEVICE_INTERFACE_DATA itf{};
      itf.cbSize = sizeof itf;
      if (!SetupDiEnumDeviceInterfaces(set, nullptr, &categories[c], i, &itf)) break;
      DWORD need = 0;
      SetupDiGetDeviceInterfaceDetailW(set, &itf, nullptr, 0, &need, nullptr);
      if (need < sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_W)) continue;
      std::vector<BYTE> buf(need);
      auto* detail = reinterpret_cast<SP_DEVICE_INTERFACE_DETAIL_DATA_W*>(buf.data());
      detail->cbSize = sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_W);
      if (!SetupDiGetDeviceInterfaceDetailW(set, &itf, detail, need, nullptr, nullptr)) continue;
      auto* f = new (std::nothrow) CKsAudFilter(detail->DevicePath);
      if (!f) break;
      if (FAILED(f->Instantiate()) || FAILED(f->EnumeratePins())) {
        delete f;
        continue;
      }
      m_listFilters.push_back(f);
    }
    SetupDiDestroyDeviceInfoList(set);
  }
  return m_listFilters.empty() ? E_FAIL : S_OK;
}
