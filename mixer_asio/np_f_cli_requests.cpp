// np_f_cli: the forwarded ASIO calls. Outputs are written only when the
// engine answered; a call without a connection answers ASE_NotPresent.
#include <algorithm>
#include <cstring>

#include "common/dbg_log.h"
#include "mixer_asio/np_f_cli.h"

namespace {

// Names from the engine reach the host terminated within their 32 bytes.
void terminate_name(char (&name)[32]) { name[sizeof(name) - 1] = 0; }

}  // namespace

ASIOError np_f_cli::npd_ASIOStart() {
  m_state = 2;
  return npd_simple("np_f_cli::npd_ASIOStart", NPA_FUNCTIONCODE_ASIOSTART);
}

ASIOError np_f_cli::npd_ASIOStop() {
  const ASIOError r = npd_simple("np_f_cli::npd_ASIOStop", NPA_FUNCTIONCODE_ASIOSTOP);
  m_state = 1;
  return r;
}

ASIOError np_f_cli::npd_ASIODisposeBuffers() {
  return npd_simple("np_f_cli::npd_ASIODisposeBuffers", NPA_FUNCTIONCODE_ASIODisposeBuffers);
}

ASIOError np_f_cli::npd_ASIOControlPanel() {
  return npd_simple("np_f_cli::npd_ASIOControlPanel", NPA_FUNCTIONCODE_ASIOControlPanel);
}

ASIOError np_f_cli::npd_ASIOSetClockSource(int32_t index) {
  static const char kPlace[] = "np_f_cli::npd_ASIOSetClockSource";
  if (!npd_begin(kPlace, NPA_FUNCTIONCODE_ASIOSetClockSource)) return ASE_NotPresent;
  m_req.param.i32[0] = index;
  if (!npd_transact(kPlace, nullptr, nullptr)) return ASE_NotPresent;
  return m_req.result;
}

ASIOError np_f_cli::npd_ASIOGetChannels(int32_t* numInputChannels, int32_t* numOutputChannels) {
  static const char kPlace[] = "np_f_cli::npd_ASIOGetChannels";
  if (!numInputChannels || !numOutputChannels) return ASE_InvalidParameter;
  if (!npd_begin(kPlace, NPA_FUNCTIONCODE_ASIOGETCHANNELS) || !npd_transact(kPlace, nullptr, nullptr))
    return ASE_NotPresent;
  *numInputChannels = m_req.param.i32[0];
  *numOutputChannels = m_req.param.i32[1];
  dbg_logf(kPlace, " numInputChannels:%d, numOutputChannels:%d", *numInputChannels, *numOutputChannels);
  return m_req.result;
}

ASIOError np_f_cli::npd_ASIOGetLatencies(int32_t* inputLatency, int32_t* outputLatency) {
  static const char kPlace[] = "np_f_cli::npd_ASIOGetLatencies";
  if (!inputLatency || !outputLatency) return ASE_InvalidParameter;
  dbg_logf(kPlace, " : m_state:%d", static_cast<int>(m_state));
  if (!npd_begin(kPlace, NPA_FUNCTIONCODE_ASIOGETLATENCIES) || !npd_transact(kPlace, nullptr, nullptr))
    return ASE_NotPresent;
  *inputLatency = m_req.param.i32[0];
  *outputLatency = m_req.param.i32[1];
  dbg_logf(kPlace, " inputLatency:%d, outputLatency:%d", *inputLatency, *outputLatency);
  return m_req.result;
}

ASIOError np_f_cli::npd_ASIOGetBufferSize(int32_t* minSize, int32_t* maxSize, int32_t* preferredSize,
                                          int32_t* granularity) {
  static const char kPlace[] = "np_f_cli::npd_ASIOGetBufferSize";
  if (!minSize || !maxSize || !preferredSize || !granularity) return ASE_InvalidParameter;
  if (!npd_begin(kPlace, NPA_FUNCTIONCODE_ASIOGETBUFFERSIZE) || !npd_transact(kPlace, nullptr, nullptr))
    return ASE_NotPresent;
  *minSize = m_req.param.i32[0];
  *maxSize = m_req.param.i32[1];
  *preferredSize = m_req.param.i32[2];
  *granularity = m_req.param.i32[3];
  dbg_logf(kPlace, " minSize:%d, maxSize:%d, preferredSize:%d, granularity:%d", *minSize, *maxSize, *preferredSize,
           *granularity);
  return m_req.result;
}

