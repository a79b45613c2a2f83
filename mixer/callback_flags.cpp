#include "mixer/callback_flags.h"

#include "common/dbg_log.h"

bool CallbackFlags::others_inside() const {
  const DWORD me = GetCurrentThreadId();
  for (int i = 0; i < cb_count; ++i)
    if (flag[i].load(std::memory_order_acquire) && thread[i].load(std::memory_order_relaxed) != me) return true;
  return false;
}

namespace {

template <typename Busy>
bool wait_bounded(Busy busy, const char* place, DWORD limit_ms) {
  const DWORD start = GetTickCount();
  while (busy()) {
    if (GetTickCount() - start >= limit_ms) {
      dbg_logf(place, "a callback still runs after %lu ms: waiting no longer", static_cast<unsigned long>(limit_ms));
      return false;
    }
    Sleep(16);
  }
  return true;
}

}  // namespace

bool wait_callbacks_left(const CallbackFlags& flags, const char* place, DWORD limit_ms) {
  return wait_bounded([&] { return flags.others_inside(); }, place, limit_ms);
}

bool wait_byte_clear(const std::atomic<uint8_t>& byte, const char* place, DWORD limit_ms) {
  return wait_bounded([&] { return byte.load(std::memory_order_acquire) != 0; }, place, limit_ms);
}
