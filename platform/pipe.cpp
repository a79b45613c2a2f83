// Named pipes (byte type, byte read mode) on Unix stream sockets.
//
// On the wire a pipe is a plain Unix stream socket with nothing of our own on
// it, so a Qt QLocalSocket can connect to the socket path of a pipe name and
// talk to a server made with CreateNamedPipeW.
//
// Server side: every instance of a name lives in one process. That process
// holds an exclusive open-file-description lock on a lock file beside the
// socket while any instance lives (the kernel drops it when the process dies;
// unlike flock, such a lock can be tested without taking it). The lock file's
// first page tells clients the pipe's access mode, default time-out and how
// many instances are free (listening), with a futex word that WaitNamedPipeW
// and busy clients sleep on. One listening socket per name exists while an
// instance is free; it is bound under a temporary name and renamed over the
// socket path, so a client never sees a half-made listener. Queued clients are
// accepted at once (by the I/O engine, or by the server's own next call on a
// listening instance), so a client that comes before ConnectNamedPipe is
// attached and ConnectNamedPipe then says ERROR_PIPE_CONNECTED.
//
// The listen backlog follows the free instances so that no more clients queue
// than can be attached; the listener is shut before the last free instance
// takes its client, and closed (the path left in place) while none is free: a
// client's connect is then refused and the lock tells it ERROR_PIPE_BUSY, or,
// with no lock holder (no server, or a killed one), ERROR_FILE_NOT_FOUND.
// Without a handshake one window stays open: a client that queued while an
// instance was free, when the server closes or disconnects that instance
// before the client was taken, finds its pipe broken at once.
//
// As on Windows, an instance after DisconnectNamedPipe takes no client until
// ConnectNamedPipe listens again. Instances of one name cannot be spread over
// several processes: a second process gets ERROR_PIPE_BUSY
// (ERROR_ACCESS_DENIED with FILE_FLAG_FIRST_PIPE_INSTANCE).
//
// I/O: handles opened without FILE_FLAG_OVERLAPPED do every call in the
// calling thread (poll and recv/send). Overlapped handles first try the
// transfer at once and otherwise queue a pooled request record that the
// engine completes when the socket is ready (edge-triggered, so the steady
// state costs no epoll_ctl). A request ends by data, the peer's end,
// DisconnectNamedPipe, CancelIo/CancelIoEx or the close of the last handle.
// Reads return what is there (at least one byte); a read of zero bytes waits
// until data is there and takes none of it. Reads see ERROR_BROKEN_PIPE once
// the peer is gone and its data read, writes ERROR_NO_DATA; requests of a
// server end that is disconnected end with ERROR_PIPE_NOT_CONNECTED.
// FlushFileBuffers blocks until the peer has read everything written.
// A peer cannot tell DisconnectNamedPipe from a close (both are the end of the
// stream), so a client sees ERROR_BROKEN_PIPE either way, and data it had not
// read yet stays readable rather than being discarded.
#include "platform/pipe.h"

#include <fcntl.h>
#include <linux/sockios.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <new>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/internal/api_result.h"
#include "platform/internal/dev_open.h"
#include "platform/internal/io.h"
#include "platform/internal/iomgr.h"
#include "platform/internal/pi_mutex.h"
#include "platform/internal/ring_wait.h"
#include "platform/internal/special_paths.h"
#include "platform/internal/thread_ctx.h"
#include "platform/internal/wide.h"
#include "platform/sysroot.h"

