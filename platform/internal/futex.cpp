// Futex wake-ups and the one wait path of every waitable object.
#include <linux/futex.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <climits>

#include "platform/internal/object.h"
#include "platform/internal/ring_wait.h"
#include "platform/internal/thread_ctx.h"

#ifndef SYS_futex_waitv
#define SYS_futex_waitv 449
#endif

namespace xq::k {
namespace {

struct WaitvEntry {
  uint64_t val;
  uint64_t uaddr;
  uint32_t flags;
  uint32_t reserved;
};
constexpr uint32_t kFutex32 = 2;  // FUTEX2_SIZE_U32

int64_t now_ns() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

std::atomic<bool> g_no_waitv{false};

// Objects, the APC word and the thread's completion sources.
constexpr size_t kMaxWaitWords = MAXIMUM_WAIT_OBJECTS + 1 + ThreadCtx::kMaxSources;

// For the length of one wait the thread counts as a waiter of every source it has
// requests in flight on, watches their words and finishes their completions.
class SourceWait {
 public:
  explicit SourceWait(ThreadCtx* ctx) {
    for (auto& s : ctx->sources) {
      if (!s) continue;
      if (s->idle()) {
        s.reset();
        continue;
      }
      held_[n_] = s;
      held_[n_]->add_waiter(1);
      ++n_;
    }
  }
  ~SourceWait() {
    // A completion that came after the last look, seen as ours, is finished here.
    for (size_t i = 0; i < n_; ++i) {
      held_[i]->add_waiter(-1);
      disarm(i);
      held_[i]->reap();
    }
    if (ring_used_) ring::settle();
  }
  SourceWait(const SourceWait&) = delete;
  SourceWait& operator=(const SourceWait&) = delete;
  // Adds the sources' words and descriptors to a wait set, then finishes what completed.
  void snapshot_and_reap(std::atomic<uint32_t>** words, uint32_t* expected, size_t* n) {
    nfds_ = 0;
    for (size_t i = 0; i < n_; ++i) {
      disarm(i);
      uint32_t events = 0;
      int fd = held_[i]->ready_fd(&events);
      if (fd >= 0) {
        fd_owner_[nfds_] = i;
        fds_[nfds_++] = {fd, events};
        // From here the source leaves its reads to this wait, which serves them below or when it wakes.
        if (events & POLLIN) {
          held_[i]->watch_reads(1);
          armed_[i] = true;
        }
      }
      std::atomic<uint32_t>* word = held_[i]->done_word();
      if (!word) continue;
      words[*n] = word;
      expected[*n] = words[*n]->load(std::memory_order_acquire);
      ++*n;
    }
    for (size_t i = 0; i < n_; ++i) held_[i]->reap();
  }
  const ring::FdWatch* fds() const { return fds_; }
  size_t nfds() const { return nfds_; }
  // After a wait on the descriptors: the sources whose socket was ready look at it next
  // (all of them when the ring failed and the wait could not tell).
  void woke_from_ring(bool ok, uint32_t fired) {
    ring_used_ = true;
    for (size_t i = 0; i < nfds_; ++i)
      if (!ok || (fired & (1u << i))) held_[fd_owner_[i]]->note_ready();
  }

 private:
  void disarm(size_t i) {
    if (!armed_[i]) return;
    armed_[i] = false;
    held_[i]->watch_reads(-1);
  }

