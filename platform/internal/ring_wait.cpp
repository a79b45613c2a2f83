// The calling thread's wait ring: futex words and descriptors in one sleep.
//
// One wait submits a futex wait on every word and a one-shot poll on every
// descriptor and sleeps for the first completion. What is left is cancelled
// before the next wait and when the waiting call returns, so nothing of a wait
// outlives the call (a poll would hold a closed socket open). Completions that
// arrive late are told apart by the wait's number in their user data.
#include "platform/internal/ring_wait.h"

#include <linux/io_uring.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace xq::k::ring {
namespace {

// Newer than the system's headers.
constexpr uint8_t kOpFutexWaitv = 53;
constexpr uint32_t kFutex32 = 2;  // FUTEX2_SIZE_U32; shared, as the words may be
constexpr unsigned kEntries = 16;
constexpr size_t kMaxOps = kEntries - 1;  // one entry stays for the cancel
constexpr uint64_t kCancelTag = 0xFF;

struct WaitvEntry {
  uint64_t val;
  uint64_t uaddr;
  uint32_t flags;
  uint32_t reserved;
};

int sys_setup(unsigned entries, io_uring_params* p) { return static_cast<int>(syscall(__NR_io_uring_setup, entries, p)); }

int sys_enter(int fd, unsigned submit, unsigned min_complete, unsigned flags, const void* arg, size_t arg_size) {
  return static_cast<int>(syscall(__NR_io_uring_enter, fd, submit, min_complete, flags, arg, arg_size));
}

class Ring {
 public:
  ~Ring() {
    if (map_ != MAP_FAILED) munmap(map_, map_size_);
    if (sqes_ != MAP_FAILED) munmap(sqes_, sqes_size_);
    if (fd_ >= 0) close(fd_);
  }

  bool open() {
    io_uring_params p{};
    p.flags = IORING_SETUP_SUBMIT_ALL;  // an entry that fails does not hold back the others
    fd_ = sys_setup(kEntries, &p);
    if (fd_ < 0 || !(p.features & IORING_FEAT_SINGLE_MMAP) || !(p.features & IORING_FEAT_EXT_ARG)) return false;
    size_t sq_size = p.sq_off.array + p.sq_entries * sizeof(uint32_t);
    size_t cq_size = p.cq_off.cqes + p.cq_entries * sizeof(io_uring_cqe);
    map_size_ = sq_size > cq_size ? sq_size : cq_size;
    map_ = mmap(nullptr, map_size_, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_POPULATE, fd_, IORING_OFF_SQ_RING);
    if (map_ == MAP_FAILED) return false;
    sqes_size_ = p.sq_entries * sizeof(io_uring_sqe);
    sqes_ = mmap(nullptr, sqes_size_, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_POPULATE, fd_, IORING_OFF_SQES);
    if (sqes_ == MAP_FAILED) return false;
    auto* base = static_cast<char*>(map_);
    sq_tail_ = reinterpret_cast<std::atomic<uint32_t>*>(base + p.sq_off.tail);
    sq_mask_ = *reinterpret_cast<uint32_t*>(base + p.sq_off.ring_mask);
    sq_array_ = reinterpret_cast<uint32_t*>(base + p.sq_off.array);
    cq_head_ = reinterpret_cast<std::atomic<uint32_t>*>(base + p.cq_off.head);
    cq_tail_ = reinterpret_cast<std::atomic<uint32_t>*>(base + p.cq_off.tail);
    cq_mask_ = *reinterpret_cast<uint32_t*>(base + p.cq_off.ring_mask);
    cqes_ = reinterpret_cast<io_uring_cqe*>(base + p.cq_off.cqes);
    return true;
  }

  // True when the kernel waits on futex words in a ring: a wait on a word
  // that already differs ends at once with EAGAIN, an unknown operation with EINVAL.
  bool probe() {
    std::atomic<uint32_t> word{1};
    WaitvEntry e{0, reinterpret_cast<uint64_t>(&word), kFutex32, 0};
    io_uring_sqe* s = next_sqe();
    s->opcode = kOpFutexWaitv;
    s->addr = reinterpret_cast<uint64_t>(&e);
    s->len = 1;
    s->user_data = 1;
    if (sys_enter(fd_, 1, 1, IORING_ENTER_GETEVENTS, nullptr, 0) < 0) return false;
    int32_t res = 0;
    bool seen = false;
    drain([&](const io_uring_cqe& c) {
      if (c.user_data == 1) {
        res = c.res;
        seen = true;
      }
    });
    return seen && res == -EAGAIN;
  }

