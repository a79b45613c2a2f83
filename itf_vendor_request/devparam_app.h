// The library's one application object: device list and selection, rate and
// buffer state, and its access to the per-user device settings key.
#pragma once

#include "common/device_settings.h"
#include "itf_vendor_request/dev_info.h"
#include "itf_vendor_request/vendor_request.h"

// Values of the device settings key, by number.
enum DevSettingId {
  SETTING_DEFAULT = 0,
  SETTING_BUFFER_SIZE = 1,
  SETTING_SAMPLING_RATE = 2,
  SETTING_BIT_DEPTH = 3,
  SETTING_FORMAT = 4,
  SETTING_SELECTED = 6,
  SETTING_LOCK = 7,
  SETTING_NOTIFY = 8,
  SETTING_STREAMING = 9,
};

#define DEVPARAM_LOCK_EVENT_NAME WSTR("{52C416A3-C785-4C18-B5B1-DB254A888CD2}")

constexpr DWORD kMinBufferSize = 64;
constexpr DWORD kMaxBufferSize = 2048;

// PCM rates, then DSD rates, in the order they are offered.
extern const DWORD g_pcmRates[9];
extern const DWORD g_dsdRates[2];
constexpr int kMaxSupportedRates = 11;

// The rates a device offers from its rate information: the PCM rates from
// minRate up to maxRate (none when minRate is not a PCM rate), then the DSD
// rates when the device offers them and reported no current rate. Returns the count.
int BuildSupportedRates(const DeviceRateInfo& info, bool reported, DWORD (&rates)[kMaxSupportedRates]);

// Firmware version bytes are two BCD digits each.
inline BYTE DecodeBcd(BYTE b) { return static_cast<BYTE>((b >> 4) * 10 + (b & 0x0F)); }

class CdevparamApp {
 public:
  // Library load: the first device list and selection, then the lock event.
  CdevparamApp();
  // Library unload.
  ~CdevparamApp();
  CdevparamApp(const CdevparamApp&) = delete;
  CdevparamApp& operator=(const CdevparamApp&) = delete;

  // Device list and selection.
  void RefreshDeviceList();
  void SelectDevice(int index);
  bool IsDeviceReady() const { return requestedIndex != -1 && requestedIndex == selectedIndex; }
  // The selected device's filter, or null when no device is selected.
  CKsAudFilter2* SelectedFilter() const;

  // Rate and buffer size.
  void QuerySampleRate();
  void SetSampleRate(DWORD rate, int keep);
  void SetCurrentRate(DWORD rate);
  void LoadBufferSize();
  void SetBufferSize(DWORD size);

  // Settings store. Results: 0 success; -1 bad argument or short buffer; -2 the
  // key cannot be opened; -3 the key was missing and could not be created; -4
  // the value cannot be read or has another type; -5 the write failed.
  int ReadSetting(void* buffer, int id, DWORD size);
  int WriteSetting(int id, const void* data, DWORD count);
  bool CreateSettingsKey();
  void NotifySettingsChanged();
  bool IsParameterLocked() const;

  // The exports' work: one vendor request to the selected device. 0 success, 1 failure.
  int ReadParameter(BYTE code, WORD index, BYTE* out, DWORD outSize);
  int WriteParameter(BYTE code, WORD value, WORD index);
  int GetNumOfDevice(BYTE* out);
  int GetDevName(BYTE* out);
  int SelfTest();

  // State, as the exports and tests see it.
  INT deviceCount = 0;
  INT requestedIndex = -1;
  INT selectedIndex = -1;
  INT rateIndex = 0;
  DWORD currentRate = 0;
  DWORD bufferSize = 0;
  INT supportedCount = 0;
  DWORD supportedRates[kMaxSupportedRates] = {};
  HANDLE lockEvent = nullptr;
  CDevInfo devInfo;
  char deviceName[32] = {};

 private:
  CKsAudFilter2* RequestedFilter();
  // Writes a rate or size value and signals the change.
  void StoreDword(int id, DWORD value);
};
