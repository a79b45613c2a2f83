// Wire protocol between a device handle (platform) and the stand-in that
// serves the device (sim/devkit). One Unix stream connection per handle.
// Every message is a fixed header, then `size - sizeof(Msg)` payload bytes.
// Stream data goes through a shared-memory block of kSlotCount slots that the
// client hands over with kAttach; a request names its slot.
#pragma once

#include <sys/socket.h>
#include <sys/uio.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>

namespace xq::devproto {

enum Op : uint32_t {
  // client -> stand-in
  kOpen = 1,     // payload: instance id, NUL, file name, NUL (UTF-8); a = access, b = flags
  kIoctl = 2,    // a = code, b = output size; payload = input bytes
  kRead = 3,     // a = size, b = slot
  kWrite = 4,    // a = size, b = slot (data already in the slot)
  kCancel = 5,   // id = the request to cancel
  kPower = 6,    // GetDevicePowerState
  kAttach = 7,   // SCM_RIGHTS: the shared-memory block; a = slot count, b = slot size
  kControl = 8,  // payload = command line text (the stand-in's own control channel)
  kResolved = 9, // id = reference, a = Win32 error (0: the handle named an event)
  // stand-in -> client
  kDone = 100,   // id, a = Win32 error, b = bytes; payload = ioctl output / control reply (b bytes)
  // A driver's reference to an event of its caller, named by a handle value in a request.
  kResolve = 101,  // id = reference, a/b = the handle value's low and high 32 bits
  kSignal = 102,   // id = reference: set the event
  kRelease = 103,  // id = reference: drop it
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

// Private request code carried by kPower replies: b = 1 powered, 0 not.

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