ASIOError np_f_cli::npd_ASIOCanSampleRate(double sampleRate) {
  static const char kPlace[] = "np_f_cli::npd_ASIOCanSampleRate";
  if (!npd_begin(kPlace, NPA_FUNCTIONCODE_ASIOCANSAMPLERATE)) return ASE_NotPresent;
  dbg_logf(kPlace, " sampleRate:%lf", sampleRate);
  m_req.param.f64[0] = sampleRate;
  if (!npd_transact(kPlace, nullptr, nullptr)) return ASE_NotPresent;
  return m_req.result;
}

ASIOError np_f_cli::npd_ASIOGetSampleRate(double* sampleRate) {
  static const char kPlace[] = "np_f_cli::npd_ASIOGetSampleRate";
  if (!sampleRate) return ASE_InvalidParameter;
  if (!npd_begin(kPlace, NPA_FUNCTIONCODE_ASIOGETSAMPLERATE) || !npd_transact(kPlace, nullptr, nullptr))
    return ASE_NotPresent;
  *sampleRate = m_req.param.f64[0];
  dbg_logf(kPlace, " sampleRate:%lf", *sampleRate);
  return m_req.result;
}

ASIOError np_f_cli::npd_ASIOSetSampleRate(double sampleRate) {
  static const char kPlace[] = "np_f_cli::npd_ASIOSetSampleRate";
  if (!npd_begin(kPlace, NPA_FUNCTIONCODE_ASIOSETSAMPLERATE)) return ASE_NotPresent;
  m_req.param.f64[0] = sampleRate;
  if (!npd_transact(kPlace, nullptr, nullptr)) return ASE_NotPresent;
  dbg_logf(kPlace, " sampleRate:%lf", sampleRate);
  return m_req.result;
}

ASIOError np_f_cli::npd_ASIOGetSamplePosition(ASIOSamples* sPos, ASIOTimeStamp* tStamp) {
  static const char kPlace[] = "np_f_cli::npd_ASIOGetSamplePosition";
  if (!sPos || !tStamp) return ASE_InvalidParameter;
  if (!npd_begin(kPlace, NPA_FUNCTIONCODE_ASIOGetSamplePosition) || !npd_transact(kPlace, nullptr, nullptr))
    return ASE_NotPresent;
  *sPos = m_req.param.pos.samples;
  *tStamp = m_req.param.pos.stamp;
  return m_req.result;
}

ASIOError np_f_cli::npd_ASIOGetClockSources(ASIOClockSource* clocks, int32_t* numSources) {
  static const char kPlace[] = "np_f_cli::npd_ASIOGetClockSources";
  if (!numSources) return ASE_InvalidParameter;
  // A null array or no room: one zeroed scratch record goes, nothing comes back to the caller.
  const int32_t capacity = clocks ? *numSources : 0;
  const bool scratch = capacity <= 0;
  const int32_t n = scratch || capacity > NPA_MAX_CLOCK_SOURCES ? 1 : capacity;
  if (!npd_begin(kPlace, NPA_FUNCTIONCODE_ASIOGETCLOCKSOURCES)) return ASE_NotPresent;
  m_req.param.i32[0] = n;
  m_req.body_size = n * static_cast<int32_t>(sizeof(ASIOClockSource));
  if (scratch) std::memset(m_scratch, 0, sizeof(ASIOClockSource));
  if (!npd_transact(kPlace, scratch ? static_cast<const void*>(m_scratch) : clocks, m_scratch))
    return ASE_NotPresent;
  const int32_t count = std::max(m_req.param.i32[0], 0);
  if (!clocks) {
    *numSources = count;
  } else {
    const int32_t copied = scratch ? 0 : n;
    std::memcpy(clocks, m_scratch, static_cast<size_t>(copied) * sizeof(ASIOClockSource));
    for (int32_t i = 0; i < copied; ++i) terminate_name(clocks[i].name);
    *numSources = std::min(count, copied);
  }
  dbg_logf(kPlace, " <- return:%d", static_cast<int>(m_req.result));
  return m_req.result;
}

