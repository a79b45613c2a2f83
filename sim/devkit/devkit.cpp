// The stand-in server: one thread accepts, one thread per connection reads
// requests; completions are sent from whichever thread finishes a request.
#include "sim/devkit/devkit.h"

#include <fcntl.h>
#include <linux/futex.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <new>

#include "platform/internal/dev_proto.h"
#include "platform/sysroot.h"
#include "platform/winerror.h"

// Plays devices for client processes over Unix-domain sockets. Server publishes device nodes and
// gives each accepted connection a thread in serve(), which opens one File and answers its control
// requests over the socket. Reads, writes and cancels travel through a RequestRing in memory the
// client shares. Their results go back through the Link, which writes records in that memory and
// wakes the client. A Link can outlive its connection, so its mutex and open flag decide whether
// the socket and the shared block may still be touched. The last part is the client side: control
// commands, starting a server process, and waiting for quit.
extern char** environ;

namespace devkit {
namespace {

using namespace xq::devproto;

// Reads exactly n bytes; a descriptor that arrives with them lands in *fd_out.
bool recv_all(int fd, void* p, size_t n, int* fd_out = nullptr) {
  // *fd_out must be negative on entry, as only then is a received descriptor stored. After a
  // failure it may hold one all the same, because the descriptor arrives with the first bytes and
  // the rest can still fail to come.
  auto* c = static_cast<char*>(p);
  while (n) {
    iovec iov{c, n};
    char control[CMSG_SPACE(sizeof(int))];
    msghdr h{};
    h.msg_iov = &iov;
    h.msg_iovlen = 1;
    // Set up again on each pass, since recvmsg overwrites msg_controllen with the length it
    // received.
    h.msg_control = control;
    h.msg_controllen = sizeof control;
    ssize_t r = recvmsg(fd, &h, MSG_CMSG_CLOEXEC);
    if (r < 0 && errno == EINTR) continue;
    // 0 means the peer closed its end; with bytes still missing, that counts as a failure too.
    if (r <= 0) return false;
    for (cmsghdr* m = CMSG_FIRSTHDR(&h); m; m = CMSG_NXTHDR(&h, m)) {
      if (m->cmsg_level == SOL_SOCKET && m->cmsg_type == SCM_RIGHTS) {
        int got;
        std::memcpy(&got, CMSG_DATA(m), sizeof got);
        // Only the first descriptor is kept. Others, and those the caller did not ask for, are
        // closed here, or they would stay open in this process.
        if (fd_out && *fd_out < 0) *fd_out = got;
        else close(got);
      }
    }
    c += r;
    n -= static_cast<size_t>(r);
  }
  return true;
}

void futex_wake_all(std::atomic<uint32_t>* word) {
  // No FUTEX_PRIVATE_FLAG: the word lies in memory shared with the client, and a private wake
  // would not reach a waiter in another process.
  syscall(SYS_futex, reinterpret_cast<uint32_t*>(word), FUTEX_WAKE, INT32_MAX, nullptr, nullptr, 0);
}

void futex_wait_for(std::atomic<uint32_t>* word, uint32_t expected, long timeout_ns) {
  // Splits the time into seconds and nanoseconds: 200000000 gives {0, 200000000}, 1500000000 gives
  // {1, 500000000}. The call also returns at once when the word no longer holds `expected`, and on
  // a signal, so callers must check their condition again.
  timespec ts{timeout_ns / 1000000000, timeout_ns % 1000000000};
  syscall(SYS_futex, reinterpret_cast<uint32_t*>(word), FUTEX_WAIT, expected, &ts, nullptr, 0);
}

}  // namespace

// The client's reads, writes and cancels in its shared block, taken in order by
// whichever thread gets there first. The ring is the client's memory: every
// field is checked.
class RequestRing {
 public:
  RequestRing(SharedControl* c, uint8_t* slots, uint32_t slot_count, uint32_t slot_size)
      : control(c), slots_(slots), slot_count_(slot_count), slot_size_(slot_size) {}

  // Hands every filled entry to the file; how many it took.
  uint32_t take(File* file) {
    // Held while the file gets the request, so requests reach it in ring order even when the clock
    // and the request thread take at the same time.
    std::lock_guard lock(mutex_);
    uint32_t n = 0;
    for (;; ++n) {
      uint32_t tail = tail_.load(std::memory_order_relaxed);
      RingEntry& e = control->ring[tail % kRingSize];
      // An entry's seq tells whose turn it is. With the tail at 5, the entry is filled once seq is
      // 6; taking it stores 5 + kRingSize, which gives it back for the next lap. The acquire load
      // makes the fields below readable once seq matches.
      if (e.seq.load(std::memory_order_acquire) != tail + 1) return n;
      // Copied before the entry is given back, because the client may refill it from then on.
      uint32_t op = e.op, id = e.id, size = e.size, slot = e.slot;
      e.seq.store(tail + kRingSize, std::memory_order_release);
      tail_.store(tail + 1, std::memory_order_relaxed);
      hand_over(file, op, id, size, slot);
      // Raised only after hand_over(), unlike tail_: the control request path in serve() waits on
      // this count and needs the file to have the request, not just the ring to have lost it.
      consumed.store(tail + 1, std::memory_order_release);
    }
  }
  // An entry is waiting.
  bool ready() const {
    uint32_t tail = tail_.load(std::memory_order_relaxed);
    return control->ring[tail % kRingSize].seq.load(std::memory_order_seq_cst) == tail + 1;
  }
  void ring_bell() {
    // The count changes before the wake. A thread that read the old value but is not asleep yet
    // then fails the futex comparison and returns instead of missing the bell.
    control->ring_bell.fetch_add(1, std::memory_order_seq_cst);
    futex_wake_all(&control->ring_bell);
  }

