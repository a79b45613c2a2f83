// The device's sample rate and the ASIO buffer size, kept in step with the
// device settings key and with the device.
#include "itf_vendor_request/devparam_app.h"
#include "itf_vendor_request/devparam_trace.h"

DEVPARAM_TRACE_FILE(DEVPARAM_TRACE_FILE_SAMPLE_RATE);

const DWORD g_pcmRates[9] = {32000, 44100, 48000, 88200, 96000, 176400, 192000, 352800, 384000};
const DWORD g_dsdRates[2] = {2822400, 5644800};

namespace {

DWORD ClampBufferSize(DWORD size) {
  return size < kMinBufferSize ? kMinBufferSize : size > kMaxBufferSize ? kMaxBufferSize : size;
}

int FindRate(const DWORD* rates, int count, DWORD rate) {
  for (int i = 0; i < count; ++i)
    if (rates[i] == rate) return i;
  return count;
}

}  // namespace

int BuildSupportedRates(const DeviceRateInfo& info, bool reported, DWORD (&rates)[kMaxSupportedRates]) {
  int count = 0;
  int first = FindRate(g_pcmRates, 9, info.minRate);
  for (int i = first; i < 9 && g_pcmRates[i] <= info.maxRate; ++i) rates[count++] = g_pcmRates[i];
  if (info.dsdFlag && !reported)
    for (DWORD r : g_dsdRates) rates[count++] = r;
  for (int i = count; i < kMaxSupportedRates; ++i) rates[i] = 0;
  return count;
}

CKsAudFilter2* CdevparamApp::RequestedFilter() {
  DevInfoRecord* r = devInfo.GetRecord(requestedIndex);
  return r ? r->filter : nullptr;
}

void CdevparamApp::QuerySampleRate() {
  DeviceRateInfo info{};
  bool reported = false, apply = false;
  DWORD stored = 0;
  if (CKsAudFilter2* filter = RequestedFilter()) {
    DeviceRateInfo reply{};
    ULONG got = 0;
    HRESULT hr = filter->GetPropertySimple(KSPROPSETID_DevVendor, KSPROPERTY_DEVVENDOR_SAMPLE_RATE, &reply,
                                           sizeof reply, nullptr, 0, &got);
    if (SUCCEEDED(hr) && got == sizeof reply) {
      info = reply;
      if (ReadSetting(&stored, SETTING_SAMPLING_RATE, sizeof stored) != 0) stored = 0;
      if (info.currentRate != 0) {
        reported = true;
        // The stored rate wins over the device's, unless the settings are locked:
        // then the device keeps its rate and is reported as it is.
        apply = IsDeviceReady() && !IsParameterLocked();
      } else {
        info.currentRate = stored;
      }
    } else {
      DEVPARAM_TRACE_ERROR(hr, got);
    }
  }
  supportedCount = BuildSupportedRates(info, reported, supportedRates);
  if (supportedCount == 0) return;
  if (!apply) {
    SetCurrentRate(info.currentRate);
    return;
  }
  // The device's own rate is the one to fall back on if it refuses the new one.
  currentRate = info.currentRate;
  rateIndex = FindRate(supportedRates, supportedCount, currentRate);
  // Only a listed rate is applied: an unlisted stored rate gives way to the
  // first listed one, which is then written back and sent.
  DWORD target = FindRate(supportedRates, supportedCount, stored) < supportedCount ? stored : supportedRates[0];
  SetSampleRate(target, 0);
}

void CdevparamApp::SetCurrentRate(DWORD rate) {
  currentRate = rate;
  rateIndex = FindRate(supportedRates, supportedCount, rate);
  if (rateIndex == supportedCount && supportedCount > 0) SetSampleRate(supportedRates[0], 1);
}

void CdevparamApp::SetSampleRate(DWORD rate, int keep) {
  if (supportedCount > 0 && FindRate(supportedRates, supportedCount, rate) == supportedCount) {
    DEVPARAM_TRACE_ERROR(rate);  // not a rate of this device: nothing stored, nothing sent
    return;
  }
  const bool locked = IsParameterLocked();
  if (IsDeviceReady()) {
    DWORD stored = 0;
    if (ReadSetting(&stored, SETTING_SAMPLING_RATE, sizeof stored) != 0) stored = 0;
    if (stored != rate) {
      StoreDword(SETTING_SAMPLING_RATE, rate);
      LoadBufferSize();
    }
  }
  // Locked settings: the device keeps its rate.
  if (locked) return;
  bool sent = false;
  if (CKsAudFilter2* filter = RequestedFilter()) {
    HRESULT hr = filter->SetPropertySimple(KSPROPSETID_DevVendor, KSPROPERTY_DEVVENDOR_SAMPLE_RATE, nullptr, 0, &rate,
                                           sizeof rate);
    sent = SUCCEEDED(hr);
    if (!sent) DEVPARAM_TRACE_ERROR(rate, hr);
  }
  if (!sent && keep == 0) rate = currentRate;
  SetCurrentRate(rate);
}

void CdevparamApp::LoadBufferSize() {
  DWORD stored = 0;
  if (ReadSetting(&stored, SETTING_BUFFER_SIZE, sizeof stored) != 0) stored = 0;
  bufferSize = ClampBufferSize(stored);
  if (bufferSize != stored) StoreDword(SETTING_BUFFER_SIZE, bufferSize);
}

void CdevparamApp::SetBufferSize(DWORD size) {
  size = ClampBufferSize(size);
  if (size == bufferSize) return;
  StoreDword(SETTING_BUFFER_SIZE, size);
  bufferSize = size;
}
