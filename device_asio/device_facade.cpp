#include "device_asio/device_facade.h"

#include <new>
#include <stdexcept>

#include "device_asio/wpp_trace.h"

DRV_TRACE_FILE(DRV_TRACE_FILE_DEVICE_FACADE);

// Holds the facade lock for one operation, released on every path (also when a channel throws).
class DeviceFacade::Lock {
 public:
  explicit Lock(DeviceFacade* f) : cs_(&f->lock_) { EnterCriticalSection(cs_); }
  ~Lock() { LeaveCriticalSection(cs_); }
  Lock(const Lock&) = delete;
  Lock& operator=(const Lock&) = delete;

 private:
  CRITICAL_SECTION* cs_;
};

DeviceFacade::DeviceFacade() {
  InitializeCriticalSection(&lock_);
  lockInitialized_ = true;
  try {
    channels_.reserve(5);
  } catch (...) {
    // Grows on demand instead.
  }
}

DeviceFacade::~DeviceFacade() {
  CloseAll();
  if (lockInitialized_) DeleteCriticalSection(&lock_);
  lockInitialized_ = false;
}

BOOL DeviceFacade::Open(const WCHAR* controlPath, const WCHAR* instanceId, const WCHAR* description) {
  Lock lock(this);
  DeviceChannel* channel = new (std::nothrow) DeviceChannel;
  if (!channel) return FALSE;
  if (!channel->Open(controlPath, instanceId, description)) {
    delete channel;
    DRV_TRACE_ERROR(controlPath);  // failed to open device
    return FALSE;
  }
  try {
    channels_.push_back(channel);
  } catch (...) {
    delete channel;
    return FALSE;
  }
  return TRUE;
}

void DeviceFacade::CloseAll() {
  Lock lock(this);
  for (DeviceChannel* c : channels_) delete c;
  channels_.clear();
}

BOOL DeviceFacade::Acquire() {
  Lock lock(this);
  if (channels_.empty()) return FALSE;
  for (size_t i = 0; i < channels_.size(); ++i) {
    if (channels_[i]->Acquire()) continue;
    for (size_t k = i; k-- > 0;) channels_[k]->Release();
    return FALSE;
  }
  return TRUE;
}

BOOL DeviceFacade::PrepareStream(UINT frames, UINT bytesPerSample, BOOL hasInput, BOOL hasOutput, UINT bufferPercent,
                                 BOOL dsd) {
  Lock lock(this);
  if (channels_.empty()) return FALSE;
  for (size_t i = 0; i < channels_.size(); ++i) {
    if (channels_[i]->PrepareStream(frames, bytesPerSample, hasInput, hasOutput, bufferPercent, dsd)) continue;
    for (size_t k = i; k-- > 0;) channels_[k]->ReleaseStream();
    return FALSE;
  }
  return TRUE;
}

BOOL DeviceFacade::ReleaseStream() {
  Lock lock(this);
  for (size_t i = 0; i < channels_.size(); ++i)
    if (!channels_[i]->ReleaseStream()) DRV_TRACE_WARNING((UINT)i, GetLastError());
  return TRUE;
}

BOOL DeviceFacade::StartStream() {
  Lock lock(this);
  if (channels_.empty()) return FALSE;
  for (size_t i = 0; i < channels_.size(); ++i) {
    if (channels_[i]->StartStream()) continue;
    for (size_t k = i; k-- > 0;) channels_[k]->StopStream();
    return FALSE;
  }
  return TRUE;
}

BOOL DeviceFacade::StopStream() {
  Lock lock(this);
  for (size_t i = 0; i < channels_.size(); ++i)
    if (!channels_[i]->StopStream()) DRV_TRACE_WARNING((UINT)i, GetLastError());
  return TRUE;
}

BOOL DeviceFacade::BeginCapture() {
  Lock lock(this);
  if (channels_.empty()) return FALSE;
  for (DeviceChannel* c : channels_)
    if (!c->BeginCapture()) return FALSE;
  return TRUE;
}

