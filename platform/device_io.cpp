// Device handles: a connection per handle to the stand-in that serves the
// device. Control requests are framed on the connection and complete on the
// process's I/O engine thread. Reads and writes go through a shared block: the
// request into its ring, the data through its slots, and the stand-in's
// completion into a record that the thread waiting for it finishes itself
// (data into the caller's buffer, then the OVERLAPPED and its event or the
// completion routine); the engine finishes only what nobody waits for.
#include "platform/device_io.h"

#include <fcntl.h>
#include <sys/epoll.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <map>
#include <mutex>
#include <new>
#include <sched.h>

#include "platform/device_tree.h"
#include "platform/internal/api_result.h"
#include "platform/internal/dev_open.h"
#include "platform/internal/dev_proto.h"
#include "platform/internal/event_pool.h"
#include "platform/internal/io.h"
#include "platform/internal/iomgr.h"
#include "platform/internal/pi_mutex.h"
#include "platform/internal/thread_ctx.h"
#include "platform/internal/wide.h"

namespace xq::k {
namespace {

using namespace xq::devproto;

constexpr size_t kShmSize = kControlSize + static_cast<size_t>(kSlotCount) * kSlotSize;

// A stand-in sets lent events by these offsets.
static_assert(offsetof(SyncState, seq) == kEventSeqOffset);
static_assert(offsetof(SyncState, count) == kEventCountOffset);
static_assert(offsetof(SyncState, sleepers) == kEventSleepersOffset);
static_assert(sizeof(SyncState) <= kEventStateSize);

bool recv_all(int fd, void* p, size_t n) {
  auto* c = static_cast<char*>(p);
  while (n) {
    ssize_t r = recv(fd, c, n, 0);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    c += r;
    n -= static_cast<size_t>(r);
  }
  return true;
}

bool discard(int fd, size_t n) {
  char sink[4096];
  while (n) {
    size_t k = n < sizeof sink ? n : sizeof sink;
    if (!recv_all(fd, sink, k)) return false;
    n -= k;
  }
  return true;
}

enum class Kind : uint8_t { Free, Ioctl, Read, Write, Power };

bool streamed(Kind k) { return k == Kind::Read || k == Kind::Write; }

// A request's entry: claimed by CAS on `state`; the fields are written by the
// issuer before it publishes kInFlight and read by whoever claims kCompleting.
enum : uint32_t { kEntryFree = 0, kEntryFilling = 1, kEntryInFlight = 2, kEntryCompleting = 3 };

struct Pending {
  std::atomic<uint32_t> state{kEntryFree};
  // Read by CancelIo without claiming the entry.
  std::atomic<uint32_t> id{0};
  std::atomic<OVERLAPPED*> ov{nullptr};
  std::atomic<pid_t> tid{0};
  std::atomic<Kind> kind{Kind::Free};
  uint32_t code = 0;
  void* buffer = nullptr;  // caller's buffer (ioctl output, read data, power BOOL)
  uint32_t size = 0;
  uint32_t slot = kNoSlot;
  LPOVERLAPPED_COMPLETION_ROUTINE routine = nullptr;
  std::shared_ptr<ThreadCtx> thread;  // the issuer's APC queue (completion routines)
};

// One connection to the stand-in; shared by the handle object, the process's I/O
// engine and the threads that wait for its requests.
class Conn : public iomgr::Source, public CompletionSource {
 public:
  explicit Conn(int fd) : fd_(fd) {}
  ~Conn() override {
    if (shm_) munmap(shm_, kShmSize);
    if (fd_ >= 0) close(fd_);
  }

