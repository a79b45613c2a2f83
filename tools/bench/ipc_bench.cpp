// Cross-process wake-up and round-trip costs of the platform layer, each
// beside the bare Linux mechanism it stands on, measured in this one run:
//   - a named event ping-pong between two processes vs a futex ping-pong;
//   - a 256-byte echo over a named pipe vs over a bare Unix socket, with
//     blocking handles and with overlapped ones waited on through their events
//     (the shape of the mixer's pipes).
// Prints median and p99 (microseconds) and the ratio to the baseline. The two
// sides of every pair run on the same two CPUs (this process on the first, its
// peer on the second), so the scheduler's placement does not pick the winner.
#include <linux/futex.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/win32.h"

namespace {

// Each run times a ping-pong loop between this process and a peer, drops the first kWarmup passes,
// and hands the rest to stats and report. Peers of the platform-layer runs are this same
// executable, started again through spawn_self with a first argument that main dispatches on; the
// futex and socket peers are forked. Both sides must loop g_iterations + kWarmup times, so a
// spawned peer gets the count on its command line while a forked one inherits it. The CPUs have to
// be picked before the first run, because peers take theirs from g_cpu.
int g_iterations = 20000;
constexpr int kWarmup = 500;
constexpr DWORD kMsg = 256;

double now_us() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) * 1e6 + static_cast<double>(ts.tv_nsec) / 1e3;
}

struct Stats {
  double median, p99;
};

// Takes the vector by value, so sorting leaves the caller's samples in order. With 20000 samples
// the median is element 10000 and p99 element 19800; with 100 samples p99 is element 99, the
// largest.
Stats stats(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return {v[v.size() / 2], v[std::min(v.size() - 1, v.size() * 99 / 100)]};
}

void report(const char* what, const Stats& ours, const Stats& base) {
  std::printf("%-34s median %7.2f us  p99 %7.2f us | baseline median %7.2f us  p99 %7.2f us | ratio %.2f / %.2f\n",
              what, ours.median, ours.p99, base.median, base.p99, ours.median / base.median, ours.p99 / base.p99);
}

// Turns each char into one UTF-16 unit without decoding UTF-8, which is right only for ASCII such
// as the names and numbers built here.
std::u16string widen(const std::string& s) { return std::u16string(s.begin(), s.end()); }

// The CPUs the measuring side and its peer keep to; both -1 on a one-CPU machine.
int g_cpu[2] = {-1, -1};

// Takes the first two CPUs this process is allowed to use: a mask of 2, 5 and 7 gives 2 and 5. It
// reads the current mask, so it has to run before keep_to narrows that mask to one CPU.
void pick_cpus() {
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof set, &set) != 0) return;
  for (int cpu = 0, found = 0; cpu < CPU_SETSIZE && found < 2; ++cpu)
    if (CPU_ISSET(cpu, &set)) g_cpu[found++] = cpu;
  // A single allowed CPU fills only the first slot; clearing it leaves both sides unpinned.
  if (g_cpu[1] < 0) g_cpu[0] = -1;
}

void keep_to(int cpu) {
  if (cpu < 0) return;
  cpu_set_t set;
  CPU_ZERO(&set);
  CPU_SET(cpu, &set);
  sched_setaffinity(0, sizeof set, &set);
}

// The peer's CPU travels on its command line: a spawned program has no other way to know it.
std::string peer_cpu_arg() { return " " + std::to_string(g_cpu[1]); }

// The caller owns the returned process handle and closes it after waiting for the peer. A failed
// start ends the whole benchmark, as there is no pair to measure.
HANDLE spawn_self(const std::string& args) {
  WCHAR self[MAX_PATH * 2];
  DWORD n = GetModuleFileNameW(nullptr, self, MAX_PATH * 2);
  std::u16string exe(self, n);
  // The quotes keep a program path with spaces as one argument, so the peer's argv positions stay
  // as main expects. The string is not const because CreateProcessW takes a writable command line.
  std::u16string cmd = u"\"" + exe + u"\" " + widen(args);
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  if (!CreateProcessW(exe.c_str(), cmd.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi)) {
    std::fprintf(stderr, "CreateProcessW failed: %lu\n", static_cast<unsigned long>(GetLastError()));
    std::exit(1);
  }
  CloseHandle(pi.hThread);
  return pi.hProcess;
}