namespace xq::k {
namespace {

// The documented limit: the whole "\\.\pipe\NAME" string.
constexpr size_t kMaxPipeName = 256;
constexpr std::u16string_view kPipePrefix = u"\\\\.\\pipe\\";

HANDLE fail_handle(DWORD error) {
  SetLastError(error);
  return INVALID_HANDLE_VALUE;
}

pid_t this_tid() {
  thread_local const pid_t tid = static_cast<pid_t>(syscall(SYS_gettid));
  return tid;
}

bool has_pipe_prefix(std::u16string_view name) {
  return name.size() >= kPipePrefix.size() && wequal_nocase(name.substr(0, kPipePrefix.size()), kPipePrefix);
}

// The socket path of a valid "\\.\pipe\NAME"; empty for an invalid name.
std::string socket_path_of(std::u16string_view name) {
  if (!has_pipe_prefix(name) || name.size() == kPipePrefix.size() || name.size() > kMaxPipeName) return {};
  return xq::sysroot::pipe_socket_path(name);
}

// "%" never appears unescaped in a socket file name (it escapes other
// characters as %XXXX with hex digits), so these cannot clash with a pipe's.
std::string lock_path_of(const std::string& socket_path) { return socket_path + "%lock"; }

// Lock file ---------------------------------------------------------------------

struct SharedInfo {
  uint32_t magic;
  uint32_t version;
  std::atomic<uint32_t> seq;   // bumped whenever `free` changes (futex word)
  std::atomic<uint32_t> free;  // listening instances
  uint32_t open_mode;          // PIPE_ACCESS_* of the server
  uint32_t max_instances;
  uint32_t default_timeout;    // ms, for NMPWAIT_USE_DEFAULT_WAIT
};
constexpr uint32_t kInfoMagic = 0x50515850;  // "PXQP"
constexpr size_t kInfoSize = 4096;
static_assert(sizeof(SharedInfo) <= kInfoSize);
static_assert(std::atomic<uint32_t>::is_always_lock_free);

// True while some open file description holds the server lock.
bool lock_held(int fd) {
  struct flock fl{};
  fl.l_type = F_RDLCK;
  fl.l_whence = SEEK_SET;
  if (fcntl(fd, F_OFD_GETLK, &fl) != 0) return false;
  return fl.l_type != F_UNLCK;
}

// Opens the lock file of a pipe when some process serves it; -1 otherwise.
int open_served_lock(const std::string& lock_path) {
  int fd = open(lock_path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  if (!lock_held(fd)) {
    close(fd);
    return -1;
  }
  return fd;
}

// A client's view of a served name: the lock file, mapped read-only.
class ServedView {
 public:
  ServedView() = default;
  ServedView(const ServedView&) = delete;
  ServedView& operator=(const ServedView&) = delete;
  ~ServedView() {
    if (info_) munmap(const_cast<SharedInfo*>(info_), kInfoSize);
    if (fd_ >= 0) ::close(fd_);
  }
  // False when no process serves the name.
  bool open(const std::string& lock_path) {
    fd_ = open_served_lock(lock_path);
    if (fd_ < 0) return false;
    struct stat st;
    // A server still making the file has published nothing yet.
    if (fstat(fd_, &st) == 0 && st.st_size >= static_cast<off_t>(kInfoSize)) {
      void* map = mmap(nullptr, kInfoSize, PROT_READ, MAP_SHARED, fd_, 0);
      if (map != MAP_FAILED) info_ = static_cast<SharedInfo*>(map);
    }
    return true;
  }
  bool still_served() const { return fd_ >= 0 && lock_held(fd_); }
  // The published state; null until the server has published it.
  SharedInfo* info() const {
    return info_ && __atomic_load_n(&info_->magic, __ATOMIC_ACQUIRE) == kInfoMagic ? info_ : nullptr;
  }

 private:
  int fd_ = -1;
  SharedInfo* info_ = nullptr;
};

// Takes the server lock of a name. The file is made if missing; a file that was
// unlinked and replaced while we locked it is let go and the new one tried.
int acquire_server_lock(const std::string& lock_path, bool* busy) {
  *busy = false;
  for (int attempt = 0; attempt < 16; ++attempt) {
    int fd = open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return -1;
    struct flock fl{};
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    if (fcntl(fd, F_OFD_SETLK, &fl) != 0) {
      *busy = (errno == EAGAIN || errno == EACCES);
      close(fd);
      return -1;
    }
    struct stat held, now;
    if (fstat(fd, &held) == 0 && stat(lock_path.c_str(), &now) == 0 && held.st_ino == now.st_ino &&
        held.st_dev == now.st_dev)
      return fd;
    close(fd);
  }
  return -1;
}

bool peer_is_same_user(int fd) {
  ucred cred{};
  socklen_t len = sizeof cred;
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return false;
  return cred.uid == geteuid();
}

bool peer_has_left(int fd) {
  pollfd p{fd, POLLRDHUP, 0};
  return poll(&p, 1, 0) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR));
}

void raise_buffer(int fd, int option, DWORD wanted) {
  if (wanted == 0 || wanted > 64u * 1024 * 1024) return;
  int current = 0;
  socklen_t len = sizeof current;
  if (getsockopt(fd, SOL_SOCKET, option, &current, &len) == 0 && static_cast<int64_t>(wanted) <= current) return;
  int v = static_cast<int>(wanted);
  setsockopt(fd, SOL_SOCKET, option, &v, sizeof v);
}

bool fill_addr(const std::string& path, sockaddr_un* addr) {
  std::memset(addr, 0, sizeof *addr);
  addr->sun_family = AF_UNIX;
  if (path.size() >= sizeof addr->sun_path) return false;
  std::memcpy(addr->sun_path, path.c_str(), path.size() + 1);
  return true;
}

// Pipe ends --------------------------------------------------------------------

// One connected socket. Closed when the last user lets go, so a call blocked on
// it in another thread never sees its descriptor reused.
struct Conn {
  explicit Conn(int f) : fd(f) {}
  ~Conn() { ::close(fd); }
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;
  const int fd;
  std::atomic<bool> down{false};  // disconnected or closed by this end
  // Synchronous reads wait inside the socket (every other call says MSG_DONTWAIT);
  // changed under the reading core's read_m.
  bool blocking_reads = false;
};

struct Request {
  enum Kind : uint8_t { Read, Write, Connect };
  Request* next = nullptr;
  Kind kind = Read;
  char* buf = nullptr;
  DWORD size = 0;
  DWORD done = 0;
  OVERLAPPED* ov = nullptr;
  LPOVERLAPPED_COMPLETION_ROUTINE routine = nullptr;
  std::shared_ptr<ThreadCtx> thread;  // the issuer, for completion routines
  pid_t tid = 0;                      // the issuer, for CancelIo
  bool counted = false;               // in the issuer's count (PipeCore::issuers_)
};

struct Queue {
  Request* head = nullptr;
  Request* tail = nullptr;
  bool empty() const { return head == nullptr; }
  void push(Request* r) {
    r->next = nullptr;
    if (tail) tail->next = r;
    else head = r;
    tail = r;
  }
  Request* pop() {
    Request* r = head;
    if (r) {
      head = r->next;
      if (!head) tail = nullptr;
      r->next = nullptr;
    }
    return r;
  }
  // Unlinks r; prev is the record before it (null for the head).
  void unlink(Request* prev, Request* r) {
    if (prev) prev->next = r->next;
    else head = r->next;
    if (tail == r) tail = prev;
    r->next = nullptr;
  }
};

enum class State { Listening, Connected, Disconnected, Closed };

class NameEntry;

// Overlapped requests complete in the thread that waits for them when it can
// watch the socket itself (see ring_wait.h): its wait arms a poll, the engine
// leaves the reads to it while it watches them, and it serves the queues when
// the socket is ready. Requests nobody waits for complete on the engine.
class PipeCore final : public iomgr::Source,
                       public CompletionSource,
                       public std::enable_shared_from_this<PipeCore> {
 public:
  PipeCore(bool server, bool overlapped, bool can_read, bool can_write)
      : server(server), overlapped(overlapped), can_read(can_read), can_write(can_write) {}
  ~PipeCore() override {
    while (Request* r = pool_) {
      pool_ = r->next;
      delete r;
    }
  }

  const bool server;
  const bool overlapped;
  const bool can_read;
  const bool can_write;
  std::shared_ptr<NameEntry> name;  // servers
  DWORD in_size = 0, out_size = 0;  // servers' buffer sizes

  // Guarded by `m`. Real-time threads' synchronous calls take it beside the I/O
  // engine, so it lifts a holder of lower priority.
  PiMutex m;
  State state = State::Connected;
  std::atomic<bool> listening{false};  // state == Listening, readable without the lock
  std::shared_ptr<Conn> conn;
  iomgr::Token token = 0;
  Queue reads, writes, connects;
  std::atomic<uint32_t> seq{0};  // futex word: state changes, for blocking ConnectNamedPipe

  // Synchronous calls run one at a time per direction, as on a synchronous handle.
  PiMutex read_m, write_m;

  void on_io(uint32_t) override {
    // Nothing queued, or only reads that a waiting thread watches: no need for the lock.
    const uint32_t want = wanted_.load(std::memory_order_seq_cst);
    if (!(want & POLLOUT)) {
      if (!want) return;
      may_read_.store(true, std::memory_order_seq_cst);
      if (read_watchers_.load(std::memory_order_seq_cst) > 0) return;
    }
    std::lock_guard lock(m);
    if (!conn) return;
    // A thread that watches the reads serves them when it wakes (and once more after
    // its wait): the hint first, so that a wait ending now sees it.
    may_read_.store(true, std::memory_order_seq_cst);
    if (read_watchers_.load(std::memory_order_seq_cst) == 0) {
      may_read_.store(false, std::memory_order_relaxed);
      serve_reads();
    }
    serve_writes();
    note_queues();
  }

  // Waiting threads ----------------------------------------------------------------
  std::atomic<uint32_t>* done_word() override { return nullptr; }
  void add_waiter(int) override {}
  // A thread waits for its own requests only: the others' stay with their issuers or the engine.
  bool idle() override { return mine() == 0; }
  int ready_fd(uint32_t* events) override {
    const uint32_t want = mine();
    int fd = wait_fd_.load(std::memory_order_acquire);
    if (!want || fd < 0) return -1;
    *events = want;
    return fd;
  }
  void watch_reads(int delta) override { read_watchers_.fetch_add(delta, std::memory_order_seq_cst); }
  void note_ready() override { ready_.store(true, std::memory_order_seq_cst); }
  // Serves the queues when a wait found the socket ready, or when the engine left it
  // something (which may be gone already: a look first, without the lock).
  void reap() override {
    if (wanted_.load(std::memory_order_acquire) == 0) return;
    if (!ready_.exchange(false, std::memory_order_seq_cst)) {
      if (!may_read_.exchange(false, std::memory_order_seq_cst)) return;
      char probe;
      int fd = wait_fd_.load(std::memory_order_acquire);
      if (fd >= 0 && recv(fd, &probe, 1, MSG_PEEK | MSG_DONTWAIT) < 0 && errno == EAGAIN) return;
    }
    std::lock_guard lock(m);
    if (!conn) return;
    serve_reads();
    serve_writes();
    note_queues();
  }

  // Called with the name lock held; attaches an accepted socket to this listening instance.
  void attach(std::shared_ptr<Conn> c) {
    std::lock_guard lock(m);
    raise_buffer(c->fd, SO_SNDBUF, out_size);
    raise_buffer(c->fd, SO_RCVBUF, in_size);
    conn = std::move(c);
    set_state(State::Connected);
    while (Request* r = connects.pop()) complete(r, ERROR_SUCCESS);
    changed();
  }

  BOOL read(void* buf, DWORD size, DWORD* done, OVERLAPPED* ov, LPOVERLAPPED_COMPLETION_ROUTINE routine);
  BOOL write(const void* buf, DWORD size, DWORD* done, OVERLAPPED* ov, LPOVERLAPPED_COMPLETION_ROUTINE routine);
  // Queues a read or write that waits for the other end (called with m held):
  // pending for an event, or left to the caller's alertable wait for a routine.
  BOOL queue(Queue* q, Request::Kind kind, char* buf, DWORD size, DWORD done, OVERLAPPED* ov,
             LPOVERLAPPED_COMPLETION_ROUTINE routine);
  BOOL cancel(OVERLAPPED* ov, bool calling_thread_only);
  BOOL flush();
  BOOL peek(void* buf, DWORD size, DWORD* read, DWORD* avail, DWORD* left);
  BOOL connect(OVERLAPPED* ov);
  BOOL disconnect();
  void close();

  // The error of a read or write in the current state; 0 when connected.
  DWORD state_error() const {
    switch (state) {
      case State::Connected:
        return ERROR_SUCCESS;
      case State::Listening:
        return ERROR_PIPE_LISTENING;
      case State::Disconnected:
        return ERROR_PIPE_NOT_CONNECTED;
      case State::Closed:
        break;
    }
    return ERROR_INVALID_HANDLE;
  }

  // With `m` held: ends the connection; pending reads and writes end with `error`.
  void drop_conn(DWORD error) {
    fail_all(reads, error);
    fail_all(writes, error);
    note_queues();
    wait_fd_.store(-1, std::memory_order_release);
    if (token) {
      iomgr::unwatch(token);
      token = 0;
    }
    if (conn) {
      conn->down.store(true, std::memory_order_release);
      // Wakes calls blocked on the socket in other threads; the peer sees the end.
      shutdown(conn->fd, SHUT_RDWR);
      conn.reset();
    }
  }

  void set_state(State s) {
    state = s;
    listening.store(s == State::Listening, std::memory_order_release);
  }

  // A client may sit queued on the listener before the engine took it: take it
  // now, so that a listening instance never reports a state the client has left.
  void settle();

  void changed() {
    seq.fetch_add(1, std::memory_order_release);
    futex_wake(&seq);
  }

  void fail_all(Queue& q, DWORD error) {
    while (Request* r = q.pop()) complete(r, error);
  }

  // With `m` held, after the queues changed: what a waiting thread watches the socket for.
  void note_queues() {
    uint32_t want = 0;
    if (!reads.empty()) want |= POLLIN | POLLRDHUP;
    if (!writes.empty()) want |= POLLOUT;
    wanted_.store(want, std::memory_order_release);
  }

 private:
  Request* alloc() {
    Request* r = pool_;
    if (r) pool_ = r->next;
    else r = new Request;
    r->next = nullptr;
    r->done = 0;
    r->routine = nullptr;
    r->tid = this_tid();
    r->counted = false;
    return r;
  }

  void release(Request* r) {
    r->thread.reset();
    r->ov = nullptr;
    r->next = pool_;
    pool_ = r;
  }

  void complete(Request* r, DWORD error) {
    if (r->counted) count_issuer(r->tid, r->kind == Request::Read ? POLLIN : POLLOUT, -1);
    r->counted = false;
    if (r->routine) queue_completion(r->thread, r->routine, error, r->done, r->ov);
    else overlapped_complete(r->ov, error, r->done);
    release(r);
  }

  // A request that finished in the call: the event or the routine as if it had been pending.
  static void finish_now(OVERLAPPED* ov, LPOVERLAPPED_COMPLETION_ROUTINE routine, DWORD bytes, DWORD* done) {
    if (done) *done = bytes;
    if (routine) queue_completion(current_thread_ctx(), routine, ERROR_SUCCESS, bytes, ov);
    else overlapped_complete(ov, ERROR_SUCCESS, bytes);
  }

  // Ends a synchronous call: the count, the OVERLAPPED when one was given, the result.
  static BOOL finish_sync(DWORD error, DWORD bytes, DWORD* done, OVERLAPPED* ov) {
    if (done) *done = bytes;
    if (ov) overlapped_complete(ov, error, bytes);
    return error ? fail(error) : TRUE;
  }

  bool ensure_watch() {
    if (token) return true;
    token = iomgr::watch(conn->fd, EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET, shared_from_this());
    if (token) wait_fd_.store(conn->fd, std::memory_order_release);
    return token != 0;
  }

  DWORD end_error() const { return conn && conn->down.load(std::memory_order_acquire) ? ERROR_PIPE_NOT_CONNECTED : ERROR_BROKEN_PIPE; }

  void serve_reads() {
    while (Request* r = reads.head) {
      ssize_t n;
      char probe;
      if (r->size) n = recv(conn->fd, r->buf, r->size, MSG_DONTWAIT);
      else n = recv(conn->fd, &probe, 1, MSG_PEEK | MSG_DONTWAIT);
      if (n > 0) {
        reads.pop();
        r->done = r->size ? static_cast<DWORD>(n) : 0;
        complete(r, ERROR_SUCCESS);
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno == EAGAIN) return;
      fail_all(reads, end_error());
      return;
    }
  }

  void serve_writes() {
    while (Request* r = writes.head) {
      ssize_t n = send(conn->fd, r->buf + r->done, r->size - r->done, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n >= 0) {
        r->done += static_cast<DWORD>(n);
        if (r->done == r->size) {
          writes.pop();
          complete(r, ERROR_SUCCESS);
        }
        continue;
      }
      if (errno == EINTR) continue;
      if (errno == EAGAIN) return;
      fail_all(writes, conn->down ? ERROR_PIPE_NOT_CONNECTED : ERROR_NO_DATA);
      return;
    }
  }

  BOOL sync_read(void* buf, DWORD size, DWORD* done, OVERLAPPED* ov);
  BOOL sync_write(const void* buf, DWORD size, DWORD* done, OVERLAPPED* ov);

  Request* pool_ = nullptr;
  std::atomic<uint32_t> wanted_{0};       // poll events of the queued reads and writes
  // The threads with reads and writes queued, so that a wait watches only its own
  // (with `m` held to change; read by the issuer without it).
  struct Issuer {
    std::atomic<pid_t> tid{0};
    std::atomic<uint32_t> reads{0}, writes{0};
  };
  static constexpr int kIssuers = 4;
  Issuer issuers_[kIssuers];

  // With `m` held: one more (+1) or one fewer (-1) request of `tid`; false when no room is left.
  bool count_issuer(pid_t tid, uint32_t events, int delta) {
    Issuer* slot = nullptr;
    for (Issuer& i : issuers_) {
      pid_t t = i.tid.load(std::memory_order_relaxed);
      if (t == tid) {
        slot = &i;
        break;
      }
      if (!slot && t == 0 && delta > 0) slot = &i;
    }
    if (!slot) return false;
    slot->tid.store(tid, std::memory_order_relaxed);
    std::atomic<uint32_t>& n = (events & POLLIN) ? slot->reads : slot->writes;
    n.fetch_add(static_cast<uint32_t>(delta), std::memory_order_release);
    if (slot->reads.load(std::memory_order_relaxed) == 0 && slot->writes.load(std::memory_order_relaxed) == 0)
      slot->tid.store(0, std::memory_order_release);
    return true;
  }

  // The calling thread's queued requests as poll events (its own slot, read without the lock).
  uint32_t mine() const {
    const pid_t me = this_tid();
    for (const Issuer& i : issuers_) {
      if (i.tid.load(std::memory_order_acquire) != me) continue;
      uint32_t want = 0;
      if (i.reads.load(std::memory_order_acquire)) want |= POLLIN | POLLRDHUP;
      if (i.writes.load(std::memory_order_acquire)) want |= POLLOUT;
      return want;
    }
    return 0;
  }
  std::atomic<int> wait_fd_{-1};          // the socket while connected and watched
  std::atomic<int> read_watchers_{0};     // waits whose poll covers the reads
  std::atomic<bool> may_read_{false};     // the engine left the reads to a waiting thread
  std::atomic<bool> ready_{false};        // a waiting thread's poll found the socket ready
};

// The instances of one name served by this process, its lock and its listener.
class NameEntry final : public iomgr::Source, public std::enable_shared_from_this<NameEntry> {
 public:
  std::string socket_path, lock_path;
  int lock_fd = -1;
  SharedInfo* info = nullptr;
  DWORD access = 0;  // PIPE_ACCESS_* bits
  DWORD max_instances = 0;

