// The in-callback flags of the device driver's four callbacks and the bounded
// wait until the callbacks have left.
#pragma once

#include <atomic>
#include <cstdint>

#include "platform/win32.h"

enum CallbackIndex : int {
  cb_asioMessage = 0,
  cb_bufferSwitch = 1,
  cb_bufferSwitchTimeInfo = 2,
  cb_sampleRateDidChange = 3,
  cb_count = 4,
};

// One flag a callback, 1 while the device driver is inside it, and the thread
// that set it, so that a wait never waits for its own callback.
struct CallbackFlags {
  std::atomic<uint8_t> flag[cb_count] = {};
  std::atomic<DWORD> thread[cb_count] = {};

  void enter(int i) {
    thread[i].store(GetCurrentThreadId(), std::memory_order_relaxed);
    flag[i].store(1, std::memory_order_release);
  }
  void leave(int i) { flag[i].store(0, std::memory_order_release); }
  void clear() {
    for (int i = 0; i < cb_count; ++i) flag[i].store(0, std::memory_order_release);
  }
  // A callback of another thread is running.
  bool others_inside() const;
};

constexpr DWORD kCallbackWaitLimitMs = 2000;

// Sleeps 16 ms at a time while a callback of another thread runs; after
// `limit_ms` it gives up with a log line at `place`. True when they left.
bool wait_callbacks_left(const CallbackFlags& flags, const char* place, DWORD limit_ms = kCallbackWaitLimitMs);
// The same for one byte that another thread sets while it is busy.
bool wait_byte_clear(const std::atomic<uint8_t>& byte, const char* place, DWORD limit_ms = kCallbackWaitLimitMs);
