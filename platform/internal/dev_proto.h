// Wire protocol between a device handle (platform) and the stand-in that
// serves the device (sim/devkit). One Unix stream connection per handle.
// Every message is a fixed header, then `size - sizeof(Msg)` payload bytes.
// Reads and writes go through a shared-memory block that the client hands over
// with kAttach: a control area (a request ring the stand-in consumes and one
// completion record per request), then kSlotCount data slots. Completions of
// reads and writes wake the client's waiting thread on a futex word of the
// block, without a hop through another thread.
#pragma once

#include <linux/futex.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace xq::devproto {

enum Op : uint32_t {
  // client -> stand-in
  kOpen = 1,     // payload: instance id, NUL, file name, NUL (UTF-8); a = access, b = flags
  kIoctl = 2,    // a = code, b = output size, c = ring position (what came before); payload = input bytes
  kRead = 3,     // a = size, b = slot
  kWrite = 4,    // a = size, b = slot (data already in the slot)
  kCancel = 5,   // id = the request to cancel
  kPower = 6,    // GetDevicePowerState
  kAttach = 7,   // SCM_RIGHTS: the shared-memory block; a = slot count, b = slot size, c = control size
  kControl = 8,  // payload = command line text (the stand-in's own control channel)
  kResolved = 9, // id = reference, a = Win32 error (0: the handle named an event); b = 1 when the
                 // event is lent: SCM_RIGHTS passes the block of its state, c = the state's offset
  // stand-in -> client
  kDone = 100,   // id, a = Win32 error, b = bytes; payload = ioctl output / control reply (b bytes)
  // A driver's reference to an event of its caller, named by a handle value in a request.
  kResolve = 101,  // id = reference, a/b = the handle value's low and high 32 bits
  kSignal = 102,   // id = reference: set the event
  kRelease = 103,  // id = reference: drop it
  kReap = 104,     // completion records wait in the shared block and no client thread waits for them
};

struct Msg {
  uint32_t size;  // whole message, header included
  uint32_t op;
  uint32_t id;
  uint32_t a;
  uint32_t b;
  uint32_t c;
};
static_assert(sizeof(Msg) == 24);

constexpr uint32_t kMaxPayload = 1u << 20;
constexpr uint32_t kMaxIoctlOutput = 1u << 20;
constexpr uint32_t kSlotCount = 16;
constexpr uint32_t kSlotSize = 256u * 1024;
constexpr uint32_t kNoSlot = 0xFFFFFFFFu;
constexpr uint32_t kMaxPending = 64;  // requests in flight per handle; the low 8 bits of an id name one
constexpr uint32_t kRingSize = 256;

// One read, write or cancel (kRead, kWrite, kCancel) queued for the stand-in.
// `seq` is the ring position + 1 once the entry is filled (a bounded MPSC ring).
struct RingEntry {
  std::atomic<uint32_t> seq;
  uint32_t op;
  uint32_t id;
  uint32_t size;
  uint32_t slot;
  uint32_t reserved;
};

// The stand-in's answer to request `id & 0xFF`: error and bytes, then id (release).
struct DoneRecord {
  std::atomic<uint32_t> id;
  uint32_t error;
  uint32_t bytes;
  uint32_t reserved;
};

struct SharedControl {
  std::atomic<uint32_t> ring_head;       // next position a client thread claims
  std::atomic<uint32_t> ring_bell;       // futex word: bumped after each entry
  std::atomic<uint32_t> server_waiting;  // the stand-in sleeps on ring_bell
  std::atomic<uint32_t> done_seq;        // futex word: bumped after each completion record
  std::atomic<uint32_t> waiters;         // client threads in a wait that will reap the records
  std::atomic<uint32_t> gone;            // set by the stand-in before it fails a removed device's requests
  uint32_t reserved[10];
  RingEntry ring[kRingSize];
  DoneRecord done[kMaxPending];
};
static_assert(std::atomic<uint32_t>::is_always_lock_free);
constexpr uint32_t kControlSize = 8192;
static_assert(sizeof(SharedControl) <= kControlSize);

// Private request code carried by kPower replies: b = 1 powered, 0 not.

// A lent event's state, as the layer keeps it: the futex word, the signal
// count, and how many threads sleep on the word.
constexpr size_t kEventSeqOffset = 0;
constexpr size_t kEventCountOffset = 8;
constexpr size_t kEventSleepersOffset = 40;
constexpr size_t kEventStateSize = 64;

// Sets a lent event in place, as SetEvent does: the count, then the word, then
// a wake-up call when a thread sleeps on it.
inline void set_lent_event(void* state) {
  auto* base = static_cast<char*>(state);
  auto* seq = reinterpret_cast<std::atomic<uint32_t>*>(base + kEventSeqOffset);
  reinterpret_cast<std::atomic<int32_t>*>(base + kEventCountOffset)->store(1, std::memory_order_release);
  seq->fetch_add(1, std::memory_order_seq_cst);
  if (reinterpret_cast<std::atomic<uint32_t>*>(base + kEventSleepersOffset)->load(std::memory_order_seq_cst))
    syscall(SYS_futex, reinterpret_cast<uint32_t*>(seq), FUTEX_WAKE, INT_MAX, nullptr, nullptr, 0);
}

// Sends one header with a descriptor attached.
inline bool send_with_fd(int sock, const Msg& m, int fd) {
  iovec iov{const_cast<Msg*>(&m), sizeof m};
  char cbuf[CMSG_SPACE(sizeof(int))] = {};
  msghdr h{};
  h.msg_iov = &iov;
  h.msg_iovlen = 1;
  h.msg_control = cbuf;
  h.msg_controllen = sizeof cbuf;
  cmsghdr* c = CMSG_FIRSTHDR(&h);
  c->cmsg_level = SOL_SOCKET;
  c->cmsg_type = SCM_RIGHTS;
  c->cmsg_len = CMSG_LEN(sizeof(int));
  std::memcpy(CMSG_DATA(c), &fd, sizeof(int));
  ssize_t w;
  do {
    w = sendmsg(sock, &h, MSG_NOSIGNAL);
  } while (w < 0 && errno == EINTR);
  return w == static_cast<ssize_t>(sizeof m);
}

// Sends one message (header and an optional body) whole, whatever the socket takes per call.
inline bool send_all(int fd, const void* a, size_t na, const void* b, size_t nb) {
  iovec iov[2] = {{const_cast<void*>(a), na}, {const_cast<void*>(b), nb}};
  msghdr m{};
  m.msg_iov = iov;
  m.msg_iovlen = nb ? 2 : 1;
  size_t left = na + nb;
  while (left) {
    ssize_t w = sendmsg(fd, &m, MSG_NOSIGNAL);
    if (w < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    left -= static_cast<size_t>(w);
    size_t skip = static_cast<size_t>(w);
    while (skip && m.msg_iovlen) {
      if (skip >= m.msg_iov->iov_len) {
        skip -= m.msg_iov->iov_len;
        ++m.msg_iov;
        --m.msg_iovlen;
      } else {
        m.msg_iov->iov_base = static_cast<char*>(m.msg_iov->iov_base) + skip;
        m.msg_iov->iov_len -= skip;
        skip = 0;
      }
    }
  }
  return true;
}

}  // namespace xq::devproto
