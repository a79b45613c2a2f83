#include "mixer/cvasio.h"

#include <cstdarg>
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

// The buffer-switch thread's time-info question and the failure path's reset
// request, whose client is already in trouble.
constexpr DWORD kRtAnswerLimitMs = 100;
// Every other answered message: ample for a host's callback, and a client that
// never answers holds the callback lock, and the threads behind it, no longer.
constexpr DWORD kAnswerLimitMs = 2000;

// One log line, into the ring only when `quiet` (the real-time thread).
__attribute__((format(printf, 3, 4))) void log_line(bool quiet, const char* place, const char* format, ...) {
  char text[160];
  va_list args;
  va_start(args, format);
  std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  if (quiet) dbg_log_quiet(place, text);
  else dbg_log(place, text);
}

}  // namespace

Cvasio::Cvasio() {
  s_instance = this;
  if (DWORD e = vasio_map_open(&m_map)) dbg_logf("Cvasio::Cvasio", "the shared audio mapping: error %lu", (unsigned long)e);
  clear_mapping();
  m_switch_event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  m_timeinfo_event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  m_answered_event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  m_cbc_closing = CreateEventW(nullptr, TRUE, TRUE, nullptr);
  m_client_callbacks = {vasio_cb_bufferSwitch, vasio_cb_sampleRateDidChange, vasio_cb_asioMessage,
                        vasio_cb_bufferSwitchTimeInfo};
}

Cvasio::~Cvasio() {
  m_run = false;
  cbc_close();
  vasio_map_close(&m_map);
  for (HANDLE h : {m_switch_event, m_timeinfo_event, m_answered_event, m_cbc_closing})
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
  {
    CCSLock lock(m_callback_lock);
    m_reply_owed = 0;
    m_missed_periods = 0;
    m_cbc_misframed = 0;
    ResetEvent(m_cbc_closing);
    m_hnp_cbc = h;
  }
  dbg_log("Cvasio::cbc_open<-", nullptr);
}

void Cvasio::cbc_close() {
  dbg_log("Cvasio::cbc_close->", nullptr);
  SetEvent(m_cbc_closing);
  CCSLock lock(m_callback_lock);
  HANDLE h = m_hnp_cbc.exchange(INVALID_HANDLE_VALUE);
  // A buffer-switch sender still inside its write finishes with the handle first.
  while (m_senders.load() > 0) Sleep(1);
  if (h != INVALID_HANDLE_VALUE) {
    CloseHandle(h);
    if (const uint32_t missed = m_missed_periods.load())
      dbg_logf("Cvasio::cbc_close", "buffer switches dropped for a client that did not read: %u", missed);
  }
  dbg_log("Cvasio::cbc_close<-", nullptr);
}

// A message goes whole or not at all as far as the client can tell: Win32
// cannot say how much room a pipe has, so a write that does not complete in
// time is cancelled and what went is looked at. Nothing: dropped, the pipe is
// as before. Part of it: the client would read the next message's bytes as
// its rest, so the pipe is marked misframed and carries nothing more (the
// sender then takes the failure path, which gives up the client).
Cvasio::Sent Cvasio::send_callback(NPA_CALLBACK_MSG* msg, bool answered, DWORD timeout_ms) {
  HANDLE h = m_hnp_cbc.load();
  // A close that came after the sender's own look at the handle.
  if (h == INVALID_HANDLE_VALUE) return answered ? Sent::failed : Sent::closed;
  if (m_cbc_misframed.load()) return Sent::failed;
  HANDLE event = answered ? m_answered_event : msg == &m_timeinfo_msg ? m_timeinfo_event : m_switch_event;
  HANDLE stop = answered ? m_cbc_closing : nullptr;
  if (answered && m_reply_owed > 0) {
    // The rest of a reply that came too late for an earlier question.
    DWORD got = 0;
    const bool ok = pipe_read_full(h, msg, m_reply_owed, event, stop, timeout_ms, &got);
    m_reply_owed -= got;
    if (!ok) return Sent::failed;
  }
  DWORD wrote = 0;
  if (!pipe_write_full(h, msg, sizeof *msg, event, stop, timeout_ms, &wrote)) {
    const bool timed_out = GetLastError() == ERROR_OPERATION_ABORTED;
    if (wrote > 0) m_cbc_misframed = 1;
    return timed_out && wrote == 0 ? Sent::dropped : Sent::failed;
  }
  if (!answered) return Sent::ok;
  DWORD got = 0;
  if (pipe_read_full(h, msg, sizeof *msg, event, stop, timeout_ms, &got)) return Sent::ok;
  m_reply_owed = sizeof *msg - got;
  return Sent::failed;
}

void Cvasio::cbc_bufferSwitch(int32_t index, ASIOBool direct) {
  const int32_t count = m_kaisuu_switch.load(std::memory_order_relaxed);
  if (count % 1000 == 0) {
    char text[96];
    std::snprintf(text, sizeof text, "index:%d processNow:%d, kaisuu:%d", static_cast<int>(index),
                  static_cast<int>(direct), count);
    dbg_log_quiet("NPA_CALLBACK_bufferSwitch", text);
  }
  m_kaisuu_switch.store(count + 1, std::memory_order_relaxed);
  m_senders.fetch_add(1);
  Sent sent = Sent::ok;
  if (m_hnp_cbc.load() != INVALID_HANDLE_VALUE && m_client_started.load()) {
    npa_init_callback(&m_switch_msg, NPA_CALLBACK_bufferSwitch);
    m_switch_msg.header.param.i32[0] = index;
    m_switch_msg.header.param.i32[1] = direct;
    // Never waits on the client: a message that cannot go at once is its missed period.
    sent = send_callback(&m_switch_msg, false, 0);
  }
  m_senders.fetch_sub(1);
  if (sent == Sent::dropped) m_missed_periods.fetch_add(1, std::memory_order_relaxed);
  if (sent == Sent::failed) failure_path();
}

