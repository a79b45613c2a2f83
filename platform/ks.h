// Kernel streaming: property requests on filter handles (IOCTL_KS_PROPERTY),
// the records they carry, and small helper classes for filter and pin
// enumeration and property get/set.
#pragma once

#include <string>
#include <vector>

#include "platform/device_io.h"
#include "platform/setupapi.h"

#define IOCTL_KS_PROPERTY CTL_CODE(FILE_DEVICE_KS, 0x000, METHOD_NEITHER, FILE_ANY_ACCESS)

#define KSPROPERTY_TYPE_GET 0x00000001
#define KSPROPERTY_TYPE_SET 0x00000002
#define KSPROPERTY_TYPE_BASICSUPPORT 0x00000200

typedef union {
  struct {
    GUID Set;
    ULONG Id;
    ULONG Flags;
  };
  LONGLONG Alignment;
} KSIDENTIFIER, KSPROPERTY, *PKSPROPERTY;
static_assert(sizeof(KSPROPERTY) == 24);

typedef struct {
  KSPROPERTY Property;
  ULONG PinId;
  ULONG Reserved;
} KSP_PIN, *PKSP_PIN;
static_assert(sizeof(KSP_PIN) == 32);

typedef struct {
  ULONG Size;
  ULONG Count;
} KSMULTIPLE_ITEM, *PKSMULTIPLE_ITEM;

typedef union {
  struct {
    ULONG FormatSize;
    ULONG Flags;
    ULONG SampleSize;
    ULONG Reserved;
    GUID MajorFormat;
    GUID SubFormat;
    GUID Specifier;
  };
  LONGLONG Alignment;
} KSDATAFORMAT, KSDATARANGE, *PKSDATARANGE;
static_assert(sizeof(KSDATARANGE) == 64);

typedef struct {
  KSDATARANGE DataRange;
  ULONG MaximumChannels;
  ULONG MinimumBitsPerSample;
  ULONG MaximumBitsPerSample;
  ULONG MinimumSampleFrequency;
  ULONG MaximumSampleFrequency;
} KSDATARANGE_AUDIO, *PKSDATARANGE_AUDIO;
static_assert(sizeof(KSDATARANGE_AUDIO) == 88);

typedef enum { KSPIN_DATAFLOW_IN = 1, KSPIN_DATAFLOW_OUT = 2 } KSPIN_DATAFLOW;
typedef enum {
  KSPIN_COMMUNICATION_NONE = 0,
  KSPIN_COMMUNICATION_SINK = 1,
  KSPIN_COMMUNICATION_SOURCE = 2,
  KSPIN_COMMUNICATION_BOTH = 3,
  KSPIN_COMMUNICATION_BRIDGE = 4
} KSPIN_COMMUNICATION;

// Pin property set.
static const GUID KSPROPSETID_Pin = {0x8C134960, 0x51AD, 0x11CF, {0x87, 0x8A, 0x94, 0xF8, 0x01, 0xC1, 0x00, 0x00}};
#define KSPROPERTY_PIN_CINSTANCES 0
#define KSPROPERTY_PIN_CTYPES 1
#define KSPROPERTY_PIN_DATAFLOW 2
#define KSPROPERTY_PIN_DATARANGES 3
#define KSPROPERTY_PIN_DATAINTERSECTION 4
#define KSPROPERTY_PIN_COMMUNICATION 7
#define KSPROPERTY_PIN_CATEGORY 11
#define KSPROPERTY_PIN_CONSTRAINEDDATARANGES 13

static const GUID KSDATAFORMAT_TYPE_AUDIO = {0x73647561, 0x0000, 0x0010, {0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71}};
static const GUID KSDATAFORMAT_SUBTYPE_PCM = {0x00000001, 0x0000, 0x0010, {0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71}};
static const GUID KSDATAFORMAT_SPECIFIER_WAVEFORMATEX = {
    0x05589F81, 0xC356, 0x11CE, {0xBF, 0x01, 0x00, 0xAA, 0x00, 0x55, 0x59, 0x5A}};

// Helper classes --------------------------------------------------------------
// Our own small replacements for the driver kit's sample helpers: a filter opened
// by its interface path, its pins by data flow with their audio data ranges, and
// synchronous property calls. Results are HRESULTs (HRESULT_FROM_WIN32 of the
// request's error on failure).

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
  std::u16string m_path;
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
