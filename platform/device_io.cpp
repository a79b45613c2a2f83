// Device handles: a connection per handle to the stand-in that serves the
// device, control requests framed on it, stream data through shared memory.
// Completions arrive on the process's I/O engine thread, which copies the data
// into the caller's buffer before it completes the request.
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
#include "platform/internal/io.h"
#include "platform/internal/iomgr.h"
#include "platform/internal/thread_ctx.h"
#include "platform/internal/wide.h"

namespace xq::k {
namespace {

using namespace xq::devproto;

constexpr uint32_t kMaxPending = 64;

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

struct Pending {
  Kind kind = Kind::Free;
  uint32_t id = 0;
  uint32_t code = 0;
  void* buffer = nullptr;  // caller's buffer (ioctl output, read data, power BOOL)
  uint32_t size = 0;
  uint32_t slot = kNoSlot;
  OVERLAPPED* ov = nullptr;
  LPOVERLAPPED_COMPLETION_ROUTINE routine = nullptr;
  std::shared_ptr<ThreadCtx> thread;  // the issuer: its APC queue, and CancelIo's thread test
};

// One connection to the stand-in; shared by the handle object and the process's I/O engine.
class Conn : public iomgr::Source {
 public:
  explicit Conn(int fd) : fd_(fd) {}
  ~Conn() {
    if (shm_) munmap(shm_, static_cast<size_t>(kSlotCount) * kSlotSize);
    if (fd_ >= 0) close(fd_);
  }
  int fd() const { return fd_; }

