/*
 * Opens, starts, stops and closes the device ASIO driver through the VH_ calls of the Cvhost base,
 * with m_mixer_state moving between closed, init and start. mixer_init loads the driver and reads
 * its rate and channels, mixer_start creates the buffers and runs it, and mixer_stop and
 * mixer_exit take those steps back in reverse. A rate change is either applied to the driver at
 * once or parked in pending_rate for a later init. The mixer operations hold m_engine_lock and
 * call one another under it, so that lock has to be re-entrant.
 */
#include "mixer/mixer_core.h"

#include <cmath>
#include <cstring>

#include "common/dbg_log.h"
#include "mixer/engine_messages.h"
#include "mixer/cvsp.h"
#include "mixer/mixer_ini_reader.h"

CMixerCore* CMixerCore::s_instance = nullptr;

namespace {

const char* state_name(int32_t s) {
  return s == vaudio_closed ? "vaudio_closed" : s == vaudio_init ? "vaudio_init" : s == vaudio_start ? "vaudio_start"
                                                                                                     : "vaudio_?";
}

// ASE_SUCCESS is a nonzero success code, so a test against ASE_OK alone would take it for an
// error.
bool ok(ASIOError e) { return e == ASE_OK || e == ASE_SUCCESS; }

}  // namespace

CMixerCore::CMixerCore() {
  s_instance = this;
  m_in_callback = &in_callback_flags;
  in_callback_flags.clear();
  m_sse41 = cpu_has_sse41();
  device_callbacks = {mc_callback_bufferSwitch, mc_callback_sampleRateDidChange, mc_callback_asioMessage,
                      mc_callback_bufferSwitchTimeInfo};
  MixerIniReader reader;
  // The order counts: the file overwrites the reader's defaults, the result goes into m_switches,
  // and reset_gains is then given the filled switches.
  read_mixer_ini(&reader);
  apply_mixer_ini(reader, &m_switches);
  reset_gains(m_mix, m_switches);
  clear_output_staging(m_mix);
}

// PostMessageW queues the rate and returns at once, so a caller that holds m_engine_lock does not
// wait for the window thread. Without a window the notice is dropped.
void CMixerCore::tell_bridges_rate(int32_t rate) {
  // The bridges' endpoint calls run on the window thread, outside the engine lock.
  if (HWND w = window()) PostMessageW(w, WM_APP_RATE_CHANGED, 0, static_cast<LPARAM>(rate));
}

ASIOError CMixerCore::mixer_get_buffersize() {
  CCSLock lock(m_engine_lock);
  ASIOError r = VH_GetBufferSize(&m_mixer_bufsize_min, &m_mixer_bufsize_max, &m_mixer_bufsize_pref,
                                 &m_mixer_bufsize_granu);
  dbg_logf("CMixerCore::mixer_get_buffersizeVH_GetBufferSize : ",
           "ret:%d, m_mixer_bufsize_min:%d, m_mixer_bufsize_max:%d, m_mixer_bufsize_pref:%d, m_mixer_bufsize_granu:%d",
           static_cast<int>(r), m_mixer_bufsize_min, m_mixer_bufsize_max, m_mixer_bufsize_pref, m_mixer_bufsize_granu);
  // The driver's preferred size becomes the engine's block size; mixer_start decides whether it
  // can be mixed.
  m_buffer_size = m_mixer_bufsize_pref;
  return r;
}