  std::shared_ptr<CompletionSource> held_[ThreadCtx::kMaxSources];
  bool armed_[ThreadCtx::kMaxSources] = {};
  size_t n_ = 0;
  ring::FdWatch fds_[ThreadCtx::kMaxSources];
  size_t fd_owner_[ThreadCtx::kMaxSources] = {};  // the held source of each descriptor
  size_t nfds_ = 0;
  bool ring_used_ = false;
};


// Sleeps until one of the words differs from its expected value, a wake-up, or the
// absolute deadline (CLOCK_MONOTONIC ns, negative = none).
void wait_words(std::atomic<uint32_t>* const* words, const uint32_t* expected, size_t n, int64_t deadline_ns,
                SourceWait& sources) {
  if (sources.nfds()) {
    uint32_t fired = 0;
    bool ok = ring::wait(words, expected, n, sources.fds(), sources.nfds(), deadline_ns, &fired);
    sources.woke_from_ring(ok, fired);
    if (ok) return;
    // No ring after all: look at the descriptors again soon.
    int64_t soon = now_ns() + 1000000;
    if (deadline_ns < 0 || deadline_ns > soon) deadline_ns = soon;
  }
  if (n == 0) {
    timespec ts{0, 0};
    int64_t left = deadline_ns < 0 ? 1000000 : deadline_ns - now_ns();
    if (left <= 0) return;
    ts.tv_nsec = left > 1000000 ? 1000000 : left;
    nanosleep(&ts, nullptr);
    return;
  }
  if (n == 1 || g_no_waitv.load(std::memory_order_relaxed)) {
    // One word, or an old kernel: wait on the first with a short cap so the others are seen.
    int64_t timeout = deadline_ns < 0 ? -1 : deadline_ns - now_ns();
    if (deadline_ns >= 0 && timeout <= 0) return;
    if (n > 1 && (timeout < 0 || timeout > 1000000)) timeout = 1000000;
    futex_wait(words[0], expected[0], timeout);
    return;
  }
  WaitvEntry entries[kMaxWaitWords];
  for (size_t i = 0; i < n; ++i) {
    entries[i].val = expected[i];
    entries[i].uaddr = reinterpret_cast<uint64_t>(words[i]);
    entries[i].flags = kFutex32;  // shared: the word may live in a mapping of several processes
    entries[i].reserved = 0;
  }
  timespec ts{};
  timespec* tsp = nullptr;
  if (deadline_ns >= 0) {
    ts.tv_sec = deadline_ns / 1000000000;
    ts.tv_nsec = deadline_ns % 1000000000;
    tsp = &ts;
  }
  long r = syscall(SYS_futex_waitv, entries, static_cast<unsigned>(n), 0u, tsp, CLOCK_MONOTONIC);
  if (r < 0 && errno == ENOSYS) g_no_waitv.store(true);
}

}  // namespace

void futex_wake(std::atomic<uint32_t>* word, int count) {
  syscall(SYS_futex, reinterpret_cast<uint32_t*>(word), FUTEX_WAKE, count, nullptr, nullptr, 0);
}

void futex_wait(std::atomic<uint32_t>* word, uint32_t expected, int64_t timeout_ns) {
  timespec ts{};
  timespec* tsp = nullptr;
  if (timeout_ns >= 0) {
    ts.tv_sec = timeout_ns / 1000000000;
    ts.tv_nsec = timeout_ns % 1000000000;
    tsp = &ts;
  }
  syscall(SYS_futex, reinterpret_cast<uint32_t*>(word), FUTEX_WAIT, expected, tsp, nullptr, 0);
}

// A sleeper counts itself before its sleep reads the word, a waker changes the
// word before it reads the count: a waker that sees no sleeper changed the word
// before any sleep could read it, so that sleep does not begin.
void wake_all(SyncState* state) {
  state->seq.fetch_add(1, std::memory_order_seq_cst);
  if (state->sleepers.load(std::memory_order_seq_cst) != 0) futex_wake(&state->seq);
}

void sleep_on(SyncState* state, uint32_t seen, int64_t timeout_ns) {
  state->sleepers.fetch_add(1, std::memory_order_seq_cst);
  futex_wait(&state->seq, seen, timeout_ns);
  state->sleepers.fetch_sub(1, std::memory_order_relaxed);
}

DWORD wait_any(Waitable* const* objects, DWORD count, DWORD timeout_ms, bool alertable) {
  ThreadCtx* ctx = this_thread_ctx();
  SourceWait sources(ctx);
  const int64_t deadline = timeout_ms == INFINITE ? -1 : now_ns() + static_cast<int64_t>(timeout_ms) * 1000000;
  std::atomic<uint32_t>* words[kMaxWaitWords];
  uint32_t expected[kMaxWaitWords];
  for (;;) {
    // Snapshot the words before testing, so a change after the test wakes the sleep.
    size_t n = 0;
    for (DWORD i = 0; i < count; ++i, ++n) {
      words[n] = &objects[i]->state()->seq;
      expected[n] = words[n]->load(std::memory_order_acquire);
    }
    if (alertable) {
      words[n] = ctx->apc_word();
      expected[n] = words[n]->load(std::memory_order_acquire);
      ++n;
    }
    sources.snapshot_and_reap(words, expected, &n);
    bool poll = false;
    for (DWORD i = 0; i < count; ++i) {
      Acquire a = objects[i]->try_acquire();
      if (a == Acquire::Signaled) return WAIT_OBJECT_0 + i;
      if (a == Acquire::Abandoned) return WAIT_ABANDONED_0 + i;
      poll = poll || objects[i]->needs_liveness_poll();
    }
    if (alertable && ctx->has_apcs() && ctx->run_apcs() > 0) return WAIT_IO_COMPLETION;
    int64_t now = now_ns();
    if (deadline >= 0 && now >= deadline) return WAIT_TIMEOUT;
    int64_t until = deadline;
    // A holder in another process may die without a wake-up: look again now and then.
    if (poll && (until < 0 || until - now > 50000000)) until = now + 50000000;
    for (DWORD i = 0; i < count; ++i) objects[i]->state()->sleepers.fetch_add(1, std::memory_order_seq_cst);
    wait_words(words, expected, n, until, sources);
    for (DWORD i = 0; i < count; ++i) objects[i]->state()->sleepers.fetch_sub(1, std::memory_order_relaxed);
  }
}

void wait_while(std::atomic<uint32_t>* word, uint32_t busy) {
  SourceWait sources(this_thread_ctx());
  std::atomic<uint32_t>* words[1 + ThreadCtx::kMaxSources];
  uint32_t expected[1 + ThreadCtx::kMaxSources];
  for (;;) {
    size_t n = 1;
    words[0] = word;
    expected[0] = word->load(std::memory_order_acquire);
    sources.snapshot_and_reap(words, expected, &n);
    if (word->load(std::memory_order_acquire) != busy) return;
    if (expected[0] != busy) continue;
    wait_words(words, expected, n, -1, sources);
  }
}

}  // namespace xq::k