  // Starts a request. Returns 0, or the error that fails it at once.
  DWORD begin(const std::shared_ptr<Conn>& self, Kind kind, uint32_t code, const void* in, uint32_t in_size,
              void* buffer, uint32_t size, OVERLAPPED* ov, LPOVERLAPPED_COMPLETION_ROUTINE routine);
  // Asks the stand-in to cancel matching requests; false when none matched.
  bool cancel(OVERLAPPED* ov, bool this_thread_only);
  void fail_all(DWORD error);
  // The last handle closed: pending requests end as cancelled, and the stand-in has
  // seen the close when this returns (as a driver's cleanup runs before CloseHandle returns).
  void shutdown_conn() {
    reap();
    fail_all(ERROR_OPERATION_ABORTED);
    ::shutdown(fd_, SHUT_WR);
    if (!watched_.load(std::memory_order_acquire)) return;
    int64_t deadline = 5000000000;  // a stand-in that does not answer cannot hold us for long
    while (gone_.load(std::memory_order_acquire) == 0 && deadline > 0) {
      futex_wait(&gone_, 0, 10000000);
      deadline -= 10000000;
    }
  }
  // Starts the engine's watch; false when it cannot.
  bool watch(const std::shared_ptr<Conn>& self) {
    iomgr::Token t = iomgr::watch(fd_, EPOLLIN | EPOLLRDHUP, self);
    if (!t) return false;
    token_.store(t, std::memory_order_release);
    watched_.store(true, std::memory_order_release);
    return true;
  }
  // Engine thread: a message arrived, or the stand-in closed its side.
  void on_io(uint32_t events) override {
    if ((events & EPOLLIN) && on_readable()) return;
    reap();
    fail_all(ERROR_DEVICE_NOT_CONNECTED);
    iomgr::Token t;
    while (!(t = token_.load(std::memory_order_acquire))) sched_yield();  // watch() is storing it
    iomgr::unwatch(t);
    gone_.store(1, std::memory_order_release);
    futex_wake(&gone_);
  }

  std::atomic<uint32_t>* done_word() override {
    SharedControl* c = ctl_.load(std::memory_order_acquire);
    return c ? &c->done_seq : &no_word_;
  }
  void add_waiter(int delta) override {
    if (SharedControl* c = ctl_.load(std::memory_order_acquire))
      c->waiters.fetch_add(static_cast<uint32_t>(delta), std::memory_order_seq_cst);
  }
  void reap() override;
  bool idle() override { return streaming_.load(std::memory_order_acquire) == 0; }

 private:
  bool on_readable();
  bool on_event_message(const Msg& m);
  bool attach_shm();
  int claim_entry();
  // Takes an in-flight entry for completion; false when another thread has it.
  bool take(uint32_t index, uint32_t id);
  // Completes a taken entry and frees it.
  void finish_entry(uint32_t index, DWORD error, DWORD bytes);
  // Gives back an entry that was never seen by the stand-in; false when it completed meanwhile.
  bool withdraw(uint32_t index, OVERLAPPED* ov);
  bool push_ring(uint32_t op, uint32_t id, uint32_t size, uint32_t slot);
  uint32_t take_slot();
  uint8_t* slot_data(uint32_t slot) const { return shm_ + kControlSize + static_cast<size_t>(slot) * kSlotSize; }

