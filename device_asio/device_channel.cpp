#include "device_asio/device_channel.h"

#include <cstring>
#include <new>
#include <stdexcept>

#include "device_asio/device_model.h"
#include "device_asio/driver_ids.h"
#include "device_asio/text_copy.h"
#include "device_asio/wpp_trace.h"

DRV_TRACE_FILE(DRV_TRACE_FILE_DEVICE_CHANNEL);

const UINT g_CandidateRates[13] = {32000,  44100,  48000,  88200,  96000,   176400, 192000,
                                   352800, 384000, 705600, 768000, 1411200, 1536000};

namespace {

// Latencies reach the host as 32-bit signed values.
const long long kMaxLatency = 0x7FFFFFFF;

UINT ClampLatency(long long v) {
  if (v < 0) return 0;
  if (v > kMaxLatency) return static_cast<UINT>(kMaxLatency);
  return static_cast<UINT>(v);
}

// The output latency without a model row: about 6.132 ms of the device's own path plus the buffer.
UINT PlainOutputLatency(UINT rate, UINT frames) {
  return ClampLatency(static_cast<long long>(rate / 1000.0 * 6.132 + frames));
}

void WINAPI NoCompletion(DWORD, DWORD, LPOVERLAPPED) {}

}  // namespace

DeviceChannel::DeviceChannel() {
  InitializeCriticalSection(&ioctlLock);
  ioctlLockInitialized = true;
}

DeviceChannel::~DeviceChannel() {
  Close();
  rateCaps.clear();
  if (ioctlLockInitialized) DeleteCriticalSection(&ioctlLock);
  ioctlLockInitialized = false;
}

// Control requests -----------------------------------------------------------------

BOOL DeviceChannel::Ioctl(DWORD code, const void* in, DWORD inSize, void* out, DWORD outSize, DWORD* returned) {
  DWORD local = 0;
  DWORD* bytes = returned ? returned : &local;
  *bytes = 0;
  if (handle == INVALID_HANDLE_VALUE || !ioctlOverlapped.hEvent) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  EnterCriticalSection(&ioctlLock);
  BOOL ok = DeviceIoControl(handle, code, const_cast<void*>(in), inSize, out, outSize, bytes, &ioctlOverlapped);
  DWORD error = ok ? ERROR_SUCCESS : GetLastError();
  if (ok || error == ERROR_IO_PENDING) {
    ok = GetOverlappedResult(handle, &ioctlOverlapped, bytes, TRUE);
    error = ok ? ERROR_SUCCESS : GetLastError();
  }
  LeaveCriticalSection(&ioctlLock);
  if (!ok) {
    DRV_TRACE_ERROR(code, error);
    SetLastError(error);
  }
  return ok;
}

BOOL DeviceChannel::Acquire() { return Ioctl(IOCTL_ASIODEV_ACQUIRE, nullptr, 0, nullptr, 0); }
BOOL DeviceChannel::Release() { return Ioctl(IOCTL_ASIODEV_RELEASE, nullptr, 0, nullptr, 0); }
BOOL DeviceChannel::StartStream() { return Ioctl(IOCTL_ASIODEV_START_STREAM, nullptr, 0, nullptr, 0); }
BOOL DeviceChannel::StopStream() { return Ioctl(IOCTL_ASIODEV_STOP_STREAM, nullptr, 0, nullptr, 0); }
BOOL DeviceChannel::BeginCapture() { return Ioctl(IOCTL_ASIODEV_BEGIN_CAPTURE, nullptr, 0, nullptr, 0); }
BOOL DeviceChannel::Ping() { return Ioctl(IOCTL_ASIODEV_PING, nullptr, 0, nullptr, 0); }

namespace {

// A request whose answer is exactly one u32.
BOOL QueryU32(DeviceChannel* channel, DWORD code, UINT* out) {
  if (!out) return FALSE;
  UINT value = 0;
  DWORD bytes = 0;
  if (!channel->Ioctl(code, nullptr, 0, &value, sizeof value, &bytes)) return FALSE;
  if (bytes != sizeof value) {
    SetLastError(ERROR_INVALID_DATA);
    return FALSE;
  }
  *out = value;
  return TRUE;
}

}  // namespace