  bool wait(std::atomic<uint32_t>* const* words, const uint32_t* expected, size_t n, const FdWatch* fds, size_t nfds,
            int64_t deadline_ns, uint32_t* fired) {
    *fired = 0;
    if (n > kMaxOps - 1) n = kMaxOps - 1;  // the callers' sets are smaller
    if (nfds > kMaxOps - (n ? 1 : 0)) nfds = kMaxOps - (n ? 1 : 0);
    // What is left of the last wait is cancelled in the same call: each of its
    // operations then completes once, so the sleep waits for that many more.
    look();
    const unsigned stale = static_cast<unsigned>(__builtin_popcount(live_));
    if (stale) push_cancel();
    live_ = 0;
    const uint64_t tag = (++gen_ << 8);
    WaitvEntry entries[kMaxOps];
    unsigned ops = 0;
    if (n) {
      for (size_t i = 0; i < n; ++i) entries[i] = {expected[i], reinterpret_cast<uint64_t>(words[i]), kFutex32, 0};
      io_uring_sqe* s = next_sqe();
      s->opcode = kOpFutexWaitv;
      s->addr = reinterpret_cast<uint64_t>(entries);
      s->len = static_cast<uint32_t>(n);
      s->user_data = tag | ops;
      ++ops;
    }
    for (size_t i = 0; i < nfds; ++i) {
      io_uring_sqe* s = next_sqe();
      s->opcode = IORING_OP_POLL_ADD;
      s->fd = fds[i].fd;
      s->poll32_events = fds[i].events;
      s->user_data = tag | ops;
      ++ops;
    }
    const unsigned total = ops + (stale ? 1 : 0);
    const unsigned taken = enter(total, stale + 1, deadline_ns);
    if (taken == kFailed) return false;
    live_tag_ = tag;
    // The cancel went first: the operations taken after it are this wait's.
    const unsigned mine_taken = taken > total - ops ? taken - (total - ops) : 0;
    live_ = mine_taken >= 32 ? ~0u : (1u << mine_taken) - 1;
    waitv_bit_ = n ? 1u : 0u;
    // Completions of earlier waits may come first: sleep on until one of this wait's.
    for (;;) {
      const uint32_t before = live_;
      look();
      if (live_ != before || !live_ || last_interrupted_) {
        *fired = (before & ~live_ & ~waitv_bit_) >> (n ? 1 : 0);
        return true;
      }
      if (enter(0, 1, deadline_ns) == kFailed) return false;
    }
  }

  // The waiting call returns. A poll left armed would hold its socket open: it is
  // cancelled now; a futex wait alone is left for the next wait to cancel.
  void settle() {
    look();
    if (!(live_ & ~waitv_bit_)) return;
    push_cancel();
    live_ = 0;
    sys_enter(fd_, 1, 0, 0, nullptr, 0);
  }

 private:
  static constexpr unsigned kFailed = ~0u;

  // Submits `ops` entries and sleeps for a completion until the deadline. The
  // entries taken, or kFailed; `last_interrupted_` tells a signal or the deadline.
  unsigned enter(unsigned ops, unsigned min_complete, int64_t deadline_ns) {
    unsigned flags = IORING_ENTER_GETEVENTS;
    __kernel_timespec ts{};
    io_uring_getevents_arg arg{};
    const void* argp = nullptr;
    size_t arg_size = 0;
    if (deadline_ns >= 0) {
      timespec now;
      clock_gettime(CLOCK_MONOTONIC, &now);
      int64_t left = deadline_ns - (static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec);
      if (left < 0) left = 0;
      ts.tv_sec = left / 1000000000;
      ts.tv_nsec = left % 1000000000;
      arg.sigmask = 0;
      arg.sigmask_sz = _NSIG / 8;
      arg.ts = reinterpret_cast<uint64_t>(&ts);
      argp = &arg;
      arg_size = sizeof arg;
      flags |= IORING_ENTER_EXT_ARG;
    }
    int r = sys_enter(fd_, ops, min_complete, flags, argp, arg_size);
    const int e = r < 0 ? errno : 0;
    // Entries the kernel did not take would point at the caller's frame later: take them back.
    const unsigned taken = r > 0 ? static_cast<unsigned>(r) : 0;
    if (taken < ops) sq_tail_->store(sq_tail_->load(std::memory_order_relaxed) - (ops - taken), std::memory_order_release);
    last_interrupted_ = e == EINTR || e == ETIME;
    if (r < 0 && !last_interrupted_ && e != EBUSY) return kFailed;
    return taken;
  }

