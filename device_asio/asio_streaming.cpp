// The streaming thread: one period at a time it waits for the device's block,
// copies the captured samples to the host, calls the host's buffer switch and
// sends the host's output to the device. Also start, stop, outputReady and the
// sample position.
//
// Nothing here allocates, logs or waits for a lock a slow thread holds once the
// stream runs: the blocks, host buffers and block references exist from
// createBuffers on, trace points fire only on failures, and the only lock of a
// period is the facade's.
#include <cstring>

#include "device_asio/itf_asio_driver.h"
#include "device_asio/wpp_trace.h"

DRV_TRACE_FILE(DRV_TRACE_FILE_STREAMING);

namespace {

constexpr double kTwoPow32 = 4294967296.0;

// The system time in nanoseconds as two 32-bit halves; wraps with the millisecond counter.
ASIOTimeStamp GetAsioTimeStamp() {
  double x = static_cast<double>(timeGetTime()) * 1000000.0;
  ASIOTimeStamp t;
  double hi = static_cast<double>(static_cast<uint64_t>(x / kTwoPow32));
  t.hi = static_cast<uint32_t>(hi);
  t.lo = static_cast<uint32_t>(static_cast<uint64_t>(x - hi * kTwoPow32));
  return t;
}

// Strided sample copies; the sample widths the devices use get their own loops.
template <uint32_t B>
inline void CopyToStrided(BYTE* dst, const BYTE* src, uint32_t frames, uint32_t stride) {
  for (uint32_t f = 0; f < frames; ++f, dst += stride, src += B) std::memcpy(dst, src, B);
}
template <uint32_t B>
inline void CopyFromStrided(BYTE* dst, const BYTE* src, uint32_t frames, uint32_t stride) {
  for (uint32_t f = 0; f < frames; ++f, dst += B, src += stride) std::memcpy(dst, src, B);
}

inline void ToStrided(BYTE* dst, const BYTE* src, uint32_t frames, uint32_t stride, uint32_t bps) {
  switch (bps) {
    case 2: CopyToStrided<2>(dst, src, frames, stride); return;
    case 3: CopyToStrided<3>(dst, src, frames, stride); return;
    case 4: CopyToStrided<4>(dst, src, frames, stride); return;
    default:
      for (uint32_t f = 0; f < frames; ++f, dst += stride, src += bps) std::memcpy(dst, src, bps);
  }
}
inline void FromStrided(BYTE* dst, const BYTE* src, uint32_t frames, uint32_t stride, uint32_t bps) {
  switch (bps) {
    case 2: CopyFromStrided<2>(dst, src, frames, stride); return;
    case 3: CopyFromStrided<3>(dst, src, frames, stride); return;
    case 4: CopyFromStrided<4>(dst, src, frames, stride); return;
    default:
      for (uint32_t f = 0; f < frames; ++f, dst += bps, src += stride) std::memcpy(dst, src, bps);
  }
}

}  // namespace

DWORD WINAPI StreamThreadProc(LPVOID param) { return static_cast<CItfAsioDriver*>(param)->StreamBody(); }

// IASIO start / stop / outputReady / getSamplePosition -----------------------------------

ASIOError CItfAsioDriver::start() {
  if (state.load() == LOADED) return ASE_NotPresent;
  return StartStreamingGuarded();
}

ASIOError CItfAsioDriver::stop() {
  if (state.load() == LOADED) return ASE_NotPresent;
  return StopStreamingGuarded();
}

ASIOError CItfAsioDriver::StartStreamingGuarded() {
  if (!WaitDevicePowered(DEVICE_POWER_WAIT_MS)) return ASE_NotPresent;
  StreamLockHold hold(this);
  // The period clock of a suspension ends before the stream goes on.
  if (state.load() == SUSPENDED) {
    KillOwnerTimers();
    resumeRetries = 0;
  }
  return StartStreaming(true);
}

ASIOError CItfAsioDriver::StopStreamingGuarded() {
  {
    StreamLockHold hold(this);
    stopRequested.store(1);
    SetEvent(stopEvent);
  }
  KillOwnerTimers();
  // The local stream ends either way; only the device's stop request needs the device.
  bool powered = WaitDevicePowered(DEVICE_POWER_WAIT_MS);
  StreamLockHold hold(this);
  StopStreaming(powered);
  if (!powered) DRV_TRACE_WARNING("stop: device not powered");
  return powered ? ASE_OK : ASE_NotPresent;
}

