// The mix switches and fader targets: single machine words, written by the
// settings reader, the debug console and the panel pipe, read by the mix on
// its next pass without a lock.
#pragma once

#include <atomic>
#include <cstdint>

constexpr int32_t kFaderUnity = 64;

struct MixSwitches {
  std::atomic<uint8_t> m_mixer_f_daw{0};             // loopback
  std::atomic<uint8_t> m_mixer_f_bypass{1};          // the ASIO effect
  std::atomic<uint8_t> m_mixer_f_stereo_output{1};
  std::atomic<uint8_t> m_mixer_f_mono{1};            // 0: the inputs summed
  std::atomic<uint8_t> m_mixer_f_micmonitoring{1};
  std::atomic<int32_t> m_vasio_feder_device_input_0{kFaderUnity};
  std::atomic<int32_t> m_vasio_feder_device_input_1{kFaderUnity};
  std::atomic<int32_t> m_mixer_feder_pc_audio_out[2] = {kFaderUnity, kFaderUnity};
  std::atomic<int32_t> m_mixer_feder_broadcast_volume[2] = {kFaderUnity, kFaderUnity};
};
