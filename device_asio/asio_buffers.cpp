// Channels, sample rates, latencies and buffers: what a host learns about the
// device and how it prepares a stream.
#include <cstring>
#include <new>
#include <stdexcept>

#include "device_asio/itf_asio_driver.h"
#include "device_asio/wpp_trace.h"

DRV_TRACE_FILE(DRV_TRACE_FILE_BUFFERS);

namespace {

const uint32_t kPcmRates[13] = {32000, 44100, 48000, 88200, 96000, 176400, 192000,
                                352800, 384000, 705600, 768000, 1411200, 1536000};
const uint32_t kDsdRates[10] = {2822400, 5644800, 11289600, 22579200, 45158400,
                                3072000, 6144000, 12288000, 24576000, 49152000};
constexpr uint32_t kDsdFactor = 32;
constexpr uint32_t kMinDeviceFrames = 64;
constexpr uint32_t kMaxDeviceFrames = 2048;
constexpr uint32_t kFallbackBufferSize = 256;  // what a stored size without an index counts as

template <size_t N>
bool InTable(const uint32_t (&table)[N], double v) {
  for (uint32_t r : table)
    if (static_cast<double>(r) == v) return true;
  return false;
}

const char kClockName[] = "Internal";

}  // namespace

int32_t CItfAsioDriver::GetAsioSampleType() const {
  if (IsDsdFormat()) return sampleBits == 32 ? ASIOSTDSDInt8MSB1 : -1;
  switch (sampleBits) {
    case 16: return ASIOSTInt16LSB;
    case 24: return ASIOSTInt24LSB;
    case 32: return ASIOSTInt32LSB;
    default: return -1;
  }
}

bool CItfAsioDriver::IsSupportedSampleRate(double rate) const {
  double r = rate;
  // In DSD format only DSD rates count; the device carries their 32nd part.
  if (IsDsdFormat()) {
    if (!InTable(kDsdRates, r)) return false;
    r /= kDsdFactor;
  }
  return r >= rateMin && r <= rateMax && InTable(kPcmRates, r);
}

bool CItfAsioDriver::SetDeviceRate(uint32_t rate) {
  uint32_t r = rate;
  if (IsDsdFormat()) {
    if (sampleType != ASIOSTDSDInt8LSB1 && sampleType != ASIOSTDSDInt8MSB1) return false;
    r /= kDsdFactor;
  }
  if (!EnsureDeviceReady()) return false;
  return facade.SetSampleRate(r) != FALSE;
}

uint32_t CItfAsioDriver::StoredBufferFrames() const {
  return bufferSizeIndex < 0 ? kFallbackBufferSize : static_cast<uint32_t>(bufferSizeIndex + 1) * 64;
}

bool CItfAsioDriver::ToDeviceFrames(int32_t hostSize, uint32_t* frames) const {
  if (hostSize <= 0) return false;
  uint32_t size = static_cast<uint32_t>(hostSize);
  if (IsDsdFormat()) {
    if (size % kDsdFactor) {
      DRV_TRACE_ERROR("invalid buffer size", hostSize);
      return false;
    }
    size /= kDsdFactor;
  }
  *frames = size;
  return true;
}

ASIOError CItfAsioDriver::getChannels(int32_t* numInputChannels, int32_t* numOutputChannels) {
  if (state.load() == LOADED) return ASE_NotPresent;
  if (!numInputChannels || !numOutputChannels) return ASE_InvalidParameter;
  DriverLock lock(this);
  *numInputChannels = static_cast<int32_t>(inputCount);
  *numOutputChannels = static_cast<int32_t>(outputCount);
  return (inputCount == 0 && outputCount == 0) ? ASE_NotPresent : ASE_OK;
}

ASIOError CItfAsioDriver::getLatencies(int32_t* inputLatency, int32_t* outputLatency) {
  int32_t s = state.load();
  if (s == LOADED) return ASE_NotPresent;
  if (!inputLatency || !outputLatency) return ASE_InvalidParameter;
  DriverLock lock(this);
  // With buffers the stream's own size; otherwise the stored one.
  bool haveBuffers = (s == PREPARED || s == RUNNING || s == SUSPENDED) && deviceFrames;
  UINT frames = haveBuffers ? deviceFrames : StoredBufferFrames();
  UINT in = 0, out = 0;
  if (!facade.GetLatencies(frames, &in, &out)) return ASE_NotPresent;
  *inputLatency = static_cast<int32_t>(in);
  *outputLatency = static_cast<int32_t>(out);
  return ASE_OK;
}

