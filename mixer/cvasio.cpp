#include "mixer/cvasio.h"

#include <cstdio>
#include <cstring>

#include "common/dbg_log.h"
#include "common/xq_names.h"
#include "mixer/pipe_io.h"

Cvasio* Cvasio::s_instance = nullptr;

namespace {

void vasio_cb_bufferSwitch(int32_t index, ASIOBool direct) { Cvasio::instance()->cbc_bufferSwitch(index, direct); }
void vasio_cb_sampleRateDidChange(ASIOSampleRate rate) { Cvasio::instance()->cbc_sampleRateDidChange(rate); }
int32_t vasio_cb_asioMessage(int32_t selector, int32_t value, void*, double* opt) {
  return Cvasio::instance()->cbc_asioMessage(selector, value, opt);
}
ASIOTime* vasio_cb_bufferSwitchTimeInfo(ASIOTime* params, int32_t index, ASIOBool direct) {
  return Cvasio::instance()->cbc_bufferSwitchTimeInfo(params, index, direct);
}

}  // namespace

Cvasio::Cvasio() {
  s_instance = this;
  if (DWORD e = vasio_map_open(&m_map)) dbg_logf("Cvasio::Cvasio", "the shared audio mapping: error %lu", (unsigned long)e);
  clear_mapping();
  m_switch_event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  m_timeinfo_event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  m_answered_event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  m_client_callbacks = {vasio_cb_bufferSwitch, vasio_cb_sampleRateDidChange, vasio_cb_asioMessage,
                        vasio_cb_bufferSwitchTimeInfo};
}

Cvasio::~Cvasio() {
  m_run = false;
  cbc_close();
  vasio_map_close(&m_map);
  for (HANDLE h : {m_switch_event, m_timeinfo_event, m_answered_event})
    if (h) CloseHandle(h);
}

void Cvasio::clear_mapping() { vasio_map_clear(&m_map); }

void Cvasio::init_channel_table() {
  std::memset(m_channels, 0, sizeof m_channels);
  for (int i = 0; i < kMixerMaxChannels; ++i) {
    ASIOChannelInfo& in = m_channels[i];
    in.channel = i;
    in.isInput = 1;
    in.type = ASIOSTInt32LSB;
    std::snprintf(in.name, sizeof in.name, "In%01d", i + 1);
    ASIOChannelInfo& out = m_channels[kMixerMaxChannels + i];
    out.channel = i;
    out.isInput = 0;
    out.type = ASIOSTInt32LSB;
    std::snprintf(out.name, sizeof out.name, "Out%01d", i + 1);
  }
  std::memset(&m_clock, 0, sizeof m_clock);
  m_clock.isCurrentSource = 1;
  std::snprintf(m_clock.name, sizeof m_clock.name, "default_clock");
}

void Cvasio::start_server(CMixerCore* mixer, HANDLE stop) {
  m_mixer = mixer;
  m_stop = stop;
  for (int n = 0; n < kMixerMaxChannels; ++n) {
    int32_t* base = m_map.view ? m_map.view->slot[0] : nullptr;
    for (int j = 0; j < 4; ++j) {
      // Output half 0, output half 1, input half 0, input half 1.
      const int slot = n + 32 * j;
      mixer->client_slot_table[n][j] = base ? m_map.view->slot[slot] : nullptr;
    }
  }
  mixer->m_vasio_callbacks = &m_client_callbacks;
  init_channel_table();
  m_timeinfo_support = 2;
  m_thread = CreateThread(nullptr, 0, npf_thread_func, this, 0, nullptr);
  if (!m_thread) dbg_log("Cvasio::start_server", "the function-pipe thread did not start");
}

void Cvasio::stop_server(DWORD limit_ms) {
  m_run = false;
  if (m_stop) SetEvent(m_stop);
  if (m_thread) {
    if (WaitForSingleObject(m_thread, limit_ms) != WAIT_OBJECT_0)
      dbg_log("Cvasio::stop_server", "the function-pipe thread still runs");
    CloseHandle(m_thread);
    m_thread = nullptr;
  }
}

void Cvasio::cbc_open() {
  dbg_log("Cvasio::cbc_open->", nullptr);
  HANDLE h = INVALID_HANDLE_VALUE;
  DWORD error = 0;
  // The driver makes its callback pipe before it sends ASIOINIT; a moment's grace.
  for (int tries = 0; tries < 50; ++tries) {
    h = CreateFileW(xq_names::kCallbackPipe, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                    FILE_FLAG_OVERLAPPED, nullptr);
    error = GetLastError();
    if (h != INVALID_HANDLE_VALUE) break;
    Sleep(20);
  }
  dbg_logf("np_f_svr::cbc_open()", "m_hnp_cbc:%p gle:%lu", static_cast<void*>(h), static_cast<unsigned long>(error));
  m_hnp_cbc = h;
  dbg_log("Cvasio::cbc_open<-", nullptr);
}

void Cvasio::cbc_close() {
  dbg_log("Cvasio::cbc_close->", nullptr);
  CCSLock lock(m_callback_lock);
  HANDLE h = m_hnp_cbc.exchange(INVALID_HANDLE_VALUE);
  // A buffer-switch sender still inside its write finishes with the handle first.
  while (m_senders.load() > 0) Sleep(1);
  if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
  dbg_log("Cvasio::cbc_close<-", nullptr);
}

