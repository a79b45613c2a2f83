/*
 * Plays the engine's end of two named pipes for driver tests. A server thread takes one client at
 * a time, reads each request, records it, builds a default reply, lets pacing and then the test's
 * script change it, and writes it back. With pacing on, START launches a second thread that sends
 * buffer switches over the callback pipe until STOP, a disconnect or a failed send. The mutex
 * guards the script, the request list and the callback handle, which test threads also reach.
 * Threads are joined before the handles they use are closed.
 */
#include "tests/mixer_asio/fake_engine.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <thread>

#include "common/vasio_audio_map.h"
#include "common/xq_names.h"
#include "mixer_asio/npd_transfer.h"

namespace fake {

namespace {

// Tells whether body bytes follow the header. A positive body_size counts for these codes alone;
// for others it is ignored, since waiting for bytes that never come would stall the byte stream.
bool has_body(const NPA_HEADER& h) {
  switch (h.code) {
    case NPA_FUNCTIONCODE_ASIOINIT:
    case NPA_FUNCTIONCODE_ASIOGETCLOCKSOURCES:
    case NPA_FUNCTIONCODE_ASIOGetChannelInfo:
    case NPA_FUNCTIONCODE_ASIOCreateBuffers:
      return h.body_size > 0;
    case NPA_FUNCTIONCODE_ASIOFuture:
      return h.body_size > 0 && npa_future_has_body(h.param.i32[0]);
    default:
      return false;
  }
}

}  // namespace

FakeEngine::FakeEngine(bool hold_mutex, bool pacing) : m_pacing(pacing) {
  if (hold_mutex) m_mutex = CreateMutexW(nullptr, FALSE, xq_names::kEngineMutex);
  // Manual reset, so once set it stays set for each later wait on the server thread.
  m_stop = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  m_ov.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  m_cb_ov.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  // Auto reset: one outputReady releases one wait of the pacer.
  if (pacing) m_ready_event = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  // Created before the thread starts, so a client can open the pipe as soon as the constructor
  // returns. The single instance is reused for each client in turn.
  m_pipe = CreateNamedPipeW(xq_names::kFunctionPipe, PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED,
                            PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT, 1, NPA_FUNCTION_PIPE_BUFFER,
                            NPA_FUNCTION_PIPE_BUFFER, NPA_PIPE_DEFAULT_TIMEOUT, nullptr);
  m_thread = CreateThread(nullptr, 0, entry, this, 0, nullptr);
}

FakeEngine::~FakeEngine() {
  stop_pacer();
  SetEvent(m_stop);
  if (m_thread) {
    WaitForSingleObject(m_thread, INFINITE);
    CloseHandle(m_thread);
  }
  close_callback();
  if (m_view) UnmapViewOfFile(m_view);
  if (m_map) CloseHandle(m_map);
  if (m_pipe != INVALID_HANDLE_VALUE) CloseHandle(m_pipe);
  for (HANDLE h : {m_stop, m_ov.hEvent, m_cb_ov.hEvent, m_mutex, m_ready_event})
    if (h) CloseHandle(h);
}

void FakeEngine::set_script(Script s) {
  std::lock_guard<std::mutex> l(m_lock);
  m_script = std::move(s);
}

std::vector<Request> FakeEngine::requests() const {
  std::lock_guard<std::mutex> l(m_lock);
  return m_requests;
}

size_t FakeEngine::request_count() const {
  std::lock_guard<std::mutex> l(m_lock);
  return m_requests.size();
}

bool FakeEngine::wait_requests(size_t n, DWORD ms) const {
  // Counts nominal sleep time, not clock time: with ms = 10 it sleeps at 0 and 5, then gives up at
  // 10.
  for (DWORD waited = 0; request_count() < n; waited += 5) {
    if (waited >= ms) return false;
    Sleep(5);
  }
  return true;
}

DWORD WINAPI FakeEngine::entry(LPVOID self) {
  static_cast<FakeEngine*>(self)->serve();
  return 0;
}

bool FakeEngine::read_exact(HANDLE pipe, void* p, DWORD n) {
  return npd_transfer(pipe, false, p, n, &m_ov, m_stop, INFINITE) == npd_transfer_done;
}

void FakeEngine::serve() {
  // As the engine's function-pipe thread: "Pro Audio" where the system permits it.
  DWORD task_index = 0;
  HANDLE task = m_pacing ? AvSetMmThreadCharacteristicsW(WSTR("Pro Audio"), &task_index) : nullptr;
  if (task) AvSetMmThreadPriority(task, AVRT_PRIORITY_CRITICAL);
  serve_clients();
  if (task) AvRevertMmThreadCharacteristics(task);
}

void FakeEngine::serve_clients() {
  if (m_pipe == INVALID_HANDLE_VALUE) return;
  // One client after another, as the engine serves them.
  while (WaitForSingleObject(m_stop, 0) != WAIT_OBJECT_0) {
    ResetEvent(m_ov.hEvent);
    // ERROR_PIPE_CONNECTED means the client opened the pipe before this call, which is a good
    // connection although the call returns FALSE.
    bool connected = ConnectNamedPipe(m_pipe, &m_ov) != FALSE || GetLastError() == ERROR_PIPE_CONNECTED;
    if (!connected && GetLastError() == ERROR_IO_PENDING) {
      HANDLE waits[2] = {m_stop, m_ov.hEvent};
      DWORD moved = 0;
      // The stop event comes first in the array, so it wins when both are signalled.
      if (WaitForMultipleObjects(2, waits, FALSE, INFINITE) != WAIT_OBJECT_0 + 1) {
        CancelIo(m_pipe);
        // Waits for the cancelled connect to finish, because the system may write to m_ov until
        // then.
        GetOverlappedResult(m_pipe, &m_ov, &moved, TRUE);
        return;
      }
      connected = GetOverlappedResult(m_pipe, &m_ov, &moved, FALSE) != FALSE;
    }
    while (connected && serve_one(m_pipe)) {
    }
    // The pacer sends on the callback pipe, so it is joined before that handle is closed.
    stop_pacer();
    DisconnectNamedPipe(m_pipe);
    close_callback();
  }
}

void FakeEngine::close_function() {
  // The server thread finds its next read failed and takes the next client.
  std::lock_guard<std::mutex> l(m_lock);
  DisconnectNamedPipe(m_pipe);
}

// Handles one request; false ends this client's session, true goes on to its next request.
bool FakeEngine::serve_one(HANDLE pipe) {
  Request req;
  if (!read_exact(pipe, &req.header, sizeof(req.header))) return false;
  if (npa_is_function_magic(&req.header) && has_body(req.header)) {
    req.body.resize(static_cast<size_t>(req.header.body_size));
    if (!read_exact(pipe, req.body.data(), static_cast<DWORD>(req.body.size()))) return false;
  }
  Script script;
  {
    std::lock_guard<std::mutex> l(m_lock);
    // Recorded ahead of every check, so requests with a bad magic, unserved codes and DISCONNECT
    // also show up in requests().
    m_requests.push_back(req);
    // The script runs from a copy, outside the lock, so it may itself call requests() or
    // set_script() without deadlock.
    script = m_script;
  }
  if (m_ready_event && req.header.code == NPA_FUNCTIONCODE_ASIOOutputReady) SetEvent(m_ready_event);
  if (!npa_is_function_magic(&req.header) || !npa_function_code_served(req.header.code)) return true;
  if (req.header.code == NPA_FUNCTIONCODE_DISCONNECT) return false;
  // Opened before the INIT reply goes out, so callback_open() is settled when the client reads
  // that reply. If the open fails, m_cb stays invalid and the next INIT tries again.
  if (req.header.code == NPA_FUNCTIONCODE_ASIOINIT && m_cb == INVALID_HANDLE_VALUE) {
    HANDLE cb = CreateFileW(xq_names::kCallbackPipe, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                            FILE_FLAG_OVERLAPPED, nullptr);
    std::lock_guard<std::mutex> l(m_lock);
    m_cb = cb;
  }
  // Starts as a copy of the request, so fields that nobody sets below are echoed to the client.
  NPA_HEADER reply = req.header;
  std::vector<unsigned char> body = req.body;
  default_reply(req, &reply, &body);
  if (m_pacing) pace_reply(req, &reply);
  // The script comes last and can override both the defaults and the paced values.
  const Answer a = script ? script(req, &reply, &body) : Answer::Reply;
  switch (a) {
    case Answer::NoReply:
      return true;
    case Answer::Close:
      return false;
    case Answer::Hang:
      // Keeps the connection open without an answer until the destructor sets m_stop.
      WaitForSingleObject(m_stop, INFINITE);
      return false;
    case Answer::ShortReplyThenClose:
      npd_transfer(pipe, true, &reply, 20, &m_ov, m_stop, 5000);
      return false;
    case Answer::Reply:
      break;
  }
  if (npd_transfer(pipe, true, &reply, sizeof(reply), &m_ov, m_stop, 5000) != npd_transfer_done) return false;
  if (!body.empty() && npd_transfer(pipe, true, body.data(), static_cast<DWORD>(body.size()), &m_ov, m_stop,
                                    5000) != npd_transfer_done)
    return false;
  // Started after the reply is written, so no buffer switch is sent ahead of the answer to START.
  if (m_pacing && req.header.code == NPA_FUNCTIONCODE_ASIOSTART) start_pacer();
  if (req.header.code == NPA_FUNCTIONCODE_ASIOEXIT) close_callback();
  return true;
}

// Replaces the fixed defaults with the running state, and takes rate, buffer size and channels
// from the client's requests.
void FakeEngine::pace_reply(const Request& req, NPA_HEADER* reply) {
  switch (req.header.code) {
    case NPA_FUNCTIONCODE_ASIOGETLATENCIES:
      reply->param.i32[0] = 0;
      // Output latency is one buffer, which matches the delay of the loopback in pace().
      reply->param.i32[1] = m_frames;
      break;
    case NPA_FUNCTIONCODE_ASIOSETSAMPLERATE:
      m_rate = req.header.param.f64[0];
      break;
    case NPA_FUNCTIONCODE_ASIOGETSAMPLERATE:
      reply->param.f64[0] = m_rate;
      break;
    case NPA_FUNCTIONCODE_ASIOGetSamplePosition: {
      const uint64_t pos = static_cast<uint64_t>(m_position.load());
      const uint64_t ns = static_cast<uint64_t>(m_stamp_ns.load());
      // High word first: position 4294967360 becomes {1, 64}.
      reply->param.pos.samples = {static_cast<uint32_t>(pos >> 32), static_cast<uint32_t>(pos)};
      reply->param.pos.stamp = {static_cast<uint32_t>(ns >> 32), static_cast<uint32_t>(ns)};
      break;
    }
    case NPA_FUNCTIONCODE_ASIOCreateBuffers: {
      m_frames = req.header.param.i32[1];
      m_entries.clear();
      const size_t stride = static_cast<size_t>(npa_buffer_info_size(req.header.ptr_size));
      // Walks the entries by the client's own pointer size. A zero stride skips the loop, which
      // would otherwise never advance, and an incomplete last entry is ignored.
      for (size_t off = 0; stride && off + stride <= req.body.size(); off += stride) {
        int32_t in, ch;
        std::memcpy(&in, req.body.data() + off, 4);
        std::memcpy(&ch, req.body.data() + off + 4, 4);
        m_entries.emplace_back(in, ch);
      }
      break;
    }
    case NPA_FUNCTIONCODE_ASIOSTOP:
      // Joins the pacer before the reply is written, so no buffer switch follows the answer to
      // STOP.
      stop_pacer();
      break;
    default:
      break;
  }
}

void FakeEngine::start_pacer() {
  // A repeated START replaces the running pacer instead of adding a second one.
  stop_pacer();
  if (!m_map) {
    // Opened on first use and kept until destruction. If it can't be opened, switches are still
    // sent but nothing is looped back, and the next START tries again.
    m_map = OpenFileMappingW(FILE_MAP_ALL_ACCESS, FALSE, xq_names::kAudioMapping);
    if (m_map) m_view = MapViewOfFile(m_map, FILE_MAP_ALL_ACCESS, 0, 0, 0);
  }
  m_position = 0;
  // Drops an outputReady left from an earlier run, which would otherwise satisfy the first wait.
  ResetEvent(m_ready_event);
  m_pacer_stop = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  m_pacer = CreateThread(nullptr, 0, pacer_entry, this, 0, nullptr);
}

// Does nothing when no pacer runs. The join lasts as long as the pacer's current wait, which may
// be a pipe transfer with a 5000 ms limit.
void FakeEngine::stop_pacer() {
  if (m_pacer) {
    SetEvent(m_pacer_stop);
    WaitForSingleObject(m_pacer, INFINITE);
    CloseHandle(m_pacer);
    CloseHandle(m_pacer_stop);
    m_pacer = m_pacer_stop = nullptr;
  }
}

DWORD WINAPI FakeEngine::pacer_entry(LPVOID self) {
  static_cast<FakeEngine*>(self)->pace();
  return 0;
}

void FakeEngine::pace() {
  using clock = std::chrono::steady_clock;
  // A device's clock: above the host's threads where the system permits it.
  DWORD task_index = 0;
  HANDLE task = AvSetMmThreadCharacteristicsW(WSTR("Pro Audio"), &task_index);
  if (task) AvSetMmThreadPriority(task, AVRT_PRIORITY_CRITICAL);
  // Ask once whether the host takes time info, as the engine does.
  NPA_CALLBACK_MSG ask;
  npa_init_callback(&ask, NPA_CALLBACK_asioMessage);
  ask.header.param.i32[0] = kAsioSupportsTimeInfo;
  NPA_CALLBACK_MSG answer{};
  const bool time_info = send_callback(ask) && read_reply(&answer) && answer.header.result != 0;
  // Fixed for the whole run: 64 frames at 48000 Hz give 1333333 ns, and a later rate change alters
  // it only at the next START.
  const auto period = std::chrono::nanoseconds(static_cast<int64_t>(1e9 * m_frames / m_rate));
  auto deadline = clock::now();
  auto* slots = static_cast<vasio_audio_map*>(m_view);
  for (int64_t n = 0; WaitForSingleObject(m_pacer_stop, 0) != WAIT_OBJECT_0; ++n) {
    const int half = static_cast<int>(n & 1);
    // The host's output of the last period comes back on its input in this one.
    if (slots && n > 0) {
      for (auto [in, ch] : m_entries) {
        if (in || ch < 0 || ch >= static_cast<int32_t>(VASIO_MAX_CHANNELS)) continue;
        // Outputs lie at ch + 32 * half and inputs 64 slots higher. For n = 1 and channel 2, slot
        // 2 is copied to slot 98. Samples are 4 bytes each.
        std::memcpy(slots->slot[ch + 64 + 32 * half], slots->slot[ch + 32 * (1 - half)],
                    static_cast<size_t>(m_frames) * 4);
      }
    }
    const int64_t now_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(clock::now().time_since_epoch()).count();
    // Position and time are stored before the switch is sent, so a host that asks for the sample
    // position on receiving it gets this period's values.
    m_position = n * m_frames;
    m_stamp_ns = now_ns;
    NPA_CALLBACK_MSG m;
    npa_init_callback(&m, time_info ? NPA_CALLBACK_bufferSwitchTimeInfo : NPA_CALLBACK_bufferSwitch);
    m.header.param.i32[0] = half;
    m.header.param.i32[1] = ASIOTrue;
    if (time_info) {
      const uint64_t pos = static_cast<uint64_t>(n * m_frames);
      m.time.timeInfo.samplePosition = {static_cast<uint32_t>(pos >> 32), static_cast<uint32_t>(pos)};
      m.time.timeInfo.systemTime = {static_cast<uint32_t>(static_cast<uint64_t>(now_ns) >> 32),
                                    static_cast<uint32_t>(now_ns)};
      m.time.timeInfo.sampleRate = m_rate;
      m.time.timeInfo.flags = kSystemTimeValid | kSamplePositionValid | kSampleRateValid;
    }
    if (!send_callback(m)) break;
    // Advancing an absolute deadline keeps sleep errors from adding up.
    deadline += period;
    std::this_thread::sleep_until(deadline);
    // A host that is late holds the next period back (briefly) instead of
    // losing it: the test is of the driver's pipes, not of a device clock.
    if (WaitForSingleObject(m_ready_event, 0) != WAIT_OBJECT_0) {
      WaitForSingleObject(m_ready_event, 200);
      // Restarts the schedule from now after a late host. Otherwise a 200 ms delay would leave
      // about 150 periods of 1.33 ms to run without any sleep between them.
      deadline = std::max(deadline, clock::now());
    }
  }
  if (task) AvRevertMmThreadCharacteristics(task);
}

// Works on its arguments alone. The body arrives as a copy of the request's, so codes not handled
// here send it back unchanged.
void FakeEngine::default_reply(const Request& req, NPA_HEADER* reply, std::vector<unsigned char>* body) {
  reply->kind = NPA_KIND_FUNCTION_REPLY;
  reply->result = ASE_OK;
  switch (req.header.code) {
    case NPA_FUNCTIONCODE_ASIOINIT: {
      reply->result = ASIOTrue;
      NPA_DRIVER_INFO info{};
      info.asioVersion = 2;
      info.driverVersion = 100;
      std::strcpy(info.name, "XQ-AGENT_NP");
      body->assign(reinterpret_cast<unsigned char*>(&info), reinterpret_cast<unsigned char*>(&info) + sizeof(info));
      // Fits the answer to the size the client announced, cutting it or padding it with zeros.
      body->resize(static_cast<size_t>(req.header.body_size));
      break;
    }
    case NPA_FUNCTIONCODE_ASIOGETCHANNELS:
      reply->param.i32[0] = 4;
      reply->param.i32[1] = 4;
      break;
    case NPA_FUNCTIONCODE_ASIOGETLATENCIES:
      reply->param.i32[0] = 88;
      reply->param.i32[1] = 88 + 2 * 64;
      break;
    case NPA_FUNCTIONCODE_ASIOGETBUFFERSIZE:
      // Three equal sizes and a zero step leave 64 frames as the one choice.
      reply->param.i32[0] = reply->param.i32[1] = reply->param.i32[2] = 64;
      reply->param.i32[3] = 0;
      break;
    case NPA_FUNCTIONCODE_ASIOGETSAMPLERATE:
      reply->param.f64[0] = 48000.0;
      break;
    case NPA_FUNCTIONCODE_ASIOGETCLOCKSOURCES: {
      reply->param.i32[0] = 1;
      ASIOClockSource c{0, 0, 0, 1, "default_clock"};
      if (body->size() >= sizeof(c)) std::memcpy(body->data(), &c, sizeof(c));
      break;
    }
    case NPA_FUNCTIONCODE_ASIOGetChannelInfo: {
      // A body too short for the structure goes back as it came.
      if (body->size() < sizeof(ASIOChannelInfo)) break;
      ASIOChannelInfo ci;
      std::memcpy(&ci, body->data(), sizeof(ci));
      ci.isActive = 0;
      ci.channelGroup = 0;
      ci.type = ASIOSTInt32LSB;
      // Names count from one: input channel 0 is "In1".
      std::snprintf(ci.name, sizeof(ci.name), ci.isInput ? "In%d" : "Out%d", static_cast<int>(ci.channel + 1));
      std::memcpy(body->data(), &ci, sizeof(ci));
      break;
    }
    case NPA_FUNCTIONCODE_ASIOGetSamplePosition:
      reply->param.pos.samples = {0, 4096};
      reply->param.pos.stamp = {1, 2};
      break;
    default:
      break;
  }
}

bool FakeEngine::callback_open() const {
  std::lock_guard<std::mutex> l(m_lock);
  return m_cb != INVALID_HANDLE_VALUE;
}

// The handle is copied under the lock, but the transfer runs outside it, so a slow client doesn't
// block other users of the lock. This and read_reply() share m_cb_ov, so only one callback
// transfer may be in flight at a time; while the pacer runs, it is the one using them.
bool FakeEngine::send(const void* bytes, size_t n) {
  HANDLE cb;
  {
    std::lock_guard<std::mutex> l(m_lock);
    cb = m_cb;
  }
  return cb != INVALID_HANDLE_VALUE &&
         npd_transfer(cb, true, const_cast<void*>(bytes), static_cast<DWORD>(n), &m_cb_ov, nullptr, 5000) ==
             npd_transfer_done;
}

bool FakeEngine::read_reply(NPA_CALLBACK_MSG* out, DWORD ms) {
  HANDLE cb;
  {
    std::lock_guard<std::mutex> l(m_lock);
    cb = m_cb;
  }
  return cb != INVALID_HANDLE_VALUE &&
         npd_transfer(cb, false, out, sizeof(*out), &m_cb_ov, nullptr, ms) == npd_transfer_done;
}

void FakeEngine::close_callback() {
  std::lock_guard<std::mutex> l(m_lock);
  if (m_cb != INVALID_HANDLE_VALUE) CloseHandle(m_cb);
  m_cb = INVALID_HANDLE_VALUE;
}

}  // namespace fake