ASIOBool CMixerCore::mixer_init() {
  CCSLock lock(m_engine_lock);
  dbg_log("CMixerCore::mixer_init->", nullptr);
  // The destructor writes the leaving line on each return path below.
  struct Leave {
    ~Leave() { dbg_log("CMixerCore::mixer_init<-", nullptr); }
  } leave;
  // An open driver, initialised or running, is left as it is, so a further user joins it without
  // disturbing the first.
  if (m_mixer_state != vaudio_closed) {
    dbg_log("CMixerCore::mixer_init SXS", nullptr);
    return ASIOTrue;
  }
  VH_load();
  if (!VH_loadAsioDriver()) {
    dbg_log("CMixerCore::mixer_init ERROR_1", nullptr);
    VH_unload();
    m_mixer_state = vaudio_closed;
    return ASIOFalse;
  }
  if (!VH_Init()) {
    // Cleanup takes back only the steps that worked: the driver was loaded but VH_Init failed, so
    // VH_Exit is not called here.
    dbg_log("CMixerCore::mixer_init ERROR_2", nullptr);
    VH_removeCurrentDriver();
    VH_unload();
    m_mixer_state = vaudio_closed;
    return ASIOFalse;
  }
  // The queries for size, rate and channel counts all run even after one has failed, so the log
  // shows each answer; the cleanup then happens once, below.
  bool failed = false;
  if (mixer_get_buffersize() != ASE_OK) dbg_log("CMixerCore::mixer_init ERROR_3", nullptr), failed = true;
  ASIOError r = VH_GetSampleRate(&m_mixer_sample_rate);
  dbg_logf("CMixerCore::mixer_init VH_GetSampleRate : ", "ret:%d, m_mixer_sample_rate:%lf", static_cast<int>(r),
           m_mixer_sample_rate);
  if (r != ASE_OK) {
    dbg_log("CMixerCore::mixer_init ERROR_3.1", nullptr);
    failed = true;
  } else {
    // The whole-number copy is what rate comparisons use; the fraction is cut off, so 44100.7 is
    // held as 44100.
    m_rate_hz = static_cast<int32_t>(m_mixer_sample_rate);
    tell_bridges_rate(m_rate_hz);
  }
  r = VH_GetChannels(&m_mixer_channels_in, &m_mixer_channels_out);
  dbg_logf("CMixerCore::mixer_init VH_GetChannels : ", "ret:%d, m_mixer_channels_in:%d, m_mixer_channels_out:%d",
           static_cast<int>(r), m_mixer_channels_in, m_mixer_channels_out);
  if (r != ASE_OK) dbg_log("CMixerCore::mixer_init ERROR_3.2", nullptr), failed = true;
  // The engine's tables hold 32 channels a direction.
  if (m_mixer_channels_in > kMixerMaxChannels) m_mixer_channels_in = kMixerMaxChannels;
  if (m_mixer_channels_out > kMixerMaxChannels) m_mixer_channels_out = kMixerMaxChannels;
  // The counts serve as loop bounds and as the offset between input and output records, so they
  // must not be negative.
  if (m_mixer_channels_in < 0) m_mixer_channels_in = 0;
  if (m_mixer_channels_out < 0) m_mixer_channels_out = 0;
  std::memset(m_channel_in, 0, sizeof m_channel_in);
  std::memset(m_channel_out, 0, sizeof m_channel_out);
  // dir is 1 for the inputs, then 0 for the outputs, and doubles as the isInput value. The first
  // failing channel ends both loops.
  for (int dir = 1; dir >= 0 && !failed; --dir) {
    const int count = dir ? m_mixer_channels_in : m_mixer_channels_out;
    for (int n = 0; n < count; ++n) {
      ASIOChannelInfo* ci = dir ? &m_channel_in[n] : &m_channel_out[n];
      ci->channel = n;
      ci->isInput = dir;
      r = VH_GetChannelInfo(ci);
      // The name is printed with %s below, so it must end within its array whatever the driver
      // wrote.
      ci->name[sizeof ci->name - 1] = 0;
      dbg_logf("CMixerCore::mixer_init VH_GetChannelInfo : ",
               "ret:%d, channel:%d, channelGroup:%d, isActive:%d, ci->isInput:%d, type:%d, name:%s",
               static_cast<int>(r), ci->channel, ci->channelGroup, ci->isActive, ci->isInput, ci->type, ci->name);
      if (r != ASE_OK) {
        dbg_log(dir ? "CMixerCore::mixer_init ERROR_3.3" : "CMixerCore::mixer_init ERROR_3.4", nullptr);
        failed = true;
        break;
      }
    }
  }
  // From here on VH_Init has succeeded, so VH_Exit comes before the driver is removed and
  // unloaded.
  if (failed) {
    VH_Exit();
    VH_removeCurrentDriver();
    VH_unload();
    m_mixer_state = vaudio_closed;
    return ASIOFalse;
  }
  m_mixer_state = vaudio_init;
  clear_output_staging(m_mix);
  return ASIOTrue;
}