// --- named events -------------------------------------------------------------

int child_events(const std::string& ping, const std::string& pong) {
  keep_to(g_cpu[1]);
  HANDLE a = OpenEventW(SYNCHRONIZE, FALSE, widen(ping).c_str());
  HANDLE b = OpenEventW(EVENT_MODIFY_STATE, FALSE, widen(pong).c_str());
  if (!a || !b) return 1;
  // run_events waits for this signal before its first pass, which keeps process start-up out of
  // the samples.
  SetEvent(b);  // ready
  for (int i = 0; i < g_iterations + kWarmup; ++i) {
    // The timeout lets the peer leave by itself if the other side stops signalling.
    if (WaitForSingleObject(a, 10000) != WAIT_OBJECT_0) return 1;
    SetEvent(b);
  }
  return 0;
}

std::vector<double> run_events() {
  std::string tag = std::to_string(GetCurrentProcessId());
  std::string ping = "xqbench-ping-" + tag, pong = "xqbench-pong-" + tag;
  // Both events must exist before the peer starts, because it only opens them. They are
  // auto-reset, so each wait consumes one signal; a ready signal left set would satisfy the first
  // timed wait and put every later answer one pass off.
  HANDLE a = CreateEventW(nullptr, FALSE, FALSE, widen(ping).c_str());
  HANDLE b = CreateEventW(nullptr, FALSE, FALSE, widen(pong).c_str());
  HANDLE child =
      spawn_self("child-events " + ping + " " + pong + " " + std::to_string(g_iterations) + peer_cpu_arg());
  WaitForSingleObject(b, 10000);
  std::vector<double> out;
  out.reserve(g_iterations);
  for (int i = 0; i < g_iterations + kWarmup; ++i) {
    double t0 = now_us();
    SetEvent(a);
    if (WaitForSingleObject(b, 10000) != WAIT_OBJECT_0) break;
    if (i >= kWarmup) out.push_back((now_us() - t0) / 2);  // one wake-up is half the ping-pong
  }
  WaitForSingleObject(child, 10000);
  CloseHandle(child);
  CloseHandle(a);
  CloseHandle(b);
  return out;
}

// The operation carries no private flag, since the word is shared between two processes.
long futex(std::atomic<uint32_t>* w, int op, uint32_t v) {
  return syscall(SYS_futex, reinterpret_cast<uint32_t*>(w), op, v, nullptr, nullptr, 0);
}

void futex_signal(std::atomic<uint32_t>* w) {
  // The word is set before the wake, so a woken waiter finds 1 and can take it.
  w->store(1, std::memory_order_release);
  futex(w, FUTEX_WAKE, 1);
}

void futex_take(std::atomic<uint32_t>* w) {
  for (;;) {
    // Set afresh on each pass, because a failed compare_exchange_strong overwrites it with the
    // value it saw.
    uint32_t one = 1;
    if (w->compare_exchange_strong(one, 0)) return;
    // The kernel sleeps only while the word is still 0. A signal that lands between the failed
    // exchange and this call therefore makes it return at once and is not lost; the loop also
    // absorbs wake-ups without a signal.
    futex(w, FUTEX_WAIT, 0);
  }
}

std::vector<double> run_futex() {
  // The mapping is shared so that both processes see the same words after fork; a private one
  // would split on the first write.
  void* mem = mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  auto* w = new (mem) std::atomic<uint32_t>[2]{};
  pid_t pid = fork();
  if (pid == 0) {
    keep_to(g_cpu[1]);
    for (int i = 0; i < g_iterations + kWarmup; ++i) {
      futex_take(&w[0]);
      futex_signal(&w[1]);
    }
    // Leaves without flushing stdio, so heading text still buffered at the fork is not printed a
    // second time by the peer.
    _exit(0);
  }
  std::vector<double> out;
  out.reserve(g_iterations);
  for (int i = 0; i < g_iterations + kWarmup; ++i) {
    double t0 = now_us();
    futex_signal(&w[0]);
    futex_take(&w[1]);
    if (i >= kWarmup) out.push_back((now_us() - t0) / 2);
  }
  waitpid(pid, nullptr, 0);
  munmap(mem, 4096);
  return out;
}

// --- pipes --------------------------------------------------------------------