  // Starts a request. Returns 0, or the error that fails it at once.
  DWORD begin(Kind kind, uint32_t code, const void* in, uint32_t in_size, void* buffer, uint32_t size,
              OVERLAPPED* ov, LPOVERLAPPED_COMPLETION_ROUTINE routine);
  // Asks the stand-in to cancel matching requests; false when none matched.
  bool cancel(OVERLAPPED* ov, bool this_thread_only);
  // The engine read a message, or the connection ended.
  bool on_readable();
  void fail_all(DWORD error);
  // The last handle closed: pending requests end as cancelled, and the stand-in has
  // seen the close when this returns (as a driver's cleanup runs before CloseHandle returns).
  void shutdown_conn() {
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
  // Engine thread: a completion arrived, or the stand-in closed its side.
  void on_io(uint32_t events) override {
    if ((events & EPOLLIN) && on_readable()) return;
    fail_all(ERROR_DEVICE_NOT_CONNECTED);
    iomgr::Token t;
    while (!(t = token_.load(std::memory_order_acquire))) sched_yield();  // watch() is storing it
    iomgr::unwatch(t);
    gone_.store(1, std::memory_order_release);
    futex_wake(&gone_);
  }

 private:
  bool attach_shm_locked();
  bool on_event_message(const Msg& m);
  static void finish(Pending& p, DWORD error, DWORD bytes);

  int fd_;
  std::mutex mutex_;  // pending table, shared memory, sending
  bool dead_ = false;
  DWORD dead_error_ = ERROR_DEVICE_NOT_CONNECTED;
  Pending pending_[kMaxPending];
  uint32_t generation_ = 1;
  uint8_t* shm_ = nullptr;
  uint32_t free_slots_ = (1u << kSlotCount) - 1;
  // Events the stand-in refers to (by its reference number); they live while referenced.
  std::map<uint32_t, std::shared_ptr<Waitable>> events_;
  std::atomic<bool> watched_{false};
  std::atomic<uint32_t> gone_{0};
  std::atomic<iomgr::Token> token_{0};
};

void Conn::finish(Pending& p, DWORD error, DWORD bytes) {
  OVERLAPPED* ov = p.ov;
  auto routine = p.routine;
  std::shared_ptr<ThreadCtx> thread = std::move(p.thread);
  p = Pending{};
  if (routine) {
    queue_completion(thread, routine, error, bytes, ov);
  } else {
    overlapped_complete(ov, error, bytes);
  }
}

bool Conn::attach_shm_locked() {
  if (shm_) return true;
  int mfd = memfd_create("xq-device-io", MFD_CLOEXEC);
  if (mfd < 0) return false;
  size_t total = static_cast<size_t>(kSlotCount) * kSlotSize;
  if (ftruncate(mfd, static_cast<off_t>(total)) != 0) {
    close(mfd);
    return false;
  }
  void* p = mmap(nullptr, total, PROT_READ | PROT_WRITE, MAP_SHARED, mfd, 0);
  if (p == MAP_FAILED) {
    close(mfd);
    return false;
  }
  Msg m{sizeof(Msg), kAttach, 0, kSlotCount, kSlotSize, 0};
  iovec iov{&m, sizeof m};
  char control[CMSG_SPACE(sizeof(int))] = {};
  msghdr h{};
  h.msg_iov = &iov;
  h.msg_iovlen = 1;
  h.msg_control = control;
  h.msg_controllen = sizeof control;
  cmsghdr* c = CMSG_FIRSTHDR(&h);
  c->cmsg_level = SOL_SOCKET;
  c->cmsg_type = SCM_RIGHTS;
  c->cmsg_len = CMSG_LEN(sizeof(int));
  std::memcpy(CMSG_DATA(c), &mfd, sizeof(int));
  ssize_t w;
  do {
    w = sendmsg(fd_, &h, MSG_NOSIGNAL);
  } while (w < 0 && errno == EINTR);
  close(mfd);
  if (w != static_cast<ssize_t>(sizeof m)) {
    munmap(p, total);
    return false;
  }
  shm_ = static_cast<uint8_t*>(p);
  return true;
}

DWORD Conn::begin(Kind kind, uint32_t code, const void* in, uint32_t in_size, void* buffer, uint32_t size,
                  OVERLAPPED* ov, LPOVERLAPPED_COMPLETION_ROUTINE routine) {
  std::shared_ptr<ThreadCtx> thread = current_thread_ctx();
  std::lock_guard<std::mutex> lock(mutex_);
  if (dead_) return dead_error_;
  uint32_t index = kMaxPending;
  for (uint32_t i = 0; i < kMaxPending; ++i) {
    if (pending_[i].kind == Kind::Free) {
      index = i;
      break;
    }
  }
  if (index == kMaxPending) return ERROR_NOT_ENOUGH_MEMORY;
  uint32_t slot = kNoSlot;
  if (kind == Kind::Read || kind == Kind::Write) {
    if (!attach_shm_locked()) return ERROR_NOT_ENOUGH_MEMORY;
    if (!free_slots_) return ERROR_NOT_ENOUGH_MEMORY;
    slot = static_cast<uint32_t>(__builtin_ctz(free_slots_));
    if (size > kSlotSize) size = kSlotSize;  // the device takes at most one slot per transfer
  }
  generation_ = (generation_ + 1) & 0xFFFFFFu;
  if (!generation_) generation_ = 1;
  uint32_t id = (generation_ << 8) | index;
  Msg m{sizeof(Msg), 0, id, 0, 0, 0};
  const void* payload = nullptr;
  size_t payload_size = 0;
  switch (kind) {
    case Kind::Ioctl:
      m.op = kIoctl;
      m.a = code;
      m.b = size;
      payload = in;
      payload_size = in_size;
      break;
    case Kind::Read:
      m.op = kRead;
      m.a = size;
      m.b = slot;
      break;
    case Kind::Write:
      m.op = kWrite;
      m.a = size;
      m.b = slot;
      if (size) std::memcpy(shm_ + static_cast<size_t>(slot) * kSlotSize, in, size);
      break;
    case Kind::Power:
      m.op = kPower;
      break;
    case Kind::Free:
      return ERROR_INVALID_PARAMETER;
  }
  m.size = static_cast<uint32_t>(sizeof(Msg) + payload_size);
  Pending& p = pending_[index];
  p.kind = kind;
  p.id = id;
  p.code = code;
  p.buffer = buffer;
  p.size = size;
  p.slot = slot;
  p.ov = ov;
  p.routine = routine;
  p.thread = std::move(thread);
  if (slot != kNoSlot) free_slots_ &= ~(1u << slot);
  overlapped_begin(ov);
  if (!send_all(fd_, &m, sizeof m, payload, payload_size)) {
    if (slot != kNoSlot) free_slots_ |= 1u << slot;
    p = Pending{};
    dead_ = true;
    ov->Internal = 0;
    return dead_error_;
  }
  return 0;
}

bool Conn::cancel(OVERLAPPED* ov, bool this_thread_only) {
  pid_t me = this_thread_only ? current_thread_ctx()->tid() : 0;
  std::lock_guard<std::mutex> lock(mutex_);
  bool any = false;
  for (Pending& p : pending_) {
    if (p.kind == Kind::Free || p.kind == Kind::Power) continue;
    if (ov && p.ov != ov) continue;
    if (this_thread_only && (!p.thread || p.thread->tid() != me)) continue;
    any = true;
    if (dead_) continue;
    Msg m{sizeof(Msg), kCancel, p.id, 0, 0, 0};
    if (!send_all(fd_, &m, sizeof m, nullptr, 0)) dead_ = true;
  }
  return any;
}

void Conn::fail_all(DWORD error) {
  Pending doomed[kMaxPending];
  uint32_t n = 0;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!dead_) dead_error_ = error == ERROR_OPERATION_ABORTED ? ERROR_INVALID_HANDLE : error;
    dead_ = true;
    events_.clear();
    for (Pending& p : pending_) {
      if (p.kind == Kind::Free) continue;
      if (p.slot != kNoSlot) free_slots_ |= 1u << p.slot;
      doomed[n++] = std::move(p);
      p = Pending{};
    }
  }
  for (uint32_t i = 0; i < n; ++i) finish(doomed[i], error, 0);
}

// A stand-in's reference to an event of this process: resolved here, in the
// caller's process, as a driver resolves a handle in its caller's context.
bool Conn::on_event_message(const Msg& m) {
  std::shared_ptr<Waitable> signal;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (dead_) return true;
    if (m.op == kResolve) {
      HANDLE h = reinterpret_cast<HANDLE>(static_cast<uintptr_t>(m.a | (static_cast<uint64_t>(m.b) << 32)));
      auto object = lookup_as<Waitable>(h);
      uint32_t error = ERROR_INVALID_HANDLE;
      if (object && object->type() == ObjType::Event && h != INVALID_HANDLE_VALUE) {
        events_[m.id] = std::move(object);
        error = 0;
      }
      Msg reply{sizeof(Msg), kResolved, m.id, error, 0, 0};
      if (!send_all(fd_, &reply, sizeof reply, nullptr, 0)) dead_ = true;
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
  if (!recv_all(fd_, &m, sizeof m) || m.size < sizeof m || m.size - sizeof m > kMaxPayload) {
    fail_all(ERROR_DEVICE_NOT_CONNECTED);
    return false;
  }
  if ((m.op == kResolve || m.op == kSignal || m.op == kRelease) && m.size == sizeof m) return on_event_message(m);
  if (m.op != kDone) {
    fail_all(ERROR_DEVICE_NOT_CONNECTED);
    return false;
  }
  uint32_t payload = m.size - static_cast<uint32_t>(sizeof m);
  Pending done;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    Pending* p = &pending_[m.id & 0xFFu];
    if ((m.id & 0xFFu) >= kMaxPending || p->kind == Kind::Free || p->id != m.id) {
      // A request that ended here already (the handle was closed).
      return discard(fd_, payload);
    }
    uint32_t bytes = m.b;
    bool ok = true;
    switch (p->kind) {
      case Kind::Ioctl: {
        uint32_t take = payload < p->size ? payload : p->size;
        ok = recv_all(fd_, p->buffer, take) && discard(fd_, payload - take);
        // Buffered requests never report more than they copied; METHOD_NEITHER ones
        // may report the size needed.
        if (bytes > take && (p->code & 3) != 3) bytes = take;
        break;
      }
      case Kind::Read:
        if (bytes > p->size) bytes = p->size;
        if (bytes) std::memcpy(p->buffer, shm_ + static_cast<size_t>(p->slot) * kSlotSize, bytes);
        ok = discard(fd_, payload);
        break;
      case Kind::Write:
        if (bytes > p->size) bytes = p->size;
        ok = discard(fd_, payload);
        break;
      case Kind::Power:
        *static_cast<BOOL*>(p->buffer) = m.b ? TRUE : FALSE;
        bytes = 0;
        ok = discard(fd_, payload);
        break;
      case Kind::Free:
        break;
    }
    if (!ok) {
      dead_ = true;
    } else {
      if (p->slot != kNoSlot) free_slots_ |= 1u << p->slot;
      done = std::move(*p);
      *p = Pending{};
      m.b = bytes;
    }
  }
  if (done.kind == Kind::Free) {
    fail_all(ERROR_DEVICE_NOT_CONNECTED);
    return false;
  }
  finish(done, m.a, m.b);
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
    OVERLAPPED local{};
    OVERLAPPED* use = async ? ov : (ov ? ov : &local);
    DWORD error = conn_->begin(kind, code, in, in_size, buffer, size, use, routine);
    if (error) return fail(error);
    if (async) {
      if (routine) return TRUE;
      return fail(ERROR_IO_PENDING);
    }
    auto* word = reinterpret_cast<std::atomic<uint32_t>*>(&use->Internal);
    while (__atomic_load_n(&use->Internal, __ATOMIC_ACQUIRE) == STATUS_PENDING) futex_wait(word, STATUS_PENDING, -1);
    if (done) *done = static_cast<DWORD>(use->InternalHigh);
    error = overlapped_error(use);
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
