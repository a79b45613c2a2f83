// A stand-in for the mixing engine's side of the agent protocol, written from
// the wire layout: it holds the engine's mutex, serves the function pipe,
// records every request byte for byte, answers from a script (defaults as the
// engine answers), and opens the callback pipe on INIT so that a test can
// send callbacks and read their replies.
#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <vector>

#include "common/npa_protocol.h"
#include "platform/win32.h"

namespace fake {

struct Request {
  NPA_HEADER header;
  std::vector<unsigned char> body;
};

// What the script does with a request (after it may have changed the reply).
enum class Answer { Reply, NoReply, Close, ShortReplyThenClose, Hang };

class FakeEngine {
 public:
  using Script = std::function<Answer(const Request& req, NPA_HEADER* reply, std::vector<unsigned char>* body)>;

  // pacing: from START to STOP the engine sends a buffer switch every period
  // (time info when the host takes it) and loops each client output back to
  // the same input one buffer later, reporting that buffer as its latency; a
  // period waits (at most 200 ms) for the host's outputReady of the last one.
  explicit FakeEngine(bool hold_mutex = true, bool pacing = false);
  ~FakeEngine();
  FakeEngine(const FakeEngine&) = delete;
  FakeEngine& operator=(const FakeEngine&) = delete;

  void set_script(Script s);
  std::vector<Request> requests() const;
  size_t request_count() const;
  // Waits until `n` requests have come (false after `ms`).
  bool wait_requests(size_t n, DWORD ms = 10000) const;

  // The callback pipe, opened at INIT.
  bool callback_open() const;
  bool send(const void* bytes, size_t n);
  bool send_callback(const NPA_CALLBACK_MSG& m) { return send(&m, sizeof(m)); }
  // One 256-byte reply; false when none comes within `ms`.
  bool read_reply(NPA_CALLBACK_MSG* out, DWORD ms = 5000);
  void close_callback();
  // Ends the function-pipe connection as an engine that has gone would.
  void close_function();

  static void default_reply(const Request& req, NPA_HEADER* reply, std::vector<unsigned char>* body);

 private:
  static DWORD WINAPI entry(LPVOID self);
  void serve();
  void serve_clients();
  bool serve_one(HANDLE pipe);
  bool read_exact(HANDLE pipe, void* p, DWORD n);
  void pace_reply(const Request& req, NPA_HEADER* reply);
  void start_pacer();
  void stop_pacer();
  static DWORD WINAPI pacer_entry(LPVOID self);
  void pace();

  HANDLE m_mutex = nullptr;
  HANDLE m_stop = nullptr;
  HANDLE m_thread = nullptr;
  HANDLE m_pipe = INVALID_HANDLE_VALUE;
  HANDLE m_cb = INVALID_HANDLE_VALUE;
  OVERLAPPED m_ov{};
  OVERLAPPED m_cb_ov{};
  const bool m_pacing;
  HANDLE m_pacer = nullptr;
  HANDLE m_pacer_stop = nullptr;
  HANDLE m_ready_event = nullptr;  // outputReady came
  std::atomic<int64_t> m_position{0};
  std::atomic<int64_t> m_stamp_ns{0};
  double m_rate = 48000.0;
  int32_t m_frames = 64;
  std::vector<std::pair<int32_t, int32_t>> m_entries;  // isInput, channelNum of the client's buffers
  void* m_view = nullptr;
  HANDLE m_map = nullptr;
  mutable std::mutex m_lock;
  Script m_script;
  std::vector<Request> m_requests;
};

}  // namespace fake