  // Guarded by `m` (taken before any instance's lock).
  std::mutex m;
  int instances = 0;
  std::vector<PipeCore*> free;  // listening instances, oldest first
  int listen_fd = -1;
  bool listen_shut = false;
  int backlog = -1;
  iomgr::Token listen_token = 0;

  void on_io(uint32_t) override { accept_now(); }

  // Takes queued clients (the engine does this too, when it gets to it).
  void accept_now() {
    std::lock_guard lock(m);
    if (listen_fd < 0) return;
    accept_ready();
    update_listener();
  }

  // With `m` held: makes the listener match the free instances and tells other processes.
  DWORD update_listener() {
    const int f = static_cast<int>(free.size());
    if (listen_fd >= 0 && (f == 0 || listen_shut)) close_listener();
    DWORD error = ERROR_SUCCESS;
    if (f > 0 && listen_fd < 0) error = bind_listener(f - 1);
    else if (f > 0 && backlog != f - 1 && ::listen(listen_fd, f - 1) == 0) backlog = f - 1;
    publish();
    return error;
  }

  void remove_free(PipeCore* core) {
    auto it = std::find(free.begin(), free.end(), core);
    if (it != free.end()) free.erase(it);
  }

  // With the global lock and `m` held: the last instance is gone.
  void retire() {
    close_listener();
    unlink(socket_path.c_str());
    if (info) {
      info->free.store(0);
      info->seq.fetch_add(1);
      futex_wake(&info->seq);
      munmap(info, kInfoSize);
      info = nullptr;
    }
    unlink(lock_path.c_str());
    if (lock_fd >= 0) ::close(lock_fd);
    lock_fd = -1;
  }

