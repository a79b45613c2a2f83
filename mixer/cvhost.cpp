#include "mixer/cvhost.h"

#include "asio_host/xqvasiohost.h"
#include "common/dbg_log.h"
#include "common/xq_names.h"
#include "mixer/engine_messages.h"

std::atomic<int32_t> Cvhost::or_times{0};

namespace {

constexpr ASIOError kRefused = ASE_InvalidParameter;

bool succeeded(ASIOError err) { return err == ASE_OK || err == ASE_SUCCESS; }

// The entry, state and exit lines of the five operations that move the state down.
class StepLog {
 public:
  StepLog(const char* entry, const char* place, const char* leave, const std::atomic<int32_t>& phase)
      : place_(place), leave_(leave), phase_(phase) {
    dbg_log(entry, nullptr);
  }
  void before() { dbg_logf(place_, "before m_phase:%s", vh_status_name(phase_.load())); }
  ~StepLog() {
    dbg_logf(place_, "after m_phase:%s", vh_status_name(phase_.load()));
    dbg_log(leave_, nullptr);
  }

 private:
  const char* place_;
  const char* leave_;
  const std::atomic<int32_t>& phase_;
};

}  // namespace

const char* vh_status_name(int32_t phase) {
  static const char* const kNames[] = {"vhstatus_closed", "vhstatus_opened", "vhstatus_loaded",
                                       "vhstatus_inited", "vhstatus_buffer", "vhstatus_start"};
  return phase >= 0 && phase <= vhstatus_start ? kNames[phase] : "vhstatus_unknown";
}

Cvhost::Cvhost() = default;

ASIOError Cvhost::closing_on_not_present(ASIOError err, bool unless_closing) {
  if (err == ASE_NotPresent && !(unless_closing && m_f_force_close.load())) VH_force_close();
  return err;
}

void Cvhost::VH_load() {
  dbg_log("Cvhost::VH_load", nullptr);
  if (m_phase.load() != vhstatus_closed) return;
  NAH_load();
  m_phase.store(vhstatus_opened);
}

bool Cvhost::VH_loadAsioDriver() {
  dbg_log("Cvhost::VH_loadAsioDriver", nullptr);
  if (m_phase.load() != vhstatus_opened) return false;
  if (NAH_loadAsioDriver(xq_names::kDeviceDriverName)) {
    m_phase.store(vhstatus_loaded);
    return true;
  }
  VH_force_close();
  return false;
}

ASIOBool Cvhost::VH_Init() {
  dbg_log("Cvhost::VH_Init", nullptr);
  if (!at_least(vhstatus_opened)) return ASIOFalse;
  if (NAH_Init(nullptr)) {
    m_phase.store(vhstatus_inited);
    return ASIOTrue;
  }
  VH_force_close();
  return ASIOFalse;
}

ASIOError Cvhost::VH_GetBufferSize(int32_t* min, int32_t* max, int32_t* preferred, int32_t* granularity) {
  dbg_log("Cvhost::VH_GetBufferSize", nullptr);
  if (!at_least(vhstatus_inited)) return kRefused;
  return closing_on_not_present(NAH_GetBufferSize(min, max, preferred, granularity), false);
}

ASIOError Cvhost::VH_GetChannels(int32_t* inputs, int32_t* outputs) {
  dbg_log("Cvhost::VH_GetChannels", nullptr);
  if (!at_least(vhstatus_inited)) return kRefused;
  return closing_on_not_present(NAH_GetChannels(inputs, outputs), false);
}

ASIOError Cvhost::VH_GetChannelInfo(ASIOChannelInfo* info) {
  dbg_log("Cvhost::VH_GetChannelInfo", nullptr);
  if (!at_least(vhstatus_inited)) return kRefused;
  return closing_on_not_present(NAH_GetChannelInfo(info), false);
}

ASIOError Cvhost::VH_GetSampleRate(ASIOSampleRate* rate) {
  dbg_log("Cvhost::VH_GetSampleRate", nullptr);
  if (!at_least(vhstatus_inited)) return kRefused;
  return closing_on_not_present(NAH_GetSampleRate(rate), false);
}

ASIOError Cvhost::VH_SetSampleRate(ASIOSampleRate rate) {
  dbg_log("Cvhost::VH_SetSampleRate", nullptr);
  if (!at_least(vhstatus_inited)) return kRefused;
  return closing_on_not_present(NAH_SetSampleRate(rate), false);
}

ASIOError Cvhost::VH_Future(int32_t selector, void* opt) {
  dbg_log("Cvhost::VH_Future", nullptr);
  if (!at_least(vhstatus_inited)) return kRefused;
  return closing_on_not_present(NAH_Future(selector, opt), false);
}

ASIOError Cvhost::VH_CreateBuffers(ASIOBufferInfo* infos, int32_t count, int32_t size, ASIOCallbacks* callbacks) {
  dbg_log("Cvhost::VH_CreateBuffers", nullptr);
  if (!at_least(vhstatus_inited)) return kRefused;
  m_vh_callbacks = nullptr;
  ASIOError err = NAH_CreateBuffers(infos, count, size, callbacks);
  if (succeeded(err)) {
    m_vh_callbacks = callbacks;
    m_phase.store(vhstatus_buffer);
  }
  return closing_on_not_present(err, false);
}

ASIOError Cvhost::VH_Start() {
  dbg_log("Cvhost::VH_Start", nullptr);
  if (!at_least(vhstatus_buffer)) return kRefused;
  m_close_marked.store(false);
  ASIOError err = NAH_Start();
  if (succeeded(err)) m_phase.store(vhstatus_start);
  return closing_on_not_present(err, false);
}