  int fd_;
  PiMutex send_mutex_;  // control messages on the connection, and the attach
  std::atomic<bool> dead_{false};
  std::atomic<DWORD> dead_error_{0};
  Pending pending_[kMaxPending];
  std::atomic<uint32_t> generation_{1};
  std::atomic<uint8_t*> shm_ptr_{nullptr};
  uint8_t* shm_ = nullptr;
  std::atomic<SharedControl*> ctl_{nullptr};
  std::atomic<uint32_t> free_slots_{(1u << kSlotCount) - 1};
  std::atomic<uint32_t> streaming_{0};  // reads and writes in flight
  std::atomic<uint32_t> no_word_{0};
  // Events the stand-in refers to (by its reference number); they live while referenced.
  std::mutex events_mutex_;
  std::map<uint32_t, std::shared_ptr<Waitable>> events_;
  std::atomic<bool> watched_{false};
  std::atomic<uint32_t> gone_{0};
  std::atomic<iomgr::Token> token_{0};
};

void finish_request(OVERLAPPED* ov, LPOVERLAPPED_COMPLETION_ROUTINE routine, const std::shared_ptr<ThreadCtx>& thread,
                    DWORD error, DWORD bytes) {
  if (routine && thread) {
    queue_completion(thread, routine, error, bytes, ov);
  } else {
    overlapped_complete(ov, error, bytes);
  }
}

bool Conn::attach_shm() {
  if (shm_ptr_.load(std::memory_order_acquire)) return true;
  std::lock_guard<PiMutex> lock(send_mutex_);
  if (shm_) return true;
  int mfd = memfd_create("xq-device-io", MFD_CLOEXEC);
  if (mfd < 0) return false;
  if (ftruncate(mfd, static_cast<off_t>(kShmSize)) != 0) {
    close(mfd);
    return false;
  }
  void* p = mmap(nullptr, kShmSize, PROT_READ | PROT_WRITE, MAP_SHARED, mfd, 0);
  if (p == MAP_FAILED) {
    close(mfd);
    return false;
  }
  auto* control = new (p) SharedControl{};
  for (uint32_t i = 0; i < kRingSize; ++i) control->ring[i].seq.store(i, std::memory_order_relaxed);
  Msg m{sizeof(Msg), kAttach, 0, kSlotCount, kSlotSize, kControlSize};
  bool sent = send_with_fd(fd_, m, mfd);
  close(mfd);
  if (!sent) {
    munmap(p, kShmSize);
    return false;
  }
  shm_ = static_cast<uint8_t*>(p);
  ctl_.store(control, std::memory_order_release);
  shm_ptr_.store(shm_, std::memory_order_release);
  return true;
}

int Conn::claim_entry() {
  for (uint32_t i = 0; i < kMaxPending; ++i) {
    uint32_t expected = kEntryFree;
    if (pending_[i].state.load(std::memory_order_relaxed) == kEntryFree &&
        pending_[i].state.compare_exchange_strong(expected, kEntryFilling, std::memory_order_acquire))
      return static_cast<int>(i);
  }
  return -1;
}

uint32_t Conn::take_slot() {
  uint32_t f = free_slots_.load(std::memory_order_acquire);
  while (f) {
    uint32_t bit = f & (~f + 1);
    if (free_slots_.compare_exchange_weak(f, f & ~bit, std::memory_order_acq_rel))
      return static_cast<uint32_t>(__builtin_ctz(bit));
  }
  return kNoSlot;
}

bool Conn::take(uint32_t index, uint32_t id) {
  Pending& p = pending_[index];
  uint32_t expected = kEntryInFlight;
  if (!p.state.compare_exchange_strong(expected, kEntryCompleting, std::memory_order_acq_rel)) return false;
  if (p.id.load(std::memory_order_relaxed) == id) return true;
  // The entry was finished and reused since `id` was read: not ours.
  p.state.store(kEntryInFlight, std::memory_order_release);
  if (dead_.load(std::memory_order_seq_cst)) fail_all(dead_error_.load());
  return false;
}

void Conn::finish_entry(uint32_t index, DWORD error, DWORD bytes) {
  Pending& p = pending_[index];
  OVERLAPPED* ov = p.ov.load(std::memory_order_relaxed);
  LPOVERLAPPED_COMPLETION_ROUTINE routine = p.routine;
  std::shared_ptr<ThreadCtx> thread = std::move(p.thread);
  Kind kind = p.kind.load(std::memory_order_relaxed);
  if (p.slot != kNoSlot) free_slots_.fetch_or(1u << p.slot, std::memory_order_release);
  p.slot = kNoSlot;
  p.kind.store(Kind::Free, std::memory_order_relaxed);
  p.state.store(kEntryFree, std::memory_order_release);
  if (streamed(kind)) streaming_.fetch_sub(1, std::memory_order_acq_rel);
  finish_request(ov, routine, thread, error, bytes);
}

bool Conn::withdraw(uint32_t index, OVERLAPPED* ov) {
  Pending& p = pending_[index];
  uint32_t expected = kEntryInFlight;
  if (!p.state.compare_exchange_strong(expected, kEntryCompleting, std::memory_order_acq_rel)) return false;
  if (p.slot != kNoSlot) free_slots_.fetch_or(1u << p.slot, std::memory_order_release);
  p.slot = kNoSlot;
  p.thread.reset();
  if (streamed(p.kind.load(std::memory_order_relaxed))) streaming_.fetch_sub(1, std::memory_order_acq_rel);
  p.kind.store(Kind::Free, std::memory_order_relaxed);
  p.state.store(kEntryFree, std::memory_order_release);
  __atomic_store_n(&ov->Internal, static_cast<ULONG_PTR>(0), __ATOMIC_RELEASE);
  return true;
}

bool Conn::push_ring(uint32_t op, uint32_t id, uint32_t size, uint32_t slot) {
  SharedControl* c = ctl_.load(std::memory_order_acquire);
  uint32_t pos = c->ring_head.load(std::memory_order_relaxed);
  // The block is shared with another process: a bounded number of tries.
  for (int tries = 0;; ++tries) {
    if (tries > 100000) return false;
    RingEntry& e = c->ring[pos % kRingSize];
    uint32_t seq = e.seq.load(std::memory_order_acquire);
    int32_t dif = static_cast<int32_t>(seq - pos);
    if (dif == 0) {
      if (c->ring_head.compare_exchange_weak(pos, pos + 1, std::memory_order_relaxed)) {
        e.op = op;
        e.id = id;
        e.size = size;
        e.slot = slot;
        e.seq.store(pos + 1, std::memory_order_release);
        break;
      }
    } else if (dif < 0) {
      return false;  // full: the stand-in is not taking requests
    } else {
      pos = c->ring_head.load(std::memory_order_relaxed);
    }
  }
  c->ring_bell.fetch_add(1, std::memory_order_seq_cst);
  if (c->server_waiting.load(std::memory_order_seq_cst)) futex_wake(&c->ring_bell, 1);
  return true;
}

DWORD Conn::begin(const std::shared_ptr<Conn>& self, Kind kind, uint32_t code, const void* in, uint32_t in_size,
                  void* buffer, uint32_t size, OVERLAPPED* ov, LPOVERLAPPED_COMPLETION_ROUTINE routine) {
  if (dead_.load(std::memory_order_acquire)) return dead_error_.load();
  if (SharedControl* c = ctl_.load(std::memory_order_acquire); c && c->gone.load(std::memory_order_acquire))
    return ERROR_DEVICE_NOT_CONNECTED;  // removed: the engine has not seen the hang-up yet
  const bool stream = streamed(kind);
  if (stream && !attach_shm()) return ERROR_NOT_ENOUGH_MEMORY;
  int claimed = claim_entry();
  if (claimed < 0) return ERROR_NOT_ENOUGH_MEMORY;
  uint32_t index = static_cast<uint32_t>(claimed);
  Pending& p = pending_[index];
  uint32_t slot = kNoSlot;
  if (stream) {
    slot = take_slot();
    if (slot == kNoSlot) {
      p.state.store(kEntryFree, std::memory_order_release);
      return ERROR_NOT_ENOUGH_MEMORY;
    }
    if (size > kSlotSize) size = kSlotSize;  // the device takes at most one slot per transfer
    if (kind == Kind::Write && size) std::memcpy(slot_data(slot), in, size);
  }
  uint32_t gen = (generation_.fetch_add(1, std::memory_order_relaxed) + 1) & 0xFFFFFFu;
  if (!gen) gen = 1;
  uint32_t id = (gen << 8) | index;
  std::shared_ptr<ThreadCtx> thread = current_thread_ctx();
  p.id.store(id, std::memory_order_relaxed);
  p.ov.store(ov, std::memory_order_relaxed);
  p.tid.store(thread->tid(), std::memory_order_relaxed);
  p.kind.store(kind, std::memory_order_relaxed);
  p.code = code;
  p.buffer = buffer;
  p.size = size;
  p.slot = slot;
  p.routine = routine;
  if (routine) p.thread = thread;
  overlapped_begin(ov);
  if (stream) {
    ctl_.load(std::memory_order_relaxed)->done[index].id.store(0, std::memory_order_relaxed);
    streaming_.fetch_add(1, std::memory_order_acq_rel);
  }
  p.state.store(kEntryInFlight, std::memory_order_seq_cst);
  // A connection that died meanwhile fails what it saw; what it missed ends here.
  if (dead_.load(std::memory_order_seq_cst)) return withdraw(index, ov) ? dead_error_.load() : 0;
  if (stream) {
    thread->watch_source(self);
    if (!push_ring(kind == Kind::Read ? kRead : kWrite, id, size, slot))
      return withdraw(index, ov) ? ERROR_NOT_ENOUGH_MEMORY : 0;
    return 0;
  }
  // The ring position tells the stand-in which reads and writes came before this request.
  SharedControl* c = ctl_.load(std::memory_order_acquire);
  uint32_t before = c ? c->ring_head.load(std::memory_order_acquire) : 0;
  Msg m{sizeof(Msg), kind == Kind::Ioctl ? kIoctl : kPower, id, code, size, before};
  const void* payload = kind == Kind::Ioctl ? in : nullptr;
  size_t payload_size = kind == Kind::Ioctl ? in_size : 0;
  m.size = static_cast<uint32_t>(sizeof(Msg) + payload_size);
  bool sent;
  {
    std::lock_guard<PiMutex> lock(send_mutex_);
    sent = send_all(fd_, &m, sizeof m, payload, payload_size);
  }
  if (!sent) {
    uint32_t none = 0;
    dead_error_.compare_exchange_strong(none, ERROR_DEVICE_NOT_CONNECTED);
    dead_.store(true, std::memory_order_seq_cst);
    return withdraw(index, ov) ? dead_error_.load() : 0;
  }
  return 0;
}

bool Conn::cancel(OVERLAPPED* ov, bool this_thread_only) {
  pid_t me = this_thread_only ? current_thread_ctx()->tid() : 0;
  bool any = false;
  for (Pending& p : pending_) {
    if (p.state.load(std::memory_order_acquire) != kEntryInFlight) continue;
    uint32_t id = p.id.load(std::memory_order_relaxed);
    OVERLAPPED* o = p.ov.load(std::memory_order_relaxed);
    pid_t tid = p.tid.load(std::memory_order_relaxed);
    Kind kind = p.kind.load(std::memory_order_relaxed);
    if (kind == Kind::Power || kind == Kind::Free) continue;
    if (ov && o != ov) continue;
    if (this_thread_only && tid != me) continue;
    // Read as one request: still in flight under the same id.
    if (p.state.load(std::memory_order_acquire) != kEntryInFlight || p.id.load(std::memory_order_relaxed) != id)
      continue;
    any = true;
    if (dead_.load(std::memory_order_acquire) || !streamed(kind)) continue;  // control requests end promptly
    // Behind the request in the ring, so the stand-in sees it after the request.
    for (int tries = 0; !push_ring(kCancel, id, 0, 0) && tries < 1000; ++tries) usleep(1000);
  }
  return any;
}

void Conn::fail_all(DWORD error) {
  uint32_t none = 0;
  dead_error_.compare_exchange_strong(none, error == ERROR_OPERATION_ABORTED ? ERROR_INVALID_HANDLE : error);
  dead_.store(true, std::memory_order_seq_cst);
  {
    std::lock_guard<std::mutex> lock(events_mutex_);
    events_.clear();
  }
  for (uint32_t i = 0; i < kMaxPending; ++i) {
    uint32_t expected = kEntryInFlight;
    if (pending_[i].state.compare_exchange_strong(expected, kEntryCompleting, std::memory_order_acq_rel))
      finish_entry(i, error, 0);
  }
}

void Conn::reap() {
  SharedControl* c = ctl_.load(std::memory_order_acquire);
  if (!c || streaming_.load(std::memory_order_acquire) == 0) return;
  for (uint32_t i = 0; i < kMaxPending; ++i) {
    Pending& p = pending_[i];
    if (p.state.load(std::memory_order_acquire) != kEntryInFlight) continue;
    uint32_t id = p.id.load(std::memory_order_relaxed);
    if (c->done[i].id.load(std::memory_order_acquire) != id) continue;
    if (!take(i, id)) continue;
    DWORD error = c->done[i].error;
    DWORD bytes = c->done[i].bytes;
    Kind kind = p.kind.load(std::memory_order_relaxed);
    if (!streamed(kind)) {
      // A record for a control request: not how the stand-in answers those.
      p.state.store(kEntryInFlight, std::memory_order_release);
      continue;
    }
    if (bytes > p.size) bytes = p.size;
    if (kind == Kind::Read && bytes) std::memcpy(p.buffer, slot_data(p.slot), bytes);
    finish_entry(i, error, bytes);
  }
}

// A stand-in's reference to an event of this process: resolved here, in the
// caller's process, as a driver resolves a handle in its caller's context.
bool Conn::on_event_message(const Msg& m) {
  std::shared_ptr<Waitable> signal;
  {
    std::lock_guard<std::mutex> lock(events_mutex_);
    if (dead_.load(std::memory_order_acquire)) return true;
    if (m.op == kResolve) {
      HANDLE h = reinterpret_cast<HANDLE>(static_cast<uintptr_t>(m.a | (static_cast<uint64_t>(m.b) << 32)));
      auto object = lookup_as<Waitable>(h);
      uint32_t error = ERROR_INVALID_HANDLE;
      uint32_t offset = 0;
      int block = -1;
      if (object && object->type() == ObjType::Event && h != INVALID_HANDLE_VALUE) {
        // The stand-in sets an event of the shared block in place; others through kSignal.
        if (!event_pool::lend(object->state(), &offset, &block)) block = -1;
        events_[m.id] = std::move(object);
        error = 0;
      }
      Msg reply{sizeof(Msg), kResolved, m.id, error, block >= 0 ? 1u : 0u, offset};
      bool sent;
      {
        std::lock_guard<PiMutex> send_lock(send_mutex_);
        sent = block >= 0 ? send_with_fd(fd_, reply, block) : send_all(fd_, &reply, sizeof reply, nullptr, 0);
      }
      if (!sent) return false;
    } else if (m.op == kRelease) {
      events_.erase(m.id);
    } else {
      auto it = events_.find(m.id);
      if (it != events_.end()) signal = it->second;
    }
  }
  if (signal) {
    signal->state()->count.store(1, std::memory_order_release);
    wake_all(signal->state());
  }
  return true;
}

bool Conn::on_readable() {
  Msg m;
  if (!recv_all(fd_, &m, sizeof m) || m.size < sizeof m || m.size - sizeof m > kMaxPayload) return false;
  if ((m.op == kResolve || m.op == kSignal || m.op == kRelease) && m.size == sizeof m) return on_event_message(m);
  if (m.op != kDone && m.op != kReap) return false;
  uint32_t payload = m.size - static_cast<uint32_t>(sizeof m);
  if (m.op == kReap) {
    reap();
    return discard(fd_, payload);
  }
  uint32_t index = m.id & 0xFFu;
  if (index >= kMaxPending || pending_[index].id.load(std::memory_order_relaxed) != m.id || !take(index, m.id)) {
    // A request that ended here already (the handle was closed).
    return discard(fd_, payload);
  }
  Pending& p = pending_[index];
  uint32_t bytes = m.b;
  bool ok = true;
  // The output buffer may be the input the issuer is still sending from: its
  // send ends (and lets go of the lock) before the answer lands there.
  { std::lock_guard<PiMutex> sent(send_mutex_); }
  switch (p.kind.load(std::memory_order_relaxed)) {
    case Kind::Ioctl: {
      uint32_t got = payload < p.size ? payload : p.size;
      ok = recv_all(fd_, p.buffer, got) && discard(fd_, payload - got);
      // Buffered requests never report more than they copied; METHOD_NEITHER ones
      // may report the size needed.
      if (bytes > got && (p.code & 3) != 3) bytes = got;
      break;
    }
    case Kind::Power:
      *static_cast<BOOL*>(p.buffer) = m.b ? TRUE : FALSE;
      bytes = 0;
      ok = discard(fd_, payload);
      break;
    default:
      // Reads and writes complete through the shared block only.
      p.state.store(kEntryInFlight, std::memory_order_release);
      return discard(fd_, payload);
  }
  if (!ok) {
    finish_entry(index, ERROR_DEVICE_NOT_CONNECTED, 0);
    return false;
  }
  finish_entry(index, m.a, bytes);
  return true;
}

class DeviceObject : public IoObject {
 public:
  explicit DeviceObject(std::shared_ptr<Conn> conn) : IoObject(ObjType::Device), conn_(std::move(conn)) {}
  ~DeviceObject() override { conn_->shutdown_conn(); }

