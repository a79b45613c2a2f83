// Registry change watches: one watcher thread per process for the event form,
// the caller's own thread for the synchronous form.
#include "platform/internal/hive_watch.h"

#include <unistd.h>

#include <mutex>
#include <thread>
#include <vector>

#include "platform/internal/object.h"
#include "platform/registry.h"

namespace xq::hive {
namespace {

bool key_changed(const Key& key, const WatchSpec& spec) {
  if ((spec.filter & REG_NOTIFY_CHANGE_NAME) && key.name_gen > spec.gen0) return true;
  if ((spec.filter & REG_NOTIFY_CHANGE_LAST_SET) && key.value_gen > spec.gen0) return true;
  if (spec.subtree)
    for (const auto& sub : key.subkeys)
      if (key_changed(*sub, spec)) return true;
  return false;
}

bool satisfied(const WatchSpec& spec, const Tree& tree) {
  // A new hive file (the old one was damaged or removed) counts as a change of everything.
  if (spec.lineage0 != 0 && tree.lineage != spec.lineage0) return true;
  const Key* key = tree.find(spec.key_id);
  if (!key) return true;  // deleted
  return key_changed(*key, spec);
}

struct AsyncWatch {
  WatchSpec spec;
  HANDLE event;
  const void* owner;
  uint64_t order;
};

struct Watcher {
  std::mutex mutex;
  std::vector<AsyncWatch> watches;  // in the order they were armed
  uint64_t next_order = 0;
  pid_t started_in = 0;  // the process whose watcher thread runs (a forked child has none)
};

Watcher& watcher() {
  static Watcher* const w = new Watcher;  // never destroyed: the thread outlives static destructors
  return *w;
}

void fire(std::vector<HANDLE>& events) {
  for (HANDLE e : events) {
    SetEvent(e);
    CloseHandle(e);
  }
}

void watcher_loop() {
  Watcher& w = watcher();
  std::atomic<uint32_t>* word = change_word();
  std::vector<AsyncWatch> snapshot;
  std::vector<uint64_t> met;
  for (;;) {
    uint32_t seen = word->load(std::memory_order_acquire);
    try {
      {
        std::lock_guard<std::mutex> lock(w.mutex);
        snapshot = w.watches;
      }
      met.clear();
      for (HiveId hive : {HiveId::Machine, HiveId::User}) {
        bool any = false;
        for (const AsyncWatch& a : snapshot) any = any || a.spec.hive == hive;
        if (!any) continue;
        Store::get(hive).read([&](const Tree& tree) -> DWORD {
          for (const AsyncWatch& a : snapshot)
            if (a.spec.hive == hive && satisfied(a.spec, tree)) met.push_back(a.order);
          return ERROR_SUCCESS;
        });
      }
      std::vector<HANDLE> events;
      if (!met.empty()) {
        std::lock_guard<std::mutex> lock(w.mutex);
        for (auto it = w.watches.begin(); it != w.watches.end();) {
          bool hit = false;
          for (uint64_t o : met) hit = hit || o == it->order;
          if (hit) {
            events.push_back(it->event);
            it = w.watches.erase(it);
          } else {
            ++it;
          }
        }
      }
      fire(events);
    } catch (...) {
      // Out of memory: try again at the next change.
    }
    xq::k::futex_wait(word, seen, -1);
  }
}

}  // namespace

DWORD arm_watch(HiveId hive, uint64_t key_id, bool subtree, DWORD filter, WatchSpec* spec) {
  spec->hive = hive;
  spec->key_id = key_id;
  spec->subtree = subtree;
  spec->filter = filter;
  return Store::get(hive).read([&](const Tree& tree) -> DWORD {
    if (!tree.find(key_id)) return ERROR_KEY_DELETED;
    spec->gen0 = tree.gen;
    spec->lineage0 = tree.lineage;
    return ERROR_SUCCESS;
  });
}

DWORD watch_async(const WatchSpec& spec, HANDLE event, const void* owner) {
  Watcher& w = watcher();
  {
    std::lock_guard<std::mutex> lock(w.mutex);
    if (w.started_in != getpid()) {
      w.watches.clear();  // inherited across fork: those events belong to the parent
      std::thread(watcher_loop).detach();
      w.started_in = getpid();
    }
    w.watches.push_back(AsyncWatch{spec, event, owner, w.next_order++});
  }
  // The watcher may have looked at the hives before this watch was listed: make it look again.
  wake_change_waiters();
  return ERROR_SUCCESS;
}

DWORD watch_wait(const WatchSpec& spec, const std::atomic<bool>* cancelled) {
  std::atomic<uint32_t>* word = change_word();
  for (;;) {
    uint32_t seen = word->load(std::memory_order_acquire);
    if (cancelled && cancelled->load()) return ERROR_SUCCESS;
    bool hit = false;
    DWORD e = Store::get(spec.hive).read([&](const Tree& tree) -> DWORD {
      hit = satisfied(spec, tree);
      return ERROR_SUCCESS;
    });
    if (e != ERROR_SUCCESS) return e;
    if (hit) return ERROR_SUCCESS;
    xq::k::futex_wait(word, seen, -1);
  }
}

void close_watches(const void* owner) {
  Watcher& w = watcher();
  std::vector<HANDLE> events;
  {
    std::lock_guard<std::mutex> lock(w.mutex);
    for (auto it = w.watches.begin(); it != w.watches.end();) {
      if (it->owner == owner) {
        events.push_back(it->event);
        it = w.watches.erase(it);
      } else {
        ++it;
      }
    }
  }
  fire(events);
}

}  // namespace xq::hive