  SharedControl* const control;
  std::atomic<uint32_t> consumed{0};  // ring entries handed to the file

 private:
  void hand_over(File* file, uint32_t op, uint32_t id, uint32_t size, uint32_t slot) {
    // The low byte of an id picks its completion record, as in Link::done_stream(): id 0x0105 uses
    // record 5. An id whose low byte is kMaxPending or more is dropped without an answer.
    if ((id & 0xFFu) >= kMaxPending) return;  // no record could answer it
    if (op == kCancel) {
      file->cancel(id);
    } else if (op == kRead || op == kWrite) {
      if (slot >= slot_count_ || size > slot_size_) {
        file->complete(id, ERROR_INVALID_PARAMETER, 0);
        return;
      }
      // The data address follows from the checked slot number: slot 2 with slots of 4096 bytes
      // starts 8192 bytes into slots_. The product is computed in size_t.
      IoRequest r{id, size, slots_ + static_cast<size_t>(slot) * slot_size_};
      if (op == kRead) file->read(r);
      else file->write(r);
    } else {
      file->complete(id, ERROR_INVALID_FUNCTION, 0);
    }
  }

  // Taken by the device's clock (real-time) and the connection's threads.
  xq::k::PiMutex mutex_;
  std::atomic<uint32_t> tail_{0};
  uint8_t* const slots_;
  const uint32_t slot_count_;
  const uint32_t slot_size_;
};

namespace {

// The connection's request thread: takes what the client queues until `stop`.
// While the device's clock takes the requests it sleeps without asking the
// client to wake it; otherwise the client rings when it sees it waiting.
void serve_ring(File* file, RequestRing* ring, const std::atomic<bool>* stop) {
  SharedControl* c = ring->control;
  while (!stop->load(std::memory_order_acquire)) {
    // Read before clocked() is asked. If the clock stops in between, clock_stopped() changes the
    // bell and the wait below returns at once instead of sleeping its 200 ms.
    uint32_t bell = c->ring_bell.load(std::memory_order_seq_cst);
    if (file->clocked()) {
      futex_wait_for(&c->ring_bell, bell, 200000000);
      continue;
    }
    if (ring->take(file)) continue;
    // Announce the wait first, then look at the ring once more. In the other order, an entry
    // queued between the look and the announcement would bring no bell and would lie there until
    // the 200 ms ran out.
    c->server_waiting.store(1, std::memory_order_seq_cst);
    bell = c->ring_bell.load(std::memory_order_seq_cst);
    if (!ring->ready() && !stop->load(std::memory_order_acquire)) futex_wait_for(&c->ring_bell, bell, 200000000);
    c->server_waiting.store(0, std::memory_order_relaxed);
  }
}

// Count of the detached connection threads, shared by every Server in the process. Server::stop()
// waits for it to reach zero.
std::mutex g_threads_mutex;
std::condition_variable g_threads_cv;
int g_threads = 0;

}  // namespace

Link::~Link() {
  // The socket fd_ is not closed here: Server::serve() owns and closes it, after close_link() has
  // stopped further sends on that number.
  if (peer_fd_ >= 0) close(peer_fd_);
  if (lent_block_) munmap(lent_block_, lent_size_);
}

// Nothing goes to a client that has died: its full socket would block the
// sender (a device's clock) until the kernel gets round to closing it.
void Link::send_locked(const Msg& m, const void* payload, uint32_t payload_size) {
  // The caller holds mutex_, which also keeps messages from different threads from mixing on the
  // socket.
  if (!open_.load(std::memory_order_relaxed)) return;
  pollfd p{peer_fd_, POLLIN, 0};
  // A pidfd turns readable when its process has exited; the zero timeout makes this a mere look.
  const bool dead = peer_fd_ >= 0 && poll(&p, 1, 0) == 1;
  if (dead || !send_all(fd_, &m, sizeof m, payload, payload_size)) {
    // After a failed send the stream may end in the middle of a message, so the link is given up
    // for good. The shutdown also wakes the serving thread, which then ends the connection.
    open_.store(false, std::memory_order_release);
    ::shutdown(fd_, SHUT_RDWR);
  }
}

void Link::done(uint32_t id, uint32_t error, uint32_t bytes, const void* payload, uint32_t payload_size) {
  // `bytes` is the count reported to the client and payload_size is what really follows; the two
  // differ when a control request reports more than fits its output.
  Msg m{static_cast<uint32_t>(sizeof(Msg) + payload_size), kDone, id, error, bytes, 0};
  std::lock_guard lock(mutex_);
  send_locked(m, payload, payload_size);
}

void Link::attach(SharedControl* control) {
  std::lock_guard lock(mutex_);
  control_ = control;
}

void Link::done_stream(uint32_t id, uint32_t error, uint32_t bytes, bool notify) {
  std::lock_guard lock(mutex_);
  if (!open_.load(std::memory_order_relaxed) || !control_ || (id & 0xFFu) >= kMaxPending) return;
  // Writes the answer in place, with no message. The id goes in last with release order, so
  // whoever sees it there also sees this answer's error and byte count.
  DoneRecord& r = control_->done[id & 0xFFu];
  r.error = error;
  r.bytes = bytes;
  r.id.store(id, std::memory_order_release);
  if (notify) notify_locked();
}

void Link::notify() {
  std::lock_guard lock(mutex_);
  // close_link() clears open_ under the same mutex before serve() unmaps the block, so an open
  // link means that control_ still points at mapped memory.
  if (open_.load(std::memory_order_relaxed) && control_) notify_locked();
}

void Link::notify_locked() {
  // Raised before waiters is read, both sequentially consistent. The other way round, a thread
  // that began to wait in between would sleep on the old count without being woken.
  control_->done_seq.fetch_add(1, std::memory_order_seq_cst);
  // A waiting thread finishes the records itself; otherwise the client's engine is told.
  if (control_->waiters.load(std::memory_order_seq_cst) != 0) {
    futex_wake_all(&control_->done_seq);
    return;
  }
  send_locked(Msg{sizeof(Msg), kReap, 0, 0, 0, 0}, nullptr, 0);
}

void Link::send_header(uint32_t op, uint32_t id, uint32_t a, uint32_t b) {
  std::lock_guard lock(mutex_);
  send_locked(Msg{sizeof(Msg), op, id, a, b, 0}, nullptr, 0);
}

void Link::mark_gone() {
  std::lock_guard lock(mutex_);
  // A closed link's block may be unmapped already.
  if (open_.load(std::memory_order_relaxed) && control_) control_->gone.store(1, std::memory_order_seq_cst);
}

void Link::signal_event(uint32_t ref) {
  std::lock_guard lock(mutex_);
  if (!open_.load(std::memory_order_relaxed)) return;
  auto it = lent_.find(ref);
  if (it != lent_.end()) {
    // As a driver sets its caller's event: no message, no thread of the client in between.
    set_lent_event(lent_block_ + it->second);
    return;
  }
  send_locked(Msg{sizeof(Msg), kSignal, ref, 0, 0, 0}, nullptr, 0);
}

void Link::release_event(uint32_t ref) {
  std::lock_guard lock(mutex_);
  // Once erased, a later signal for this reference goes out as a message instead of touching the
  // lent block.
  lent_.erase(ref);
  send_locked(Msg{sizeof(Msg), kRelease, ref, 0, 0, 0}, nullptr, 0);
}

// The client lent the event of reference `ref`: its state is at `offset` of the block `fd`.
void Link::take_lent_event(uint32_t ref, int fd, uint32_t offset) {
  std::lock_guard lock(mutex_);
  // The block is mapped once, with the first lent event; later offsets count within that same
  // mapping. The caller closes `fd` in either case, as a mapping does not need its descriptor.
  if (!lent_block_) {
    struct stat st;
    if (fstat(fd, &st) != 0 || st.st_size <= 0) return;
    void* p = mmap(nullptr, static_cast<size_t>(st.st_size), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (p == MAP_FAILED) return;
    lent_block_ = static_cast<char*>(p);
    lent_size_ = static_cast<size_t>(st.st_size);
  }
  // Checked against the block: a bad offset leaves the event to the messages.
  if (offset % kEventStateSize != 0 || offset > lent_size_ - kEventStateSize) return;
  // Without memory for the entry, the event is simply not listed and signal_event() sends kSignal
  // for it instead.
  try {
    lent_[ref] = offset;
  } catch (const std::bad_alloc&) {
  }
}

uint32_t Link::resolve_event(uint64_t handle_value, uint32_t* ref) {
  uint32_t id = next_ref_++;
  // Reference 0 is skipped when the counter wraps: after 0xFFFFFFFF comes 1.
  if (!next_ref_) next_ref_ = 1;
  // The handle value travels as two halves, low one first: 0x100000024 goes out as 0x24 and 1.
  send_header(kResolve, id, static_cast<uint32_t>(handle_value), static_cast<uint32_t>(handle_value >> 32));
  // The client answers from its I/O thread; requests of its other threads may come first.
  for (;;) {
    if (!open()) return ERROR_INVALID_HANDLE;
    pollfd p{fd_, POLLIN, 0};
    // Ten seconds for each message, not in total: every other request that comes in starts the
    // time afresh. An answer that arrives after this gave up is dropped in Server::serve().
    int r = poll(&p, 1, 10000);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return ERROR_INVALID_HANDLE;
    Incoming in;
    Msg m;
    if (!recv_all(fd_, &m, sizeof m, &in.passed_fd) || m.size < sizeof m || m.size - sizeof m > kMaxPayload) {
      if (in.passed_fd >= 0) close(in.passed_fd);
      return ERROR_INVALID_HANDLE;
    }
    in.payload.resize(m.size - sizeof m);
    if (!in.payload.empty() && !recv_all(fd_, in.payload.data(), in.payload.size())) return ERROR_INVALID_HANDLE;
    if (m.op == kResolved && m.id == id) {
      if (in.passed_fd >= 0) {
        // a is the client's error and b is 1 when the descriptor holds a lent event at offset c.
        // Without a lent block the reference is still good, and its signals go as messages.
        if (!m.a && m.b == 1) take_lent_event(id, in.passed_fd, m.c);
        close(in.passed_fd);
      }
      if (m.a) return m.a;
      *ref = id;
      return 0;
    }
    std::memcpy(in.header, &m, sizeof m);
    // Kept in order of arrival; serve() empties this queue before it reads the socket again, so
    // the client's requests keep their sequence.
    backlog.push_back(std::move(in));
  }
}

void Link::close_link() {
  std::lock_guard lock(mutex_);
  // The exchange lets just one caller shut the socket down. The descriptor stays open, since the
  // serving thread may be blocked on it; the shutdown wakes that thread, which closes it.
  if (!open_.exchange(false)) return;
  ::shutdown(fd_, SHUT_RDWR);
}

uint32_t File::ioctl(uint32_t, const uint8_t*, uint32_t, uint8_t*, uint32_t, uint32_t* returned) {
  *returned = 0;
  return ERROR_INVALID_FUNCTION;
}
void File::read(const IoRequest& r) { complete(r.id, ERROR_INVALID_FUNCTION, 0); }
void File::write(const IoRequest& r) { complete(r.id, ERROR_INVALID_FUNCTION, 0); }
// Enough for the defaults above, which complete every request at once. A file that overrides
// read() or write() and keeps requests pending has to override this as well.
void File::cancel(uint32_t) {}
uint32_t File::take_requests() {
  // Null until the client has shared its block, so a clock may call this from the moment the file
  // exists.
  RequestRing* ring = ring_.load(std::memory_order_acquire);
  return ring ? ring->take(this) : 0;
}
void File::clock_stopped() {
  if (RequestRing* ring = ring_.load(std::memory_order_acquire)) ring->ring_bell();
}
uint32_t File::power(bool* on) {
  *on = true;
  return 0;
}

Server::~Server() { stop(); }

std::string socket_path(const std::string& name) { return xq::sysroot::runtime_subdir("dev") + "/" + name + ".sock"; }

bool Server::start(const std::string& name, std::string* error) {
  std::string dir = xq::sysroot::runtime_subdir("dev");
  std::string lock_path = dir + "/" + name + ".lock";
  lock_fd_ = open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  // The lock is held while lock_fd_ stays open, and the kernel drops it if the process dies. It
  // has to come before the sweep and the unlink below: with it, a socket file found here was left
  // by a server that has ended, not one in use.
  if (lock_fd_ < 0 || flock(lock_fd_, LOCK_EX | LOCK_NB) != 0) {
    if (error) *error = "another " + name + " serves this system root";
    if (lock_fd_ >= 0) close(lock_fd_);
    lock_fd_ = -1;
    return false;
  }
  xq::devtree::Publisher::sweep_stale();
  socket_path_ = devkit::socket_path(name);
  unlink(socket_path_.c_str());
  listen_fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // Strictly shorter than sun_path, to leave room for the terminating zero: with Linux's 108
  // bytes, a path may have 107 characters.
  if (listen_fd_ < 0 || socket_path_.size() >= sizeof addr.sun_path) {
    if (error) *error = "cannot make the socket " + socket_path_;
    return false;
  }
  std::memcpy(addr.sun_path, socket_path_.c_str(), socket_path_.size() + 1);
  if (bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(listen_fd_, 64) != 0) {
    if (error) *error = "cannot listen on " + socket_path_ + ": " + std::strerror(errno);
    return false;
  }
  accept_thread_ = std::thread([this] { accept_loop(); });
  return true;
}

void Server::accept_loop() {
  for (;;) {
    int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    // stop() sets the flag before it shuts the listening socket down, so the accept that this
    // wakes finds it set.
    if (stopping_.load()) {
      if (fd >= 0) close(fd);
      return;
    }
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      if (errno == EMFILE || errno == ENFILE) {
        // Out of descriptors, the connection stays queued and accept4 would fail again at once;
        // the pause keeps this from spinning until some are closed.
        usleep(10000);
        continue;
      }
      return;
    }
    // Only this user's processes may talk to the device.
    ucred cred{};
    socklen_t len = sizeof cred;
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || cred.uid != getuid()) {
      close(fd);
      continue;
    }
    {
      std::lock_guard<std::mutex> lock(g_threads_mutex);
      // Counted here rather than in the new thread, so that stop() cannot see zero while a thread
      // is about to begin.
      ++g_threads;
    }
    std::thread([this, fd, peer = cred.pid] {
      serve(fd, peer);
      std::lock_guard<std::mutex> lock(g_threads_mutex);
      --g_threads;
      g_threads_cv.notify_all();
    }).detach();
  }
}