BOOL DeviceFacade::Ping() {
  Lock lock(this);
  if (channels_.empty()) return FALSE;
  for (size_t i = 0; i < channels_.size(); ++i)
    if (!channels_[i]->Ping()) {
      DRV_TRACE_WARNING((UINT)i, GetLastError());
      return FALSE;
    }
  return TRUE;
}

BOOL DeviceFacade::SetSampleRate(UINT rate) {
  Lock lock(this);
  if (channels_.empty()) return FALSE;
  for (size_t i = 0; i < channels_.size(); ++i)
    if (!channels_[i]->SetSampleRate(rate)) {
      DRV_TRACE_ERROR((UINT)i, rate, GetLastError());
      return FALSE;
    }
  return TRUE;
}

BOOL DeviceFacade::GetRateRange(UINT* lowest, UINT* highest) {
  Lock lock(this);
  UINT low = 0, high = 0xFFFFFFFFu;
  for (DeviceChannel* c : channels_) {
    if (c->rateMin > low) low = c->rateMin;
    if (c->rateMax < high) high = c->rateMax;
  }
  if (low > high) {
    DRV_TRACE_WARNING(low, high);
    low = high = 0;
  }
  if (lowest) *lowest = low;
  if (highest) *highest = high;
  return TRUE;
}

UINT DeviceFacade::GetSampleBits() {
  Lock lock(this);
  UINT bits = 32;
  for (DeviceChannel* c : channels_)
    if (c->sampleBits < bits) bits = c->sampleBits;
  return bits;
}

UINT DeviceFacade::GetInputCount() {
  Lock lock(this);
  UINT n = 0;
  for (DeviceChannel* c : channels_) n += c->inputCount;
  return n;
}

UINT DeviceFacade::GetOutputCount() {
  Lock lock(this);
  UINT n = 0;
  for (DeviceChannel* c : channels_) n += c->outputCount;
  return n;
}

BOOL DeviceFacade::IsDsdCapable() {
  Lock lock(this);
  if (channels_.empty()) return FALSE;
  for (DeviceChannel* c : channels_)
    if (!c->dsdSupport) return FALSE;
  return TRUE;
}

BOOL DeviceFacade::GetLatencies(UINT bufferFrames, UINT* inputLatency, UINT* outputLatency) {
  Lock lock(this);
  if (!inputLatency || !outputLatency) return FALSE;
  *inputLatency = 0;
  *outputLatency = 0;
  if (channels_.empty()) return FALSE;
  for (DeviceChannel* c : channels_) {
    UINT in = 0, out = 0;
    if (!c->GetLatencies(bufferFrames, &in, &out)) return FALSE;
    if (in > *inputLatency) *inputLatency = in;
    if (out > *outputLatency) *outputLatency = out;
  }
  return TRUE;
}

void DeviceFacade::LocateChannel(bool isInput, UINT globalIndex, UINT* position, UINT* localIndex) {
  Lock lock(this);
  unsigned long long before = 0;
  for (size_t i = 0; i < channels_.size(); ++i) {
    const UINT count = isInput ? channels_[i]->inputCount : channels_[i]->outputCount;
    if (globalIndex < before + count) {
      if (position) *position = static_cast<UINT>(i);
      if (localIndex) *localIndex = static_cast<UINT>(globalIndex - before);
      return;
    }
    before += count;
  }
  throw std::out_of_range("channel index");
}

void DeviceFacade::GetChannelName(bool isInput, UINT globalIndex, char* name) {
  Lock lock(this);  // recursive: LocateChannel takes it again
  UINT position = 0, local = 0;
  LocateChannel(isInput, globalIndex, &position, &local);
  channels_[position]->GetChannelName(isInput, local, name, globalIndex - local);
}

BOOL DeviceFacade::GetStreamError() {
  Lock lock(this);
  BOOL any = FALSE;
  for (DeviceChannel* c : channels_) {
    UINT value = 0;
    if (!c->GetStreamError(&value)) return FALSE;
    if (value) any = TRUE;
  }
  return any;
}