  BOOL read(void* buffer, DWORD size, DWORD* done, OVERLAPPED* ov) override {
    return submit(Kind::Read, 0, nullptr, 0, buffer, size, done, ov, nullptr);
  }
  BOOL write(const void* buffer, DWORD size, DWORD* done, OVERLAPPED* ov) override {
    return submit(Kind::Write, 0, buffer, size, nullptr, size, done, ov, nullptr);
  }
  BOOL read_ex(void* buffer, DWORD size, OVERLAPPED* ov, LPOVERLAPPED_COMPLETION_ROUTINE routine) override {
    return submit(Kind::Read, 0, nullptr, 0, buffer, size, nullptr, ov, routine);
  }
  BOOL write_ex(const void* buffer, DWORD size, OVERLAPPED* ov, LPOVERLAPPED_COMPLETION_ROUTINE routine) override {
    return submit(Kind::Write, 0, buffer, size, nullptr, size, nullptr, ov, routine);
  }
  BOOL ioctl(DWORD code, void* in, DWORD in_size, void* out, DWORD out_size, DWORD* returned,
             OVERLAPPED* ov) override {
    if (in_size > kMaxPayload) return fail(ERROR_INVALID_PARAMETER);
    if (out_size > kMaxIoctlOutput) out_size = kMaxIoctlOutput;
    return submit(Kind::Ioctl, code, in, in_size, out, out_size, returned, ov, nullptr);
  }
  BOOL cancel(OVERLAPPED* ov, bool calling_thread_only) override {
    if (!conn_->cancel(ov, calling_thread_only) && (ov || !calling_thread_only)) return fail(ERROR_NOT_FOUND);
    return TRUE;
  }
  BOOL power(BOOL* on) {
    BOOL value = FALSE;
    DWORD done = 0;
    OVERLAPPED local{};
    if (!submit(Kind::Power, 0, nullptr, 0, &value, 0, &done, &local, nullptr, true)) return FALSE;
    *on = value;
    return TRUE;
  }

