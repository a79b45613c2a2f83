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

  // Buffer-switch calls so far (sent or not) and, of the present client's
  // messages, those dropped because they could not go at once.
  int32_t buffer_switch_calls() const { return m_kaisuu_switch.load(std::memory_order_relaxed); }
  uint32_t missed_periods() const { return m_missed_periods.load(std::memory_order_relaxed); }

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
  // closed: no callback pipe, nothing sent and nothing failed.
  enum class Sent { ok, dropped, failed, closed };
  Sent send_callback(NPA_CALLBACK_MSG* msg, bool answered, DWORD timeout_ms);
  // An answered asioMessage under the callback lock, its reply awaited for at
  // most `timeout_ms`; `quiet` logs into the ring only (the real-time thread).
  int32_t ask_client(int32_t selector, int32_t value, double* opt, DWORD timeout_ms, bool quiet);
  // The same without waiting for the lock: false, nothing sent, while another
  // thread's question holds it.
  bool ask_client_if_free(int32_t selector, int32_t value, DWORD timeout_ms, int32_t* result);
  int32_t ask_locked(int32_t selector, int32_t value, double* opt, DWORD timeout_ms, bool quiet);
  ASIOTime* send_timeinfo(ASIOTime* params, int32_t index, ASIOBool direct);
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
  // Set from the start of a close to the next open: a question waiting for
  // its reply gives up at once, so the close never waits on the client.
  HANDLE m_cbc_closing = nullptr;
  std::atomic<int32_t> m_kaisuu_switch{0};
  int32_t m_kaisuu_timeinfo = 0;
  std::atomic<uint32_t> m_missed_periods{0};
  // Part of a message went out: the client's reading is out of step, and the
  // pipe carries nothing more until the next open.
  std::atomic<uint8_t> m_cbc_misframed{0};
  // Bytes of a reply still to come for a question that was given up (under
  // the callback lock); skipped before the next reply is read.
  DWORD m_reply_owed = 0;
 public:
  ASIOChannelInfo m_channels[2 * kMixerMaxChannels] = {};  // 32 inputs, then 32 outputs
  ASIOClockSource m_clock{};
 private:
  static Cvasio* s_instance;
};
