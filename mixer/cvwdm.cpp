#include "mixer/cvwdm.h"

#include <cstdio>
#include <cstring>
#include <new>

#include "common/dbg_log.h"
#include "mixer/engine_messages.h"
#include "mixer/mixer_core.h"
#include "msvad/xqagent_wdm_api.h"

namespace {

void status_of(const uint8_t* format, int32_t ks, VwdmStreamStatus* s) {
  uint16_t channels = 0, bits = 0;
  uint32_t rate = 0;
  std::memcpy(&channels, format + 2, 2);
  std::memcpy(&rate, format + 4, 4);
  std::memcpy(&bits, format + 14, 2);
  s->channels = channels;
  s->samplingrate = static_cast<int32_t>(rate);
  s->bits = bits;
  s->ksstate = ks;
}

}  // namespace

Cvwdm::Cvwdm(int index) : m_index(index) {
  m_store = new (std::nothrow) uint8_t[kStoreBytes]();
  m_device_handle = open_mixing_device_asio(index);
}

Cvwdm::~Cvwdm() {
  if (m_device_handle != INVALID_HANDLE_VALUE) CloseHandle(m_device_handle);
  delete[] m_store;
}

void Cvwdm::Attach(CMixerCore* core, HWND window, HANDLE stop) {
  m_mixercore = core;
  m_window = window;
  m_stop = stop;
  core->m_bridges[m_index] = this;
  if (!m_store || !has_device()) return;  // an idle bridge: no thread, no I/O
  m_thread = CreateThread(nullptr, 0, QZ_thread_vwdm_func, this, 0, nullptr);
}

void Cvwdm::Detach(DWORD limit_ms) {
  if (!m_thread) return;
  if (m_event) SetEvent(m_event);  // the stop event is set already; this wakes the wait
  if (WaitForSingleObject(m_thread, limit_ms) != WAIT_OBJECT_0) dbg_log("Cvwdm::Detach", "the event thread still runs");
  CloseHandle(m_thread);
  m_thread = nullptr;
}

DWORD WINAPI Cvwdm::QZ_thread_vwdm_func(LPVOID p) {
  auto* self = static_cast<Cvwdm*>(p);
  SetThreadPriority(GetCurrentThread(), THREAD_PRIORITY_TIME_CRITICAL);
  HANDLE event = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  if (!event) {
    self->GetVwdmStatus();
    return 1;
  }
  if (!vwdm_register_event(self->m_device_handle, event)) {
    print_system_error(GetLastError());
    self->GetVwdmStatus();
    CloseHandle(event);
    return 1;
  }
  self->m_event = event;
  // Streams already running when the engine starts, read once the event is
  // registered: a stream started in between is not lost until its next change.
  self->GetVwdmStatus();
  HANDLE waits[2] = {self->m_stop, event};
  for (;;) {
    DWORD w = WaitForMultipleObjects(2, waits, FALSE, INFINITE);
    if (w != WAIT_OBJECT_0 + 1) break;
    if (WaitForSingleObject(self->m_stop, 0) == WAIT_OBJECT_0) break;
    dbg_log("Cvwdm::QZ_thread_vwdm_func", "event-happen!");
    if (HWND window = self->m_window.load())
      PostMessageW(window, WM_APP_VWDM_STATUS_0 + static_cast<UINT>(self->m_index), 0, 0);
  }
  vwdm_unregister_event(self->m_device_handle);
  self->m_event = nullptr;
  CloseHandle(event);
  return 0;
}

int32_t Cvwdm::GetPlayKsState() {
  DWORD s = 0;
  if (has_device()) vwdm_get_play_ksstate(m_device_handle, &s);
  return static_cast<int32_t>(s);
}

int32_t Cvwdm::GetRecKsState() {
  DWORD s = 0;
  if (has_device()) vwdm_get_rec_ksstate(m_device_handle, &s);
  return static_cast<int32_t>(s);
}

DWORD Cvwdm::stored_play() { return has_device() ? vwdm_get_play_stored(m_device_handle) : 0; }
DWORD Cvwdm::stored_rec() { return has_device() ? vwdm_get_rec_stored(m_device_handle) : 0; }