 private:
  void publish() {
    if (!info) return;
    uint32_t f = static_cast<uint32_t>(free.size());
    if (info->free.load(std::memory_order_relaxed) == f) return;
    info->free.store(f, std::memory_order_release);
    info->seq.fetch_add(1, std::memory_order_release);
    futex_wake(&info->seq);
  }

  void accept_ready() {
    // At most as many clients queue as instances are free: before an accept
    // takes one, the room for newcomers shrinks by one.
    while (!free.empty() && !listen_shut) {
      pollfd p{listen_fd, POLLIN, 0};
      if (poll(&p, 1, 0) <= 0 || !(p.revents & POLLIN)) return;
      const int f = static_cast<int>(free.size());
      if (f == 1) {
        // The last free instance: no backlog admits nobody, so refuse newcomers
        // outright; the listener is replaced when an instance is free again.
        shutdown(listen_fd, SHUT_RD);
        listen_shut = true;
      } else if (backlog != f - 2 && ::listen(listen_fd, f - 2) == 0) {
        backlog = f - 2;
      }
      int fd = accept4(listen_fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (fd < 0) {
        if (errno == EINTR || errno == ECONNABORTED) continue;
        return;
      }
      if (!peer_is_same_user(fd)) {
        ::close(fd);
        continue;
      }
      std::shared_ptr<Conn> c;
      try {
        c = std::make_shared<Conn>(fd);
      } catch (const std::bad_alloc&) {
        ::close(fd);
        return;
      }
      PipeCore* core = free.front();
      free.erase(free.begin());
      core->attach(std::move(c));
    }
  }

  DWORD bind_listener(int new_backlog) {
    static std::atomic<unsigned> counter{0};
    std::string dir = socket_path.substr(0, socket_path.rfind('/'));
    char tmp_name[64];
    std::snprintf(tmp_name, sizeof tmp_name, "/%%tmp-%d-%u", static_cast<int>(getpid()), counter++);
    std::string tmp = dir + tmp_name;
    sockaddr_un addr;
    if (!fill_addr(tmp, &addr)) return ERROR_FILENAME_EXCED_RANGE;
    int s = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (s < 0) return ERROR_TOO_MANY_OPEN_FILES;
    unlink(tmp.c_str());
    if (bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(s, new_backlog) != 0 ||
        rename(tmp.c_str(), socket_path.c_str()) != 0) {
      int e = errno;
      unlink(tmp.c_str());
      ::close(s);
      return e == EMFILE || e == ENFILE ? ERROR_TOO_MANY_OPEN_FILES : ERROR_ACCESS_DENIED;
    }
    iomgr::Token t = iomgr::watch(s, EPOLLIN | EPOLLET, shared_from_this());
    if (!t) {
      ::close(s);
      return ERROR_NOT_ENOUGH_MEMORY;
    }
    listen_fd = s;
    listen_token = t;
    listen_shut = false;
    backlog = new_backlog;
    return ERROR_SUCCESS;
  }

  void close_listener() {
    if (listen_fd < 0) return;
    iomgr::unwatch(listen_token);
    listen_token = 0;
    shutdown(listen_fd, SHUT_RD);
    // Clients still queued have no instance to go to: their pipe ends at once.
    for (;;) {
      int fd = accept4(listen_fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (fd < 0) {
        if (errno == EINTR) continue;
        break;
      }
      ::close(fd);
    }
    ::close(listen_fd);
    listen_fd = -1;
    listen_shut = false;
    backlog = -1;
  }
};

struct Registry {
  std::mutex m;
  std::unordered_map<std::string, std::shared_ptr<NameEntry>> names;
};

Registry& registry() {
  static Registry* r = new Registry;  // never destroyed: pipes may close during exit
  return *r;
}

// PipeCore calls ------------------------------------------------------------------

void PipeCore::settle() {
  if (server && listening.load(std::memory_order_acquire)) name->accept_now();
}

BOOL PipeCore::sync_read(void* buf, DWORD size, DWORD* done, OVERLAPPED* ov) {
  std::shared_ptr<Conn> c;
  {
    std::lock_guard lock(m);
    if (DWORD e = state_error()) return finish_sync(e, 0, done, ov);
    c = conn;
  }
  std::lock_guard serial(read_m);
  DWORD error = ERROR_SUCCESS, bytes = 0;
  for (;;) {
    if (c->down.load(std::memory_order_acquire)) {
      error = ERROR_PIPE_NOT_CONNECTED;
      break;
    }
    char probe;
    const int wait = c->blocking_reads ? 0 : MSG_DONTWAIT;
    ssize_t n = size ? recv(c->fd, buf, size, wait) : recv(c->fd, &probe, 1, MSG_PEEK | wait);
    if (n > 0) {
      bytes = size ? static_cast<DWORD>(n) : 0;
      break;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) {
      // A reader that had to wait waits in the socket from now on: one call for
      // the wait and the data, as a request and its answer need.
      int flags = fcntl(c->fd, F_GETFL);
      if (flags >= 0 && fcntl(c->fd, F_SETFL, flags & ~O_NONBLOCK) == 0) {
        c->blocking_reads = true;
        continue;
      }
      pollfd p{c->fd, POLLIN | POLLRDHUP, 0};
      poll(&p, 1, -1);
      continue;
    }
    error = c->down.load(std::memory_order_acquire) ? ERROR_PIPE_NOT_CONNECTED : ERROR_BROKEN_PIPE;
    break;
  }
  return finish_sync(error, bytes, done, ov);
}

BOOL PipeCore::sync_write(const void* buf, DWORD size, DWORD* done, OVERLAPPED* ov) {
  std::shared_ptr<Conn> c;
  {
    std::lock_guard lock(m);
    if (DWORD e = state_error()) return finish_sync(e, 0, done, ov);
    c = conn;
  }
  std::lock_guard serial(write_m);
  const char* p = static_cast<const char*>(buf);
  DWORD sent = 0, error = ERROR_SUCCESS;
  while (sent < size) {
    if (c->down.load(std::memory_order_acquire)) {
      error = ERROR_PIPE_NOT_CONNECTED;
      break;
    }
    ssize_t n = send(c->fd, p + sent, size - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n >= 0) {
      sent += static_cast<DWORD>(n);
      continue;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN) {
      pollfd pf{c->fd, POLLOUT, 0};
      poll(&pf, 1, -1);
      continue;
    }
    error = c->down.load(std::memory_order_acquire) ? ERROR_PIPE_NOT_CONNECTED : ERROR_NO_DATA;
    break;
  }
  return finish_sync(error, sent, done, ov);
}

BOOL PipeCore::read(void* buf, DWORD size, DWORD* done, OVERLAPPED* ov, LPOVERLAPPED_COMPLETION_ROUTINE routine) {
  if (!can_read) return fail(ERROR_ACCESS_DENIED);
  settle();
  if (!overlapped) {
    if (routine) return fail(ERROR_INVALID_PARAMETER);
    return sync_read(buf, size, done, ov);
  }
  std::lock_guard lock(m);
  if (DWORD e = state_error()) return fail(e);
  if (reads.empty()) {
    char probe;
    ssize_t n;
    do {
      n = size ? recv(conn->fd, buf, size, MSG_DONTWAIT) : recv(conn->fd, &probe, 1, MSG_PEEK | MSG_DONTWAIT);
    } while (n < 0 && errno == EINTR);
    if (n > 0) {
      finish_now(ov, routine, size ? static_cast<DWORD>(n) : 0, done);
      SetLastError(ERROR_SUCCESS);
      return TRUE;
    }
    if (n == 0 || errno != EAGAIN) return fail(end_error());
  }
  return queue(&reads, Request::Read, static_cast<char*>(buf), size, 0, ov, routine);
}

BOOL PipeCore::queue(Queue* q, Request::Kind kind, char* buf, DWORD size, DWORD done, OVERLAPPED* ov,
                     LPOVERLAPPED_COMPLETION_ROUTINE routine) {
  Request* r = alloc();
  r->kind = kind;
  r->buf = buf;
  r->size = size;
  r->done = done;
  r->ov = ov;
  r->routine = routine;
  if (routine) r->thread = current_thread_ctx();
  if (!ensure_watch()) {
    release(r);
    return fail(ERROR_NOT_ENOUGH_MEMORY);
  }
  overlapped_begin(ov);
  q->push(r);
  note_queues();
  // Counted for the issuer's waits; without room the engine serves it.
  r->counted = count_issuer(r->tid, kind == Request::Read ? POLLIN : POLLOUT, 1);
  if (r->counted && ring::ready()) this_thread_ctx()->watch_source(shared_from_this());
  if (routine) {
    SetLastError(ERROR_SUCCESS);
    return TRUE;
  }
  return fail(ERROR_IO_PENDING);
}

BOOL PipeCore::write(const void* buf, DWORD size, DWORD* done, OVERLAPPED* ov,
                     LPOVERLAPPED_COMPLETION_ROUTINE routine) {
  if (!can_write) return fail(ERROR_ACCESS_DENIED);
  settle();
  if (!overlapped) {
    if (routine) return fail(ERROR_INVALID_PARAMETER);
    return sync_write(buf, size, done, ov);
  }
  std::lock_guard lock(m);
  if (DWORD e = state_error()) return fail(e);
  const char* p = static_cast<const char*>(buf);
  DWORD sent = 0;
  if (writes.empty()) {
    while (sent < size) {
      ssize_t n = send(conn->fd, p + sent, size - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n >= 0) {
        sent += static_cast<DWORD>(n);
        continue;
      }
      if (errno == EINTR) continue;
      if (errno == EAGAIN) break;
      return fail(ERROR_NO_DATA);
    }
    if (sent == size) {
      finish_now(ov, routine, sent, done);
      SetLastError(ERROR_SUCCESS);
      return TRUE;
    }
  }
  return queue(&writes, Request::Write, const_cast<char*>(p), size, sent, ov, routine);
}

BOOL PipeCore::cancel(OVERLAPPED* ov, bool calling_thread_only) {
  std::lock_guard lock(m);
  const pid_t me = this_tid();
  int canceled = 0;
  for (Queue* q : {&reads, &writes, &connects}) {
    Request* prev = nullptr;
    Request* r = q->head;
    while (r) {
      Request* next = r->next;
      bool match = ov ? r->ov == ov : (!calling_thread_only || r->tid == me);
      if (match) {
        q->unlink(prev, r);
        complete(r, ERROR_OPERATION_ABORTED);
        ++canceled;
      } else {
        prev = r;
      }
      r = next;
    }
  }
  note_queues();
  // CancelIo succeeds with nothing to cancel; CancelIoEx says ERROR_NOT_FOUND.
  if (!canceled && !calling_thread_only) return fail(ERROR_NOT_FOUND);
  return TRUE;
}

// Blocks until the peer has read everything written (queued requests included).
BOOL PipeCore::flush() {
  if (!can_write) return fail(ERROR_ACCESS_DENIED);
  settle();
  std::shared_ptr<Conn> c;
  {
    std::lock_guard lock(m);
    if (DWORD e = state_error()) return fail(e);
    c = conn;
  }
  long nap_ns = 20000;
  for (;;) {
    if (c->down.load(std::memory_order_acquire)) return fail(ERROR_PIPE_NOT_CONNECTED);
    bool queued;
    {
      std::lock_guard lock(m);
      queued = !writes.empty();
    }
    int unread = 0;
    if (ioctl(c->fd, SIOCOUTQ, &unread) != 0) return fail(ERROR_BROKEN_PIPE);
    if (!queued && unread == 0) return TRUE;
    if (peer_has_left(c->fd)) return fail(ERROR_BROKEN_PIPE);
    // The kernel tells nothing when the peer reads: look again soon.
    timespec ts{0, nap_ns};
    nanosleep(&ts, nullptr);
    nap_ns = std::min(nap_ns * 2, 5000000L);
  }
}

BOOL PipeCore::peek(void* buf, DWORD size, DWORD* read, DWORD* avail, DWORD* left) {
  settle();
  std::shared_ptr<Conn> c;
  {
    std::lock_guard lock(m);
    if (DWORD e = state_error()) return fail(e);
    c = conn;
  }
  int queued = 0;
  if (ioctl(c->fd, FIONREAD, &queued) != 0) queued = 0;
  DWORD got = 0;
  if (buf && size && queued > 0) {
    ssize_t n = recv(c->fd, buf, std::min<DWORD>(size, static_cast<DWORD>(queued)), MSG_PEEK | MSG_DONTWAIT);
    if (n > 0) got = static_cast<DWORD>(n);
  }
  if (queued <= 0) {
    char probe;
    ssize_t n = recv(c->fd, &probe, 1, MSG_PEEK | MSG_DONTWAIT);
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR))
      return fail(c->down.load() ? ERROR_PIPE_NOT_CONNECTED : ERROR_BROKEN_PIPE);
    if (n > 0) queued = 1;  // data came after FIONREAD
  }
  if (read) *read = got;
  if (avail) *avail = static_cast<DWORD>(std::max(queued, 0));
  if (left) *left = 0;  // byte mode
  return TRUE;
}

BOOL PipeCore::connect(OVERLAPPED* ov) {
  std::shared_ptr<NameEntry> n = name;
  settle();
  {
    std::lock_guard<std::mutex> name_lock(n->m);
    std::lock_guard lock(m);
    switch (state) {
      case State::Closed:
        return fail(ERROR_INVALID_HANDLE);
      case State::Connected:
        return fail(peer_has_left(conn->fd) ? ERROR_NO_DATA : ERROR_PIPE_CONNECTED);
      case State::Disconnected: {
        set_state(State::Listening);
        n->free.push_back(this);
        if (DWORD e = n->update_listener()) {
          n->remove_free(this);
          n->update_listener();
          set_state(State::Disconnected);
          return fail(e);
        }
        changed();
        break;
      }
      case State::Listening:
        break;
    }
    if (overlapped && ov) {
      Request* r = alloc();
      r->kind = Request::Connect;
      r->ov = ov;
      overlapped_begin(ov);
      connects.push(r);
      return fail(ERROR_IO_PENDING);
    }
  }
  // Blocking: until a client comes, DisconnectNamedPipe or the close of the handle.
  for (;;) {
    uint32_t s = seq.load(std::memory_order_acquire);
    State now;
    {
      std::lock_guard lock(m);
      now = state;
    }
    if (now != State::Listening) {
      DWORD error = now == State::Connected      ? ERROR_SUCCESS
                    : now == State::Disconnected ? ERROR_PIPE_NOT_CONNECTED
                                                 : ERROR_OPERATION_ABORTED;
      if (ov) overlapped_complete(ov, error, 0);
      return error ? fail(error) : TRUE;
    }
    futex_wait(&seq, s, -1);
  }
}

BOOL PipeCore::disconnect() {
  std::shared_ptr<NameEntry> n = name;
  std::lock_guard<std::mutex> name_lock(n->m);
  std::lock_guard lock(m);
  switch (state) {
    case State::Closed:
      return fail(ERROR_INVALID_HANDLE);
    case State::Disconnected:
      return fail(ERROR_PIPE_NOT_CONNECTED);
    case State::Listening:
      n->remove_free(this);
      n->update_listener();
      fail_all(connects, ERROR_PIPE_NOT_CONNECTED);
      break;
    case State::Connected:
      drop_conn(ERROR_PIPE_NOT_CONNECTED);
      break;
  }
  set_state(State::Disconnected);
  changed();
  return TRUE;
}

// The last handle to this end is gone: pending requests end, the peer sees the end.
void PipeCore::close() {
  std::shared_ptr<NameEntry> n = name;
  if (!n) {
    std::lock_guard lock(m);
    drop_conn(ERROR_OPERATION_ABORTED);
    set_state(State::Closed);
    changed();
    return;
  }
  Registry& reg = registry();
  std::lock_guard<std::mutex> reg_lock(reg.m);
  std::lock_guard<std::mutex> name_lock(n->m);
  {
    std::lock_guard lock(m);
    if (state == State::Closed) return;
    if (state == State::Listening) n->remove_free(this);
    fail_all(connects, ERROR_OPERATION_ABORTED);
    drop_conn(ERROR_OPERATION_ABORTED);
    set_state(State::Closed);
    changed();
  }
  if (--n->instances == 0) {
    n->retire();
    auto it = reg.names.find(n->socket_path);
    if (it != reg.names.end() && it->second == n) reg.names.erase(it);
  } else {
    n->update_listener();
  }
}

// The handle object --------------------------------------------------------------

class PipeEnd final : public IoObject {
 public:
  explicit PipeEnd(std::shared_ptr<PipeCore> c) : IoObject(ObjType::Pipe), core(std::move(c)) {
    overlapped_mode = core->overlapped;
  }
  ~PipeEnd() override {
    try {
      core->close();
    } catch (...) {
    }
  }

