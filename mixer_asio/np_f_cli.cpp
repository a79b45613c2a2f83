// np_f_cli: construction, the connection to the engine's function pipe and
// the request exchange.
#include "mixer_asio/np_f_cli.h"

#include <cstring>

#include "common/dbg_log.h"
#include "common/launcher.h"
#include "common/popup_queue.h"
#include "common/xq_names.h"
#include "mixer_asio/npd_transfer.h"

const char* npd_failure_text(npd_failure f) {
  switch (f) {
    case npd_no_failure: return "";
    case npd_not_initialised: return "The driver is not connected to the mixing engine (init first).";
    case npd_not_reached: return "The mixing engine could not be reached.";
    case npd_busy: return "The mixing engine is in use by another ASIO program.";
    case npd_gone: return "The connection to the mixing engine was lost.";
    case npd_no_mapping: return "The shared audio memory of the mixing engine could not be mapped.";
    case npd_no_callback_pipe: return "The callback pipe for the mixing engine could not be created.";
    case npd_bad_parameter: return "Invalid parameter.";
  }
  return "";
}

namespace {

HANDLE manual_event() { return CreateEventW(nullptr, TRUE, FALSE, nullptr); }

}  // namespace

np_f_cli::np_f_cli() {
  // Only a mapping this object made is cleared: another object's or the
  // engine's buffers may be streaming in it.
  const DWORD map_error = vasio_map_open(&m_map);
  if (map_error == 0 && m_map.created) vasio_map_clear(&m_map);
  dbg_log("np_f_cli::np_f_cli", "->");
  dbg_set_module_tag("np_cli");
  dbg_set_console(false);
  m_stop_event = manual_event();
  m_ready_event = manual_event();
  m_req_ov.hEvent = manual_event();
  m_ready_ov.hEvent = manual_event();
  npa_init_request(&m_output_ready, NPA_FUNCTIONCODE_ASIOOutputReady);
  if (map_error) {
    dbg_logf("np_f_cli::np_f_cli", "mapping failed, gle:%d", static_cast<int>(map_error));
    m_failure.store(npd_no_mapping);
  } else {
    m_failure.store(npd_no_failure);
  }
  dbg_log("np_f_cli::np_f_cli", "<-");
}

np_f_cli::~np_f_cli() {
  dbg_log("np_f_cli::~np_f_cli", "->");
  npd_end_session();
  dbg_log("np_f_cli::~np_f_cli", "<-");
  vasio_map_close(&m_map);
  for (HANDLE h : {m_stop_event, m_ready_event, m_req_ov.hEvent, m_ready_ov.hEvent})
    if (h) CloseHandle(h);
}

void np_f_cli::npd_end_session() {
  if (npd_connected()) npd_ASIOExit();
  cbs_stop_thread();
}

void np_f_cli::npd_connect() {
  // Opening, not creating: an engine that is starting this instant must not be refused its own mutex.
  HANDLE mutex = OpenMutexW(SYNCHRONIZE, FALSE, xq_names::kEngineMutex);
  if (mutex) {
    CloseHandle(mutex);
  } else if (GetLastError() == ERROR_FILE_NOT_FOUND) {
    dbg_log("np_f_cli::npd_connect", "mixer absent, starting it");
    launch_program(xq_names::kEngineProgram, xq_names::kInstallFolder, true);
  }
  DWORD error = 0;
  for (DWORD i = 0; i < NPD_CONNECT_TRIES; ++i) {
    HANDLE h = CreateFileW(xq_names::kFunctionPipe, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                           FILE_FLAG_OVERLAPPED, nullptr);
    error = GetLastError();
    dbg_logf("np_f_cli::npd_connect", "m_hnp_function:%p, gle:%d", static_cast<void*>(h), static_cast<int>(error));
    if (h != INVALID_HANDLE_VALUE) {
      CCSLock lock(m_write_lock);
      m_hnp_function = h;
      return;
    }
    Sleep(NPD_CONNECT_PAUSE_MS);
  }
  if (error == ERROR_PIPE_BUSY) {
    popup_message("ASIO in use");
    npd_fail(npd_busy);
  } else {
    npd_fail(npd_not_reached);
  }
}

void np_f_cli::npd_close_function_pipe() {
  CCSLock lock(m_write_lock);
  if (m_hnp_function != INVALID_HANDLE_VALUE) CloseHandle(m_hnp_function);
  m_hnp_function = INVALID_HANDLE_VALUE;
}

bool np_f_cli::npd_write_locked(const void* p, DWORD n, OVERLAPPED* ov) {
  return npd_transfer(m_hnp_function, true, const_cast<void*>(p), n, ov, nullptr, NPD_REPLY_TIMEOUT_MS) ==
         npd_transfer_done;
}

bool np_f_cli::npd_begin(const char* place, uint32_t code) {
  dbg_log(place, "->");
  if (!npd_connected()) {
    if (m_failure.load() == npd_no_failure) npd_fail(npd_not_initialised);
    return false;
  }
  npa_init_request(&m_req, code);
  return true;
}

