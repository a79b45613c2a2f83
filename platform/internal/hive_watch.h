// Change notification for RegNotifyChangeKeyValue.
//
// A watch remembers the hive generation at the time it was armed; it is met
// once the watched key (or, with a subtree, any key below it) carries a newer
// name or value generation, or the key is gone. Waiting never polls: waiters
// sleep on the machine-wide change word that every commit bumps. Event watches
// are checked by one watcher thread per process.
#pragma once

#include <atomic>

#include "platform/internal/hive_store.h"

namespace xq::hive {

struct WatchSpec {
  HiveId hive = HiveId::User;
  uint64_t key_id = 0;
  bool subtree = false;
  DWORD filter = 0;  // REG_NOTIFY_CHANGE_* bits
  uint64_t gen0 = 0;
  uint64_t lineage0 = 0;
};

// Fills in the starting point of a watch; ERROR_KEY_DELETED when the key is gone.
DWORD arm_watch(HiveId hive, uint64_t key_id, bool subtree, DWORD filter, WatchSpec* spec);
// Sets `event` (a handle now owned here) at the first change; `owner` names the key handle.
DWORD watch_async(const WatchSpec& spec, HANDLE event, const void* owner);
// Blocks until a change, or until *cancelled becomes true.
DWORD watch_wait(const WatchSpec& spec, const std::atomic<bool>* cancelled);
// The key handle `owner` was closed: its watches set their events now.
void close_watches(const void* owner);

}  // namespace xq::hive