// Whether the next message can be read: false once the peer has died. A killed
// process's sockets may be closed by the kernel only some time after it died;
// what it held on the device is free at once.
bool peer_speaks(int fd, int peer_fd) {
  // Without a pidfd there is nothing to watch; the caller goes straight to a blocking read.
  if (peer_fd < 0) return true;
  pollfd p[2] = {{fd, POLLIN, 0}, {peer_fd, POLLIN, 0}};
  for (;;) {
    int n = poll(p, 2, -1);
    if (n < 0 && errno == EINTR) continue;
    // The socket is looked at first, so what a peer sent before it died is still read. A hang-up
    // or a poll error also returns true and leaves the verdict to the read.
    if (n < 0 || p[0].revents) return true;
    if (p[1].revents) return false;
  }
}

void Server::serve(int fd, pid_t peer) {
  const int peer_fd = peer > 0 ? static_cast<int>(syscall(SYS_pidfd_open, peer, 0)) : -1;
  // The link gets its own duplicate of the pidfd, because it may live on in other threads after
  // this function has closed peer_fd.
  auto link = std::make_shared<Link>(fd, peer_fd >= 0 ? fcntl(peer_fd, F_DUPFD_CLOEXEC, 0) : -1);
  std::unique_ptr<RequestRing> ring;  // outlives the file
  std::unique_ptr<File> file;
  std::shared_ptr<Device> device;
  std::u16string instance;
  std::vector<uint8_t> in(kMaxPayload), out(kMaxIoctlOutput);
  uint8_t* shm = nullptr;
  size_t shm_size = 0;
  std::atomic<bool> stop_stream{false};
  std::thread stream;
  for (;;) {
    Msg m;
    int passed = -1;
    uint32_t payload = 0;
    if (!link->backlog.empty()) {
      Incoming& next = link->backlog.front();
      std::memcpy(&m, next.header, sizeof m);
      passed = next.passed_fd;
      payload = static_cast<uint32_t>(next.payload.size());
      if (payload) std::memcpy(in.data(), next.payload.data(), payload);
      link->backlog.pop_front();
    } else {
      if (!peer_speaks(fd, peer_fd)) {
        // A completion blocked on the dead peer's full socket must not hold the device until the kernel closes it.
        ::shutdown(fd, SHUT_RDWR);
        break;
      }
      if (!recv_all(fd, &m, sizeof m, &passed)) break;
      if (m.size < sizeof m || m.size - sizeof m > kMaxPayload) break;
      payload = m.size - static_cast<uint32_t>(sizeof m);
      if (payload && !recv_all(fd, in.data(), payload)) break;
    }
    if (passed >= 0 && m.op != kAttach) {
      close(passed);
      passed = -1;
    }
    if (m.op == kResolved) continue;  // an answer that came too late
    if (m.op == kControl) {
      // Needs no open file. The handler runs on the connection's thread, so it must stand being
      // called from several at a time. control() refuses a reply longer than kMaxPayload.
      std::string reply = control_ ? control_(std::string(reinterpret_cast<char*>(in.data()), payload)) : "";
      link->done(m.id, 0, static_cast<uint32_t>(reply.size()), reply.data(), static_cast<uint32_t>(reply.size()));
      continue;
    }
    if (m.op == kOpen) {
      if (file) break;  // one open per connection
      // The payload is the instance id, a zero, then the file name, whose own zero may be missing:
      // "A\0B" opens file B on device A. Without the first zero the connection ends.
      std::string text(reinterpret_cast<char*>(in.data()), payload);
      size_t nul = text.find('\0');
      if (nul == std::string::npos) break;
      std::u16string id = xq::devtree::widen(text.substr(0, nul));
      std::string rest = text.substr(nul + 1);
      std::u16string name = xq::devtree::widen(rest.substr(0, rest.find('\0')));
      uint32_t error = ERROR_FILE_NOT_FOUND;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        for (auto& [key, entry] : devices_) {
          if (xq::devtree::equal_nocase(key, id)) {
            device = entry.device;
            instance = key;
            break;
          }
        }
      }
      // Runs without mutex_, so a slow open does not hold up other connections; the shared pointer
      // keeps the device alive meanwhile.
      if (device) file = device->open(name, m.a, &error);
      if (file) {
        file->link_ = link;
        std::lock_guard<std::mutex> lock(mutex_);
        // The device may have gone while it was being opened. Lookup and insert share one lock
        // with remove_device(), which therefore either finds this link in the entry or has already
        // taken the entry away.
        auto it = devices_.find(instance);
        if (it == devices_.end()) {
          file.reset();  // removed meanwhile
          error = ERROR_FILE_NOT_FOUND;
        } else {
          it->second.links.insert(link);
        }
      }
      // A refused open must not report 0, which the client would read as success, so a missing
      // error becomes ERROR_FILE_NOT_FOUND.
      link->done(m.id, file ? 0 : (error ? error : ERROR_FILE_NOT_FOUND), 0);
      if (!file) break;
      continue;
    }
    if (!file) break;
    switch (m.op) {
      case kAttach: {
        // Accepted once per connection, with 1 to 64 slots of at most 16 MiB each. A refused
        // attach gets no answer, and the connection goes on without a ring.
        if (passed < 0 || shm || m.a == 0 || m.b == 0 || m.a > 64 || m.b > (16u << 20) || m.c != kControlSize) {
          if (passed >= 0) close(passed);
          break;
        }
        // The control part comes first and the slots follow: 4 slots of 65536 bytes add 262144
        // bytes to kControlSize.
        size_t size = kControlSize + static_cast<size_t>(m.a) * m.b;
        void* p = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, passed, 0);
        close(passed);
        if (p == MAP_FAILED) break;
        shm = static_cast<uint8_t*>(p);
        shm_size = size;
        auto* control = static_cast<SharedControl*>(p);
        // The link must know the block before ring_ is published, because a clock may take a
        // request at once and its completion is written through the link.
        link->attach(control);
        ring = std::make_unique<RequestRing>(control, shm + kControlSize, m.a, m.b);
        file->ring_.store(ring.get(), std::memory_order_release);
        File* f = file.get();
        RequestRing* r = ring.get();
        int priority = stream_priority_;
        // The thread uses raw pointers and a flag in this stack frame, so it is joined below
        // before any of them goes away.
        stream = std::thread([=, &stop_stream] {
          if (priority > 0) {
            sched_param sp{};
            sp.sched_priority = priority;
            pthread_setschedparam(pthread_self(), SCHED_FIFO, &sp);  // best effort
          }
          serve_ring(f, r, &stop_stream);
        });
        break;
      }
      case kIoctl: {
        // Reads and writes queued before the request (c: the ring position then) come first,
        // as on one queue: a capture begun after its reads finds them.
        if (ring) {
          ring->take(file.get());
          // The signed difference survives wrap-around: consumed 0xFFFFFFFE against position 1
          // gives -3, so it waits. The loop only waits, leaving later entries to the request
          // thread or clock. After 20000 turns of 50 µs, about a second, the control request runs
          // anyway.
          for (int waited = 0; waited < 20000 && static_cast<int32_t>(ring->consumed.load() - m.c) < 0; ++waited)
            usleep(50);
        }
        uint32_t cap = m.b < kMaxIoctlOutput ? m.b : kMaxIoctlOutput;
        uint32_t returned = 0;
        uint32_t error = file->ioctl(m.a, in.data(), payload, out.data(), cap, &returned);
        // METHOD_NEITHER requests may report more than fits (the size a caller must offer).
        uint32_t copied = returned > cap ? cap : returned;
        // The low two bits of the code are its transfer method, 3 being METHOD_NEITHER. With room
        // for 16 bytes and 40 returned, 16 are sent either way; method 3 reports 40, the others
        // 16.
        if ((m.a & 3) != 3) returned = copied;
        link->done(m.id, error, returned, out.data(), copied);
        break;
      }
      case kPower: {
        bool on = false;
        uint32_t error = file->power(&on);
        link->done(m.id, error, on ? 1 : 0);
        break;
      }
      default:
        link->done(m.id, ERROR_INVALID_FUNCTION, 0);
        break;
    }
  }
  // The request thread goes first, so that it hands nothing more to the file after closed(). Its
  // bell lies in the shared block, which must still be mapped here.
  if (stream.joinable()) {
    stop_stream.store(true, std::memory_order_release);
    ring->ring_bell();
    stream.join();
  }
  if (file) file->closed();
  // From here on, completions from other threads are dropped, which has to hold before the block
  // is unmapped and the descriptor number is freed.
  link->close_link();
  for (auto& left : link->backlog)
    if (left.passed_fd >= 0) close(left.passed_fd);
  if (device) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = devices_.find(instance);
    if (it != devices_.end()) it->second.links.erase(link);
  }
  // Done by hand because `device` is declared later and would otherwise be destroyed before the
  // file that was opened on it.
  file.reset();
  if (shm) munmap(shm, shm_size);
  if (peer_fd >= 0) close(peer_fd);
  close(fd);
}

