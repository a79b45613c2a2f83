// The users of the device driver: the client behind the mixer ASIO driver
// (vasio_*) and the two virtual devices (vwdm_*). The driver opens with the
// first user that initialises and runs while any user is started.
#include "common/dbg_log.h"
#include "common/popup_queue.h"
#include "mixer/cvwdm.h"
#include "mixer/mixer_core.h"

namespace {

// Runs on a thread of its own so that vasio_set_samplerate, which holds both locks, does not wait
// for the client's answer. The table may be null if no client has registered one.
DWORD WINAPI client_reset_thread(LPVOID p) {
  auto* callbacks = static_cast<ASIOCallbacks*>(p);
  if (callbacks && callbacks->asioMessage) callbacks->asioMessage(kAsioResetRequest, 0, nullptr, nullptr);
  return 0;
}

}  // namespace

ASIOBool CMixerCore::vasio_init() {
  dbg_log("CMixerCore::vasio_init->", nullptr);
  m_vasio_state = vaudio_init;
  ASIOBool r = mixer_init();
  // A rate may have been parked while the driver was closed or the client was streaming. If the
  // driver is only initialised, it is set directly; if a virtual device has it running,
  // mixer_set_samplerate stops and restarts it, which it may do because m_vasio_state is already
  // init here.
  if (pending_rate) {
    const int32_t rate = pending_rate;
    mixer_set_samplerate(rate);
    pending_rate = 0;
  }
  dbg_log("CMixerCore::vasio_init <-", nullptr);
  return r;
}

ASIOError CMixerCore::vasio_start() {
  dbg_log("CMixerCore::vasio_start->", nullptr);
  // Set before the start and kept if that fails, so that the client still counts as a started user
  // when reopen_if_wanted looks.
  m_vasio_state = vaudio_start;
  ASIOError r = mixer_start();
  dbg_log("CMixerCore::vasio_start <-", nullptr);
  return r;
}

ASIOError CMixerCore::vasio_stop() {
  dbg_log("CMixerCore::vasio_stop->", nullptr);
  // Where both locks are needed, m_wdm_lock is taken before m_engine_lock. The vwdm_ functions
  // follow the same order through the mixer calls they make, and reversing it in one place could
  // deadlock.
  CCSLock wdm(m_wdm_lock);
  CCSLock lock(m_engine_lock);
  // The client gives up its claim first; the driver then stops only if neither virtual device is
  // started.
  m_vasio_state = vaudio_init;
  ASIOError r = ASE_OK;
  if (m_vwdm[0].m_vwdm_state == vaudio_start || m_vwdm[1].m_vwdm_state == vaudio_start)
    dbg_log("CMixerCore::vasio_stop vwdm running", nullptr);
  else
    r = mixer_stop();
  dbg_log("CMixerCore::vasio_stop <-", nullptr);
  return r;
}

ASIOError CMixerCore::vasio_exit() {
  dbg_log("CMixerCore::vasio_exit->", nullptr);
  CCSLock wdm(m_wdm_lock);
  CCSLock lock(m_engine_lock);
  // The nested call takes both locks again on the same thread, so both must be re-entrant.
  if (m_vasio_state == vaudio_start) vasio_stop();
  m_vasio_state = vaudio_closed;
  ASIOError r = ASE_OK;
  // Here a virtual device that is merely initialised is enough to keep the driver open, whereas
  // vasio_stop asks only about started ones.
  if (m_vwdm[0].m_vwdm_state != vaudio_closed || m_vwdm[1].m_vwdm_state != vaudio_closed)
    dbg_log("CMixerCore::vasio_exit vwdm running", nullptr);
  else
    r = mixer_exit();
  dbg_log("CMixerCore::vasio_exit <-", nullptr);
  return r;
}

ASIOError CMixerCore::vasio_set_samplerate(ASIOSampleRate rate) {
  dbg_log("CMixerCore::vasio_set_samplerate->", nullptr);
  CCSLock wdm(m_wdm_lock);
  CCSLock lock(m_engine_lock);
  ASIOSampleRate ignored = 0;
  // Called for its side effect: unless the driver is running, it refreshes m_rate_hz from the
  // device for the comparison below.
  mixer_get_samplerate(&ignored);
  ASIOError r = ASE_OK;
  // For a client streaming at 48000, a request for 44100 goes the reset way and returns ASE_OK
  // with the rate still pending; a request for 48000 goes straight to mixer_set_samplerate.
  if (m_vasio_state == vaudio_start && static_cast<int32_t>(rate) != m_rate_hz) {
    // The client resets and applies the rate at its next init; the request goes to it only.
    HANDLE t = CreateThread(nullptr, 0, client_reset_thread, m_vasio_callbacks, 0, nullptr);
    // Closing the handle does not end the thread; it only gives up this reference to it.
    if (t) CloseHandle(t);
    pending_rate = static_cast<int32_t>(rate);
  } else {
    r = mixer_set_samplerate(rate);
  }
  // The engine's rate may have changed, so each stream is judged again.
  for (int i = 0; i < 2; ++i) {
    check_play_rate(i);
    check_rec_rate(i);
  }
  dbg_log("CMixerCore::vasio_set_samplerate <-", nullptr);
  return r;
}

ASIOBool CMixerCore::vwdm_init(int i) {
  CCSLock wdm(m_wdm_lock);
  dbg_log("CMixerCore::vwdm_init ->", nullptr);
  m_vwdm[i].m_vwdm_state = vaudio_init;
  ASIOBool r = mixer_init();
  dbg_log("CMixerCore::vwdm_init<-", nullptr);
  return r;
}

