// The engine's two pipes per period while a client streams: the mixer core
// and Cvasio in this process hosting the device ASIO driver (XQ-Wren
// stand-in, 48 kHz), and a client written from the wire layout on a "Pro
// Audio" thread of its own, serving the callback pipe as the mixer ASIO
// driver does and answering each buffer switch with outputReady. Prints per
// size, median / p99 / max:
//   - callback wake: the engine's send of a buffer switch -> the client's read returns;
//   - outputReady wake: the client's write -> the function-pipe thread's wait returns
//     (and how many were already there when it looked, no wait at all);
//   - the engine's buffer switch (mix, device outputReady, send): thread CPU time and wall time per period;
// and, in the same run with the same layer and priorities, a bare 256-byte round trip
// over a named pipe, back to back and paced (and half of it, a one-way figure
// beside the wakes).
//
//   xq-vasiobench [--seconds N]   (10 s per size by default)
//
// The function-pipe thread's wake is seen by wrapping the layer's
// WaitForMultipleObjects in this program (the engine's objects are linked in,
// so their calls come here first); nothing of the engine is changed.
#include <dlfcn.h>
#include <sched.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include "common/npa_protocol.h"
#include "common/xq_names.h"
#include "mixer/cvasio.h"
#include "mixer/mixer_core.h"
#include "mixer/pipe_io.h"
#include "tools/bench/bench_support.h"

namespace {

constexpr double kRate = 48000;
HANDLE g_stop = nullptr;  // the engine's stop event: names the function-pipe thread's waits
std::atomic<int64_t> g_wake_ns[1 << 16];
std::atomic<uint32_t> g_wakes{0};

}  // namespace

extern "C" DWORD WINAPI WaitForMultipleObjects(DWORD n, const HANDLE* handles, BOOL all, DWORD ms) {
  using Fn = DWORD (*)(DWORD, const HANDLE*, BOOL, DWORD);
  static Fn real = reinterpret_cast<Fn>(dlsym(RTLD_NEXT, "WaitForMultipleObjects"));
  const DWORD r = real(n, handles, all, ms);
  if (n == 2 && handles[1] == g_stop && g_stop && r == WAIT_OBJECT_0) {
    const uint32_t i = g_wakes.fetch_add(1, std::memory_order_relaxed);
    g_wake_ns[i % (1 << 16)].store(bench::mono_ns(), std::memory_order_release);
  }
  return r;
}