BOOL DeviceChannel::GetSampleRate(UINT* out) { return QueryU32(this, IOCTL_ASIODEV_GET_SAMPLE_RATE, out); }
BOOL DeviceChannel::GetStreamError(UINT* out) { return QueryU32(this, IOCTL_ASIODEV_GET_STREAM_ERROR, out); }
BOOL DeviceChannel::GetSyncPoint(UINT* out) { return QueryU32(this, IOCTL_ASIODEV_GET_SYNC_POINT, out); }

BOOL DeviceChannel::SetSyncPoint(UINT value) {
  return Ioctl(IOCTL_ASIODEV_SET_SYNC_POINT, &value, sizeof value, nullptr, 0);
}

BOOL DeviceChannel::GetRateRange(UINT* low, UINT* high) {
  if (!low || !high) return FALSE;
  UINT range[2] = {};
  DWORD bytes = 0;
  if (!Ioctl(IOCTL_ASIODEV_GET_RATE_RANGE, nullptr, 0, range, sizeof range, &bytes)) return FALSE;
  if (bytes != sizeof range) {
    SetLastError(ERROR_INVALID_DATA);
    return FALSE;
  }
  *low = range[0];
  *high = range[1];
  return TRUE;
}

BOOL DeviceChannel::GetDsdSupport(UINT* out) {
  if (!out) return FALSE;
  if (QueryU32(this, IOCTL_ASIODEV_GET_DSD_SUPPORT, out)) return TRUE;
  *out = 0;
  return FALSE;
}

BOOL DeviceChannel::GetExtraLatency(UINT* out) {
  if (!out) return FALSE;
  UINT value = 0;
  DWORD bytes = 0;
  if (!Ioctl(IOCTL_ASIODEV_GET_EXTRA_LATENCY, nullptr, 0, &value, sizeof value, &bytes)) return FALSE;
  // Any answer is accepted, but only a whole u32 is a value.
  *out = bytes == sizeof value ? value : 0;
  return TRUE;
}

BOOL DeviceChannel::SetSampleRate(UINT newRate) {
  if (!Ioctl(IOCTL_ASIODEV_SET_SAMPLE_RATE, &newRate, sizeof newRate, nullptr, 0)) return FALSE;
  rate = newRate;
  ApplyRateCaps();
  return TRUE;
}

// Open and configure ---------------------------------------------------------------

BOOL DeviceChannel::Open(const WCHAR* controlPath, const WCHAR* instanceIdText, const WCHAR* descriptionText) {
  Close();
  if (!controlPath) return FALSE;
  handle = CreateFileW(controlPath, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                       OPEN_EXISTING, FILE_FLAG_OVERLAPPED, nullptr);
  if (handle == INVALID_HANDLE_VALUE) {
    DRV_TRACE_ERROR(controlPath, GetLastError());
    return FALSE;
  }
  std::memset(&ioctlOverlapped, 0, sizeof ioctlOverlapped);
  ioctlOverlapped.hEvent = CreateEventW(nullptr, TRUE, TRUE, nullptr);
  if (!ioctlOverlapped.hEvent) {
    DRV_TRACE_ERROR(GetLastError());
    CloseHandle(handle);
    handle = INVALID_HANDLE_VALUE;
    return FALSE;
  }
  CopyText(instanceId, sizeof instanceId / sizeof instanceId[0], instanceIdText);
  CopyText(description, sizeof description / sizeof description[0], descriptionText);
  if (!Configure()) {
    CloseHandle(ioctlOverlapped.hEvent);
    ioctlOverlapped.hEvent = nullptr;
    CloseHandle(handle);
    handle = INVALID_HANDLE_VALUE;
    inputCount = outputCount = 0;
    return FALSE;
  }
  ApplyRateCaps();
  return TRUE;
}

BOOL DeviceChannel::Configure() {
  model = FindModelByHardwareId(instanceId);
  UINT current = 0;
  if (!GetSampleRate(&current)) return FALSE;
  rate = current ? current : DEVICE_DEFAULT_RATE;
  if (!GetRateRange(&rateMin, &rateMax)) return FALSE;
  QueryRateCaps();
  if (!GetDsdSupport(&dsdSupport)) return FALSE;
  if (!GetExtraLatency(&extraLatencyMs)) return FALSE;
  return TRUE;
}

bool DeviceChannel::IsRateInModel(UINT candidate) const {
  if (!model) return true;
  return FindLatencyRow(model, candidate) != nullptr;
}