  BOOL read(void* buffer, DWORD size, DWORD* done, OVERLAPPED* ov) override {
    return guarded([&] { return core->read(buffer, size, done, ov, nullptr); });
  }
  BOOL write(const void* buffer, DWORD size, DWORD* done, OVERLAPPED* ov) override {
    return guarded([&] { return core->write(buffer, size, done, ov, nullptr); });
  }
  BOOL read_ex(void* buffer, DWORD size, OVERLAPPED* ov, LPOVERLAPPED_COMPLETION_ROUTINE routine) override {
    return guarded([&] { return core->read(buffer, size, nullptr, ov, routine); });
  }
  BOOL write_ex(const void* buffer, DWORD size, OVERLAPPED* ov, LPOVERLAPPED_COMPLETION_ROUTINE routine) override {
    return guarded([&] { return core->write(buffer, size, nullptr, ov, routine); });
  }
  BOOL cancel(OVERLAPPED* ov, bool calling_thread_only) override { return core->cancel(ov, calling_thread_only); }
  BOOL flush() override { return core->flush(); }

  template <class F>
  static BOOL guarded(F&& f) {
    try {
      return f();
    } catch (const std::bad_alloc&) {
      return fail(ERROR_NOT_ENOUGH_MEMORY);
    }
  }

  const std::shared_ptr<PipeCore> core;
};

std::shared_ptr<PipeEnd> lookup_pipe(HANDLE h) {
  auto end = lookup_as<PipeEnd>(h);
  if (!end) SetLastError(ERROR_INVALID_HANDLE);
  return end;
}

HANDLE insert_end(std::shared_ptr<PipeCore> core) {
  auto end = std::make_shared<PipeEnd>(std::move(core));
  HANDLE h = insert_handle(end);
  if (!h) return fail_handle(ERROR_TOO_MANY_OPEN_FILES);
  SetLastError(ERROR_SUCCESS);
  return h;
}

// Creating instances and opening clients -------------------------------------------------

HANDLE create_instance(LPCWSTR lpName, DWORD open_mode, DWORD pipe_mode, DWORD max_instances, DWORD out_size,
                       DWORD in_size, DWORD default_timeout) {
  if (!lpName) return fail_handle(ERROR_INVALID_PARAMETER);
  std::string socket_path = socket_path_of(wview(lpName));
  if (socket_path.empty()) return fail_handle(ERROR_INVALID_NAME);
  const DWORD access = open_mode & PIPE_ACCESS_DUPLEX;
  if (access == 0) return fail_handle(ERROR_INVALID_PARAMETER);
  constexpr DWORD kKnownModes = PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE | PIPE_NOWAIT | PIPE_REJECT_REMOTE_CLIENTS;
  if (pipe_mode & ~kKnownModes) return fail_handle(ERROR_INVALID_PARAMETER);
  if ((pipe_mode & PIPE_READMODE_MESSAGE) && !(pipe_mode & PIPE_TYPE_MESSAGE))
    return fail_handle(ERROR_INVALID_PARAMETER);
  // Stream sockets carry bytes only, and callers block or overlap rather than poll.
  if (pipe_mode & (PIPE_TYPE_MESSAGE | PIPE_NOWAIT)) return fail_handle(ERROR_NOT_SUPPORTED);
  if (max_instances == 0 || max_instances > PIPE_UNLIMITED_INSTANCES) return fail_handle(ERROR_INVALID_PARAMETER);

  const bool first_only = (open_mode & FILE_FLAG_FIRST_PIPE_INSTANCE) != 0;
  auto core = std::make_shared<PipeCore>(true, (open_mode & FILE_FLAG_OVERLAPPED) != 0,
                                         (access & PIPE_ACCESS_INBOUND) != 0, (access & PIPE_ACCESS_OUTBOUND) != 0);
  core->set_state(State::Listening);
  core->in_size = in_size;
  core->out_size = out_size;

  Registry& reg = registry();
  {
    std::lock_guard<std::mutex> reg_lock(reg.m);
    std::shared_ptr<NameEntry> entry;
    auto it = reg.names.find(socket_path);
    bool fresh = it == reg.names.end();
    if (!fresh) {
      entry = it->second;
    } else {
      entry = std::make_shared<NameEntry>();
      entry->socket_path = socket_path;
      entry->lock_path = lock_path_of(socket_path);
      entry->access = access;
      entry->max_instances = max_instances;
      entry->free.reserve(PIPE_UNLIMITED_INSTANCES);
      bool busy = false;
      entry->lock_fd = acquire_server_lock(entry->lock_path, &busy);
      if (entry->lock_fd < 0) {
        if (busy) return fail_handle(first_only ? ERROR_ACCESS_DENIED : ERROR_PIPE_BUSY);
        return fail_handle(ERROR_ACCESS_DENIED);
      }
      void* map = MAP_FAILED;
      if (ftruncate(entry->lock_fd, kInfoSize) == 0)
        map = mmap(nullptr, kInfoSize, PROT_READ | PROT_WRITE, MAP_SHARED, entry->lock_fd, 0);
      if (map == MAP_FAILED) {
        unlink(entry->lock_path.c_str());
        ::close(entry->lock_fd);
        return fail_handle(ERROR_NOT_ENOUGH_MEMORY);
      }
      entry->info = static_cast<SharedInfo*>(map);
      SharedInfo* info = entry->info;
      info->version = 1;
      info->free.store(0);
      info->open_mode = access;
      info->max_instances = max_instances;
      info->default_timeout = default_timeout ? default_timeout : 50;
      __atomic_store_n(&info->magic, kInfoMagic, __ATOMIC_RELEASE);
    }
    std::lock_guard<std::mutex> name_lock(entry->m);
    if (!fresh) {
      if (first_only || access != entry->access) return fail_handle(ERROR_ACCESS_DENIED);
      if (static_cast<DWORD>(entry->instances) >= entry->max_instances) return fail_handle(ERROR_PIPE_BUSY);
    }
    core->name = entry;
    ++entry->instances;
    entry->free.push_back(core.get());
    if (DWORD e = entry->update_listener()) {
      entry->remove_free(core.get());
      core->set_state(State::Closed);
      if (--entry->instances == 0) entry->retire();
      else entry->update_listener();
      return fail_handle(e);
    }
    if (fresh) reg.names.emplace(socket_path, entry);
  }
  return insert_end(std::move(core));
}

int64_t now_ms() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

HANDLE open_client(std::u16string_view name, DWORD access, DWORD flags) {
  std::string socket_path = socket_path_of(name);
  if (socket_path.empty()) return fail_handle(ERROR_INVALID_NAME);
  const bool want_read = (access & (GENERIC_READ | GENERIC_ALL | FILE_READ_DATA)) != 0;
  const bool want_write = (access & (GENERIC_WRITE | GENERIC_ALL | FILE_WRITE_DATA)) != 0;
  const std::string lock_path = lock_path_of(socket_path);
  sockaddr_un addr;
  if (!fill_addr(socket_path, &addr)) return fail_handle(ERROR_INVALID_NAME);

  ServedView view;
  bool served = view.open(lock_path);
  // The server's access mode decides which way a client may open.
  if (SharedInfo* info = view.info()) {
    if ((want_read && !(info->open_mode & PIPE_ACCESS_OUTBOUND)) || (want_write && !(info->open_mode & PIPE_ACCESS_INBOUND)))
      return fail_handle(ERROR_ACCESS_DENIED);
  }
  // The kernel's listen queue follows the free instances only closely (the
  // server adjusts it around each accept): while the server says an instance is
  // free, a refused connect is tried again, so ERROR_PIPE_BUSY means none is.
  const int64_t give_up = now_ms() + 2000;
  int s = -1;
  for (;;) {
    SharedInfo* info = view.info();
    const uint32_t seen = info ? info->seq.load(std::memory_order_acquire) : 0;
    s = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (s < 0) return fail_handle(ERROR_TOO_MANY_OPEN_FILES);
    int rc;
    do {
      rc = ::connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    } while (rc != 0 && errno == EINTR);
    if (rc == 0) break;
    const int e = errno;
    ::close(s);
    s = -1;
    if (e == EACCES || e == EPERM) return fail_handle(ERROR_ACCESS_DENIED);
    if (e != EAGAIN && e != ECONNREFUSED && e != ENOENT) return fail_handle(ERROR_FILE_NOT_FOUND);
    // No listener: busy while a server holds the name, otherwise there is no such pipe.
    if (!served) served = view.open(lock_path);
    if (!served || !view.still_served()) return fail_handle(e == EAGAIN ? ERROR_PIPE_BUSY : ERROR_FILE_NOT_FOUND);
    info = view.info();
    if (!info || info->free.load(std::memory_order_acquire) == 0 || now_ms() >= give_up)
      return fail_handle(ERROR_PIPE_BUSY);
    futex_wait(&info->seq, seen, 2000000);
  }
  if (!peer_is_same_user(s)) {
    ::close(s);
    return fail_handle(ERROR_ACCESS_DENIED);
  }
  std::shared_ptr<Conn> c;
  try {
    c = std::make_shared<Conn>(s);
  } catch (...) {
    ::close(s);
    throw;
  }
  auto core = std::make_shared<PipeCore>(false, (flags & FILE_FLAG_OVERLAPPED) != 0, want_read, want_write);
  core->conn = std::move(c);
  return insert_end(std::move(core));
}

BOOL wait_for_instance(LPCWSTR lpName, DWORD timeout) {
  if (!lpName) return fail(ERROR_INVALID_PARAMETER);
  std::string socket_path = socket_path_of(wview(lpName));
  if (socket_path.empty()) return fail(ERROR_INVALID_NAME);
  ServedView view;
  if (!view.open(lock_path_of(socket_path))) return fail(ERROR_FILE_NOT_FOUND);
  SharedInfo* info = view.info();
  if (timeout == NMPWAIT_USE_DEFAULT_WAIT) timeout = info && info->default_timeout ? info->default_timeout : 50;
  const int64_t deadline = timeout == NMPWAIT_WAIT_FOREVER ? -1 : now_ms() + timeout;
  for (;;) {
    info = view.info();
    const uint32_t seen = info ? info->seq.load(std::memory_order_acquire) : 0;
    if (info && info->free.load(std::memory_order_acquire) > 0) return TRUE;
    if (!view.still_served()) return fail(ERROR_FILE_NOT_FOUND);  // the server went away
    int64_t left = deadline < 0 ? 100 : deadline - now_ms();
    if (left <= 0) return fail(ERROR_SEM_TIMEOUT);
    // A server that dies wakes nobody, and one still starting has no word to
    // sleep on yet: look again now and then.
    left = std::min<int64_t>(left, info ? 100 : 5);
    if (info) {
      futex_wait(&info->seq, seen, left * 1000000);
    } else {
      timespec ts{0, static_cast<long>(left) * 1000000};
      nanosleep(&ts, nullptr);
    }
  }
}

}  // namespace