void Cvwdm::GetVwdmStatus() {
  if (!has_device() || !m_mixercore) return;
  CCSLock lock(*this);
  const char* place = "Cvwdm::GetVwdmStatus";
  const int32_t play_ks = GetPlayKsState();
  std::memset(m_play_format, 0, sizeof m_play_format);
  vwdm_get_play_status(m_device_handle, m_play_format);
  status_of(m_play_format, play_ks, &m_play_status);
  const int32_t rec_ks = GetRecKsState();
  std::memset(m_rec_format, 0, sizeof m_rec_format);
  vwdm_get_rec_status(m_device_handle, m_rec_format);
  status_of(m_rec_format, rec_ks, &m_rec_status);

  const bool f_change_rec = m_rec_status.ksstate != m_old_rec_status.ksstate;
  const bool f_request_start_rec = f_change_rec && m_rec_status.ksstate == 3;
  const bool f_change_play = m_play_status.ksstate != m_old_play_status.ksstate;
  const bool f_request_start_play = f_change_play && m_play_status.ksstate == 3;
  dbg_logf(place, " <%d> f_change_rec:%d, f_request_start_rec:%d, m_old_rec_status.ksstate:%d, m_rec_status.ksstate:%d",
           m_index, f_change_rec, f_request_start_rec, m_old_rec_status.ksstate, m_rec_status.ksstate);
  dbg_logf(place,
           " <%d> f_change_play:%d, f_request_start_play:%d, m_old_play_status.ksstate:%d, m_play_status.ksstate:%d",
           m_index, f_change_play, f_request_start_play, m_old_play_status.ksstate, m_play_status.ksstate);
  if (f_request_start_play || f_request_start_rec) {
    const int32_t rate = f_request_start_play ? m_play_status.samplingrate : m_rec_status.samplingrate;
    const bool ok = m_mixercore->vwdm_init(m_index) == ASIOTrue;
    m_mixercore->mixer_set_samplerate(rate);
    if (ok && m_mixercore->vwdm_start(m_index) != ASE_OK) {
      m_mixercore->vwdm_exit(m_index);
      return;  // the same transitions are tried again at the next event
    }
  }
  const bool f_change_sample_play =
      m_play_status.samplingrate != m_old_play_status.samplingrate || f_request_start_play;
  const bool f_change_sample_rec = m_rec_status.samplingrate != m_old_rec_status.samplingrate || f_request_start_rec;
  dbg_logf(place, " <%d> f_change_sample_play:%d, m_play_status.samplingrate:%d", m_index, f_change_sample_play,
           m_play_status.samplingrate);
  dbg_logf(place, " <%d> f_change_sample_rec:%d, m_rec_status.samplingrate:%d", m_index, f_change_sample_rec,
           m_rec_status.samplingrate);
  m_device_rate = m_play_status.samplingrate == m_rec_status.samplingrate ? m_play_status.samplingrate : 0;
  if (f_change_sample_play || f_change_play) m_mixercore->check_play_rate(m_index);
  if (f_change_sample_rec || f_change_rec) m_mixercore->check_rec_rate(m_index);
  if (f_change_play && m_play_status.ksstate != 3) {
    dbg_log("Cvwdm::GetVwdmStatus m_mixercore->vwdm_clear_buffer(0);", nullptr);
    ClearBuffer(0);
  }
  if (f_change_rec && m_rec_status.ksstate != 3) {
    dbg_log("Cvwdm::GetVwdmStatus m_mixercore->vwdm_clear_buffer(1);", nullptr);
    ClearBuffer(1);
  }
  if ((f_change_play || f_change_rec) && m_play_status.ksstate == 0 && m_rec_status.ksstate == 0) {
    m_mixercore->vwdm_stop(m_index);
    m_mixercore->vwdm_exit(m_index);
    QZ_ReadBufferReset();
    std::memset(m_store, 0, kStoreBytes);
  }
  m_old_rec_status = m_rec_status;
  m_old_play_status = m_play_status;
}

bool Cvwdm::first_failure() {
  // A device that is gone fails every period: one line for the whole run of
  // failures, and into the ring only (this is the audio thread).
  if (m_call_failing) return false;
  m_call_failing = true;
  m_failure_runs.fetch_add(1, std::memory_order_relaxed);
  return true;
}

