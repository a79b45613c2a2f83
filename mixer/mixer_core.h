// CMixerCore: the engine's one central object. It keeps the device ASIO
// driver open and running exactly as long as one of its users needs it (the
// client behind the mixer ASIO driver and the two virtual devices), gives the
// driver the engine's own callbacks, mixes in each buffer switch and passes
// buffer switches and messages on to the client.
#pragma once

#include <atomic>
#include <cstdint>

#include "common/ccs.h"
#include "mixer/callback_flags.h"
#include "mixer/cvhost.h"
#include "mixer/mix_half.h"
#include "mixer/mix_switches.h"

enum VaudioState : int32_t {
  vaudio_closed = 0,
  vaudio_init = 1,
  vaudio_start = 2,
};

constexpr int kMixerMaxChannels = 32;

// What the engine holds of one virtual-device bridge as a user of the driver.
struct VwdmUse {
  std::atomic<int32_t> m_vwdm_state{vaudio_closed};
  std::atomic<uint8_t> play_running{0};
  std::atomic<uint8_t> rec_running{0};
};

class CMixerCore : public Cvhost {
 public:
  // Reads the mixer settings file over the engine's defaults.
  CMixerCore();

  ASIOBool mixer_init();
  ASIOError mixer_exit();
  ASIOError mixer_start();
  ASIOError mixer_stop();
  ASIOError mixer_get_buffersize();
  ASIOError mixer_get_latencies();
  ASIOError mixer_get_samplerate(ASIOSampleRate* out);
  ASIOError mixer_set_samplerate(ASIOSampleRate rate);
  void mixer_wait_leave_g_callback();

  ASIOBool vasio_init();
  ASIOError vasio_start();
  ASIOError vasio_stop();
  ASIOError vasio_exit();
  ASIOError vasio_set_samplerate(ASIOSampleRate rate);
  ASIOError get_relative_sample_position(ASIOSamples* samples, ASIOTimeStamp* stamp);

  ASIOBool vwdm_init(int i);
  ASIOError vwdm_start(int i);
  ASIOError vwdm_stop(int i);
  ASIOError vwdm_exit(int i);
  // A stream is read or written only while its rate is the engine's and it runs.
  void check_play_rate(int i);
  void check_rec_rate(int i);

  // The reset the device driver asked for, carried out on the window thread:
  // the driver back to its state, and one request to the client.
  void run_reset_request();
  // The driver came back after a device-node change: users at start get it again.
  void reopen_if_wanted();

  // The client-side callbacks (the callback-pipe client's table).
  ASIOCallbacks* m_vasio_callbacks = nullptr;
  // 32 channels x {output half 0, output half 1, input half 0, input half 1}.
  int32_t* client_slot_table[kMixerMaxChannels][4] = {};

  CCS m_engine_lock;
  CCS m_wdm_lock;
  CallbackFlags in_callback_flags;
  MixSwitches m_switches;
  MixState m_mix;
  bool m_sse41 = false;
  bool m_force_sse2 = false;  // a test switch: the SSE2-only clip

  std::atomic<int32_t> m_mixer_state{vaudio_closed};
  std::atomic<int32_t> m_vasio_state{vaudio_closed};
  VwdmUse m_vwdm[2];
  class Cvwdm* m_bridges[2] = {};
  ASIOSampleRate m_mixer_sample_rate = 0;
  std::atomic<int32_t> m_rate_hz{0};
  int32_t pending_rate = 0;
  int32_t m_mixer_bufsize_min = 0, m_mixer_bufsize_max = 0, m_mixer_bufsize_pref = 0, m_mixer_bufsize_granu = 0;
  std::atomic<int32_t> m_buffer_size{0};
  int32_t m_mixer_channels_in = 2, m_mixer_channels_out = 2;
  ASIOChannelInfo m_channel_in[kMixerMaxChannels] = {};
  ASIOChannelInfo m_channel_out[kMixerMaxChannels] = {};
  ASIOBufferInfo m_buffer_infos[2 * kMixerMaxChannels] = {};
  int32_t m_mixer_latency_in = 0, m_mixer_latency_out = 0;
  ASIOSamples m_start_position{};
  ASIOTimeStamp m_start_timestamp{};
  std::atomic<uint8_t> reset_pending{0};
  ASIOCallbacks device_callbacks{};

  // The panel server's binding of the device parameter library, for a rate
  // the device does not take (null: none).
  class Cvsp* m_vsp = nullptr;

  static CMixerCore* instance() { return s_instance; }

 protected:
  // A force close leaves the driver closed as the engine holds it: the next
  // user that initialises opens it again.
  void VH_force_closed() override { m_mixer_state = vaudio_closed; }

 private:
  // The state after a mixer operation, unless a force close within it closed the driver.
  void set_mixer_state(int32_t state) {
    if (phase() != vhstatus_closed) m_mixer_state = state;
  }
  int fill_buffer_records();
  void tell_bridges_rate(int32_t rate);
  bool rate_was_taken(ASIOSampleRate requested);
  void mix_buffer_switch(int32_t index, ASIOBool direct);

  static void mc_callback_bufferSwitch(int32_t index, ASIOBool direct);
  static void mc_callback_sampleRateDidChange(ASIOSampleRate rate);
  static int32_t mc_callback_asioMessage(int32_t selector, int32_t value, void* message, double* opt);
  static ASIOTime* mc_callback_bufferSwitchTimeInfo(ASIOTime* params, int32_t index, ASIOBool direct);

  static CMixerCore* s_instance;
};
