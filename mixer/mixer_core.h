// CMixerCore: the engine's one central object. It holds the device ASIO host,
// the engine lock (every mixer operation; recursive) and the WDM lock, the
// in-callback flags, the mix switches and faders, and the stream states.
#pragma once

#include <atomic>
#include <cstdint>

#include "common/ccs.h"
#include "mixer/callback_flags.h"
#include "mixer/cvhost.h"
#include "mixer/mix_switches.h"

enum VaudioState : int32_t {
  vaudio_closed = 0,
  vaudio_init = 1,
  vaudio_start = 2,
};

class CMixerCore : public Cvhost {
 public:
  // Reads the mixer settings file over the engine's defaults.
  CMixerCore();

  CCS m_engine_lock;
  CCS m_wdm_lock;
  CallbackFlags in_callback_flags;
  MixSwitches m_switches;
  int32_t m_gain_in[2] = {kFaderUnity, kFaderUnity};
  int32_t m_gain_play[2] = {kFaderUnity, kFaderUnity};
  int32_t m_gain_rec[4] = {kFaderUnity, kFaderUnity, kFaderUnity, kFaderUnity};

  std::atomic<int32_t> m_mixer_state{vaudio_closed};
  std::atomic<int32_t> m_vasio_state{vaudio_closed};
  std::atomic<int32_t> m_rate_hz{0};
  std::atomic<int32_t> m_buffer_size{0};
};