bool read_exact(HANDLE h, char* p, DWORD n) {
  while (n) {
    DWORD got = 0;
    // The pipe is a byte stream, so one read may return part of a message; the loop collects the
    // rest, and zero bytes count as failure.
    if (!ReadFile(h, p, n, &got, nullptr) || got == 0) return false;
    p += got;
    n -= got;
  }
  return true;
}

// One overlapped transfer of all n bytes, waited on through the event.
bool transfer_overlapped(HANDLE h, bool write, char* p, DWORD n, OVERLAPPED* ov) {
  while (n) {
    HANDLE event = ov->hEvent;
    *ov = OVERLAPPED{};
    // Every transfer starts from a cleared OVERLAPPED, with only the caller's event carried over.
    ov->hEvent = event;
    BOOL ok = write ? WriteFile(h, p, n, nullptr, ov) : ReadFile(h, p, n, nullptr, ov);
    // A transfer can finish at once, in which case the wait is skipped; a false return with
    // ERROR_IO_PENDING means it is still running.
    if (!ok && GetLastError() != ERROR_IO_PENDING) return false;
    if (!ok && WaitForSingleObject(event, 10000) != WAIT_OBJECT_0) return false;
    DWORD moved = 0;
    // Supplies the byte count for both paths, as no count was requested from the call itself. If
    // 100 of 256 bytes moved, the next pass asks for the other 156.
    if (!GetOverlappedResult(h, ov, &moved, FALSE) || moved == 0) return false;
    p += moved;
    n -= moved;
  }
  return true;
}

// Echoes kMsg-byte messages, blocking or overlapped.
bool echo(HANDLE h, bool overlapped, char* buf, OVERLAPPED* ov) {
  if (overlapped) return transfer_overlapped(h, false, buf, kMsg, ov) && transfer_overlapped(h, true, buf, kMsg, ov);
  DWORD put;
  return read_exact(h, buf, kMsg) && WriteFile(h, buf, kMsg, &put, nullptr);
}

// Writes first and then reads, the reverse of echo; if both ends began with a read, neither would
// ever get a byte.
bool send_receive(HANDLE h, bool overlapped, char* buf, OVERLAPPED* ov) {
  if (overlapped) return transfer_overlapped(h, true, buf, kMsg, ov) && transfer_overlapped(h, false, buf, kMsg, ov);
  DWORD put;
  return WriteFile(h, buf, kMsg, &put, nullptr) && read_exact(h, buf, kMsg);
}

int child_pipe(const std::string& name, bool overlapped) {
  keep_to(g_cpu[1]);
  HANDLE h = CreateFileW(widen(name).c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                         overlapped ? FILE_FLAG_OVERLAPPED : 0, nullptr);
  if (h == INVALID_HANDLE_VALUE) return 1;
  char buf[kMsg];
  OVERLAPPED ov{};
  ov.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  for (int i = 0; i < g_iterations + kWarmup; ++i) {
    if (!echo(h, overlapped, buf, &ov)) return 1;
  }
  CloseHandle(ov.hEvent);
  CloseHandle(h);
  return 0;
}

std::vector<double> run_pipe(bool overlapped) {
  // The process id and the suffix keep the blocking and overlapped runs on separate pipe names.
  std::string name = "\\\\.\\pipe\\xqbench-" + std::to_string(GetCurrentProcessId()) + (overlapped ? "-ov" : "");
  // Created before the peer is spawned, because the peer opens an existing pipe and does not
  // retry.
  HANDLE srv = CreateNamedPipeW(widen(name).c_str(), PIPE_ACCESS_DUPLEX | (overlapped ? FILE_FLAG_OVERLAPPED : 0),
                                PIPE_TYPE_BYTE | PIPE_READMODE_BYTE, 1, 4096, 4096, 1000, nullptr);
  HANDLE child = spawn_self(std::string(overlapped ? "child-pipe-ov " : "child-pipe ") + name + " " +
                            std::to_string(g_iterations) + peer_cpu_arg());
  OVERLAPPED ov{};
  ov.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  BOOL connected = ConnectNamedPipe(srv, overlapped ? &ov : nullptr);
  // An overlapped connect may still be pending; GetOverlappedResult with TRUE then blocks until
  // the peer has opened its end.
  if (!connected && GetLastError() == ERROR_IO_PENDING) {
    DWORD ignored;
    connected = GetOverlappedResult(srv, &ov, &ignored, TRUE);
  }
  // The peer may open the pipe before ConnectNamedPipe is called. That returns false with
  // ERROR_PIPE_CONNECTED, which counts as connected.
  if (!connected && GetLastError() != ERROR_PIPE_CONNECTED) std::exit(1);
  char buf[kMsg] = {};
  std::vector<double> out;
  out.reserve(g_iterations);
  for (int i = 0; i < g_iterations + kWarmup; ++i) {
    double t0 = now_us();
    if (!send_receive(srv, overlapped, buf, &ov)) break;
    // The full round trip is kept here, not half of it as for events and futexes.
    if (i >= kWarmup) out.push_back(now_us() - t0);
  }
  CloseHandle(ov.hEvent);
  WaitForSingleObject(child, 10000);
  CloseHandle(child);
  CloseHandle(srv);
  return out;
}

