// Wire protocol between a device handle (platform) and the stand-in that
// serves the device (sim/devkit). One Unix stream connection per handle.
// Every message is a fixed header, then `size - sizeof(Msg)` payload bytes.
// Stream data goes through a shared-memory block of kSlotCount slots that the
// client hands over with kAttach; a request names its slot.
#pragma once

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
  // stand-in -> client
  kDone = 100,   // id, a = Win32 error, b = bytes; payload = ioctl output / control reply (b bytes)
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

}  // namespace xq::devproto