ASIOError CMixerCore::vwdm_start(int i) {
  CCSLock wdm(m_wdm_lock);
  dbg_log("CMixerCore::vwdm_start ->", nullptr);
  m_vwdm[i].m_vwdm_state = vaudio_start;
  ASIOError r = mixer_start();
  // The checks follow mixer_start because they compare with the rate it read and report a mismatch
  // only while the driver runs.
  check_play_rate(i);
  check_rec_rate(i);
  dbg_log("CMixerCore::vwdm_start<-", nullptr);
  return r;
}

ASIOError CMixerCore::vwdm_stop(int i) {
  CCSLock wdm(m_wdm_lock);
  dbg_log("CMixerCore::vwdm_stop->", nullptr);
  // The streams are switched off first, since the driver may keep running for another user and
  // must then leave them alone.
  m_vwdm[i].play_running = 0;
  m_vwdm[i].rec_running = 0;
  m_vwdm[i].m_vwdm_state = vaudio_init;
  ASIOError r = ASE_OK;
  // 1 - i is the other device: 1 for 0 and 0 for 1, so i must be 0 or 1.
  if (m_vasio_state != vaudio_start && m_vwdm[1 - i].m_vwdm_state != vaudio_start) r = mixer_stop();
  dbg_log("CMixerCore::vwdm_stop<-", nullptr);
  return r;
}

ASIOError CMixerCore::vwdm_exit(int i) {
  CCSLock wdm(m_wdm_lock);
  dbg_log("CMixerCore::vwdm_exit ->", nullptr);
  m_vwdm[i].m_vwdm_state = vaudio_closed;
  ASIOError r = ASE_OK;
  // A client that is initialised keeps the driver too.
  if (m_vasio_state == vaudio_closed && m_vwdm[1 - i].m_vwdm_state == vaudio_closed) {
    r = mixer_exit();
    in_callback_flags.clear();
  }
  dbg_log("CMixerCore::vwdm_exit<-", nullptr);
  return r;
}

void CMixerCore::run_reset_request() {
  dbg_log("CMixerCore::run_reset_request->", nullptr);
  bool tell_client = false;
  {
    CCSLock wdm(m_wdm_lock);
    CCSLock lock(m_engine_lock);
    // The state is remembered because mixer_exit sets it to closed. A running driver is stopped,
    // closed, opened and started; an initialised one is only closed and opened; a closed one stays
    // closed.
    const int32_t state = m_mixer_state;
    if (state != vaudio_closed) {
      if (state == vaudio_start) mixer_stop();
      mixer_exit();
      if (mixer_init() && state == vaudio_start) mixer_start();
    }
    reset_pending = 0;
    tell_client = m_vasio_state == vaudio_init || m_vasio_state == vaudio_start;
  }
  // Outside the locks: a host that resets inside its callback reaches the
  // engine through the function pipe before it answers.
  if (tell_client && m_vasio_callbacks && m_vasio_callbacks->asioMessage)
    m_vasio_callbacks->asioMessage(kAsioResetRequest, 0, nullptr, nullptr);
  dbg_log("CMixerCore::run_reset_request<-", nullptr);
}

void CMixerCore::reopen_if_wanted() {
  CCSLock wdm(m_wdm_lock);
  CCSLock lock(m_engine_lock);
  // However it was closed (a force close, a reset whose init found no device), users' states stay.
  if (phase() != vhstatus_closed) return;
  // Users that are only initialised do not bring the driver back.
  const bool started = m_vasio_state == vaudio_start || m_vwdm[0].m_vwdm_state == vaudio_start ||
                       m_vwdm[1].m_vwdm_state == vaudio_start;
  if (!started) return;
  dbg_log("CMixerCore::reopen_if_wanted", "the device driver was closed while a user runs: open it again");
  // mixer_init returns early unless the state is closed, so the state is first brought in line
  // with the phase.
  m_mixer_state = vaudio_closed;
  if (mixer_init()) mixer_start();
}

// Recomputes play_running from the stream's rate and state. A stream running at 44100 against an
// engine at 48000 gets 0 and, while the driver runs, a message and a cleared playback buffer.
// Without a bridge or with a stream rate of 0, the flag keeps its value.
void CMixerCore::check_play_rate(int i) {
  Cvwdm* b = m_bridges[i];
  if (!b || b->m_play_status.samplingrate == 0) return;
  const bool same = b->m_play_status.samplingrate == m_rate_hz;
  const bool runs = b->m_play_status.ksstate == 3;
  m_vwdm[i].play_running = same && runs;
  if (!same && runs && m_mixer_state == vaudio_start) {
    popup_message("WDM PLAYBACK Sampling rate mismatch");
    b->ClearBuffer(0);
  }
}

// The recording counterpart of check_play_rate: it sets rec_running and clears buffer 1 instead of
// 0.
void CMixerCore::check_rec_rate(int i) {
  Cvwdm* b = m_bridges[i];
  if (!b || b->m_rec_status.samplingrate == 0) return;
  const bool same = b->m_rec_status.samplingrate == m_rate_hz;
  const bool runs = b->m_rec_status.ksstate == 3;
  m_vwdm[i].rec_running = same && runs;
  if (!same && runs && m_mixer_state == vaudio_start) {
    popup_message("WDM REC Sampling rate mismatch");
    b->ClearBuffer(1);
  }
}
