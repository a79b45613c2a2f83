// Kernel-streaming helper classes: a filter opened by its interface path, its
// pins by data flow with their audio data ranges, and synchronous property
// get/set over DeviceIoControl(IOCTL_KS_PROPERTY).
//
// Our own small replacements for the driver kit's sample helpers. They are
// Windows code on both systems, built on the Windows API alone: into the
// layer's library on Linux, into the static xq_platform on Windows. The
// kernel-streaming records and property sets they use come from the SDK's
// <ks.h>/<ksmedia.h> there and from platform/ks.h here.
//
// Results are HRESULTs (HRESULT_FROM_WIN32 of the request's error on failure).
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "platform/win32.h"

// The records cross the device boundary: the same layout from the SDK's
// declarations and from ours.
static_assert(sizeof(KSPROPERTY) == 24);
static_assert(offsetof(KSPROPERTY, Set) == 0 && offsetof(KSPROPERTY, Id) == 16 && offsetof(KSPROPERTY, Flags) == 20);
static_assert(sizeof(KSP_PIN) == 32);
static_assert(offsetof(KSP_PIN, PinId) == 24 && offsetof(KSP_PIN, Reserved) == 28);
static_assert(sizeof(KSMULTIPLE_ITEM) == 8);
static_assert(offsetof(KSMULTIPLE_ITEM, Size) == 0 && offsetof(KSMULTIPLE_ITEM, Count) == 4);
static_assert(sizeof(KSDATARANGE) == 64);
static_assert(offsetof(KSDATARANGE, FormatSize) == 0 && offsetof(KSDATARANGE, MajorFormat) == 16 &&
              offsetof(KSDATARANGE, SubFormat) == 32 && offsetof(KSDATARANGE, Specifier) == 48);
static_assert(sizeof(KSDATARANGE_AUDIO) == 88);
static_assert(offsetof(KSDATARANGE_AUDIO, MaximumChannels) == 64 &&
              offsetof(KSDATARANGE_AUDIO, MaximumSampleFrequency) == 80);
static_assert(IOCTL_KS_PROPERTY == 0x002F0003);
static_assert(KSPROPERTY_TYPE_GET == 1 && KSPROPERTY_TYPE_SET == 2);
static_assert(KSPROPERTY_PIN_CTYPES == 1 && KSPROPERTY_PIN_DATAFLOW == 2 && KSPROPERTY_PIN_DATARANGES == 3 &&
              KSPROPERTY_PIN_COMMUNICATION == 7);
static_assert(KSPIN_DATAFLOW_IN == 1 && KSPIN_DATAFLOW_OUT == 2 && KSPIN_COMMUNICATION_SINK == 1);

// Anything with a kernel-streaming handle.
class XQ_CPP_API CKsIrpTarget {
 public:
  CKsIrpTarget() = default;
  virtual ~CKsIrpTarget();
  CKsIrpTarget(const CKsIrpTarget&) = delete;
  CKsIrpTarget& operator=(const CKsIrpTarget&) = delete;

  HANDLE GetHandle() const { return m_handle; }
  bool IsValid() const { return m_handle != INVALID_HANDLE_VALUE; }
  void Close();

  // GET of a fixed-size value; `instance` is the data after the KSPROPERTY header.
  HRESULT GetPropertySimple(REFGUID set, ULONG id, void* value, ULONG value_size, const void* instance = nullptr,
                            ULONG instance_size = 0, ULONG* returned = nullptr);
  // SET; a value of size 0 is allowed (the instance data carries the request).
  HRESULT SetPropertySimple(REFGUID set, ULONG id, const void* value, ULONG value_size,
                            const void* instance = nullptr, ULONG instance_size = 0);
  // GET of a variable-size value: asks the size first; *out is new[]-allocated, free with delete[].
  HRESULT GetPropertyMulti(REFGUID set, ULONG id, KSMULTIPLE_ITEM** out, const void* instance = nullptr,
                           ULONG instance_size = 0);

 protected:
  HRESULT SyncIoctl(DWORD code, const void* in, ULONG in_size, void* out, ULONG out_size, ULONG* returned);
  HANDLE m_handle = INVALID_HANDLE_VALUE;
};

class XQ_CPP_API CKsPin {
 public:
  ULONG m_id = 0;
  KSPIN_DATAFLOW m_dataFlow = KSPIN_DATAFLOW_IN;
  KSPIN_COMMUNICATION m_communication = KSPIN_COMMUNICATION_NONE;
  std::vector<KSDATARANGE_AUDIO> m_audioRanges;  // the pin's audio data ranges
};

class XQ_CPP_API CKsFilter : public CKsIrpTarget {
 public:
  explicit CKsFilter(LPCWSTR path);
  ~CKsFilter() override;

  const WCHAR* GetPath() const { return m_path.c_str(); }
  // Opens the filter (read/write, overlapped).
  virtual HRESULT Instantiate();
  // Reads every pin's data flow, communication and audio data ranges.
  virtual HRESULT EnumeratePins();
  void DestroyPins();

  std::vector<CKsPin*> m_pins;

 protected:
  HRESULT QueryPin(ULONG id, CKsPin* pin);
  std::basic_string<WCHAR> m_path;
};

// An audio filter: its pins split by data flow.
class XQ_CPP_API CKsAudFilter : public CKsFilter {
 public:
  using CKsFilter::CKsFilter;
  HRESULT EnumeratePins() override;
  std::vector<CKsPin*> m_renderPins;   // take data in (KSPIN_DATAFLOW_IN)
  std::vector<CKsPin*> m_capturePins;  // give data out (KSPIN_DATAFLOW_OUT)
};

// A list of filters that it owns.
class XQ_CPP_API CKsEnumFilters {
 public:
  CKsEnumFilters() = default;
  virtual ~CKsEnumFilters();
  CKsEnumFilters(const CKsEnumFilters&) = delete;
  CKsEnumFilters& operator=(const CKsEnumFilters&) = delete;

  // Lists the present interfaces of every category given as audio filters,
  // opened and with their pins; a filter that fails either is left out.
  HRESULT EnumFilters(const GUID* categories, ULONG count);
  // Destroys every listed filter.
  void DestroyLists();

  std::vector<CKsFilter*> m_listFilters;
};