bool Server::add_device(std::shared_ptr<Device> device, xq::devtree::Node node, std::string* error) {
  // The path is filled in by start(), so the server must have been started before a device is
  // added.
  node.server = socket_path_;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (devices_.count(node.instance_id)) {
      if (error) *error = "a device with this instance id is plugged already";
      return false;
    }
    // Entered before publishing and taken out again if that fails. mutex_ is held throughout, so
    // an open that follows the new node waits until the device can be found.
    devices_[node.instance_id].device = std::move(device);
    if (!publisher_.publish(node, error)) {
      devices_.erase(node.instance_id);
      return false;
    }
    nodes_[node.instance_id] = node;
  }
  xq::devtree::notify_changed();
  return true;
}

bool Server::remove_device(const std::u16string& instance_id) {
  Entry entry;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = devices_.find(instance_id);
    if (it == devices_.end()) return false;
    // The node stays as a removed (not present) device while this stand-in lives.
    auto node = nodes_.find(instance_id);
    if (node != nodes_.end()) {
      node->second.present = false;
      for (auto& itf : node->second.interfaces) itf.active = false;
      // If the node cannot be rewritten as not present, it is withdrawn entirely rather than left
      // looking plugged in.
      if (!publisher_.publish(node->second, nullptr)) publisher_.remove(instance_id);
    } else {
      publisher_.remove(instance_id);
    }
    entry = std::move(it->second);
    devices_.erase(it);
  }
  // The order matters: the gone mark makes new requests fail first, then the device ends the
  // pending ones, and only then do the links close. Closing earlier would drop those last
  // completions.
  for (auto& link : entry.links) link->mark_gone();
  entry.device->removed();
  for (auto& link : entry.links) link->close_link();
  xq::devtree::notify_changed();
  return true;
}