BOOL DeviceFacade::SyncStreams() {
  Lock lock(this);
  if (channels_.empty()) return FALSE;
  UINT smallest = 0xFFFFFFFFu;
  for (DeviceChannel* c : channels_) {
    UINT point = 0;
    if (!c->GetSyncPoint(&point)) return FALSE;
    if (point < smallest) smallest = point;
  }
  BOOL result = FALSE;
  for (DeviceChannel* c : channels_) {
    result = c->SetSyncPoint(smallest);
    if (!result) break;
  }
  return result;
}

BOOL DeviceFacade::GetPowerState(BOOL* powered) {
  Lock lock(this);
  if (channels_.empty() || !powered) return FALSE;
  for (size_t i = 0; i < channels_.size(); ++i) {
    BOOL on = FALSE;
    if (!channels_[i]->GetPowerState(&on)) {
      DRV_TRACE_WARNING((UINT)i, GetLastError());
      return FALSE;
    }
    if (!on) {
      DRV_TRACE_INFO((UINT)i);
      *powered = FALSE;
      return TRUE;
    }
  }
  *powered = TRUE;
  return TRUE;
}

void DeviceFacade::FillSilence() {
  Lock lock(this);
  for (DeviceChannel* c : channels_) c->FillSilence();
}

BOOL DeviceFacade::CancelIo() {
  Lock lock(this);
  for (size_t i = 0; i < channels_.size(); ++i)
    if (!channels_[i]->CancelIo()) DRV_TRACE_VERBOSE((UINT)i, GetLastError());
  return TRUE;
}

BOOL DeviceFacade::QueueRead(int slot) {
  Lock lock(this);
  if (channels_.empty()) return FALSE;
  for (size_t i = 0; i < channels_.size(); ++i) {
    if (channels_[i]->ReadBuffer(slot)) continue;
    const DWORD error = GetLastError();
    if (error == ERROR_IO_PENDING) continue;
    DRV_TRACE_ERROR((UINT)i, error);
    SetLastError(error);
    return FALSE;
  }
  return TRUE;
}

BOOL DeviceFacade::QueueWrite(int slot) {
  Lock lock(this);
  if (channels_.empty()) return FALSE;
  for (size_t i = 0; i < channels_.size(); ++i) {
    if (channels_[i]->WriteBuffer(slot)) continue;
    const DWORD error = GetLastError();
    if (error == ERROR_IO_PENDING || error == ERROR_SUCCESS) continue;
    DRV_TRACE_ERROR((UINT)i, error);
    SetLastError(error);
    return FALSE;
  }
  return TRUE;
}

int DeviceFacade::WaitPeriod(int slot, HANDLE stopEvent) {
  Lock lock(this);
  for (size_t i = 0; i < channels_.size(); ++i) {
    const int r = channels_[i]->WaitBuffer(slot, stopEvent);
    if (r == WAIT_PERIOD_STOP) return WAIT_PERIOD_STOP;
    if (r != WAIT_PERIOD_DONE) {
      DRV_TRACE_ERROR((UINT)i, slot);
      return WAIT_PERIOD_ERROR;
    }
  }
  return WAIT_PERIOD_DONE;
}

DeviceChannel* DeviceFacade::ChannelAt(UINT position) {
  Lock lock(this);
  return position < channels_.size() ? channels_[position] : nullptr;
}

UINT DeviceFacade::ChannelCount() {
  Lock lock(this);
  return static_cast<UINT>(channels_.size());
}

BYTE* DeviceFacade::CaptureBlock(UINT position, int slot) const {
  return position < channels_.size() ? channels_[position]->CaptureBlock(slot) : nullptr;
}

BYTE* DeviceFacade::PlaybackBlock(UINT position, int slot) const {
  return position < channels_.size() ? channels_[position]->PlaybackBlock(slot) : nullptr;
}

UINT DeviceFacade::ChannelInputCount(UINT position) const {
  return position < channels_.size() ? channels_[position]->inputCount : 0;
}

UINT DeviceFacade::ChannelOutputCount(UINT position) const {
  return position < channels_.size() ? channels_[position]->outputCount : 0;
}