  // Takes the completions that came: this wait's clear their bit in `live_`.
  void look() {
    drain([&](const io_uring_cqe& c) {
      if ((c.user_data & ~0xFFull) != live_tag_) return;
      uint64_t index = c.user_data & 0xFF;
      if (index < 32) live_ &= ~(1u << index);
    });
  }

  // Queues a cancel of every operation in flight; its own completion only if it found none.
  void push_cancel() {
    io_uring_sqe* s = next_sqe();
    s->opcode = IORING_OP_ASYNC_CANCEL;
    s->fd = -1;
    s->cancel_flags = IORING_ASYNC_CANCEL_ANY;
    s->flags = IOSQE_CQE_SKIP_SUCCESS;
    s->user_data = kCancelTag;
  }

  io_uring_sqe* next_sqe() {
    uint32_t tail = sq_tail_->load(std::memory_order_relaxed);
    uint32_t index = tail & sq_mask_;
    io_uring_sqe* s = static_cast<io_uring_sqe*>(sqes_) + index;
    std::memset(s, 0, sizeof *s);
    sq_array_[index] = index;
    sq_tail_->store(tail + 1, std::memory_order_release);
    return s;
  }

  template <class F>
  void drain(F&& f) {
    uint32_t head = cq_head_->load(std::memory_order_relaxed);
    uint32_t tail = cq_tail_->load(std::memory_order_acquire);
    for (; head != tail; ++head) f(cqes_[head & cq_mask_]);
    cq_head_->store(head, std::memory_order_release);
  }

  int fd_ = -1;
  void* map_ = MAP_FAILED;
  size_t map_size_ = 0;
  void* sqes_ = MAP_FAILED;
  size_t sqes_size_ = 0;
  std::atomic<uint32_t>* sq_tail_ = nullptr;
  uint32_t sq_mask_ = 0;
  uint32_t* sq_array_ = nullptr;
  std::atomic<uint32_t>* cq_head_ = nullptr;
  std::atomic<uint32_t>* cq_tail_ = nullptr;
  uint32_t cq_mask_ = 0;
  io_uring_cqe* cqes_ = nullptr;
  uint64_t gen_ = 0;
  uint64_t live_tag_ = 0;
  uint32_t live_ = 0;       // the last wait's operations not yet completed, by index
  uint32_t waitv_bit_ = 0;  // its futex wait's bit, when it had one
  bool last_interrupted_ = false;
};

// 0 not yet known, 1 usable, 2 not given by this kernel (or turned off).
std::atomic<int> g_support{0};

struct ThreadRing {
  Ring* ring = nullptr;
  bool tried = false;
  ~ThreadRing() { delete ring; }
};

thread_local ThreadRing t_ring;

}  // namespace

bool ready() {
  if (t_ring.ring) return true;
  if (t_ring.tried || g_support.load(std::memory_order_relaxed) == 2) return false;
  t_ring.tried = true;
  const char* off = getenv("XQ_WAIT_RING");
  if (off && std::strcmp(off, "0") == 0) {
    g_support.store(2);
    return false;
  }
  Ring* r = new Ring;
  bool ok = r->open();
  if (ok && g_support.load(std::memory_order_acquire) == 0) {
    ok = r->probe();
    g_support.store(ok ? 1 : 2, std::memory_order_release);
  }
  if (!ok) {
    delete r;
    return false;
  }
  t_ring.ring = r;
  return true;
}

bool wait(std::atomic<uint32_t>* const* words, const uint32_t* expected, size_t n, const FdWatch* fds, size_t nfds,
          int64_t deadline_ns, uint32_t* fired) {
  *fired = 0;
  return t_ring.ring && t_ring.ring->wait(words, expected, n, fds, nfds, deadline_ns, fired);
}

void settle() {
  if (t_ring.ring) t_ring.ring->settle();
}

}  // namespace xq::k::ring
