// Kernel objects of the layer and the process's handle table.
//
// Every handle names a reference-counted Object. Waitable objects keep their
// state in a SyncState block: in heap memory for unnamed objects, in a shared
// file of the runtime folder for named ones, so one wait path serves both.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

#include "platform/sync.h"

namespace xq::k {

enum class ObjType : uint32_t {
  Event = 1,
  Mutex = 2,
  Semaphore = 3,
  Thread = 4,
  Process = 5,
  File = 6,
  Pipe = 7,
  Mapping = 8,
  Device = 9,
  Other = 10,
};

// State of a waitable object. The futex word `seq` changes whenever the state
// changes in a way that may satisfy a waiter; waiters sleep on it.
struct SyncState {
  std::atomic<uint32_t> seq;
  std::atomic<uint32_t> type;         // ObjType
  std::atomic<int32_t> count;         // event: 0/1, semaphore: count, thread/process: 1 once ended
  std::atomic<uint32_t> manual_reset; // events
  std::atomic<int32_t> max_count;     // semaphores
  std::atomic<uint64_t> owner;        // mutexes: (pid << 32) | tid of the owner, 0 when free
  std::atomic<uint32_t> recursion;    // mutexes, changed by the owner only
  std::atomic<uint32_t> abandoned;    // mutexes: the last owner ended while holding it
  std::atomic<uint32_t> sleepers;     // threads asleep (or going to sleep) on `seq`: no wake-up call without one
};
static_assert(std::atomic<uint64_t>::is_always_lock_free);

class Object {
 public:
  explicit Object(ObjType type) : type_(type) {}
  virtual ~Object() = default;
  Object(const Object&) = delete;
  Object& operator=(const Object&) = delete;
  ObjType type() const { return type_; }
  // Called when a handle to the object is closed (the object may live on in other handles).
  virtual void on_handle_closed() {}
  // Handles of this process's table that name the object (kept by the table).
  std::atomic<uint32_t> open_handles{0};

 private:
  ObjType type_;
};

enum class Acquire { NotSignaled, Signaled, Abandoned };

class Waitable : public Object {
 public:
  explicit Waitable(ObjType type) : Object(type) {}
  virtual SyncState* state() = 0;
  // Takes the object if it is signalled now: consumes an auto-reset event or a
  // semaphore count, takes a mutex. Never blocks.
  virtual Acquire try_acquire();
  // True while the object's signal may come from a process that can die
  // without telling us (a mutex held by another process): waits then re-check.
  virtual bool needs_liveness_poll();
  // Sets the object signalled and wakes every waiter (threads and processes at exit).
  void signal_ended(int32_t value = 1);
};

// Waitable with its state in this process's memory.
class LocalWaitable : public Waitable {
 public:
  explicit LocalWaitable(ObjType type);
  SyncState* state() override { return &state_; }

 private:
  SyncState state_{};
};

// Marks every mutex in the list abandoned and free (the owning thread ended).
void abandon_mutexes(std::vector<std::shared_ptr<Waitable>>& owned);

// The id that names this thread as a mutex owner: (pid << 32) | tid.
uint64_t owner_id();

// Handle table -----------------------------------------------------------------

// Adds a reference to the table; returns the new handle (never NULL or INVALID_HANDLE_VALUE).
HANDLE insert_handle(std::shared_ptr<Object> object);
// The object behind a handle, resolving the current-thread pseudo handle; null when closed or unknown.
std::shared_ptr<Object> lookup_handle(HANDLE handle);
// Removes a handle; null when it was not open.
std::shared_ptr<Object> remove_handle(HANDLE handle);
// How many handles are open in the table now.
uint32_t open_handle_count();
// From now on the table keeps `*where` (shared memory that other processes
// read) equal to its open-handle count; a forked copy of the process stops.
void publish_handle_count(uint32_t* where);

template <class T>
std::shared_ptr<T> lookup_as(HANDLE handle) {
  return std::dynamic_pointer_cast<T>(lookup_handle(handle));
}

// Waiting ----------------------------------------------------------------------

// Wakes every thread waiting on the state's futex word after a change.
void wake_all(SyncState* state);
// Sleeps on the state's word while it still reads `seen` (the sleep counted in `sleepers`).
void sleep_on(SyncState* state, uint32_t seen, int64_t timeout_ns);
// The core wait: any of `objects`, alertable or not, with a time-out in ms.
DWORD wait_any(Waitable* const* objects, DWORD count, DWORD timeout_ms, bool alertable);

// Waits while *word == busy, finishing the calling thread's device completions meanwhile.
void wait_while(std::atomic<uint32_t>* word, uint32_t busy);

// Futex helpers on any 32-bit word (shared between processes when the memory is).
void futex_wake(std::atomic<uint32_t>* word, int count = INT32_MAX);
// Waits while *word == expected, at most timeout_ns (negative = forever).
void futex_wait(std::atomic<uint32_t>* word, uint32_t expected, int64_t timeout_ns);

}  // namespace xq::k