void DeviceChannel::QueryRateCaps() {
  rateCaps.clear();
  UINT low = 0xFFFFFFFFu, high = 0;
  for (UINT candidate : g_CandidateRates) {
    if (candidate < rateMin) continue;
    if (candidate > rateMax) break;
    if (!IsRateInModel(candidate)) continue;
    RateCaps caps{};
    caps.rate = candidate;
    DWORD bytes = 0;
    if (!Ioctl(IOCTL_ASIODEV_GET_RATE_CAPS, &caps, sizeof caps, &caps, sizeof caps, &bytes) || bytes != sizeof caps)
      continue;
    caps.rate = candidate;  // the capabilities are those of the rate asked for
    try {
      rateCaps.push_back(caps);
    } catch (...) {
      continue;
    }
    if (candidate < low) low = candidate;
    if (candidate > high) high = candidate;
  }
  rateMin = low;
  rateMax = high;
  if (rateCaps.empty()) DRV_TRACE_WARNING(instanceId);
}

void DeviceChannel::ApplyRateCaps() {
  const RateCaps* caps = nullptr;
  for (const RateCaps& c : rateCaps)
    if (c.rate == rate) caps = &c;
  if (!caps) {
    inputCount = outputCount = 0;
    DRV_TRACE_WARNING(rate);
    return;
  }
  inputCount = caps->inputChannels & 0xFFFF;
  outputCount = caps->outputChannels & 0xFFFF;
  const UINT inBits = caps->inputBits & 0xFFFF, outBits = caps->outputBits & 0xFFFF;
  if (inputCount && outputCount)
    sampleBits = inBits < outBits ? inBits : outBits;
  else if (inputCount)
    sampleBits = inBits;
  else if (outputCount)
    sampleBits = outBits;
}

void DeviceChannel::Close() {
  FreeSlots();
  if (handle != INVALID_HANDLE_VALUE) CloseHandle(handle);
  handle = INVALID_HANDLE_VALUE;
  if (ioctlOverlapped.hEvent) CloseHandle(ioctlOverlapped.hEvent);
  std::memset(&ioctlOverlapped, 0, sizeof ioctlOverlapped);
  inputCount = outputCount = 0;
}

// Latencies and names --------------------------------------------------------------

BOOL DeviceChannel::GetLatencies(UINT bufferFrames, UINT* inputLatency, UINT* outputLatency) {
  if (!inputLatency || !outputLatency) return FALSE;
  if (!model) {
    *inputLatency = inputCount ? bufferFrames : 0;
    *outputLatency = outputCount ? PlainOutputLatency(rate, bufferFrames) : 0;
    return TRUE;
  }
  if (inputCount) {
    const LatencyRow* row = FindLatencyRow(model, rate);
    if (!row) return FALSE;
    // Signed 64-bit: no wrap-around for any buffer size or extra latency.
    const long long input =
        static_cast<long long>(bufferFrames) + row->inputExtra + static_cast<long long>(extraLatencyMs) * rate / 1000;
    long long roundTrip = row->roundTripA;
    const long long span = static_cast<long long>(row->bufferB) - row->bufferA;
    if (span != 0)
      roundTrip += (static_cast<long long>(row->roundTripB) - row->roundTripA) *
                   (static_cast<long long>(bufferFrames) - row->bufferA) / span;
    *inputLatency = ClampLatency(input);
    *outputLatency = outputCount ? ClampLatency(roundTrip - input) : 0;
    return TRUE;
  }
  if (outputCount) {
    *inputLatency = 0;
    *outputLatency = PlainOutputLatency(rate, bufferFrames);
    return TRUE;
  }
  return FALSE;
}