ASIOError CItfAsioDriver::outputReady() {
  if (state.load() != RUNNING) return ASE_OK;
  outputReadySupported.store(1);
  // One block per period, whoever sends it first.
  if (!outputReadyCalled.exchange(1) && !outputRefs.empty()) WritePlaybackBlock();
  return ASE_OK;
}

ASIOError CItfAsioDriver::getSamplePosition(ASIOSamples* sPos, ASIOTimeStamp* tStamp) {
  if (state.load() == LOADED) return ASE_NotPresent;
  if (!sPos || !tStamp) return ASE_InvalidParameter;
  double position = 0;
  ReadPosition(&position, tStamp);
  if (position >= kTwoPow32) {
    double hi = static_cast<double>(static_cast<uint64_t>(position / kTwoPow32));
    sPos->hi = static_cast<uint32_t>(hi);
    sPos->lo = static_cast<uint32_t>(static_cast<uint64_t>(position - hi * kTwoPow32));
  } else {
    sPos->hi = 0;
    sPos->lo = static_cast<uint32_t>(position);
  }
  return ASE_OK;
}

// The position and its time stamp change together: readers never see one
// period's position with another period's stamp (a sequence lock). One writer
// at a time: the streaming thread, or the suspension's period timer while no
// thread runs. Each field is stored with release and loaded with acquire, so
// the odd count is seen by any reader that sees a new field, without fences.
void CItfAsioDriver::AdvancePosition() {
  ASIOTimeStamp stamp = GetAsioTimeStamp();
  uint32_t seq = positionSeq.load(std::memory_order_relaxed);
  positionSeq.store(seq + 1, std::memory_order_relaxed);
  periodStampHi.store(stamp.hi, std::memory_order_release);
  periodStampLo.store(stamp.lo, std::memory_order_release);
  samplePosition.store(samplePosition.load(std::memory_order_relaxed) + asioBufferSize,
                       std::memory_order_release);
  positionSeq.store(seq + 2, std::memory_order_release);
}

void CItfAsioDriver::ReadPosition(double* position, ASIOTimeStamp* stamp) const {
  for (;;) {
    uint32_t before = positionSeq.load(std::memory_order_acquire);
    if (before & 1) {
      SwitchToThread();
      continue;
    }
    double p = samplePosition.load(std::memory_order_acquire);
    uint32_t hi = periodStampHi.load(std::memory_order_acquire);
    uint32_t lo = periodStampLo.load(std::memory_order_acquire);
    if (positionSeq.load(std::memory_order_relaxed) == before) {
      *position = p;
      stamp->hi = hi;
      stamp->lo = lo;
      return;
    }
  }
}

// Start and stop (under streamLock) ----------------------------------------------------------

ASIOError CItfAsioDriver::StartStreaming(bool resetPosition) {
  int32_t s = state.load();
  if ((s != PREPARED && s != SUSPENDED) || !callbacks) return ASE_NotPresent;
  if (pendingResetReason.load()) return ASE_NotPresent;
  if (inputRefs.empty() && outputRefs.empty()) return ASE_NotPresent;
  if (deviceFrames < 64 || deviceFrames > 2048) {
    QueueHostReset(1);
    return ASE_InvalidMode;
  }
  uint32_t stored = StoredBufferFrames() * (IsDsdFormat() ? 32 : 1);
  if (stored != asioBufferSize) {
    DRV_TRACE_WARNING("buffer size differs from the stored one", asioBufferSize, stored);
    QueueHostReset(0);
  }
  // A thread cut off by an earlier stop may still be inside the host's callback.
  JoinCutOffThread(0);
  if (cutOffThread) {
    DRV_TRACE_ERROR("start refused: an earlier streaming thread has not ended");
    return ASE_NotPresent;
  }
  if (resetPosition) {
    uint32_t seq = positionSeq.load(std::memory_order_relaxed);
    positionSeq.store(seq + 1, std::memory_order_relaxed);
    samplePosition.store(0, std::memory_order_release);
    positionSeq.store(seq + 2, std::memory_order_release);
    bufferIndex.store(0);
  }
  DWORD id = 0;
  HANDLE thread = CreateThread(nullptr, 0, StreamThreadProc, this, CREATE_SUSPENDED, &id);
  if (!thread) {
    DRV_TRACE_ERROR("streaming thread not created", GetLastError());
    return ASE_NotPresent;
  }
  if (!facade.StartStream()) {
    // The thread has never run: ending it is safe.
    TerminateThread(thread, 0);
    CloseHandle(thread);
    DRV_TRACE_ERROR("device refused to start");
    return ASE_HWMalfunction;
  }
  streamThread = thread;
  streamThreadId.store(id);
  streamDeferredReset.store(0);
  state.store(RUNNING);
  stopRequested.store(0);
  ResetEvent(stopEvent);
  ResumeThread(thread);
  DRV_TRACE_INFO("stream started", deviceFrames, resetPosition);
  return ASE_OK;
}