ASIOError CItfAsioDriver::getBufferSize(int32_t* minSize, int32_t* maxSize, int32_t* preferredSize,
                                        int32_t* granularity) {
  if (state.load() == LOADED) return ASE_NotPresent;
  if (!minSize || !maxSize || !preferredSize || !granularity) return ASE_InvalidParameter;
  DriverLock lock(this);
  int32_t size = static_cast<int32_t>(StoredBufferFrames() * (IsDsdFormat() ? kDsdFactor : 1));
  *minSize = *maxSize = *preferredSize = size;
  *granularity = 0;
  return ASE_OK;
}

ASIOError CItfAsioDriver::canSampleRate(ASIOSampleRate rate) {
  if (state.load() == LOADED) return ASE_NotPresent;
  DriverLock lock(this);
  return IsSupportedSampleRate(rate) ? ASE_OK : ASE_NoClock;
}

ASIOError CItfAsioDriver::getSampleRate(ASIOSampleRate* rate) {
  if (state.load() == LOADED) return ASE_NotPresent;
  if (!rate) return ASE_InvalidParameter;
  DriverLock lock(this);
  *rate = (pendingRate > 0 && pendingRate != static_cast<double>(sampleRate)) ? pendingRate
                                                                            : static_cast<double>(sampleRate);
  return ASE_OK;
}

ASIOError CItfAsioDriver::setSampleRate(ASIOSampleRate rate) { return ApplySampleRate(rate); }

ASIOError CItfAsioDriver::ApplySampleRate(double rate) {
  if (state.load() == LOADED) return ASE_NotPresent;
  if (rate == 0) return ASE_InvalidMode;  // external clock
  if (!WaitDevicePowered(DEVICE_POWER_WAIT_MS)) return ASE_NotPresent;
  DriverLock lock(this);
  if (!IsSupportedSampleRate(rate)) return ASE_NoClock;
  if (rate == static_cast<double>(sampleRate) && sampleRate == appliedRate) return ASE_OK;
  uint32_t d = static_cast<uint32_t>(rate);
  int32_t s = state.load();
  if (s == RUNNING) {
    uint32_t old = sampleRate;
    settings.setSamplingRate(d);
    appliedRate = d;
    pendingRate = d;
    StopStreamingGuarded();
    if (!SetDeviceRate(d)) {
      DRV_TRACE_ERROR("rate change failed while running", d);
      RequestHostReset(1);
      settings.setSamplingRate(old);
      appliedRate = sampleRate;
      pendingRate = 0;
      return ASE_NotPresent;
    }
    sampleRate = d;
    // A host on time information learns the new rate with its next buffer.
    asioTime.timeInfo.sampleRate = d;
    std::atomic_ref<uint32_t>(asioTime.timeInfo.flags).fetch_or(kSampleRateChanged);
    ASIOError started = StartStreamingGuarded();
    if (started != ASE_OK) {
      DRV_TRACE_ERROR("restart after rate change failed", AsioErrorName(started));
      RequestHostReset(1);
      return started;
    }
    return ASE_OK;
  }
  if (!SetDeviceRate(d)) return ASE_HWMalfunction;
  // Buffers made for the old rate: the host has to build them anew.
  if (s == PREPARED || s == SUSPENDED) RequestHostReset(1);
  settings.setSamplingRate(d);
  appliedRate = sampleRate = d;
  return ASE_OK;
}

ASIOError CItfAsioDriver::getClockSources(ASIOClockSource* clocks, int32_t* numSources) {
  if (state.load() == LOADED) return ASE_NotPresent;
  if (!clocks || !numSources || *numSources < 1) return ASE_InvalidParameter;
  DriverLock lock(this);
  std::memset(clocks, 0, sizeof *clocks);
  clocks->index = 0;
  clocks->associatedChannel = -1;
  clocks->associatedGroup = -1;
  clocks->isCurrentSource = ASIOTrue;
  std::memcpy(clocks->name, kClockName, sizeof kClockName);
  *numSources = 1;
  return ASE_OK;
}