HANDLE open_special_path(LPCWSTR name, DWORD access, DWORD share, DWORD disposition, DWORD flags, bool* handled) {
  // Device interface paths ("\\?\...") belong to the device family.
  if (is_device_path(name)) {
    *handled = true;
    return open_device_path(name, access, share, disposition, flags);
  }
  std::u16string_view n = wview(name);
  if (!has_pipe_prefix(n)) {
    *handled = false;
    return INVALID_HANDLE_VALUE;
  }
  *handled = true;
  try {
    return open_client(n, access, flags);
  } catch (const std::bad_alloc&) {
    return fail_handle(ERROR_NOT_ENOUGH_MEMORY);
  }
}

}  // namespace xq::k

using namespace xq::k;

XQ_API HANDLE WINAPI CreateNamedPipeW(LPCWSTR lpName, DWORD dwOpenMode, DWORD dwPipeMode, DWORD nMaxInstances,
                                      DWORD nOutBufferSize, DWORD nInBufferSize, DWORD nDefaultTimeOut,
                                      LPSECURITY_ATTRIBUTES) {
  try {
    return create_instance(lpName, dwOpenMode, dwPipeMode, nMaxInstances, nOutBufferSize, nInBufferSize,
                           nDefaultTimeOut);
  } catch (const std::bad_alloc&) {
    return fail_handle(ERROR_NOT_ENOUGH_MEMORY);
  }
}