ASIOError CItfAsioDriver::StopStreaming(bool deviceStop) {
  stopRequested.store(1);
  int32_t s = state.load();
  if (s == SUSPENDED) {
    state.store(PREPARED);
    return ASE_OK;
  }
  if (s != RUNNING) return ASE_OK;
  state.store(PREPARED);
  SetEvent(stopEvent);
  if (streamThread) {
    bool self = GetCurrentThreadId() == streamThreadId.load();
    DWORD w = self ? WAIT_TIMEOUT : WaitForSingleObject(streamThread, STREAM_STOP_TIMEOUT_MS);
    if (w == WAIT_OBJECT_0) {
      CloseHandle(streamThread);
    } else {
      // Cut off: the thread touches neither buffers nor device any more and
      // is joined before anything it used is freed.
      cutOff.store(1, std::memory_order_release);
      cutOffThread = streamThread;
      if (!self) {
        DRV_TRACE_ERROR("streaming thread did not end in time");
        QueueHostReset(1);
        facade.CancelIo();
      }
    }
    streamThread = nullptr;
    streamThreadId.store(0);
  }
  if (uint32_t deferred = streamDeferredReset.exchange(0)) QueueHostReset(deferred - 1);
  if (deviceStop) facade.StopStream();
  DRV_TRACE_INFO("stream stopped", deviceStop);
  return ASE_OK;
}

void CItfAsioDriver::JoinCutOffThread(DWORD milliseconds) {
  HANDLE thread = cutOffThread;
  if (!thread || GetThreadId(thread) == GetCurrentThreadId()) return;
  if (WaitForSingleObject(thread, milliseconds) != WAIT_OBJECT_0) return;
  CloseHandle(thread);
  cutOffThread = nullptr;
  cutOff.store(0, std::memory_order_release);
}

// The thread ------------------------------------------------------------------------------------

DWORD CItfAsioDriver::StreamBody() {
  DWORD taskIndex = 0;
  HANDLE task = AvSetMmThreadCharacteristicsW(WSTR("Pro Audio"), &taskIndex);
  if (!task || !AvSetMmThreadPriority(task, AVRT_PRIORITY_HIGH)) {
    DWORD error = GetLastError();
    DRV_TRACE_ERROR("streaming thread: no multimedia class", error);
    if (task) AvRevertMmThreadCharacteristics(task);
    // The host would otherwise wait for callbacks that never come.
    RequestHostResetFromStream(1);
    return 1;
  }
  DWORD result = inputCount ? InputPacedLoop() : OutputPacedLoop();
  AvRevertMmThreadCharacteristics(task);
  return result;
}

DWORD CItfAsioDriver::InputPacedLoop() {
  for (;;) {
    bool running = facade.QueueRead(bufferIndex.load()) && facade.QueueRead(1 - bufferIndex.load()) &&
                   facade.BeginCapture();
    bool first = true;
    while (running) {
      int w = facade.WaitPeriod(bufferIndex.load(), stopEvent);
      if (StreamCutOff()) return 0;
      if (w == WAIT_PERIOD_STOP) {
        facade.CancelIo();
        return 0;
      }
      if (w != WAIT_PERIOD_DONE) break;
      if (first) {
        facade.SyncStreams();
        first = false;
      }
      int half = bufferIndex.load();
      CopyInputFromDevice(half);
      if (!facade.QueueRead(half)) break;
      ProcessPeriod(false);
      if (StreamCutOff()) return 0;
    }
    if (stopRequested.load()) {
      facade.CancelIo();
      return 0;
    }
    // Repair in place when the device confirms a stream error; a start, stop,
    // suspend or resume under way wins over the repair.
    if (!TryEnterCriticalSection(&streamLock)) break;
    bool repaired = false;
    if (facade.GetStreamError()) {
      DRV_TRACE_WARNING("stream error: restarting the device stream");
      facade.CancelIo();
      facade.FillSilence();
      repaired = facade.StopStream() && facade.StartStream();
    }
    LeaveCriticalSection(&streamLock);
    if (!repaired) break;
  }
  StreamFailed();
  return 1;
}