ASIOError CItfAsioDriver::setClockSource(int32_t reference) {
  if (state.load() == LOADED) return ASE_NotPresent;
  if (reference != 0) return ASE_NotPresent;
  DriverLock lock(this);
  std::atomic_ref<uint32_t>(asioTime.timeInfo.flags).fetch_or(kClockSourceChanged);
  return ASE_OK;
}

ASIOError CItfAsioDriver::getChannelInfo(ASIOChannelInfo* info) {
  int32_t s = state.load();
  if (s == LOADED) return ASE_NotPresent;
  DriverLock lock(this);
  if (!info || info->channel < 0) return ASE_InvalidParameter;
  uint32_t channel = static_cast<uint32_t>(info->channel);
  bool input = info->isInput != ASIOFalse;
  if (channel >= (input ? inputCount : outputCount)) return ASE_InvalidParameter;
  info->type = sampleType;
  info->channelGroup = 0;
  const std::vector<uint8_t>& used = input ? inputUsed : outputUsed;
  info->isActive = (s != INITIALIZED && channel < used.size() && used[channel]) ? ASIOTrue : ASIOFalse;
  try {
    facade.GetChannelName(input, channel, info->name);
  } catch (const std::exception&) {
    DRV_TRACE_ERROR("channel name", channel, input);
    return ASE_InvalidParameter;
  }
  info->name[sizeof info->name - 1] = 0;
  return ASE_OK;
}

// Buffers ---------------------------------------------------------------------------------