// Inputs come first, then outputs with channel numbers from 0 again: with 2 inputs and 2 outputs,
// records 0 and 1 are inputs 0 and 1, records 2 and 3 are outputs 0 and 1, and 4 is returned. The
// buffer pointers start null for VH_CreateBuffers to fill. With both counts capped at 32, the 64
// records suffice.
int CMixerCore::fill_buffer_records() {
  int k = 0;
  for (int n = 0; n < m_mixer_channels_in; ++n) m_buffer_infos[k++] = {ASIOTrue, n, {nullptr, nullptr}};
  for (int n = 0; n < m_mixer_channels_out; ++n) m_buffer_infos[k++] = {ASIOFalse, n, {nullptr, nullptr}};
  return k;
}

ASIOError CMixerCore::mixer_start() {
  CCSLock lock(m_engine_lock);
  dbg_log("CMixerCore::mixer_start->", nullptr);
  struct Leave {
    ~Leave() { dbg_log("CMixerCore::mixer_start<-", nullptr); }
  } leave;
  if (m_mixer_state == vaudio_start) {
    dbg_log("CMixerCore::mixer_start m_mixer_state >= vaudio_init", nullptr);
    return ASE_OK;
  }
  reset_pending = 0;
  if (ASIOError e = mixer_get_buffersize(); e != ASE_OK) return e;
  // The mix works on whole groups of four samples of packed 24 bits.
  const int32_t n = m_buffer_size;
  // Four samples of 3 bytes make 12 bytes, or three 32-bit words. A size of 441 leaves a remainder
  // of 1 and is refused.
  if (n < 4 || n > kMixMaxSamples || (n % 4) != 0) {
    dbg_logf("CMixerCore::mixer_start", "buffer size %d cannot be mixed", n);
    return ASE_InvalidMode;
  }
  for (int c = 0; c < m_mixer_channels_in + m_mixer_channels_out; ++c) {
    // c counts through both tables: with 2 inputs, c = 2 is output 0.
    const ASIOChannelInfo& ci = c < m_mixer_channels_in ? m_channel_in[c] : m_channel_out[c - m_mixer_channels_in];
    if (ci.type != ASIOSTInt24LSB) {
      dbg_logf("CMixerCore::mixer_start", "channel %d of type %d cannot be mixed", ci.channel, ci.type);
      return ASE_InvalidMode;
    }
  }
  const int count = fill_buffer_records();
  dbg_log("CMixerCore::mixer_start a", nullptr);
  if (ASIOError e = VH_CreateBuffers(m_buffer_infos, count, m_buffer_size, &device_callbacks); !ok(e)) return e;
  dbg_log("CMixerCore::mixer_start b", nullptr);
  // This must come before the state becomes vaudio_start: once running, mixer_get_samplerate
  // returns the stored rate and no longer asks the driver.
  mixer_get_samplerate(&m_mixer_sample_rate);
  ASIOError r = VH_Start();
  if (r == ASE_OK) {
    set_mixer_state(vaudio_start);
  } else {
    set_mixer_state(vaudio_init);
    VH_DisposeBuffers();  // a failed start leaves no buffers behind
  }
  dbg_log("CMixerCore::mixer_start c", nullptr);
  // This position and time are the zero point that get_relative_sample_position subtracts.
  VH_GetSamplePosition(&m_start_position, &m_start_timestamp);
  return r;
}

void CMixerCore::mixer_wait_leave_g_callback() {
  dbg_log("CMixerCore::mixer_wait_leave_g_callback->", nullptr);
  wait_callbacks_left(in_callback_flags, "CMixerCore::mixer_wait_leave_g_callback");
  dbg_log("CMixerCore::mixer_wait_leave_g_callback<-", nullptr);
}

ASIOError CMixerCore::mixer_stop() {
  CCSLock lock(m_engine_lock);
  dbg_log("CMixerCore::mixer_stop->", nullptr);
  ASIOError r = ASE_OK;
  if (m_mixer_state == vaudio_start) {
    dbg_logf("CMixerCore::mixer_stop", " m_mixer_state:%d", static_cast<int>(m_mixer_state.load()));
    ASIOError e = VH_Stop();
    dbg_logf("CMixerCore::mixer_stop", " VH_Stop err:%d", static_cast<int>(e));
    // A buffer switch may still be under way when VH_Stop returns, and it uses the buffers
    // released next, so the wait has to stand between the two calls.
    mixer_wait_leave_g_callback();
    r = VH_DisposeBuffers();
    dbg_logf("CMixerCore::mixer_stop", " VH_DisposeBuffers err:%d", static_cast<int>(r));
    set_mixer_state(vaudio_init);
    // Output staged in this run must not carry over into the next start.
    clear_output_staging(m_mix);
  } else {
    Sleep(20);
  }
  dbg_log("CMixerCore::mixer_stop<-", nullptr);
  return r;
}