void Cvwdm::Read(int32_t) {
  const int n = m_mixercore ? m_mixercore->m_buffer_size.load(std::memory_order_relaxed) : 0;
  const DWORD size = static_cast<DWORD>(4 * n);
  if (n <= 0 || size > kIoBytes) return;
  char text[96];
  if (!has_device()) {
    std::memset(m_io_buffer, 0, size);
  } else if (read_wait) {
    DWORD held = 0;
    std::memset(m_io_buffer, 0, size);
    if (!vwdm_query_play_stored(m_device_handle, &held)) {
      if (first_failure()) {
        std::snprintf(text, sizeof text, " <%d> GLE:%lu", m_index, static_cast<unsigned long>(GetLastError()));
        dbg_log_quiet("Cvwdm::Read() wait", text);
      }
    } else {
      m_call_failing = false;
      if (held >= 2 * size) {
        read_wait = false;  // reading resumes with the next call
      } else if (!m_wait_logged) {
        m_wait_logged = true;  // once per wait, not every period of it
        std::snprintf(text, sizeof text, " <%d> buffer-remain:%lu / readSize:%lu", m_index,
                      static_cast<unsigned long>(held), static_cast<unsigned long>(size));
        dbg_log_quiet("Cvwdm::Read() wait", text);
      }
    }
  } else {
    DWORD got = 0;
    const BOOL ok = ReadFile(m_device_handle, m_io_buffer, size, &got, nullptr);
    if (!ok) {
      if (first_failure()) {
        std::snprintf(text, sizeof text, " <%d> GLE:%lu", m_index, static_cast<unsigned long>(GetLastError()));
        dbg_log_quiet("Cvwdm::Read() false", text);
      }
    } else {
      m_call_failing = false;
    }
    if (!ok || got < size) {
      if (ok) {
        std::snprintf(text, sizeof text, " <%d> renzonread:%d", m_index, static_cast<int>(renzonread));
        dbg_log_quiet("Cvwdm::Read() b-s", text);
      }
      m_short_reads.fetch_add(1, std::memory_order_relaxed);
      std::memset(m_io_buffer, 0, size);
      read_wait = true;
      m_wait_logged = false;
      renzonread = 0;
    } else {
      ++renzonread;
    }
  }
  const int16_t* in = reinterpret_cast<const int16_t*>(m_io_buffer);
  int16_t* left = play_slot(0);
  int16_t* right = play_slot(1);
  for (int j = 0; j < n; ++j) {
    left[j] = in[2 * j];
    right[j] = in[2 * j + 1];
  }
}

void Cvwdm::Write(int32_t) {
  const int n = m_mixercore ? m_mixercore->m_buffer_size.load(std::memory_order_relaxed) : 0;
  const DWORD size = static_cast<DWORD>(4 * n);
  if (n <= 0 || size > kIoBytes) return;
  int16_t* out = reinterpret_cast<int16_t*>(m_io_buffer);
  const int16_t* left = rec_slot(0);
  const int16_t* right = rec_slot(1);
  for (int j = 0; j < n; ++j) {
    out[2 * j] = left[j];
    out[2 * j + 1] = right[j];
  }
  DWORD written = 0;
  if (has_device()) WriteFile(m_device_handle, m_io_buffer, size, &written, nullptr);
}

void Cvwdm::QZ_ReadBufferReset() {
  dbg_log("Cvwdm::QZ_ReadBufferReset", nullptr);
  DWORD got = 0;
  if (has_device()) ReadFile(m_device_handle, m_io_buffer, sizeof m_io_buffer, &got, nullptr);
  std::memset(m_io_buffer, 0, sizeof m_io_buffer);
  // The buffer switch reads this bridge no more: its next stream starts afresh.
  read_wait = false;
  renzonread = 0;
  m_call_failing = false;
}

void Cvwdm::SetRate(int32_t rate) {
  CCSLock lock(*this);
  const int32_t previous = m_device_rate.exchange(rate);
  if (rate != previous && has_device()) set_mixing_device_rate(m_index, static_cast<DWORD>(rate));
}

void Cvwdm::ClearBuffer(int32_t direction) {
  if (!m_store) return;
  std::memset(m_store + (direction == 0 ? 0 : kRecordArea), 0, 32 * kSlotBytes);
}