std::vector<std::u16string> Server::device_ids() {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<std::u16string> ids;
  for (auto& [id, entry] : devices_) ids.push_back(id);
  return ids;
}

void Server::stop() {
  // Makes a second call harmless, such as the destructor's after an explicit stop().
  if (listen_fd_ < 0) return;
  // Walks a copy of the ids, since remove_device() erases from the map.
  for (auto& id : device_ids()) remove_device(id);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Withdraws the nodes that remove_device() had left published as not present.
    for (auto& [id, node] : nodes_) publisher_.remove(id);
    nodes_.clear();
  }
  stopping_.store(true);
  ::shutdown(listen_fd_, SHUT_RDWR);
  if (accept_thread_.joinable()) accept_thread_.join();
  close(listen_fd_);
  listen_fd_ = -1;
  unlink(socket_path_.c_str());
  // Control connections may still be open; give their threads a moment to end.
  std::unique_lock<std::mutex> lock(g_threads_mutex);
  // The detached threads use this Server's members, hence the wait; it ends after two seconds even
  // if some still run.
  g_threads_cv.wait_for(lock, std::chrono::seconds(2), [] { return g_threads == 0; });
  // Released after the socket file is unlinked. Earlier, a new server could have bound the same
  // path and this one would delete its socket.
  if (lock_fd_ >= 0) close(lock_fd_);
  lock_fd_ = -1;
}