DWORD CItfAsioDriver::OutputPacedLoop() {
  if (ProcessPeriod(false) && ProcessPeriod(false)) {
    for (;;) {
      int w = facade.WaitPeriod(bufferIndex.load(), stopEvent);
      if (StreamCutOff()) return 0;
      if (w == WAIT_PERIOD_STOP) {
        facade.CancelIo();
        return 0;
      }
      if (w != WAIT_PERIOD_DONE) break;
      ProcessPeriod(false);
      if (StreamCutOff()) return 0;
    }
  }
  if (StreamCutOff()) return 0;
  if (stopRequested.load()) {
    facade.CancelIo();
    return 0;
  }
  StreamFailed();
  return 1;
}

void CItfAsioDriver::StreamFailed() {
  DRV_TRACE_ERROR("stream failed", GetLastError());
  RequestHostResetFromStream(1);
  if (!StreamCutOff()) facade.CancelIo();
}

// The streaming thread's reset request: it waits for the driver-wide mutex
// only until a stop begins. A stop may hold that mutex while it waits for this
// thread (setSampleRate while running); the request then goes to the stop,
// which sends it once the thread has ended.
void CItfAsioDriver::RequestHostResetFromStream(DWORD reason) {
  if (StreamCutOff()) return;
  HANDLE waits[2] = {driverMutex, stopEvent};
  DWORD w = WaitForMultipleObjects(2, waits, FALSE, INFINITE);
  if (w == WAIT_OBJECT_0 || w == WAIT_ABANDONED_0) {
    RequestHostReset(reason);
    ReleaseMutex(driverMutex);
    return;
  }
  uint32_t code = reason + 1;
  uint32_t old = streamDeferredReset.load();
  while (old < code && !streamDeferredReset.compare_exchange_weak(old, code)) {
  }
}

bool CItfAsioDriver::ProcessPeriod(bool noOutput) {
  AdvancePosition();
  outputReadyCalled.store(0);
  periodFailed.store(0);
  if (stopRequested.load()) {
    periodFailed.store(1);
    return false;
  }
  int half = bufferIndex.load();
  ASIOCallbacks* cb = callbacks;
  if (timeInfoMode && cb->bufferSwitchTimeInfo) {
    ASIOSamples position;
    ASIOTimeStamp stamp;
    getSamplePosition(&position, &stamp);
    asioTime.timeInfo.samplePosition = position;
    asioTime.timeInfo.systemTime = stamp;
    if (timeCodeRead.load()) {
      asioTime.timeCode.timeCodeSamples.hi = 0;
      asioTime.timeCode.timeCodeSamples.lo =
          static_cast<uint32_t>(static_cast<uint64_t>(static_cast<double>(sampleRate) * 600.0)) + position.lo;
    }
    cb->bufferSwitchTimeInfo(&asioTime, half, ASIOTrue);
    std::atomic_ref<uint32_t>(asioTime.timeInfo.flags).fetch_and(~uint32_t(kSampleRateChanged | kClockSourceChanged));
  } else if (cb->bufferSwitch) {
    cb->bufferSwitch(half, ASIOTrue);
  }
  if (StreamCutOff()) return false;
  if (outputRefs.empty() || noOutput) {
    ToggleBufferIndex();
  } else if (outputReadySupported.load()) {
    if (!outputReadyCalled.exchange(1)) WritePlaybackBlock();
    ToggleBufferIndex();
  } else {
    // The host filled this half just now; the device gets the half it filled one period earlier.
    ToggleBufferIndex();
    WritePlaybackBlock();
  }
  return periodFailed.load() == 0;
}

void CItfAsioDriver::WritePlaybackBlock() {
  int half = bufferIndex.load();
  CopyOutputToDevice(half);
  if (!facade.QueueWrite(half)) {
    DWORD error = GetLastError();
    if (error != ERROR_IO_PENDING && error != 0) {
      DRV_TRACE_ERROR("playback block not sent", error);
      periodFailed.store(1);
    }
  }
}

void CItfAsioDriver::CopyOutputToDevice(int half) {
  const std::vector<void*>& sources = hostOutputBuffers[half];
  for (size_t i = 0; i < outputBlocks.size(); ++i)
    ToStrided(outputBlocks[i].block[half], static_cast<const BYTE*>(sources[i]), deviceFrames,
              outputBlocks[i].stride, bytesPerSample);
}

void CItfAsioDriver::CopyInputFromDevice(int half) {
  const std::vector<void*>& targets = hostInputBuffers[half];
  for (size_t i = 0; i < inputBlocks.size(); ++i)
    FromStrided(static_cast<BYTE*>(targets[i]), inputBlocks[i].block[half], deviceFrames, inputBlocks[i].stride,
                bytesPerSample);
}