ASIOError Cvhost::VH_GetLatencies(int32_t* input, int32_t* output) {
  dbg_log("Cvhost::VH_GetLatencies", nullptr);
  if (!at_least(vhstatus_buffer)) return kRefused;
  return closing_on_not_present(NAH_GetLatencies(input, output), false);
}

ASIOError Cvhost::VH_GetSamplePosition(ASIOSamples* samples, ASIOTimeStamp* stamp) {
  dbg_log("Cvhost::VH_GetSamplePosition", nullptr);
  if (m_phase.load() != vhstatus_start) return kRefused;
  return closing_on_not_present(NAH_GetSamplePosition(samples, stamp), false);
}

ASIOError Cvhost::VH_OutputReady() {
  if (m_phase.load(std::memory_order_acquire) != vhstatus_start) return 0;
  if (m_close_marked.load(std::memory_order_acquire)) return ASE_NotPresent;  // nothing more on this thread
  ASIOError err = NAH_OutputReady();
  const int32_t times = or_times.fetch_add(1, std::memory_order_relaxed) + 1;
  if (err == ASE_NotPresent && !m_close_marked.exchange(true)) {
    char text[64];
    std::snprintf(text, sizeof text, "err:%d or_times:%d", static_cast<int>(err), static_cast<int>(times));
    dbg_log_quiet("Cvhost::VH_OutputReady", text);
    if (HWND w = m_window.load(std::memory_order_acquire)) PostMessageW(w, WM_APP_FORCE_CLOSE, 0, 0);
  }
  return err;
}

void Cvhost::VH_run_marked_close() {
  if (!m_close_marked.load(std::memory_order_acquire)) return;
  dbg_log("Cvhost::VH_run_marked_close", "the device driver answered ASE_NotPresent in its buffer switch");
  VH_force_close();
  m_close_marked.store(false, std::memory_order_release);
}

ASIOError Cvhost::VH_Stop() {
  StepLog log("Cvhost::VH_Stop->", "Cvhost::VH_Stop", "Cvhost::VH_Stop<-", m_phase);
  log.before();
  if (m_phase.load() != vhstatus_start) return kRefused;
  ASIOError err = NAH_Stop();
  m_phase.store(vhstatus_buffer);
  return closing_on_not_present(err, true);
}

ASIOError Cvhost::VH_DisposeBuffers() {
  StepLog log("Cvhost::VH_DisposeBuffers->", "Cvhost::VH_DisposeBuffers", "Cvhost::VH_DisposeBuffers<-", m_phase);
  if (m_dispose_wait_flag) wait_byte_clear(*m_dispose_wait_flag, "Cvhost::VH_DisposeBuffers");
  log.before();
  if (!at_least(vhstatus_buffer)) return kRefused;
  ASIOError err = NAH_DisposeBuffers();
  m_phase.store(vhstatus_inited);
  return closing_on_not_present(err, true);
}

ASIOError Cvhost::VH_Exit() {
  StepLog log("Cvhost::VH_Exit->", "Cvhost::VH_Exit", "Cvhost::VH_Exit<-", m_phase);
  log.before();
  if (!at_least(vhstatus_inited)) return kRefused;
  ASIOError err = NAH_Exit();
  m_phase.store(vhstatus_loaded);
  return closing_on_not_present(err, true);
}

void Cvhost::VH_removeCurrentDriver() {
  StepLog log("Cvhost::VH_removeCurrentDriver->", "Cvhost::VH_removeCurrentDriver", "Cvhost::VH_removeCurrentDriver<-",
              m_phase);
  log.before();
  if (m_phase.load() != vhstatus_loaded) return;
  NAH_removeCurrentDriver();
  m_phase.store(vhstatus_opened);
}

void Cvhost::VH_unload() {
  StepLog log("Cvhost::VH_unload->", "Cvhost::VH_unload", "Cvhost::VH_unload<-", m_phase);
  log.before();
  if (m_phase.load() != vhstatus_opened) return;
  NAH_unload();
  m_phase.store(vhstatus_closed);
}

void Cvhost::VH_force_close() {
  dbg_log("Cvhost::VH_force_close -> ---------------------------------------", nullptr);
  m_f_force_close.store(1);
  VH_Stop();
  dbg_log("Cvhost::VH_force_closewait->", nullptr);
  if (m_in_callback) wait_callbacks_left(*m_in_callback, "Cvhost::VH_force_closewait");
  dbg_log("Cvhost::VH_force_closewait<-", nullptr);
  if (m_vh_callbacks && m_vh_callbacks->asioMessage) m_vh_callbacks->asioMessage(kAsioResetRequest, 0, nullptr, nullptr);
  VH_DisposeBuffers();
  Sleep(20);
  VH_Exit();
  Sleep(20);
  VH_removeCurrentDriver();
  Sleep(20);
  VH_unload();
  m_f_force_close.store(0);
  VH_force_closed();
  dbg_log("Cvhost::VH_force_close <- ---------------------------------------", nullptr);
}

void Cvhost::VH_close_in_order() {
  if (m_phase.load() == vhstatus_closed) return;
  VH_Stop();
  if (m_in_callback) wait_callbacks_left(*m_in_callback, "Cvhost::VH_close_in_order");
  VH_DisposeBuffers();
  VH_Exit();
  VH_removeCurrentDriver();
  VH_unload();
}