// Client side ------------------------------------------------------------------

static int connect_to(const std::string& name) {
  std::string path = socket_path(name);
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof addr.sun_path) {
    close(fd);
    return -1;
  }
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

bool control(const std::string& name, const std::string& command, std::string* reply) {
  int fd = connect_to(name);
  if (fd < 0) return false;
  Msg m{static_cast<uint32_t>(sizeof(Msg) + command.size()), kControl, 1, 0, 0, 0};
  Msg r{};
  // The size is checked before anything is sent, and the answer's size before memory is reserved
  // for it. There is no time limit: a server that accepts but stays silent blocks the caller.
  // `reply` is left alone on failure.
  bool ok = command.size() <= kMaxPayload && send_all(fd, &m, sizeof m, command.data(), command.size()) &&
            recv_all(fd, &r, sizeof r) && r.op == kDone && r.size >= sizeof r && r.size - sizeof r <= kMaxPayload;
  if (ok) {
    std::string text(r.size - sizeof r, '\0');
    ok = text.empty() || recv_all(fd, text.data(), text.size());
    if (ok && reply) *reply = std::move(text);
  }
  close(fd);
  return ok;
}

bool ensure_running(const std::string& name, const std::string& program, const std::vector<std::string>& args,
                    bool tie_to_caller, std::string* error, int* pid_out) {
  std::string reply;
  if (control(name, "ping", &reply)) return true;
  // Built before fork(): in a child of a threaded process, allocating could hang on a lock that
  // another thread held. The pointers refer to `program` and `args`, which outlive the call.
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t parent = getpid();
  pid_t pid = fork();
  if (pid < 0) {
    if (error) *error = std::string("fork: ") + std::strerror(errno);
    return false;
  }
  if (pid == 0) {
    if (tie_to_caller) {
      prctl(PR_SET_PDEATHSIG, SIGTERM);
      // The parent may have died before prctl took effect, and then no signal would come; a
      // changed parent id shows that.
      if (getppid() != parent) _exit(0);
    } else {
      setsid();
      if (fork() != 0) _exit(0);  // the grandchild lives on alone
    }
    int null = open("/dev/null", O_RDWR);
    if (null >= 0) {
      // Input is detached in both cases, but a tied program keeps the caller's output and error
      // streams.
      dup2(null, 0);
      if (!tie_to_caller) {
        dup2(null, 1);
        dup2(null, 2);
      }
    }
    execve(program.c_str(), argv.data(), environ);
    _exit(127);
  }
  // Reaps the intermediate child, which exits at once. *pid_out is set only for a tied program
  // started here, not when one was already answering.
  if (!tie_to_caller) waitpid(pid, nullptr, 0);
  else if (pid_out) *pid_out = pid;
  // 1000 tries with 5 ms pauses, so at least five seconds. Only a tied program can be seen to end
  // early; a detached one is not a child of this process, so its failure shows as a time-out.
  for (int i = 0; i < 1000; ++i) {
    if (control(name, "ping", &reply)) return true;
    if (tie_to_caller) {
      int status;
      if (waitpid(pid, &status, WNOHANG) == pid) {
        if (error) *error = program + " ended at start";
        return false;
      }
    }
    usleep(5000);
  }
  if (error) *error = program + " does not answer";
  return false;
}