ASIOTime* Cvasio::cbc_bufferSwitchTimeInfo(ASIOTime* params, int32_t index, ASIOBool direct) {
  m_in_timeinfo_callback = 1;
  ASIOTime* sent = send_timeinfo(params, index, direct);
  m_in_timeinfo_callback = 0;
  return sent;
}

ASIOTime* Cvasio::send_timeinfo(ASIOTime* params, int32_t index, ASIOBool direct) {
  // While another thread's question holds the callback lock this period goes
  // as a plain buffer switch, and the question waits for a later one.
  int32_t answer = 0;
  if (m_timeinfo_support == 2 && ask_client_if_free(kAsioSupportsTimeInfo, 0, kRtAnswerLimitMs, &answer))
    m_timeinfo_support = answer != 0 ? 1 : 0;
  if (m_timeinfo_support != 1) {
    cbc_bufferSwitch(index, direct);
    return nullptr;
  }
  if (m_kaisuu_timeinfo % 1000 == 0) {
    char text[96];
    std::snprintf(text, sizeof text, "index:%d processNow:%d, kaisuu:%d", static_cast<int>(index),
                  static_cast<int>(direct), m_kaisuu_timeinfo);
    dbg_log_quiet("cbc_bufferSwitchTimeInfo", text);
  }
  ++m_kaisuu_timeinfo;
  if (m_hnp_cbc.load() == INVALID_HANDLE_VALUE || !m_client_started.load()) return nullptr;
  m_senders.fetch_add(1);
  npa_init_callback(&m_timeinfo_msg, NPA_CALLBACK_bufferSwitchTimeInfo);
  m_timeinfo_msg.header.param.i32[0] = index;
  m_timeinfo_msg.header.param.i32[1] = direct;
  if (params) m_timeinfo_msg.time = *params;
  const Sent sent = send_callback(&m_timeinfo_msg, false, 0);
  m_senders.fetch_sub(1);
  if (sent == Sent::dropped) m_missed_periods.fetch_add(1, std::memory_order_relaxed);
  if (sent == Sent::failed) failure_path();
  return &m_timeinfo_msg.time;
}

void Cvasio::cbc_sampleRateDidChange(ASIOSampleRate rate) {
  CCSLock lock(m_callback_lock);
  npa_init_callback(&m_answered_msg, NPA_CALLBACK_sampleRateDidChange);
  m_answered_msg.header.param.f64[1] = rate;
  send_callback(&m_answered_msg, true, kAnswerLimitMs);
}

int32_t Cvasio::cbc_asioMessage(int32_t selector, int32_t value, double* opt) {
  return ask_client(selector, value, opt, kAnswerLimitMs, false);
}

int32_t Cvasio::ask_client(int32_t selector, int32_t value, double* opt, DWORD timeout_ms, bool quiet) {
  CCSLock lock(m_callback_lock);
  return ask_locked(selector, value, opt, timeout_ms, quiet);
}

bool Cvasio::ask_client_if_free(int32_t selector, int32_t value, DWORD timeout_ms, int32_t* result) {
  if (!m_callback_lock.TryLock()) return false;
  *result = ask_locked(selector, value, nullptr, timeout_ms, true);
  m_callback_lock.Unlock();
  return true;
}

int32_t Cvasio::ask_locked(int32_t selector, int32_t value, double* opt, DWORD timeout_ms, bool quiet) {
  log_line(quiet, "cbc_asioMessage ()", "index:%d value:%d", static_cast<int>(selector), static_cast<int>(value));
  npa_init_callback(&m_answered_msg, NPA_CALLBACK_asioMessage);
  m_answered_msg.header.param.i32[0] = selector;
  m_answered_msg.header.param.i32[1] = value;
  if (opt) std::memcpy(&m_answered_msg.header.param.f64[1], opt, 8);
  const bool ok = send_callback(&m_answered_msg, true, timeout_ms) == Sent::ok;
  const int32_t result = ok ? m_answered_msg.header.result : 0;
  if (!ok && m_hnp_cbc.load() == INVALID_HANDLE_VALUE)
    log_line(quiet, "cbc_asioMessage ()", "no callback pipe, taken as 0");
  else if (!ok)
    log_line(quiet, "cbc_asioMessage ()", "no answer within %lu ms, taken as 0",
             static_cast<unsigned long>(timeout_ms));
  log_line(quiet, "cbc_asioMessage (end)", "return:%d index:%d value:%d", static_cast<int>(result),
           static_cast<int>(selector), static_cast<int>(value));
  return result;
}

void Cvasio::failure_path() {
  if (abort_running.exchange(1)) return;
  m_client_started = 0;  // no further buffer switches for this client
  if (m_mixer) m_mixer->m_dispose_wait_flag = &m_in_timeinfo_callback;
  // The reset request, the 16 MiB zeroing and the stop run on the abort
  // thread: the buffer switch neither waits for the callback lock nor for an
  // answer.
  HANDLE t = CreateThread(nullptr, 0, vasio_abort_thread, this, 0, nullptr);
  if (t) CloseHandle(t);
  else abort_running = 0;
}

DWORD WINAPI Cvasio::vasio_abort_thread(LPVOID p) {
  auto* self = static_cast<Cvasio*>(p);
  self->ask_client(kAsioResetRequest, 0, nullptr, kRtAnswerLimitMs, false);
  self->clear_mapping();
  if (self->m_mixer) {
    self->m_mixer->vasio_stop();
    self->m_mixer->vasio_exit();
  }
  self->abort_running = 0;
  return 0;
}
