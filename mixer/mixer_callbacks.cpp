// The device driver's callbacks: the mix in each buffer switch, the messages,
// and the client's buffer switch after the mix.
#include "common/dbg_log.h"
#include "mixer/cvwdm.h"
#include "mixer/engine_messages.h"
#include "mixer/mixer_core.h"

namespace {
// What a client that is not started plays.
alignas(16) const int32_t g_client_silence[kMixMaxSamples] = {};
}  // namespace

void CMixerCore::mix_buffer_switch(int32_t index, ASIOBool direct) {
  const int h = index & 1;
  MixIo io;
  const int in = m_mixer_channels_in, out = m_mixer_channels_out;
  // Only a started client is heard: one that stopped (or died) may still have
  // written a half after its stop, which would otherwise play on and on.
  const bool client_plays = m_vasio_state.load(std::memory_order_relaxed) == vaudio_start;
  for (int k = 0; k < 4; ++k) {
    if (k < in) io.device_in[k] = static_cast<uint8_t*>(m_buffer_infos[k].buffers[h]);
    if (k < out) io.device_out[k] = static_cast<uint8_t*>(m_buffer_infos[in + k].buffers[h]);
    io.client_out[k] = client_plays && client_slot_table[k][1 - h] ? client_slot_table[k][1 - h] : g_client_silence;
    io.client_in[k] = client_slot_table[k][2 + h];
  }
  for (int d = 0; d < 2; ++d) {
    Cvwdm* b = m_bridges[d];
    if (!b) continue;
    if (m_vwdm[d].play_running.load(std::memory_order_relaxed)) b->Read(index);
    for (int c = 0; c < 2; ++c) {
      io.play[d][c] = b->play_slot(c);
      io.rec[d][c] = b->rec_slot(c);
    }
  }
  mix_half(m_mix, m_switches, io, m_buffer_size.load(std::memory_order_relaxed),
           m_sse41 && !m_force_sse2 ? kSse41Routines : kSse2Routines);
  for (int d = 0; d < 2; ++d)
    if (m_bridges[d] && m_vwdm[d].rec_running.load(std::memory_order_relaxed)) m_bridges[d]->Write(index);
  (void)direct;
}

void CMixerCore::mc_callback_bufferSwitch(int32_t index, ASIOBool direct) {
  CMixerCore* m = s_instance;
  m->in_callback_flags.enter(cb_bufferSwitch);
  m->mix_buffer_switch(index, direct);
  // The device's outputs are complete after the mix: they go out before the
  // client is called, so a slow client never makes the device late.
  m->VH_OutputReady();
  if (m->m_vasio_state.load(std::memory_order_relaxed) == vaudio_start && m->m_vasio_callbacks)
    m->m_vasio_callbacks->bufferSwitch(index, direct);
  m->in_callback_flags.leave(cb_bufferSwitch);
}

ASIOTime* CMixerCore::mc_callback_bufferSwitchTimeInfo(ASIOTime* params, int32_t index, ASIOBool direct) {
  CMixerCore* m = s_instance;
  m->in_callback_flags.enter(cb_bufferSwitchTimeInfo);
  m->mix_buffer_switch(index, direct);
  m->VH_OutputReady();
  ASIOTime* r = nullptr;
  if (m->m_vasio_state.load(std::memory_order_relaxed) == vaudio_start && m->m_vasio_callbacks)
    r = m->m_vasio_callbacks->bufferSwitchTimeInfo(params, index, direct);
  m->in_callback_flags.leave(cb_bufferSwitchTimeInfo);
  return r;
}

void CMixerCore::mc_callback_sampleRateDidChange(ASIOSampleRate rate) {
  CMixerCore* m = s_instance;
  m->in_callback_flags.enter(cb_sampleRateDidChange);
  if (m->m_vasio_callbacks && m->m_vasio_callbacks->sampleRateDidChange) m->m_vasio_callbacks->sampleRateDidChange(rate);
  m->in_callback_flags.leave(cb_sampleRateDidChange);
}

int32_t CMixerCore::mc_callback_asioMessage(int32_t selector, int32_t value, void* message, double* opt) {
  CMixerCore* m = s_instance;
  m->in_callback_flags.enter(cb_asioMessage);
  int32_t answer = 0;
  switch (selector) {
    case kAsioSelectorSupported:
      answer = value == kAsioSelectorSupported || value == kAsioEngineVersion || value == kAsioResetRequest ||
                       value == kAsioSupportsTimeInfo
                   ? 1
                   : 0;
      break;
    case kAsioEngineVersion:
      answer = 2;
      break;
    case kAsioResetRequest:
      // Marked here, carried out by the window thread; the buffer switch mixes on.
      if (!m->reset_pending.exchange(1))
        if (HWND w = m->window()) PostMessageW(w, WM_APP_RESET_REQUEST, 0, 0);
      m->in_callback_flags.leave(cb_asioMessage);
      return 1;
    case kAsioSupportsTimeInfo:
      answer = 1;
      break;
    default:
      answer = 0;
      break;
  }
  dbg_logf("g_mc_callback_asioMessage() ", "ret:%d, selector:%d, value:%d, message:(%p), opt:%p(%g)",
           static_cast<int>(answer), static_cast<int>(selector), static_cast<int>(value), message,
           static_cast<void*>(opt), opt ? *opt : 0.0);
  m->in_callback_flags.leave(cb_asioMessage);
  return answer;
}