bool wait_gone(const std::string& name, int timeout_ms) {
  std::string reply;
  // Counts the pauses only, not the time the pings take: a limit of 12 pings at 0, 5 and 10. With
  // 0 it returns false without asking.
  for (int waited = 0; waited < timeout_ms; waited += 5) {
    if (!control(name, "ping", &reply)) return true;
    usleep(5000);
  }
  return false;
}

std::string program_dir() {
  char buf[4096];
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return ".";
  // readlink adds no terminating zero, so the length is passed on. "/a/b/prog" gives "/a/b".
  std::string p(buf, static_cast<size_t>(n));
  return p.substr(0, p.find_last_of('/'));
}

namespace {
std::mutex g_quit_mutex;
std::condition_variable g_quit_cv;
bool g_quit = false;
}  // namespace

void block_quit_signals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  // Blocked before the thread starts, so that it inherits the mask and sigwait() can collect the
  // signal. quit() then runs in an ordinary thread, where it may take a mutex, which a signal
  // handler may not.
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  std::thread([set] {
    int sig;
    sigwait(&set, &sig);
    quit();
  }).detach();
}

void quit() {
  std::lock_guard<std::mutex> lock(g_quit_mutex);
  g_quit = true;
  g_quit_cv.notify_all();
}

void wait_for_quit() {
  std::unique_lock<std::mutex> lock(g_quit_mutex);
  // The flag stays set, so a quit() that came before this call ends it at once. The wait wakes
  // every second to see whether the system root still exists.
  while (!g_quit) {
    g_quit_cv.wait_for(lock, std::chrono::seconds(1));
    if (access(xq::sysroot::root().c_str(), F_OK) != 0) g_quit = true;
  }
}