namespace {

std::atomic<int> g_policy{-1};  // what the client's thread got

void join_pro_audio() {
  DWORD task = 0;
  if (HANDLE h = AvSetMmThreadCharacteristicsW(u"Pro Audio", &task)) AvSetMmThreadPriority(h, AVRT_PRIORITY_CRITICAL);
  SetThreadPriority(GetCurrentThread(), THREAD_PRIORITY_TIME_CRITICAL);
  g_policy = sched_getscheduler(0);
}

// Per-period records, written by one thread each, read after the run.
struct Periods {
  explicit Periods(size_t n) : cpu(n), wall(n), send(n), send_cpu(n), read(n), ready(n) {}
  std::vector<int64_t> cpu, wall;  // the engine's buffer switch
  std::vector<int64_t> send;       // the engine's send, by sequence
  std::vector<int64_t> send_cpu;   // its CPU time
  std::vector<int64_t> read;       // the client's read, by sequence
  std::vector<int64_t> ready;      // the client's outputReady write
  std::atomic<size_t> switches{0}, reads{0}, readies{0};
};
Periods* g_p = nullptr;
ASIOCallbacks g_device{};  // the engine's own callbacks to the device driver
Cvasio* g_vasio = nullptr;
std::atomic<uint32_t> g_seq{0};

// Around the engine's device callbacks: its whole buffer switch.
template <class F>
auto timed_switch(F f) {
  const int64_t w0 = bench::mono_ns(), c0 = bench::thread_cpu_ns();
  auto r = f();
  const size_t n = g_p->switches.load(std::memory_order_relaxed);
  if (n < g_p->cpu.size()) {
    g_p->cpu[n] = bench::thread_cpu_ns() - c0;
    g_p->wall[n] = bench::mono_ns() - w0;
    g_p->switches.store(n + 1, std::memory_order_relaxed);
  }
  return r;
}
void dev_switch(int32_t i, ASIOBool d) {
  timed_switch([&] {
    g_device.bufferSwitch(i, d);
    return 0;
  });
}
ASIOTime* dev_time(ASIOTime* t, int32_t i, ASIOBool d) {
  return timed_switch([&] { return g_device.bufferSwitchTimeInfo(t, i, d); });
}

// Between the mixer core and the senders: the send's time and a sequence
// number travel in the time record's reserved words.
ASIOTime* client_time(ASIOTime* t, int32_t i, ASIOBool d) {
  ASIOTime stamped = t ? *t : ASIOTime{};
  const uint32_t seq = g_seq.fetch_add(1, std::memory_order_relaxed);
  stamped.reserved[2] = static_cast<int32_t>(seq);
  const int64_t c0 = bench::thread_cpu_ns(), now = bench::mono_ns();
  if (seq < g_p->send.size()) g_p->send[seq] = now;
  ASIOTime* r = g_vasio->m_client_callbacks.bufferSwitchTimeInfo(&stamped, i, d);
  if (seq < g_p->send.size()) g_p->send_cpu[seq] = bench::thread_cpu_ns() - c0;
  return r;
}
void client_switch(int32_t i, ASIOBool d) { g_vasio->m_client_callbacks.bufferSwitch(i, d); }
void client_rate(ASIOSampleRate r) { g_vasio->m_client_callbacks.sampleRateDidChange(r); }
int32_t client_message(int32_t s, int32_t v, void* m, double* o) {
  return g_vasio->m_client_callbacks.asioMessage(s, v, m, o);
}
ASIOCallbacks g_client_probes = {client_switch, client_rate, client_message, client_time};

// The client: the callback pipe it serves and the function pipe it calls.
class Client {
 public:
  bool connect() {
    cb_ = CreateNamedPipeW(xq_names::kCallbackPipe, PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED,
                           PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT, 1, 512, 512, 1000, nullptr);
    if (cb_ == INVALID_HANDLE_VALUE) return false;
    ov_.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    ConnectNamedPipe(cb_, &ov_);
    for (int i = 0; i < 500 && fn_ == INVALID_HANDLE_VALUE; ++i) {
      fn_ = CreateFileW(xq_names::kFunctionPipe, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
      if (fn_ == INVALID_HANDLE_VALUE) Sleep(10);
    }
    return fn_ != INVALID_HANDLE_VALUE;
  }
  ~Client() {
    if (fn_ != INVALID_HANDLE_VALUE) CloseHandle(fn_);
    if (cb_ != INVALID_HANDLE_VALUE) CloseHandle(cb_);
    CloseHandle(ov_.hEvent);
    CloseHandle(event_);
  }
  bool send(const NPA_HEADER& h, const void* body = nullptr) {
    DWORD w = 0;
    if (!WriteFile(fn_, &h, sizeof h, &w, nullptr)) return false;
    return h.body_size == 0 || WriteFile(fn_, body, static_cast<DWORD>(h.body_size), &w, nullptr);
  }
  NPA_HEADER call(uint32_t code, void* body = nullptr, int32_t body_size = 0, int32_t p0 = 0, int32_t p1 = 0) {
    NPA_HEADER h;
    npa_init_request(&h, code);
    h.ptr_size = 8;
    h.body_size = body_size;
    h.param.i32[0] = p0;
    h.param.i32[1] = p1;
    NPA_HEADER r{};
    DWORD got = 0;
    if (send(h, body) && ReadFile(fn_, &r, sizeof r, &got, nullptr) && body_size > 0)
      ReadFile(fn_, body, static_cast<DWORD>(body_size), &got, nullptr);
    return r;
  }
  bool next(NPA_CALLBACK_MSG* m, DWORD limit_ms) { return pipe_read_full(cb_, m, sizeof *m, event_, nullptr, limit_ms); }
  bool answer(NPA_CALLBACK_MSG m, int32_t result) {
    m.header.kind = NPA_KIND_CALLBACK_REPLY;
    m.header.result = result;
    return pipe_write_full(cb_, &m, sizeof m, event_, nullptr, 1000);
  }

 private:
  HANDLE cb_ = INVALID_HANDLE_VALUE, fn_ = INVALID_HANDLE_VALUE;
  OVERLAPPED ov_{};
  HANDLE event_ = CreateEventW(nullptr, TRUE, FALSE, nullptr);
};

// The client's callback thread: each buffer switch read, its output slots
// written, outputReady sent.
void client_loop(Client& c, Cvasio& v, int32_t frames, std::atomic<bool>& run) {
  join_pro_audio();
  NPA_CALLBACK_MSG m{};
  while (run.load(std::memory_order_relaxed) && c.next(&m, 1000)) {
    const int64_t now = bench::mono_ns();
    if (m.header.code == NPA_CALLBACK_asioMessage) {
      c.answer(m, m.header.param.i32[0] == kAsioSupportsTimeInfo ? 1 : 0);
      continue;
    }
    if (m.header.code != NPA_CALLBACK_bufferSwitchTimeInfo) continue;
    const auto seq = static_cast<uint32_t>(m.time.reserved[2]);
    if (seq < g_p->read.size()) g_p->read[seq] = now;
    g_p->reads.fetch_add(1, std::memory_order_relaxed);
    const int half = m.header.param.i32[0] & 1;
    for (int ch = 0; ch < 2; ++ch) std::memset(v.m_map.view->slot[ch + 32 * half], 0x11, frames * 4);
    NPA_HEADER h;
    npa_init_request(&h, NPA_FUNCTIONCODE_ASIOOutputReady);
    h.ptr_size = 8;
    const size_t n = g_p->readies.load(std::memory_order_relaxed);
    if (n < g_p->ready.size()) {
      g_p->ready[n] = bench::mono_ns();
      g_p->readies.store(n + 1, std::memory_order_relaxed);
    }
    c.send(h);
  }
}

std::vector<double> us(const std::vector<int64_t>& ns, size_t n) {
  std::vector<double> out;
  for (size_t i = 0; i < n && i < ns.size(); ++i) out.push_back(static_cast<double>(ns[i]) / 1e3);
  return out;
}

void print(const char* what, const std::vector<double>& v, const char* extra = "") {
  const bench::Summary s = bench::summarise(v);
  std::printf("  %-34s median %7.1f  p99 %7.1f  max %8.1f us  (%zu)%s\n", what, s.median, s.p99, s.max, v.size(), extra);
}

int stream(int32_t frames, double seconds) {
  if (!bench::store_buffer_size(static_cast<DWORD>(frames))) return 1;
  const size_t cap = static_cast<size_t>(seconds * kRate / frames) + 64;
  Periods p(cap);
  g_p = &p;
  g_seq = 0;
  g_wakes = 0;
  auto core = std::make_unique<CMixerCore>();
  auto vasio = std::make_unique<Cvasio>();
  g_vasio = vasio.get();
  g_stop = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  g_device = core->device_callbacks;
  core->device_callbacks.bufferSwitch = dev_switch;
  core->device_callbacks.bufferSwitchTimeInfo = dev_time;
  vasio->start_server(core.get(), g_stop);
  core->m_vasio_callbacks = &g_client_probes;

  Client c;
  int rc = 0;
  if (!c.connect()) {
    std::fprintf(stderr, "no function pipe\n");
    rc = 1;
  }
  NPA_DRIVER_INFO info{};
  if (!rc && c.call(NPA_FUNCTIONCODE_ASIOINIT, &info, sizeof info).result != ASIOTrue) {
    std::fprintf(stderr, "ASIOINIT refused\n");
    rc = 1;
  }
  std::atomic<bool> run{true};
  std::thread client;
  if (!rc) {
    unsigned char entries[4 * 24] = {};
    const int32_t e[4][2] = {{1, 0}, {1, 1}, {0, 0}, {0, 1}};
    for (int i = 0; i < 4; ++i) std::memcpy(entries + 24 * i, e[i], 8);
    c.call(NPA_FUNCTIONCODE_ASIOCreateBuffers, entries, sizeof entries, 4, frames);
    client = std::thread(client_loop, std::ref(c), std::ref(*vasio), frames, std::ref(run));
    if (c.call(NPA_FUNCTIONCODE_ASIOSTART).result != ASE_OK) {
      std::fprintf(stderr, "ASIOSTART failed\n");
      rc = 1;
    }
  }
  if (!rc) {
    const DWORD begin = GetTickCount();
    const size_t periods = static_cast<size_t>(seconds * kRate / frames);
    while (p.reads.load() < periods && GetTickCount() - begin < static_cast<DWORD>(seconds * 3000 + 5000)) Sleep(20);
  }
  // The outputReady requests still go while the stop is asked for: the stop
  // request waits for the client thread's last write.
  run = false;
  if (client.joinable()) client.join();
  if (!rc) {
    c.call(NPA_FUNCTIONCODE_ASIOSTOP);
    c.call(NPA_FUNCTIONCODE_ASIOEXIT);
  }
  const uint32_t missed = vasio->missed_periods();
  vasio->stop_server(5000);
  core->VH_close_in_order();
  vasio.reset();
  core.reset();
  CloseHandle(g_stop);
  g_stop = nullptr;
  if (rc) return rc;

  // Callback wake: by sequence, both ends seen, the first 10 periods left out (start-up).
  const size_t sent = std::min<size_t>(g_seq.load(), cap);
  std::vector<double> cb, send_cpu;
  for (size_t i = 10; i < sent; ++i) {
    if (p.send[i] && p.read[i]) cb.push_back(static_cast<double>(p.read[i] - p.send[i]) / 1e3);
    send_cpu.push_back(static_cast<double>(p.send_cpu[i]) / 1e3);
  }
  // outputReady wake: the first wake after each write and before the next one.
  const size_t readies = std::min(p.readies.load(), cap);
  std::vector<int64_t> wakes;
  const uint32_t nw = std::min<uint32_t>(g_wakes.load(), 1 << 16);
  for (uint32_t i = 0; i < nw; ++i) wakes.push_back(g_wake_ns[i].load());
  std::sort(wakes.begin(), wakes.end());
  std::vector<double> ready;
  size_t at_once = 0;
  for (size_t i = 10; i < readies; ++i) {
    const int64_t w = p.ready[i], next = i + 1 < readies ? p.ready[i + 1] : INT64_MAX;
    auto it = std::lower_bound(wakes.begin(), wakes.end(), w);
    if (it != wakes.end() && *it < next) ready.push_back(static_cast<double>(*it - w) / 1e3);
    else ++at_once;
  }
  const size_t switches = std::min(p.switches.load(), cap);
  std::printf("%4d frames, period %.1f us: %zu buffer switches, %zu read by the client, %u dropped (missed); client "
              "thread %s\n",
              frames, frames * 1e6 / kRate, switches, p.reads.load(), missed,
              g_policy == SCHED_FIFO ? "SCHED_FIFO" : g_policy == SCHED_RR ? "SCHED_RR" : "not real-time");
  print("callback wake (send -> read)", cb);
  char note[96];
  std::snprintf(note, sizeof note, ", %zu already there (no wait)", at_once);
  print("outputReady wake (write -> wake)", ready, note);
  std::vector<int64_t> cpu(p.cpu.begin() + std::min<size_t>(10, switches), p.cpu.begin() + switches);
  std::vector<int64_t> wall(p.wall.begin() + std::min<size_t>(10, switches), p.wall.begin() + switches);
  print("buffer switch CPU (thread time)", us(cpu, cpu.size()));
  print("buffer switch wall time", us(wall, wall.size()));
  print("  of it the send to the client (CPU)", send_cpu);
  g_p = nullptr;
  return 0;
}

// A bare 256-byte round trip: both ends overlapped, each read waited on
// through its event as the engine and the client read their pipes, both
// threads at "Pro Audio": two wake-ups of the kind measured above. Back to
// back, or one each `pace_ms` as the periods come (the threads and the CPUs
// go idle between).
void bare_round_trip(int count, DWORD pace_ms) {
  const WCHAR* name = u"\\\\.\\pipe\\xq-vasiobench-bare";
  HANDLE server = CreateNamedPipeW(name, PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED,
                                   PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT, 1, 512, 512, 1000, nullptr);
  if (server == INVALID_HANDLE_VALUE) return;
  std::thread echo([&] {
    join_pro_audio();
    HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    pipe_connect(server, event, nullptr);
    char buf[256];
    while (pipe_read_full(server, buf, sizeof buf, event, nullptr, 5000) &&
           pipe_write_full(server, buf, sizeof buf, event, nullptr, 5000)) {
    }
    CloseHandle(event);
  });
  std::vector<double> rtt;
  std::thread client([&] {
    join_pro_audio();
    HANDLE h = INVALID_HANDLE_VALUE;
    for (int i = 0; i < 500 && h == INVALID_HANDLE_VALUE; ++i) {
      h = CreateFileW(name, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, FILE_FLAG_OVERLAPPED, nullptr);
      if (h == INVALID_HANDLE_VALUE) Sleep(10);
    }
    HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    char buf[256] = {};
    for (int i = 0; i < count + 100; ++i) {
      const int64_t t0 = bench::mono_ns();
      if (!pipe_write_full(h, buf, sizeof buf, event, nullptr, 5000) ||
          !pipe_read_full(h, buf, sizeof buf, event, nullptr, 5000))
        break;
      if (i >= 100) rtt.push_back(static_cast<double>(bench::mono_ns() - t0) / 1e3);
      if (pace_ms) Sleep(pace_ms);
    }
    CloseHandle(event);
    CloseHandle(h);
  });
  client.join();
  echo.join();
  CloseHandle(server);
  std::vector<double> half;
  for (double v : rtt) half.push_back(v / 2);
  if (pace_ms) std::printf("bare named pipe, same layer and priorities, one round trip each %u ms:\n", static_cast<unsigned>(pace_ms));
  else std::printf("bare named pipe, same layer and priorities, back to back:\n");
  print("256-byte round trip", rtt);
  print("half of it (one way)", half);
}

}  // namespace

int main(int argc, char** argv) {
  const double seconds = bench::seconds_option(argc, argv, 10);
  bench::StandInMachine machine("xq-vasiobench", "wren");
  if (!machine.ok()) return 1;
  HMODULE lib = bench::register_device_driver();
  if (!lib) return 1;
  std::printf("engine pipes bench: XQ-Wren stand-in through the device ASIO driver, 48000 Hz, a client streaming 2 in "
              "+ 2 out with time info, %.0f s per size\n",
              seconds);
  int rc = 0;
  for (int32_t frames : {64, 256})
    if (!rc) rc = stream(frames, seconds);
  bare_round_trip(static_cast<int>(seconds * 1000), 0);
  bare_round_trip(static_cast<int>(seconds * 200), 1);
  FreeLibrary(lib);
  return rc;
}