 private:
  // Synchronous unless the handle is overlapped and an OVERLAPPED is given.
  BOOL submit(Kind kind, DWORD code, const void* in, DWORD in_size, void* buffer, DWORD size, DWORD* done,
             OVERLAPPED* ov, LPOVERLAPPED_COMPLETION_ROUTINE routine, bool force_sync = false) {
    bool async = routine || (!force_sync && overlapped_mode && ov);
    // A synchronous call waits on a record without an event (its status is the
    // word it sleeps on); the caller's record, if any, is completed from it.
    OVERLAPPED local{};
    OVERLAPPED* use = async ? ov : &local;
    DWORD error = conn_->begin(conn_, kind, code, in, in_size, buffer, size, use, routine);
    if (error) return fail(error);
    if (async) {
      if (routine) return TRUE;
      return fail(ERROR_IO_PENDING);
    }
    wait_while(reinterpret_cast<std::atomic<uint32_t>*>(&use->Internal), STATUS_PENDING);
    if (done) *done = static_cast<DWORD>(use->InternalHigh);
    error = overlapped_error(use);
    if (ov) overlapped_complete(ov, error, static_cast<DWORD>(use->InternalHigh));
    if (error) return fail(error);
    return TRUE;
  }

  std::shared_ptr<Conn> conn_;
};

// Finds the live interface that `name` reaches and the file name below it.
bool resolve(std::u16string_view name, xq::devtree::Node* node, std::u16string* file) {
  for (auto& n : xq::devtree::read_all()) {
    if (!n.present) continue;
    for (auto& itf : n.interfaces) {
      if (!itf.active) continue;
      std::u16string_view base = itf.path;
      if (!itf.reference.empty() && base.size() > itf.reference.size() + 1)
        base = base.substr(0, base.size() - itf.reference.size() - 1);
      if (name.size() < base.size() || !wequal_nocase(name.substr(0, base.size()), base)) continue;
      std::u16string_view rest = name.substr(base.size());
      if (!rest.empty() && rest[0] != u'\\') continue;
      if (!rest.empty()) rest.remove_prefix(1);
      *file = std::u16string(rest);
      *node = n;
      return true;
    }
  }
  return false;
}

}  // namespace

bool is_device_path(LPCWSTR name) {
  std::u16string_view n = wview(name);
  if (n.size() < 5 || n.substr(0, 4) != u"\\\\?\\") return false;
  // "\\?\C:\..." is a drive path.
  return !(n.size() >= 6 && n[5] == u':');
}

HANDLE open_device_path(LPCWSTR name, DWORD access, DWORD, DWORD disposition, DWORD flags) {
  try {
    if (disposition == CREATE_NEW) {
      SetLastError(ERROR_FILE_EXISTS);
      return INVALID_HANDLE_VALUE;
    }
    xq::devtree::Node node;
    std::u16string file;
    if (!resolve(wview(name), &node, &file)) {
      SetLastError(ERROR_FILE_NOT_FOUND);
      return INVALID_HANDLE_VALUE;
    }
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
      SetLastError(ERROR_TOO_MANY_OPEN_FILES);
      return INVALID_HANDLE_VALUE;
    }
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (node.server.size() >= sizeof addr.sun_path ||
        (std::memcpy(addr.sun_path, node.server.c_str(), node.server.size() + 1),
         connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)) {
      close(fd);
      SetLastError(ERROR_FILE_NOT_FOUND);  // the stand-in ended since the tree was read
      return INVALID_HANDLE_VALUE;
    }
    std::string payload = u16_to_utf8(node.instance_id);
    payload += '\0';
    payload += u16_to_utf8(file);
    payload += '\0';
    xq::devproto::Msg m{static_cast<uint32_t>(sizeof(xq::devproto::Msg) + payload.size()), xq::devproto::kOpen, 0,
                        access, flags, 0};
    xq::devproto::Msg reply{};
    if (!send_all(fd, &m, sizeof m, payload.data(), payload.size()) || !recv_all(fd, &reply, sizeof reply) ||
        reply.op != xq::devproto::kDone || reply.size != sizeof reply) {
      close(fd);
      SetLastError(ERROR_DEVICE_NOT_CONNECTED);
      return INVALID_HANDLE_VALUE;
    }
    if (reply.a != 0) {
      close(fd);
      SetLastError(reply.a);
      return INVALID_HANDLE_VALUE;
    }
    auto conn = std::make_shared<Conn>(fd);
    auto object = std::make_shared<DeviceObject>(conn);
    object->overlapped_mode = (flags & FILE_FLAG_OVERLAPPED) != 0;
    if (!conn->watch(conn)) {
      SetLastError(ERROR_TOO_MANY_OPEN_FILES);
      return INVALID_HANDLE_VALUE;
    }
    HANDLE h = insert_handle(object);
    if (!h) {
      SetLastError(ERROR_TOO_MANY_OPEN_FILES);
      return INVALID_HANDLE_VALUE;
    }
    SetLastError(ERROR_SUCCESS);
    return h;
  } catch (const std::bad_alloc&) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return INVALID_HANDLE_VALUE;
  }
}

}  // namespace xq::k

XQ_API BOOL WINAPI GetDevicePowerState(HANDLE hDevice, BOOL* pfOn) {
  auto object = xq::k::lookup_handle(hDevice);
  if (!object) return xq::k::fail(ERROR_INVALID_HANDLE);
  auto* device = dynamic_cast<xq::k::DeviceObject*>(object.get());
  if (!device) return xq::k::fail(ERROR_INVALID_HANDLE);
  if (!pfOn) return xq::k::fail(ERROR_INVALID_PARAMETER);
  return device->power(pfOn);
}