ASIOError CItfAsioDriver::createBuffers(ASIOBufferInfo* bufferInfos, int32_t numChannels, int32_t bufferSize,
                                        ASIOCallbacks* hostCallbacks) {
  if (state.load() != INITIALIZED) return ASE_NotPresent;
  if (!WaitDevicePowered(DEVICE_POWER_WAIT_MS)) return ASE_NotPresent;
  DriverLock lock(this);
  if (state.load() != INITIALIZED) return ASE_NotPresent;
  // A device stream outside 64..2048 frames is refused before anything is sent.
  uint32_t frames = 0;
  if (!ToDeviceFrames(bufferSize, &frames)) return ASE_InvalidParameter;
  if (frames < kMinDeviceFrames || frames > kMaxDeviceFrames) {
    DRV_TRACE_ERROR("device frames out of range", frames);
    return ASE_InvalidMode;
  }
  if (!EnsureDeviceReady()) return ASE_NotPresent;
  if (!bufferInfos || !hostCallbacks || numChannels <= 0 ||
      static_cast<uint32_t>(numChannels) > inputCount + outputCount)
    return ASE_InvalidParameter;
  if (pendingResetReason.load()) return ASE_InvalidParameter;
  if (sampleRate == appliedRate) {
    if (!SetDeviceRate(sampleRate)) return ASE_NoClock;
  } else {
    ASIOError r = ApplySampleRate(sampleRate);
    if (r != ASE_OK) return r;
  }
  deviceFrames = frames;
  asioBufferSize = static_cast<uint32_t>(bufferSize);
  pendingRate = 0;
  ResetByteSizes();

  const uint8_t silence = IsDsdFormat() ? 0x96 : 0;
  const char* channelError = nullptr;
  try {
    inputUsed.assign(inputCount, 0);
    outputUsed.assign(outputCount, 0);
    inputRefs.reserve(static_cast<size_t>(numChannels));
    outputRefs.reserve(static_cast<size_t>(numChannels));
    for (int h = 0; h < 2; ++h) {
      hostInputBuffers[h].reserve(static_cast<size_t>(numChannels));
      hostOutputBuffers[h].reserve(static_cast<size_t>(numChannels));
    }
    for (int32_t i = 0; i < numChannels && !channelError; ++i) {
      ASIOBufferInfo& bi = bufferInfos[i];
      bool input = bi.isInput != ASIOFalse;
      std::vector<uint8_t>& used = input ? inputUsed : outputUsed;
      if (bi.channelNum < 0 || static_cast<size_t>(bi.channelNum) >= used.size()) {
        channelError = "Channel number is out of range";
        break;
      }
      if (used[static_cast<size_t>(bi.channelNum)]) {
        channelError = "Channel is overlapped";
        break;
      }
      used[static_cast<size_t>(bi.channelNum)] = 1;
      ChannelRef ref = {};
      facade.LocateChannel(input, static_cast<UINT>(bi.channelNum), &ref.channel, &ref.local);
      (input ? inputRefs : outputRefs).push_back(ref);
      for (int h = 0; h < 2; ++h) {
        uint8_t* b = new uint8_t[bytesPerBuffer];
        std::memset(b, silence, bytesPerBuffer);
        bi.buffers[h] = b;
        (input ? hostInputBuffers[h] : hostOutputBuffers[h]).push_back(b);
      }
    }
  } catch (const std::bad_alloc&) {
    DRV_TRACE_ERROR("out of memory for buffers", numChannels, bytesPerBuffer);
    FreeBuffers();
    return ASE_NoMemory;
  } catch (const std::exception&) {
    channelError = "Channel number is out of range";
  }
  if (channelError) {
    DRV_TRACE_ERROR(channelError);
    FreeBuffers();
    return ASE_InvalidParameter;
  }

  UINT percent = (deviceFrames - kMinDeviceFrames) * 100 / (kMaxDeviceFrames - kMinDeviceFrames);
  if (!facade.PrepareStream(deviceFrames, bytesPerSample, inputCount != 0, outputCount != 0, percent,
                            IsDsdFormat())) {
    DRV_TRACE_ERROR("device refused the stream", deviceFrames);
    FreeBuffers();
    return ASE_HWMalfunction;
  }
  if (!ResolveBlocks()) {
    DRV_TRACE_ERROR("device blocks missing");
    facade.ReleaseStream();
    FreeBuffers();
    return ASE_HWMalfunction;
  }

  callbacks = hostCallbacks;
  if (!hostCallbacks->asioMessage || hostCallbacks->asioMessage(kAsioEngineVersion, 0, nullptr, nullptr) < 2)
    outputReadySupported.store(0);
  timeInfoMode = 0;
  if (hostCallbacks->asioMessage && hostCallbacks->asioMessage(kAsioSupportsTimeInfo, 0, nullptr, nullptr)) {
    timeInfoMode = 1;
    std::memset(&asioTime, 0, sizeof asioTime);
    asioTime.timeInfo.speed = 1.0;
    asioTime.timeInfo.sampleRate = sampleRate;
    asioTime.timeInfo.flags = kSystemTimeValid | kSamplePositionValid | kSampleRateValid;
    asioTime.timeCode.speed = 1.0;
    asioTime.timeCode.flags = kTcValid | kTcRunning;
  }
  state.store(PREPARED);
  DRV_TRACE_INFO("buffers created", numChannels, bufferSize, deviceFrames, timeInfoMode);
  return ASE_OK;
}

// Where each created buffer's samples sit in the device blocks.
bool CItfAsioDriver::ResolveBlocks() {
  try {
    inputBlocks.assign(inputRefs.size(), BlockRef{});
    outputBlocks.assign(outputRefs.size(), BlockRef{});
  } catch (const std::bad_alloc&) {
    return false;
  }
  for (size_t i = 0; i < inputRefs.size(); ++i) {
    DeviceChannel* ch = facade.ChannelAt(inputRefs[i].channel);
    if (!ch) return false;
    for (int s = 0; s < 2; ++s) {
      BYTE* block = ch->CaptureBlock(s);
      if (!block) return false;
      inputBlocks[i].block[s] = block + bytesPerSample * inputRefs[i].local;
    }
    inputBlocks[i].stride = ch->inputCount * bytesPerSample;
  }
  for (size_t i = 0; i < outputRefs.size(); ++i) {
    DeviceChannel* ch = facade.ChannelAt(outputRefs[i].channel);
    if (!ch) return false;
    for (int s = 0; s < 2; ++s) {
      BYTE* block = ch->PlaybackBlock(s);
      if (!block) return false;
      outputBlocks[i].block[s] = block + bytesPerSample * outputRefs[i].local;
    }
    outputBlocks[i].stride = ch->outputCount * bytesPerSample;
  }
  return true;
}