XQ_API HANDLE WINAPI CreateNamedPipeA(LPCSTR lpName, DWORD dwOpenMode, DWORD dwPipeMode, DWORD nMaxInstances,
                                      DWORD nOutBufferSize, DWORD nInBufferSize, DWORD nDefaultTimeOut,
                                      LPSECURITY_ATTRIBUTES lpSecurityAttributes) {
  try {
    if (!lpName) return fail_handle(ERROR_INVALID_PARAMETER);
    std::u16string name = utf8_to_u16(lpName);
    return CreateNamedPipeW(name.c_str(), dwOpenMode, dwPipeMode, nMaxInstances, nOutBufferSize, nInBufferSize,
                            nDefaultTimeOut, lpSecurityAttributes);
  } catch (const std::bad_alloc&) {
    return fail_handle(ERROR_NOT_ENOUGH_MEMORY);
  }
}

XQ_API BOOL WINAPI ConnectNamedPipe(HANDLE hNamedPipe, LPOVERLAPPED lpOverlapped) {
  std::shared_ptr<PipeCore> core;
  {
    auto end = lookup_pipe(hNamedPipe);
    if (!end) return FALSE;
    if (!end->core->server) return fail(ERROR_INVALID_FUNCTION);
    // Only the core is held while blocking, so closing the handle ends the wait.
    core = end->core;
  }
  try {
    return core->connect(lpOverlapped);
  } catch (const std::bad_alloc&) {
    return fail(ERROR_NOT_ENOUGH_MEMORY);
  }
}

XQ_API BOOL WINAPI DisconnectNamedPipe(HANDLE hNamedPipe) {
  auto end = lookup_pipe(hNamedPipe);
  if (!end) return FALSE;
  if (!end->core->server) return fail(ERROR_INVALID_FUNCTION);
  return end->core->disconnect();
}

XQ_API BOOL WINAPI WaitNamedPipeW(LPCWSTR lpNamedPipeName, DWORD nTimeOut) {
  try {
    return wait_for_instance(lpNamedPipeName, nTimeOut);
  } catch (const std::bad_alloc&) {
    return fail(ERROR_NOT_ENOUGH_MEMORY);
  }
}

XQ_API BOOL WINAPI PeekNamedPipe(HANDLE hNamedPipe, LPVOID lpBuffer, DWORD nBufferSize, LPDWORD lpBytesRead,
                                 LPDWORD lpTotalBytesAvail, LPDWORD lpBytesLeftThisMessage) {
  auto end = lookup_pipe(hNamedPipe);
  if (!end) return FALSE;
  if (!end->core->can_read) return fail(ERROR_ACCESS_DENIED);
  return end->core->peek(lpBuffer, nBufferSize, lpBytesRead, lpTotalBytesAvail, lpBytesLeftThisMessage);
}