bool Cvasio::send_callback(NPA_CALLBACK_MSG* msg, bool answered) {
  HANDLE h = m_hnp_cbc.load();
  if (h == INVALID_HANDLE_VALUE) return false;
  HANDLE event = answered ? m_answered_event : msg == &m_timeinfo_msg ? m_timeinfo_event : m_switch_event;
  if (!pipe_write_full(h, msg, sizeof *msg, event, nullptr)) return false;
  return !answered || pipe_read_full(h, msg, sizeof *msg, event, nullptr);
}

void Cvasio::cbc_bufferSwitch(int32_t index, ASIOBool direct) {
  if (m_kaisuu_switch % 1000 == 0) {
    char text[96];
    std::snprintf(text, sizeof text, "index:%d processNow:%d, kaisuu:%d", static_cast<int>(index),
                  static_cast<int>(direct), m_kaisuu_switch);
    dbg_log_quiet("NPA_CALLBACK_bufferSwitch", text);
  }
  ++m_kaisuu_switch;
  m_senders.fetch_add(1);
  bool sent = true;
  if (m_hnp_cbc.load() != INVALID_HANDLE_VALUE && m_client_started.load()) {
    npa_init_callback(&m_switch_msg, NPA_CALLBACK_bufferSwitch);
    m_switch_msg.header.param.i32[0] = index;
    m_switch_msg.header.param.i32[1] = direct;
    sent = send_callback(&m_switch_msg, false);
  }
  m_senders.fetch_sub(1);
  if (!sent) failure_path();
}

ASIOTime* Cvasio::cbc_bufferSwitchTimeInfo(ASIOTime* params, int32_t index, ASIOBool direct) {
  m_in_timeinfo_callback = 1;
  if (m_timeinfo_support == 2) m_timeinfo_support = cbc_asioMessage(kAsioSupportsTimeInfo, 0, nullptr) != 0 ? 1 : 0;
  if (m_timeinfo_support != 1) {
    cbc_bufferSwitch(index, direct);
    m_in_timeinfo_callback = 0;
    return nullptr;
  }
  if (m_kaisuu_timeinfo % 1000 == 0) {
    char text[96];
    std::snprintf(text, sizeof text, "index:%d processNow:%d, kaisuu:%d", static_cast<int>(index),
                  static_cast<int>(direct), m_kaisuu_timeinfo);
    dbg_log_quiet("cbc_bufferSwitchTimeInfo", text);
  }
  ++m_kaisuu_timeinfo;
  if (m_hnp_cbc.load() == INVALID_HANDLE_VALUE || !m_client_started.load()) {
    m_in_timeinfo_callback = 0;
    return nullptr;
  }
  m_senders.fetch_add(1);
  npa_init_callback(&m_timeinfo_msg, NPA_CALLBACK_bufferSwitchTimeInfo);
  m_timeinfo_msg.header.param.i32[0] = index;
  m_timeinfo_msg.header.param.i32[1] = direct;
  if (params) m_timeinfo_msg.time = *params;
  const bool sent = send_callback(&m_timeinfo_msg, false);
  m_senders.fetch_sub(1);
  if (!sent) failure_path();
  m_in_timeinfo_callback = 0;
  return &m_timeinfo_msg.time;
}

void Cvasio::cbc_sampleRateDidChange(ASIOSampleRate rate) {
  CCSLock lock(m_callback_lock);
  npa_init_callback(&m_answered_msg, NPA_CALLBACK_sampleRateDidChange);
  m_answered_msg.header.param.f64[1] = rate;
  send_callback(&m_answered_msg, true);
}

int32_t Cvasio::cbc_asioMessage(int32_t selector, int32_t value, double* opt) {
  CCSLock lock(m_callback_lock);
  dbg_logf("cbc_asioMessage ()", "index:%d value:%d", static_cast<int>(selector), static_cast<int>(value));
  npa_init_callback(&m_answered_msg, NPA_CALLBACK_asioMessage);
  m_answered_msg.header.param.i32[0] = selector;
  m_answered_msg.header.param.i32[1] = value;
  if (opt) std::memcpy(&m_answered_msg.header.param.f64[1], opt, 8);
  const bool ok = send_callback(&m_answered_msg, true);
  const int32_t result = ok ? m_answered_msg.header.result : 0;
  dbg_logf("cbc_asioMessage (end)", "return:%d index:%d value:%d", static_cast<int>(result),
           static_cast<int>(selector), static_cast<int>(value));
  return result;
}

void Cvasio::failure_path() {
  if (abort_running.exchange(1)) return;
  m_client_started = 0;  // no further buffer switches for this client
  cbc_asioMessage(kAsioResetRequest, 0, nullptr);
  if (m_mixer) m_mixer->m_dispose_wait_flag = &m_in_timeinfo_callback;
  // The 16 MiB zeroing and the stop run on the abort thread, not in the buffer switch.
  HANDLE t = CreateThread(nullptr, 0, vasio_abort_thread, this, 0, nullptr);
  if (t) CloseHandle(t);
  else abort_running = 0;
}

DWORD WINAPI Cvasio::vasio_abort_thread(LPVOID p) {
  auto* self = static_cast<Cvasio*>(p);
  self->clear_mapping();
  if (self->m_mixer) {
    self->m_mixer->vasio_stop();
    self->m_mixer->vasio_exit();
  }
  self->abort_running = 0;
  return 0;
}