void CItfAsioDriver::FreeBuffers() {
  // Nothing is freed while a cut-off streaming thread may still be inside the host's callback.
  JoinCutOffThread(INFINITE);
  for (int h = 0; h < 2; ++h) {
    for (void* b : hostInputBuffers[h]) delete[] static_cast<uint8_t*>(b);
    for (void* b : hostOutputBuffers[h]) delete[] static_cast<uint8_t*>(b);
    hostInputBuffers[h].clear();
    hostOutputBuffers[h].clear();
  }
  inputUsed.clear();
  outputUsed.clear();
  inputRefs.clear();
  outputRefs.clear();
  inputBlocks.clear();
  outputBlocks.clear();
  timeInfoMode = 0;
  std::memset(&asioTime, 0, sizeof asioTime);
  pendingResetReason.store(0);
}

ASIOError CItfAsioDriver::disposeBuffers() {
  if (state.load() != PREPARED) return ASE_NotPresent;
  DriverLock lock(this);
  if (state.load() != PREPARED) return ASE_NotPresent;
  callbacks = nullptr;
  FreeBuffers();
  facade.ReleaseStream();
  state.store(INITIALIZED);
  DRV_TRACE_INFO("buffers disposed");
  return ASE_OK;
}

// future --------------------------------------------------------------------------------------

ASIOError CItfAsioDriver::future(int32_t selector, void* opt) {
  switch (selector) {
    case kAsioEnableTimeCodeRead:
      timeCodeRead.store(1);
      return ASE_SUCCESS;
    case kAsioDisableTimeCodeRead:
      timeCodeRead.store(0);
      return ASE_SUCCESS;
    case kAsioSetInputMonitor:
    case kAsioCanInputMonitor:
      return ASE_NotPresent;
    case kAsioCanTimeInfo:
    case kAsioCanTimeCode:
      return ASE_SUCCESS;
    case kAsioGetIoFormat:
      if (!opt) return ASE_InvalidParameter;
      std::memcpy(opt, &ioFormat, sizeof ioFormat);
      return ASE_SUCCESS;
    case kAsioCanDoIoFormat: {
      if (!opt) return ASE_InvalidParameter;
      int32_t type = static_cast<const ASIOIoFormat*>(opt)->FormatType;
      if (type == kASIOPCMFormat || (type == kASIODSDFormat && dsdCapable)) return ASE_SUCCESS;
      return ASE_InvalidParameter;
    }
    case kAsioSetIoFormat: {
      if (!opt) return ASE_InvalidParameter;
      DriverLock lock(this);
      ASIOIoFormat wanted;
      std::memcpy(&wanted, opt, sizeof wanted);
      if (wanted.FormatType != kASIOPCMFormat && !(wanted.FormatType == kASIODSDFormat && dsdCapable))
        return ASE_InvalidParameter;
      ASIOIoFormat previous = ioFormat;
      int32_t previousType = sampleType;
      ioFormat = wanted;
      int32_t type = GetAsioSampleType();
      if (type < 0) {
        ioFormat = previous;
        sampleType = previousType;
        return ASE_InvalidParameter;
      }
      sampleType = type;
      if (previous.FormatType != wanted.FormatType) {
        // The host's rates are DSD rates in DSD format: the device keeps its rate.
        if (wanted.FormatType == kASIODSDFormat) {
          sampleRate.store(sampleRate.load() * kDsdFactor);
          appliedRate *= kDsdFactor;
        } else {
          sampleRate.store(sampleRate.load() / kDsdFactor);
          appliedRate /= kDsdFactor;
        }
        pendingRate = 0;
        int32_t s = state.load();
        if (s == PREPARED || s == RUNNING || s == SUSPENDED) RequestHostReset(1);
      }
      DRV_TRACE_INFO("io format", wanted.FormatType, sampleType);
      return ASE_SUCCESS;
    }
    default:
      return ASE_InvalidParameter;
  }
}
