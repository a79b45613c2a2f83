// The mixer ASIO driver's link to the mixing engine: the shared audio
// mapping, the function-pipe client (one request per forwarded ASIO call) and
// the callback-pipe server thread that calls the host's callbacks.
//
// The host's threads call the npd_ functions one at a time (the driver
// object's lock), except npd_ASIOOutputReady, which may come from the
// callback thread at any time: it writes its own header under the write lock
// that every request write takes, and nothing else.
#pragma once

#include <atomic>
#include <cstdint>

#include "common/ccs.h"
#include "common/npa_protocol.h"
#include "common/vasio_audio_map.h"
#include "platform/asio/asio.h"
#include "platform/win32.h"

// Why the last call failed, for getErrorMessage.
enum npd_failure : int32_t {
  npd_no_failure = 0,
  npd_not_initialised,
  npd_not_reached,
  npd_busy,
  npd_gone,
  npd_no_mapping,
  npd_no_callback_pipe,
  npd_bad_parameter,
};
const char* npd_failure_text(npd_failure f);

enum : DWORD {
  NPD_CONNECT_TRIES = 10,
  NPD_CONNECT_PAUSE_MS = 100,
  NPD_READY_WAIT_MS = 2000,     // for the callback pipe to exist
  NPD_REPLY_TIMEOUT_MS = 10000, // a live but hung engine ends the connection
};

class np_f_cli {
 public:
  np_f_cli();
  ~np_f_cli();
  np_f_cli(const np_f_cli&) = delete;
  np_f_cli& operator=(const np_f_cli&) = delete;

  ASIOBool npd_ASIOInit(NPA_DRIVER_INFO* info);
  ASIOError npd_ASIOExit();
  ASIOError npd_ASIOStart();
  ASIOError npd_ASIOStop();
  ASIOError npd_ASIOGetChannels(int32_t* numInputChannels, int32_t* numOutputChannels);
  ASIOError npd_ASIOGetLatencies(int32_t* inputLatency, int32_t* outputLatency);
  ASIOError npd_ASIOGetBufferSize(int32_t* minSize, int32_t* maxSize, int32_t* preferredSize, int32_t* granularity);
  ASIOError npd_ASIOCanSampleRate(double sampleRate);
  ASIOError npd_ASIOGetSampleRate(double* sampleRate);
  ASIOError npd_ASIOSetSampleRate(double sampleRate);
  ASIOError npd_ASIOGetClockSources(ASIOClockSource* clocks, int32_t* numSources);
  ASIOError npd_ASIOSetClockSource(int32_t index);
  ASIOError npd_ASIOGetSamplePosition(ASIOSamples* sPos, ASIOTimeStamp* tStamp);
  ASIOError npd_ASIOGetChannelInfo(ASIOChannelInfo* info);
  ASIOError npd_ASIOCreateBuffers(ASIOBufferInfo* infos, int32_t numChannels, int32_t bufferSize,
                                  const ASIOCallbacks* callbacks);
  ASIOError npd_ASIODisposeBuffers();
  ASIOError npd_ASIOOutputReady();
  ASIOError npd_ASIOControlPanel();

  // The reason of the last failure, "" after a success of init.
  const char* npd_error_text() const { return npd_failure_text(m_failure.load()); }

 private:
  // Connection
  void npd_connect();
  bool npd_connected() const { return m_hnp_function != INVALID_HANDLE_VALUE; }
  void npd_close_function_pipe();
  void npd_end_session();
  // One request in m_req (and its body); its reply header into m_req and
  // reply body (same size) into reply_body. False, with the connection ended,
  // when a transfer fails, times out or the reply is not this request's.
  bool npd_transact(const char* place, const void* body, void* reply_body);
  // A header-only request: its reply's result, or ASE_NotPresent.
  ASIOError npd_simple(const char* place, uint32_t code);
  bool npd_begin(const char* place, uint32_t code);
  void npd_fail(npd_failure f) { m_failure.store(f); }
  bool npd_write_locked(const void* p, DWORD n, OVERLAPPED* ov);

  // Callback server
  static DWORD WINAPI cbs_svr_entry(LPVOID self);
  void cbs_svr();
  int cbs_read_message(HANDLE pipe, OVERLAPPED* ov);
  bool cbs_dispatch(HANDLE pipe, OVERLAPPED* ov);
  bool cbs_switch_is_stale(HANDLE pipe);
  bool cbs_write_reply(HANDLE pipe, OVERLAPPED* ov);
  void cbs_stop_thread();

  HANDLE m_hnp_function = INVALID_HANDLE_VALUE;
  // The host's callbacks, copied at createBuffers; read by the callback thread.
  std::atomic<void (*)(int32_t, ASIOBool)> m_cb_bufferSwitch{nullptr};
  std::atomic<void (*)(ASIOSampleRate)> m_cb_sampleRateDidChange{nullptr};
  std::atomic<int32_t (*)(int32_t, int32_t, void*, double*)> m_cb_asioMessage{nullptr};
  std::atomic<ASIOTime* (*)(ASIOTime*, int32_t, ASIOBool)> m_cb_bufferSwitchTimeInfo{nullptr};

  HANDLE m_stop_event = nullptr;
  HANDLE m_ready_event = nullptr;
  HANDLE m_cbs_thread = nullptr;
  NPA_HEADER m_req{};
  alignas(8) unsigned char m_cb[sizeof(NPA_CALLBACK_MSG)]{};
  // Reply bodies that are read but not handed to the host as they are.
  alignas(8) unsigned char m_scratch[NPA_MAX_BUFFER_ENTRIES * sizeof(ASIOBufferInfo)]{};
  VASIO_MAP_VIEW m_map;
  std::atomic<int32_t> m_cbs_ready{0};  // 1 ready, -1 the callback pipe could not be made
  std::atomic<uint32_t> m_stale_switches{0};  // buffer switches the host missed because they came late
  std::atomic<bool> m_exit_sent{false};
  int32_t m_state = 0;
  std::atomic<npd_failure> m_failure{npd_not_initialised};

  // Request writes: whole messages, one at a time, also from outputReady.
  CCS m_write_lock;
  OVERLAPPED m_req_ov{};
  OVERLAPPED m_ready_ov{};
  NPA_HEADER m_output_ready{};
};