bool sock_read_exact(int fd, char* p, size_t n) {
  while (n) {
    ssize_t got = read(fd, p, n);
    if (got <= 0) return false;
    p += got;
    n -= static_cast<size_t>(got);
  }
  return true;
}

std::vector<double> run_socket() {
  int sv[2];
  socketpair(AF_UNIX, SOCK_STREAM, 0, sv);
  pid_t pid = fork();
  if (pid == 0) {
    keep_to(g_cpu[1]);
    // The peer drops its copy of the other end; holding it would keep the socket open and hide the
    // end of stream from its own read.
    close(sv[0]);
    char buf[kMsg];
    for (int i = 0; i < g_iterations + kWarmup; ++i) {
      if (!sock_read_exact(sv[1], buf, kMsg) || write(sv[1], buf, kMsg) != static_cast<ssize_t>(kMsg)) break;
    }
    _exit(0);
  }
  close(sv[1]);
  char buf[kMsg] = {};
  std::vector<double> out;
  out.reserve(g_iterations);
  for (int i = 0; i < g_iterations + kWarmup; ++i) {
    double t0 = now_us();
    if (write(sv[0], buf, kMsg) != static_cast<ssize_t>(kMsg) || !sock_read_exact(sv[0], buf, kMsg)) break;
    if (i >= kWarmup) out.push_back(now_us() - t0);
  }
  // Closed before waitpid: if this loop broke off early, the peer's read now returns 0 and it
  // exits, so the wait can end.
  close(sv[0]);
  waitpid(pid, nullptr, 0);
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  // Peer modes are handled before any option or CPU choice. The arguments are two event names,
  // count and CPU here, and pipe name, count and CPU below; a CPU of -1 passes through and leaves
  // the peer unpinned.
  if (argc >= 6 && std::strcmp(argv[1], "child-events") == 0) {
    g_iterations = std::atoi(argv[4]);
    g_cpu[1] = std::atoi(argv[5]);
    return child_events(argv[2], argv[3]);
  }
  if (argc >= 5 && (std::strcmp(argv[1], "child-pipe") == 0 || std::strcmp(argv[1], "child-pipe-ov") == 0)) {
    g_iterations = std::atoi(argv[3]);
    g_cpu[1] = std::atoi(argv[4]);
    return child_pipe(argv[2], std::strcmp(argv[1], "child-pipe-ov") == 0);
  }
  // The floor of 100 also catches text that atoi reads as 0.
  if (argc >= 3 && std::strcmp(argv[1], "--iterations") == 0) g_iterations = std::max(100, std::atoi(argv[2]));
  pick_cpus();
  keep_to(g_cpu[0]);
  std::printf("cross-process costs, %d round trips each (after %d warm-up)", g_iterations, kWarmup);
  if (g_cpu[0] >= 0) std::printf(", the two sides on CPUs %d and %d", g_cpu[0], g_cpu[1]);
  std::printf("\n");
  report("named event wake-up (one way)", stats(run_events()), stats(run_futex()));
  // Measured once and used as the baseline for both pipe rows.
  Stats socket = stats(run_socket());
  report("named pipe 256-byte round trip", stats(run_pipe(false)), socket);
  report("overlapped pipe 256-byte round trip", stats(run_pipe(true)), socket);
  return 0;
}