bool np_f_cli::npd_transact(const char* place, const void* body, void* reply_body) {
  const uint32_t code = m_req.code;
  const int32_t size = m_req.body_size;
  bool ok;
  {
    CCSLock lock(m_write_lock);
    ok = npd_connected() && npd_write_locked(&m_req, sizeof(m_req), &m_req_ov) &&
         (size == 0 || npd_write_locked(body, static_cast<DWORD>(size), &m_req_ov));
  }
  // Only this thread closes the handle, so it stays valid for the reads.
  ok = ok && npd_transfer(m_hnp_function, false, &m_req, sizeof(m_req), &m_req_ov, nullptr, NPD_REPLY_TIMEOUT_MS) ==
                 npd_transfer_done;
  if (ok && (!npa_is_function_magic(&m_req) || m_req.code != code || m_req.body_size != size)) {
    dbg_logf(place, " reply of another request: code:%x body_size:%d", static_cast<unsigned>(m_req.code),
             static_cast<int>(m_req.body_size));
    ok = false;
  }
  ok = ok && (size == 0 || npd_transfer(m_hnp_function, false, reply_body, static_cast<DWORD>(size), &m_req_ov,
                                        nullptr, NPD_REPLY_TIMEOUT_MS) == npd_transfer_done);
  if (!ok) {
    dbg_logf(place, " GetLastError:%d", static_cast<int>(GetLastError()));
    npd_close_function_pipe();
    npd_fail(npd_gone);
  }
  return ok;
}

ASIOError np_f_cli::npd_simple(const char* place, uint32_t code) {
  if (!npd_begin(place, code) || !npd_transact(place, nullptr, nullptr)) return ASE_NotPresent;
  dbg_logf(place, " <- return:%d", static_cast<int>(m_req.result));
  return m_req.result;
}

ASIOBool np_f_cli::npd_ASIOInit(NPA_DRIVER_INFO* info) {
  static const char kPlace[] = "np_f_cli::npd_ASIOInit";
  npd_end_session();  // a second init starts afresh
  m_state = 1;
  dbg_log(kPlace, "->");
  if (!m_map.view) {
    npd_fail(npd_no_mapping);
    return ASIOFalse;
  }
  m_exit_sent.store(false);
  m_cbs_ready.store(0);
  ResetEvent(m_ready_event);
  ResetEvent(m_stop_event);
  m_cbs_thread = CreateThread(nullptr, 0, cbs_svr_entry, this, 0, nullptr);
  if (!m_cbs_thread) {
    npd_fail(npd_no_callback_pipe);
    return ASIOFalse;
  }
  npd_connect();
  for (DWORD waited = 0; waited < NPD_READY_WAIT_MS; waited += 100) {
    if (WaitForSingleObject(m_ready_event, 100) == WAIT_OBJECT_0) break;
    dbg_log("npd_ASIOInit() ", "Sleep()");
  }
  if (!npd_connected()) return ASIOFalse;  // the reason is the connection's
  if (m_cbs_ready.load() != 1) {
    // Without a callback pipe the engine could never call the host back: no INIT.
    npd_close_function_pipe();
    npd_fail(npd_no_callback_pipe);
    return ASIOFalse;
  }
  npa_init_request(&m_req, NPA_FUNCTIONCODE_ASIOINIT);
  m_req.body_size = sizeof(NPA_DRIVER_INFO);
  if (!npd_transact(kPlace, info, m_scratch)) return ASIOFalse;
  std::memcpy(info, m_scratch, sizeof(NPA_DRIVER_INFO));
  if (reinterpret_cast<const unsigned char*>(&m_req)[48] != 0) {
    dbg_set_console(true);
    open_debug_console();
  }
  dbg_logf(kPlace, " <- return:%d", static_cast<int>(m_req.result));
  if (m_req.result != ASIOFalse) npd_fail(npd_no_failure);
  return m_req.result;
}

ASIOError np_f_cli::npd_ASIOExit() {
  static const char kPlace[] = "np_f_cli::npd_ASIOExit";
  dbg_log(kPlace, "->");
  if (!npd_connected()) {
    m_state = 0;
    return ASE_NotPresent;
  }
  // Set first: the engine ends the callback pipe on EXIT, which is no loss of the engine.
  m_exit_sent.store(true);
  npa_init_request(&m_req, NPA_FUNCTIONCODE_ASIOEXIT);
  const ASIOError result = npd_transact(kPlace, nullptr, nullptr) ? m_req.result : ASE_NotPresent;
  {
    CCSLock lock(m_write_lock);
    if (npd_connected()) {
      NPA_HEADER disconnect;
      npa_init_request(&disconnect, NPA_FUNCTIONCODE_DISCONNECT);
      npd_write_locked(&disconnect, sizeof(disconnect), &m_req_ov);
    }
  }
  npd_close_function_pipe();
  dbg_logf(kPlace, " <- return:%d", static_cast<int>(result));
  m_state = 0;
  return result;
}

ASIOError np_f_cli::npd_ASIOOutputReady() {
  static std::atomic<uint32_t> calls{0};
  const bool log = calls.fetch_add(1) % 1000 == 0;
  if (log) dbg_log("np_f_cli::npd_ASIOOutputReady", "->");
  {
    CCSLock lock(m_write_lock);
    if (npd_connected()) npd_write_locked(&m_output_ready, sizeof(m_output_ready), &m_ready_ov);
  }
  if (log) dbg_log("np_f_cli::npd_ASIOOutputReady", " <-");
  return ASE_OK;
}
