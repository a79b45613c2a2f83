// np_f_cli: the callback-pipe server thread. It reads the engine's 256-byte
// callback messages and calls this object's copy of the host's callbacks on
// its own thread; the two answered callbacks get the message back.
#include <cstring>

#include "common/dbg_log.h"
#include "common/xq_names.h"
#include "mixer_asio/np_f_cli.h"
#include "mixer_asio/npd_transfer.h"

namespace {

int32_t i32_at(const unsigned char* msg, size_t off) {
  int32_t v;
  std::memcpy(&v, msg + off, sizeof(v));
  return v;
}

}  // namespace

DWORD WINAPI np_f_cli::cbs_svr_entry(LPVOID self) {
  static_cast<np_f_cli*>(self)->cbs_svr();
  return 0;
}

void np_f_cli::cbs_stop_thread() {
  if (!m_cbs_thread) return;
  SetEvent(m_stop_event);
  WaitForSingleObject(m_cbs_thread, INFINITE);
  CloseHandle(m_cbs_thread);
  m_cbs_thread = nullptr;
}

void np_f_cli::cbs_svr() {
  HANDLE pipe = CreateNamedPipeW(xq_names::kCallbackPipe, PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED,
                                 PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT, 1, NPA_CALLBACK_PIPE_BUFFER,
                                 NPA_CALLBACK_PIPE_BUFFER, NPA_PIPE_DEFAULT_TIMEOUT, nullptr);
  dbg_logf("CreateNamedPipeA", "hSvr:%p, gle:%d", static_cast<void*>(pipe), static_cast<int>(GetLastError()));
  OVERLAPPED ov{};
  ov.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (pipe == INVALID_HANDLE_VALUE || !ov.hEvent) {
    if (pipe != INVALID_HANDLE_VALUE) CloseHandle(pipe);
    if (ov.hEvent) CloseHandle(ov.hEvent);
    m_cbs_ready.store(-1);
    SetEvent(m_ready_event);
    return;
  }
  bool stopped = WaitForSingleObject(m_stop_event, 100) == WAIT_OBJECT_0;
  m_cbs_ready.store(1);
  SetEvent(m_ready_event);

  bool connected = false;
  if (!stopped) {
    dbg_log("ConnectNamedPipe ->", "");
    if (ConnectNamedPipe(pipe, &ov)) {
      connected = true;
    } else if (GetLastError() == ERROR_PIPE_CONNECTED) {
      connected = true;
    } else if (GetLastError() == ERROR_IO_PENDING) {
      HANDLE waits[2] = {m_stop_event, ov.hEvent};
      DWORD moved = 0;
      if (WaitForMultipleObjects(2, waits, FALSE, INFINITE) == WAIT_OBJECT_0 + 1) {
        connected = GetOverlappedResult(pipe, &ov, &moved, FALSE) != FALSE;
      } else {
        CancelIo(pipe);
        GetOverlappedResult(pipe, &ov, &moved, TRUE);
        stopped = true;
      }
    }
    dbg_log("ConnectNamedPipe <-", "");
  }

  HANDLE task = nullptr;
  if (connected) {
    DWORD index = 0;
    task = AvSetMmThreadCharacteristicsW(WSTR("Pro Audio"), &index);
    if (!task || !AvSetMmThreadPriority(task, AVRT_PRIORITY_CRITICAL))
      dbg_logf("np_f_cli::cbs_svr", "Pro Audio refused, gle:%d", static_cast<int>(GetLastError()));
  }
  while (connected && !stopped) {
    const int r = cbs_read_message(pipe, &ov);
    if (r < 0) stopped = true;
    if (r <= 0) break;
    if (!cbs_dispatch(pipe, &ov)) break;
  }
  if (connected && WaitForSingleObject(m_stop_event, 0) == WAIT_OBJECT_0) stopped = true;
  // The engine went away under a host that still expects callbacks: one reset request.
  if (connected && !stopped && !m_exit_sent.load()) {
    if (auto asio_message = m_cb_asioMessage.load()) asio_message(kAsioResetRequest, 0, nullptr, nullptr);
  }
  if (task) AvRevertMmThreadCharacteristics(task);
  m_cbs_ready.store(0);
  if (connected && !stopped) FlushFileBuffers(pipe);
  DisconnectNamedPipe(pipe);
  CloseHandle(pipe);
  CloseHandle(ov.hEvent);
}

