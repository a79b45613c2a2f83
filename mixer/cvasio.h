// Cvasio: the engine's end of the link to the mixer ASIO driver. It owns the
// shared audio mapping, serves the function pipe on a thread of its own and
// carries each request out on the mixer core, and it is the client of the
// driver's callback pipe, through which the ASIO program is called back.
#pragma once

#include <atomic>
#include <cstdint>

#include "common/ccs.h"
#include "common/npa_protocol.h"
#include "common/vasio_audio_map.h"
#include "mixer/mixer_core.h"

class Cvasio {
 public:
  Cvasio();
  ~Cvasio();
  Cvasio(const Cvasio&) = delete;
  Cvasio& operator=(const Cvasio&) = delete;

  // Window creation: the tables, then the server thread.
  void start_server(CMixerCore* mixer, HANDLE stop);
  // Exit: the server thread ends and is joined (limit in ms).
  void stop_server(DWORD limit_ms);

  void cbc_open();
  void cbc_close();

  // The senders behind the client callback table.
  void cbc_bufferSwitch(int32_t index, ASIOBool direct);
  ASIOTime* cbc_bufferSwitchTimeInfo(ASIOTime* params, int32_t index, ASIOBool direct);
  void cbc_sampleRateDidChange(ASIOSampleRate rate);
  int32_t cbc_asioMessage(int32_t selector, int32_t value, double* opt);

  VASIO_MAP_VIEW m_map;
  CMixerCore* m_mixer = nullptr;
  ASIOCallbacks m_client_callbacks{};
  std::atomic<uint8_t> m_in_timeinfo_callback{0};
  std::atomic<int32_t> m_timeinfo_support{2};
  std::atomic<uint8_t> m_client_started{0};
  std::atomic<uint8_t> abort_running{0};

  static Cvasio* instance() { return s_instance; }

 private:
  friend class CvasioConnection;
  static DWORD WINAPI npf_thread_func(LPVOID self);
  void npf_thread_function_svr();
  void init_channel_table();
  void clear_mapping();
  bool send_callback(NPA_CALLBACK_MSG* msg, bool answered);
  void failure_path();
  static DWORD WINAPI vasio_abort_thread(LPVOID self);

  HANDLE m_stop = nullptr;
  HANDLE m_thread = nullptr;
  std::atomic<bool> m_run{true};
  // The callback pipe; closed under the callback lock once no buffer-switch
  // sender is inside a write.
  std::atomic<HANDLE> m_hnp_cbc{INVALID_HANDLE_VALUE};
  std::atomic<int> m_senders{0};
  CCS m_callback_lock;
  NPA_CALLBACK_MSG m_switch_msg{};
  NPA_CALLBACK_MSG m_timeinfo_msg{};
  NPA_CALLBACK_MSG m_answered_msg{};
  HANDLE m_switch_event = nullptr, m_timeinfo_event = nullptr, m_answered_event = nullptr;
  int32_t m_kaisuu_switch = 0, m_kaisuu_timeinfo = 0;
 public:
  ASIOChannelInfo m_channels[2 * kMixerMaxChannels] = {};  // 32 inputs, then 32 outputs
  ASIOClockSource m_clock{};
 private:
  static Cvasio* s_instance;
};