// Closes the driver without looking at the state or at who uses it; the callers in vasio_exit and
// vwdm_exit first check that no other user is left. Only the answer of VH_Exit is returned.
ASIOError CMixerCore::mixer_exit() {
  dbg_log("CMixerCore::mixer_exit->", nullptr);
  CCSLock lock(m_engine_lock);
  ASIOError r = VH_Exit();
  VH_removeCurrentDriver();
  VH_unload();
  m_mixer_state = vaudio_closed;
  dbg_log("CMixerCore::mixer_exit<-", nullptr);
  return r;
}

ASIOError CMixerCore::mixer_get_latencies() {
  CCSLock lock(m_engine_lock);
  dbg_log("CMixerCore::mixer_get_latencies->", nullptr);
  struct Leave {
    ~Leave() { dbg_log("CMixerCore::mixer_get_latencies<-", nullptr); }
  } leave;
  if (m_mixer_state == vaudio_closed) return ASE_InvalidParameter;
  // ASIO latencies depend on the created buffers. A running driver has them already; one that is
  // only initialised gets a temporary set, which is disposed of after the query.
  const bool around = m_mixer_state == vaudio_init;
  if (around) {
    const int count = fill_buffer_records();
    dbg_log("CMixerCore::mixer_get_latencies a", nullptr);
    if (!ok(VH_CreateBuffers(m_buffer_infos, count, m_buffer_size, &device_callbacks))) return ASE_InvalidParameter;
  }
  ASIOError r = VH_GetLatencies(&m_mixer_latency_in, &m_mixer_latency_out);
  if (around) {
    ASIOError d = VH_DisposeBuffers();
    // The first error counts; otherwise the dispose's answer.
    if (r == ASE_OK) r = d;
  }
  return r;
}

ASIOError CMixerCore::mixer_get_samplerate(ASIOSampleRate* out) {
  CCSLock lock(m_engine_lock);
  // While the driver runs, its rate is answered from the stored value without a driver call.
  if (m_mixer_state == vaudio_start) {
    *out = m_mixer_sample_rate;
    return ASE_OK;
  }
  ASIOError r = VH_GetSampleRate(out);
  if (r == ASE_OK) {
    m_mixer_sample_rate = *out;
    m_rate_hz = static_cast<int32_t>(*out);
  }
  return r;
}

// Reads the rate back, since the device's actual rate decides and not the request. The tolerance
// is 1 Hz: for a request of 48000, 47999.5 counts as taken and 44100 does not. If the read fails,
// the last known rate is compared.
bool CMixerCore::rate_was_taken(ASIOSampleRate requested) {
  ASIOError r = VH_GetSampleRate(&m_mixer_sample_rate);
  if (r == ASE_OK) m_rate_hz = static_cast<int32_t>(m_mixer_sample_rate);
  return std::fabs(m_mixer_sample_rate - requested) <= 1.0;
}