void DeviceChannel::GetChannelName(bool isInput, UINT localIndex, char* name, UINT baseIndex) {
  const UINT count = isInput ? inputCount : outputCount;
  if (localIndex >= count) throw std::out_of_range("channel index");
  if (!name) throw std::invalid_argument("channel name field");
  const UINT modelCount = model ? (isInput ? model->inputCount : model->outputCount) : 0;
  const WCHAR* const* names = model ? (isInput ? model->inputNames : model->outputNames) : nullptr;
  if (names && localIndex < modelCount && names[localIndex]) {
    char converted[128] = {};
    WideCharToMultiByte(CP_ACP, 0, names[localIndex], -1, converted, sizeof converted - 1, nullptr, nullptr);
    lstrcpynA(name, converted, DEVICE_CHANNEL_NAME_BYTES);
    return;
  }
  if (model) DRV_TRACE_WARNING((int)isInput, localIndex);
  char product[DEVICE_CHANNEL_NAME_BYTES];
  lstrcpynA(product, XQ_PRODUCT_NAME, sizeof product);
  const char* p = product;
  while (*p && ((*p >= '0' && *p <= '9') || *p == '-' || *p == ' ')) ++p;
  char shortName[DEVICE_CHANNEL_NAME_BYTES];
  if (lstrlenA(p) >= 25) {
    lstrcpynA(shortName, p, 22);
    lstrcatA(shortName, "...");
  } else {
    lstrcpynA(shortName, p, sizeof shortName);
  }
  char built[64];
  wsprintfA(built, "%s %s %02u", shortName, isInput ? "In" : "Out", baseIndex + localIndex + 1);
  lstrcpynA(name, built, DEVICE_CHANNEL_NAME_BYTES);
}

// Stream ---------------------------------------------------------------------------

bool DeviceChannel::AllocateSlots(UINT frames, UINT bytesPerSample, BOOL hasInput, BOOL hasOutput) {
  FreeSlots();
  capturePaced = hasInput ? 1 : 0;
  const BYTE silence = dsdMode == 1 ? 0x96 : 0;
  auto allocate = [&](int first, UINT channels) -> bool {
    const unsigned long long length = static_cast<unsigned long long>(channels) * frames * bytesPerSample;
    if (length == 0 || length > 0x7FFFFFF0ull) return false;
    const size_t room = (static_cast<size_t>(length) + 3) & ~static_cast<size_t>(3);
    for (int i = first; i < first + 2; ++i) {
      slots[i].buffer = new (std::nothrow) BYTE[room];
      if (!slots[i].buffer) return false;
      std::memset(slots[i].buffer, silence, room);
      slots[i].length = static_cast<UINT>(length);
    }
    return true;
  };
  bool ok = true;
  if (inputCount > 0) ok = allocate(SLOT_CAPTURE_0, inputCount);
  if (ok && outputCount > 0) ok = allocate(SLOT_PLAYBACK_0, outputCount);
  int pacing = -1;
  if (capturePaced)
    pacing = SLOT_CAPTURE_0;
  else if (hasOutput)
    pacing = SLOT_PLAYBACK_0;
  if (ok && pacing >= 0)
    for (int i = pacing; i < pacing + 2; ++i) {
      slots[i].overlapped.hEvent = CreateEventW(nullptr, TRUE, TRUE, nullptr);
      if (!slots[i].overlapped.hEvent) ok = false;
    }
  if (!ok) {
    DRV_TRACE_ERROR(frames, bytesPerSample, inputCount, outputCount);
    FreeSlots();
  }
  return ok;
}

void DeviceChannel::FreeSlots() {
  // A transfer still in flight would complete into a freed block: end it first.
  bool pending = false;
  for (IoSlot& s : slots)
    if (s.buffer && !HasOverlappedIoCompleted(&s.overlapped)) pending = true;
  if (pending && handle != INVALID_HANDLE_VALUE) {
    CancelIoEx(handle, nullptr);
    for (IoSlot& s : slots) {
      if (!s.buffer) continue;
      if (s.overlapped.hEvent) {
        DWORD bytes = 0;
        if (!HasOverlappedIoCompleted(&s.overlapped)) GetOverlappedResult(handle, &s.overlapped, &bytes, TRUE);
      } else {
        for (int tries = 0; tries < 2000 && !HasOverlappedIoCompleted(&s.overlapped); ++tries) SleepEx(1, TRUE);
      }
    }
  }
  for (IoSlot& s : slots) {
    if (s.overlapped.hEvent) CloseHandle(s.overlapped.hEvent);
    delete[] s.buffer;
    s.length = 0;
    s.buffer = nullptr;
    std::memset(&s.overlapped, 0, sizeof s.overlapped);
    s.transferred = 0;
  }
}