std::vector<std::string> split_words(const std::string& s) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\n')) ++i;
    if (i >= s.size()) break;
    std::string w;
    if (s[i] == '"') {
      size_t end = s.find('"', i + 1);
      // A missing closing quote takes the rest of the text. A quote counts only at the start of a
      // word: `a "b c" d` gives a, b c and d, while `a"b c"` splits into a"b and c". An empty pair
      // gives an empty word.
      if (end == std::string::npos) end = s.size();
      w = s.substr(i + 1, end - i - 1);
      i = end + 1;
    } else {
      while (i < s.size() && s[i] != ' ' && s[i] != '\t' && s[i] != '\n') w += s[i++];
    }
    out.push_back(w);
  }
  return out;
}

bool parse_u32(const std::string& s, uint32_t* v) {
  char* end = nullptr;
  errno = 0;
  unsigned long x = std::strtoul(s.c_str(), &end, 0);
  // strtoul would accept a minus sign and wrap the value, so it is refused, as are trailing
  // characters and empty text. Base 0 also reads a leading 0 as octal: "010" is 8. *v is unchanged
  // on failure.
  if (errno || !end || *end || s.empty() || s[0] == '-' || x > 0xFFFFFFFFul) return false;
  *v = static_cast<uint32_t>(x);
  return true;
}

}  // namespace devkit
