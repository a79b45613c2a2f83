// A settings panel as the engine's panel-pipe tests play it: connects, sends
// 8-byte commands and reads raw replies and notices.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "common/sp_cmd.h"
#include "platform/win32.h"

namespace xqt::panel {

using Bytes = std::vector<uint8_t>;

// Opens the panel pipe, trying again while the server has no free instance
// (up to `ms`); INVALID_HANDLE_VALUE when none came.
inline HANDLE connect(DWORD ms = 10000) {
  for (DWORD waited = 0;; waited += 10) {
    HANDLE h = CreateFileW(WSTR(SP_PIPE_NAME), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    if (h != INVALID_HANDLE_VALUE || waited >= ms) return h;
    Sleep(10);
  }
}

inline bool send(HANDLE h, uint8_t code, uint16_t value, uint16_t channel, uint8_t direction = SP_DIRECTION_SET) {
  uint8_t bytes[SP_CMD_SIZE];
  sp_cmd_encode({direction, code, value, channel, static_cast<uint16_t>(sp_reply_size(code))}, bytes);
  DWORD n = 0;
  return WriteFile(h, bytes, sizeof bytes, &n, nullptr) && n == sizeof bytes;
}

// Reads exactly n bytes (fewer when the pipe ends).
inline Bytes read(HANDLE h, size_t n) {
  Bytes got(n);
  size_t at = 0;
  while (at < n) {
    DWORD moved = 0;
    if (!ReadFile(h, got.data() + at, static_cast<DWORD>(n - at), &moved, nullptr) || moved == 0) break;
    at += moved;
  }
  got.resize(at);
  return got;
}

// Bytes that wait in the pipe, unread.
inline DWORD waiting(HANDLE h) {
  DWORD avail = 0;
  return PeekNamedPipe(h, nullptr, 0, nullptr, &avail, nullptr) ? avail : ~0u;
}

// A get and its reply of the length the command's code gives.
inline Bytes get(HANDLE h, uint8_t code, uint16_t channel = 0) {
  EXPECT_TRUE(send(h, code, 0, channel, SP_DIRECTION_GET));
  return read(h, sp_reply_size(code));
}

}  // namespace xqt::panel