ASIOError np_f_cli::npd_ASIOGetChannelInfo(ASIOChannelInfo* info) {
  static const char kPlace[] = "np_f_cli::npd_ASIOGetChannelInfo";
  if (!info) return ASE_InvalidParameter;
  if (!npd_begin(kPlace, NPA_FUNCTIONCODE_ASIOGetChannelInfo)) return ASE_NotPresent;
  m_req.body_size = sizeof(ASIOChannelInfo);
  if (!npd_transact(kPlace, info, m_scratch)) return ASE_NotPresent;
  std::memcpy(info, m_scratch, sizeof(ASIOChannelInfo));
  terminate_name(info->name);
  dbg_logf("npd_ASIOGetChannelInfo() ", "#:%d, isInput:%d, isActive:%d, channelGroup:%d, type:%d, name:%s",
           info->channel, info->isInput, info->isActive, info->channelGroup, info->type, info->name);
  return m_req.result;
}

ASIOError np_f_cli::npd_ASIOCreateBuffers(ASIOBufferInfo* infos, int32_t numChannels, int32_t bufferSize,
                                          const ASIOCallbacks* callbacks) {
  static const char kPlace[] = "np_f_cli::npd_ASIOCreateBuffers";
  dbg_logf(kPlace, " -> bufferInfos:%p numChannels:%d bufferSize:%d, callbacks:%p", static_cast<void*>(infos),
           numChannels, bufferSize, static_cast<const void*>(callbacks));
  // Every entry must name a slot of the mapping and fit it.
  bool valid = callbacks && numChannels >= 0 && numChannels <= NPA_MAX_BUFFER_ENTRIES && bufferSize > 0 &&
               bufferSize <= static_cast<int32_t>(VASIO_SLOT_SAMPLES) && (numChannels == 0 || infos);
  for (int32_t i = 0; valid && i < numChannels; ++i)
    valid = vasio_slot_number(infos[i].channelNum, infos[i].isInput, 0) >= 0;
  if (!valid) {
    npd_fail(npd_bad_parameter);
    return ASE_InvalidParameter;
  }
  if (!npd_begin(kPlace, NPA_FUNCTIONCODE_ASIOCreateBuffers)) return ASE_NotPresent;
  m_cb_bufferSwitch.store(callbacks->bufferSwitch);
  m_cb_sampleRateDidChange.store(callbacks->sampleRateDidChange);
  m_cb_asioMessage.store(callbacks->asioMessage);
  m_cb_bufferSwitchTimeInfo.store(callbacks->bufferSwitchTimeInfo);
  m_req.param.i32[0] = numChannels;
  m_req.param.i32[1] = bufferSize;
  m_req.body_size = numChannels * static_cast<int32_t>(sizeof(ASIOBufferInfo));
  // The echoed body is read but not used: the buffers come from the caller's own checked entries.
  if (!npd_transact(kPlace, infos, m_scratch)) return ASE_NotPresent;
  if (m_req.result == ASE_OK) {
    for (int32_t i = 0; i < numChannels; ++i) {
      const int slot = vasio_slot_number(infos[i].channelNum, infos[i].isInput, 0);
      infos[i].buffers[0] = m_map.view->slot[slot];
      infos[i].buffers[1] = m_map.view->slot[slot + 32];
      dbg_logf(kPlace, " %d %d %p %p", infos[i].isInput, infos[i].channelNum, infos[i].buffers[0],
               infos[i].buffers[1]);
    }
  }
  dbg_logf(kPlace, " <- return:%d", static_cast<int>(m_req.result));
  return m_req.result;
}