// 1: one whole message in m_cb; 0: the pipe ended (also in the middle of a
// message, which is then dropped); -1: the stop event.
int np_f_cli::cbs_read_message(HANDLE pipe, OVERLAPPED* ov) {
  switch (npd_transfer(pipe, false, m_cb, sizeof(m_cb), ov, m_stop_event, INFINITE)) {
    case npd_transfer_done:
      return 1;
    case npd_transfer_stopped:
      return -1;
    case npd_transfer_failed:
      break;
  }
  dbg_log("np_f_cli::cbs_svr", " mixer driver has closed named-pipe for callback");
  return 0;
}

bool np_f_cli::cbs_write_reply(HANDLE pipe, OVERLAPPED* ov) {
  m_cb[offsetof(NPA_HEADER, kind)] = NPA_KIND_CALLBACK_REPLY;
  return npd_transfer(pipe, true, m_cb, sizeof(m_cb), ov, m_stop_event, INFINITE) == npd_transfer_done;
}

// A switch with a whole message already behind it came a period or more late:
// the engine has moved on to the other half, so a host that filled this one now
// would be heard a buffer late for the rest of the stream. The host misses it.
bool np_f_cli::cbs_switch_is_stale(HANDLE pipe) {
  DWORD waiting = 0;
  if (!PeekNamedPipe(pipe, nullptr, 0, nullptr, &waiting, nullptr) || waiting < sizeof(m_cb)) return false;
  m_stale_switches.fetch_add(1, std::memory_order_relaxed);
  return true;
}

bool np_f_cli::cbs_dispatch(HANDLE pipe, OVERLAPPED* ov) {
  const auto* h = reinterpret_cast<const NPA_HEADER*>(m_cb);
  if (!npa_is_callback_magic(h)) return true;
  uint32_t code;
  std::memcpy(&code, m_cb + offsetof(NPA_HEADER, code), sizeof(code));
  const int32_t index = i32_at(m_cb, 48);
  const ASIOBool direct = i32_at(m_cb, 52);
  switch (code) {
    case NPA_CALLBACK_bufferSwitch:
      if ((index != 0 && index != 1) || cbs_switch_is_stale(pipe)) return true;
      if (auto f = m_cb_bufferSwitch.load()) f(index, direct);
      return true;
    case NPA_CALLBACK_bufferSwitchTimeInfo:
      if ((index != 0 && index != 1) || cbs_switch_is_stale(pipe)) return true;
      if (auto f = m_cb_bufferSwitchTimeInfo.load()) f(reinterpret_cast<ASIOTime*>(m_cb + 64), index, direct);
      return true;
    case NPA_CALLBACK_sampleRateDidChange:
      if (auto f = m_cb_sampleRateDidChange.load()) {
        double rate;
        std::memcpy(&rate, m_cb + 56, sizeof(rate));
        dbg_log("cbf_sampleRateChanged() ", "");
        f(rate);
      }
      return cbs_write_reply(pipe, ov);
    case NPA_CALLBACK_asioMessage: {
      double opt;
      std::memcpy(&opt, m_cb + 56, sizeof(opt));
      const int32_t selector = index, value = direct;
      dbg_logf("cbc_asioMessage", "selector:%d value:%d, message:%lf", selector, value, opt);
      int32_t result = 0;
      if (auto f = m_cb_asioMessage.load()) {
        dbg_log("cbf_asioMessages() ", "");
        result = f(selector, value, m_cb + 56, nullptr);
      }
      std::memcpy(m_cb + offsetof(NPA_HEADER, result), &result, sizeof(result));
      const bool ok = cbs_write_reply(pipe, ov);
      dbg_logf("cbc_asioMessage (end)", "return:%d selector:%d value:%d, message:%lf", result, selector, value, opt);
      return ok;
    }
    default:
      return true;
  }
}