ASIOError CMixerCore::mixer_set_samplerate(ASIOSampleRate rate) {
  CCSLock lock(m_engine_lock);
  const char* place = "CMixerCore::mixer_set_samplerate";
  dbg_log("CMixerCore::mixer_set_samplerate ->", nullptr);
  const int32_t hz = static_cast<int32_t>(rate);
  const bool nochange = hz == m_rate_hz;
  dbg_logf(place, " () sample:%d change to ::::::::::::::::::::::::::::::::::::::::::::::::::::::::::::::::::::::::",
           hz);
  dbg_logf(place, " () f_samplerate_nochange:%d", nochange ? 1 : 0);
  dbg_logf(place, " () m_mixer_state:%s", state_name(m_mixer_state));
  dbg_logf(place, " () m_vasio_state:%s", state_name(m_vasio_state));
  ASIOError result = ASE_OK;
  // The fallback for a rate the driver did not take: it is offered to m_vsp, if one is bound, and
  // the driver's rate is read again. That second answer becomes the result of the whole call; step
  // only labels the log.
  auto hand_over = [&](const char* step) {
    dbg_logf(place, " (%s) Fs does not changed. %s", step,
             "-------------------------------------------------------------------------------");
    if (m_vsp) m_vsp->vsp_set_sample(hz);
    result = VH_GetSampleRate(&m_mixer_sample_rate);
    if (result == ASE_OK) m_rate_hz = static_cast<int32_t>(m_mixer_sample_rate);
    dbg_logf(place, " ( ) actual_double_samplerate sample:%lf", m_mixer_sample_rate);
    const int lib_rate = m_vsp ? m_vsp->vsp_get_sample() : 0;
    dbg_logf(place, " ( ) vsp_get_sample() : %d", lib_rate);
  };
  // One copy of the state keeps the branches consistent, as a force close can change the atomic
  // between tests.
  const int32_t state = m_mixer_state;
  // With no driver open there is nothing to set, so the rate is kept and vasio_init applies it
  // after opening.
  if (state == vaudio_closed) {
    dbg_logf(place, " (1) sample:%d", hz);
    tell_bridges_rate(hz);
    m_rate_hz = hz;
    pending_rate = hz;
  } else if (state == vaudio_init || nochange) {
    // Either no stream is running or the rate stays the same, so no stop is needed. The answer of
    // this call is not used; the rate read back below decides.
    VH_SetSampleRate(rate);
    dbg_logf(place, " (2) VH_SetSampleRate sample:%d", hz);
    result = VH_GetSampleRate(&m_mixer_sample_rate);
    if (result == ASE_OK) m_rate_hz = static_cast<int32_t>(m_mixer_sample_rate);
    dbg_logf(place, " (2) actual_double_samplerate sample:%lf", m_mixer_sample_rate);
    dbg_logf(place, " (2) m_mixer_samplerate_before_start sample:%lf", m_mixer_sample_rate);
    if (std::fabs(m_mixer_sample_rate - rate) > 1.0) hand_over("2");
    tell_bridges_rate(hz);
    pending_rate = 0;
  } else if (m_vasio_state != vaudio_start) {
    // The driver runs for the virtual devices alone, so it can be stopped, given the new rate and
    // started again without the client taking part.
    mixer_stop();
    Sleep(500);
    VH_SetSampleRate(rate);
    dbg_logf(place, " (3) sample:%d", hz);
    if (!rate_was_taken(rate)) hand_over("3");
    tell_bridges_rate(hz);
    pending_rate = 0;
    mixer_start();
  } else {
    // The client is streaming, so the driver is left alone and the rate waits for the next
    // vasio_init.
    dbg_logf(place, " (4) sample:%d", hz);
    pending_rate = hz;
  }
  dbg_log("CMixerCore::mixer_set_samplerate <-", nullptr);
  return result;
}

// Gives position and time since the last mixer_start; if the driver has no answer, both outputs
// are zeroed and its error is returned.
ASIOError CMixerCore::get_relative_sample_position(ASIOSamples* samples, ASIOTimeStamp* stamp) {
  CCSLock lock(m_engine_lock);
  ASIOError r = VH_GetSamplePosition(samples, stamp);
  if (r != ASE_OK) {
    *samples = {};
    *stamp = {};
    return r;
  }
  // The halves are joined before subtracting so that a borrow crosses them: hi 1, lo 0 minus hi 0,
  // lo 0xFFFFFFFF gives 1, which separate subtraction would get wrong.
  auto join = [](uint32_t hi, uint32_t lo) { return (static_cast<uint64_t>(hi) << 32) | lo; };
  const uint64_t pos = join(samples->hi, samples->lo) - join(m_start_position.hi, m_start_position.lo);
  const uint64_t t = join(stamp->hi, stamp->lo) - join(m_start_timestamp.hi, m_start_timestamp.lo);
  *samples = {static_cast<uint32_t>(pos >> 32), static_cast<uint32_t>(pos)};
  *stamp = {static_cast<uint32_t>(t >> 32), static_cast<uint32_t>(t)};
  return r;
}