BOOL DeviceChannel::PrepareStream(UINT frames, UINT bytesPerSample, BOOL hasInput, BOOL hasOutput, UINT bufferPercent,
                                  BOOL dsd) {
  dsdMode = dsd ? 1 : 0;
  if (!AllocateSlots(frames, bytesPerSample, hasInput, hasOutput)) return FALSE;
  StreamParams params{};
  params.frames = frames;
  params.hasInput = hasInput ? 1 : 0;
  params.hasOutput = hasOutput ? 1 : 0;
  params.bufferPercent = bufferPercent;
  params.dsd = dsdMode;
  if (!Ioctl(IOCTL_ASIODEV_PREPARE_STREAM, &params, sizeof params, nullptr, 0)) {
    DWORD error = GetLastError();
    FreeSlots();
    SetLastError(error);
    return FALSE;
  }
  return TRUE;
}

BOOL DeviceChannel::ReleaseStream() {
  BOOL ok = Ioctl(IOCTL_ASIODEV_RELEASE_STREAM, nullptr, 0, nullptr, 0);
  DWORD error = GetLastError();
  FreeSlots();
  SetLastError(error);
  return ok;
}

void DeviceChannel::FillSilence() {
  const BYTE silence = dsdMode == 1 ? 0x96 : 0;
  for (IoSlot& s : slots)
    if (s.buffer) std::memset(s.buffer, silence, (static_cast<size_t>(s.length) + 3) & ~static_cast<size_t>(3));
}

int DeviceChannel::PacingSlot(int slot) const { return (capturePaced ? SLOT_CAPTURE_0 : SLOT_PLAYBACK_0) + slot; }

BOOL DeviceChannel::ReadBuffer(int slot) {
  if (slot < 0 || slot > 1 || !slots[SLOT_CAPTURE_0 + slot].buffer) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  IoSlot& s = slots[SLOT_CAPTURE_0 + slot];
  return ReadFile(handle, s.buffer, s.length, nullptr, &s.overlapped);
}

BOOL DeviceChannel::WriteBuffer(int slot) {
  if (slot < 0 || slot > 1 || !slots[SLOT_PLAYBACK_0 + slot].buffer) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  IoSlot& s = slots[SLOT_PLAYBACK_0 + slot];
  // An OVERLAPPED still in flight must not be issued again.
  if (!HasOverlappedIoCompleted(&s.overlapped)) {
    SetLastError(ERROR_BUSY);
    return FALSE;
  }
  if (s.overlapped.hEvent) return WriteFile(handle, s.buffer, s.length, nullptr, &s.overlapped);
  return WriteFileEx(handle, s.buffer, s.length, &s.overlapped, NoCompletion);
}

int DeviceChannel::WaitBuffer(int slot, HANDLE stopEvent) {
  if (slot < 0 || slot > 1) return WAIT_PERIOD_ERROR;
  IoSlot& s = slots[PacingSlot(slot)];
  if (!s.overlapped.hEvent) return WAIT_PERIOD_ERROR;
  HANDLE handles[2] = {stopEvent, s.overlapped.hEvent};
  for (;;) {
    DWORD r = WaitForMultipleObjectsEx(2, handles, FALSE, INFINITE, TRUE);
    if (r == WAIT_IO_COMPLETION) continue;
    if (r == WAIT_OBJECT_0) return WAIT_PERIOD_STOP;
    if (r != WAIT_OBJECT_0 + 1) return WAIT_PERIOD_ERROR;
    DWORD bytes = 0;
    if (!GetOverlappedResult(handle, &s.overlapped, &bytes, TRUE)) {
      DRV_TRACE_ERROR(slot, GetLastError());
      return WAIT_PERIOD_ERROR;
    }
    s.transferred = bytes;
    return WAIT_PERIOD_DONE;
  }
}

BYTE* DeviceChannel::CaptureBlock(int slot) const {
  return slot >= 0 && slot <= 1 ? slots[SLOT_CAPTURE_0 + slot].buffer : nullptr;
}

BYTE* DeviceChannel::PlaybackBlock(int slot) const {
  return slot >= 0 && slot <= 1 ? slots[SLOT_PLAYBACK_0 + slot].buffer : nullptr;
}

BOOL DeviceChannel::CancelIo() { return ::CancelIo(handle); }

BOOL DeviceChannel::GetPowerState(BOOL* powered) {
  if (!powered) return FALSE;
  return GetDevicePowerState(handle, powered);
}
