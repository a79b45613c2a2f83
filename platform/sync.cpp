// Events, mutexes, semaphores, waits and critical sections.
#include <pthread.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <new>

#include "platform/internal/event_pool.h"
#include "platform/internal/named.h"
#include "platform/internal/object.h"
#include "platform/internal/rt_count.h"
#include "platform/internal/thread_ctx.h"
#include "platform/internal/wide.h"

namespace xq::k {

Acquire Waitable::try_acquire() { return state()->count.load(std::memory_order_acquire) ? Acquire::Signaled : Acquire::NotSignaled; }
bool Waitable::needs_liveness_poll() { return false; }
void Waitable::signal_ended(int32_t value) {
  state()->count.store(value, std::memory_order_release);
  wake_all(state());
}

LocalWaitable::LocalWaitable(ObjType type) : Waitable(type) { state_.type.store(static_cast<uint32_t>(type)); }

uint64_t owner_id() {
  static const uint64_t pid = static_cast<uint64_t>(getpid());
  thread_local const uint64_t tid = static_cast<uint64_t>(syscall(SYS_gettid));
  return (pid << 32) | tid;
}

namespace {

bool owner_alive(uint64_t owner) {
  pid_t pid = static_cast<pid_t>(owner >> 32);
  pid_t tid = static_cast<pid_t>(owner & 0xFFFFFFFFu);
  if (syscall(SYS_tgkill, pid, tid, 0) == 0) return true;
  return errno != ESRCH;
}

// An event, mutex or semaphore; its state is local or in a named block.
class SyncObject : public Waitable {
 public:
  SyncObject(ObjType type, std::shared_ptr<NamedBlock> block) : Waitable(type), block_(std::move(block)) {
    state_ = block_ ? block_->state() : &local_;
    // An unnamed event may be handed to a device, which then sets it in place.
    if (!block_ && type == ObjType::Event) {
      if (SyncState* shared = event_pool::take()) state_ = shared;
    }
    if (!block_) state_->type.store(static_cast<uint32_t>(type));
  }
  ~SyncObject() override {
    if (state_ != &local_ && !block_) event_pool::give_back(state_);
  }
  SyncState* state() override { return state_; }

  Acquire try_acquire() override {
    SyncState* s = state_;
    switch (type()) {
      case ObjType::Event:
        if (s->manual_reset.load(std::memory_order_relaxed))
          return s->count.load(std::memory_order_acquire) ? Acquire::Signaled : Acquire::NotSignaled;
        {
          int32_t one = 1;
          return s->count.compare_exchange_strong(one, 0, std::memory_order_acq_rel) ? Acquire::Signaled
                                                                                       : Acquire::NotSignaled;
        }
      case ObjType::Semaphore: {
        int32_t c = s->count.load(std::memory_order_acquire);
        while (c > 0)
          if (s->count.compare_exchange_weak(c, c - 1, std::memory_order_acq_rel)) return Acquire::Signaled;
        return Acquire::NotSignaled;
      }
      case ObjType::Mutex:
        return try_take_mutex();
      default:
        return Acquire::NotSignaled;
    }
  }

  bool needs_liveness_poll() override {
    if (type() != ObjType::Mutex) return false;
    uint64_t owner = state_->owner.load(std::memory_order_acquire);
    return owner != 0 && (owner >> 32) != (owner_id() >> 32);
  }

  Acquire try_take_mutex() {
    SyncState* s = state_;
    const uint64_t me = owner_id();
    uint64_t owner = s->owner.load(std::memory_order_acquire);
    if (owner == me) {
      s->recursion.fetch_add(1, std::memory_order_relaxed);
      return Acquire::Signaled;
    }
    bool dead = false;
    if (owner != 0) {
      if (owner_alive(owner)) return Acquire::NotSignaled;
      dead = true;
    }
    if (!s->owner.compare_exchange_strong(owner, me, std::memory_order_acq_rel)) return Acquire::NotSignaled;
    s->recursion.store(1, std::memory_order_relaxed);
    bool abandoned = s->abandoned.exchange(0, std::memory_order_acq_rel) != 0 || dead;
    current_thread_ctx()->owned_mutexes.push_back(self());
    return abandoned ? Acquire::Abandoned : Acquire::Signaled;
  }

  BOOL release_mutex() {
    SyncState* s = state_;
    if (s->owner.load(std::memory_order_acquire) != owner_id()) {
      SetLastError(ERROR_NOT_OWNER);
      return FALSE;
    }
    if (s->recursion.fetch_sub(1, std::memory_order_relaxed) > 1) return TRUE;
    auto& owned = current_thread_ctx()->owned_mutexes;
    auto it = std::find_if(owned.begin(), owned.end(), [this](const auto& p) { return p.get() == this; });
    if (it != owned.end()) owned.erase(it);
    s->owner.store(0, std::memory_order_release);
    wake_all(s);
    return TRUE;
  }

  void abandon() {
    SyncState* s = state_;
    if (s->owner.load(std::memory_order_acquire) != owner_id()) return;
    s->recursion.store(0, std::memory_order_relaxed);
    s->abandoned.store(1, std::memory_order_release);
    s->owner.store(0, std::memory_order_release);
    wake_all(s);
  }

  void set_self(const std::shared_ptr<SyncObject>& me) { self_ = me; }
  std::shared_ptr<Waitable> self() { return self_.lock(); }

 private:
  std::shared_ptr<NamedBlock> block_;
  SyncState local_{};
  SyncState* state_;
  std::weak_ptr<SyncObject> self_;
};

struct InitArgs {
  int32_t count;
  uint32_t manual_reset;
  int32_t max_count;
  uint64_t owner;
};

void init_state(SyncState* s, const void* arg) {
  const InitArgs* a = static_cast<const InitArgs*>(arg);
  s->count.store(a->count);
  s->manual_reset.store(a->manual_reset);
  s->max_count.store(a->max_count);
  s->owner.store(a->owner);
  s->recursion.store(a->owner ? 1 : 0);
  s->abandoned.store(0);
}

// Checks an object name by the Windows rules and sets the error when it is unusable;
// an open needs a name, a create takes none as unnamed.
bool usable_name(const WCHAR* name, bool required, std::u16string* stripped) {
  switch (check_object_name(name, stripped)) {
    case NameCheck::TooLong:
      SetLastError(ERROR_FILENAME_EXCED_RANGE);
      return false;
    case NameCheck::BadPath:
      SetLastError(ERROR_PATH_NOT_FOUND);
      return false;
    case NameCheck::Unnamed:
      if (required) SetLastError(ERROR_INVALID_PARAMETER);
      return !required;
    case NameCheck::Ok:
      break;
  }
  return true;
}

// Creates (or opens, when named and existing) a sync object and returns its handle.
HANDLE create_sync(ObjType type, const WCHAR* name, const InitArgs& args) {
  try {
    std::u16string stripped;
    if (!usable_name(name, false, &stripped)) return nullptr;
    std::shared_ptr<NamedBlock> block;
    bool existed = false;
    if (!stripped.empty()) {
      NamedResult r = named_create(type, stripped, 0, &init_state, &args);
      if (!r.block) {
        SetLastError(r.error);
        return nullptr;
      }
      block = std::move(r.block);
      existed = r.existed;
    }
    auto object = std::make_shared<SyncObject>(type, block);
    object->set_self(object);
    if (!block) init_state(object->state(), &args);
    if (type == ObjType::Mutex && args.owner && !existed) current_thread_ctx()->owned_mutexes.push_back(object);
    HANDLE h = insert_handle(object);
    if (!h) {
      SetLastError(ERROR_TOO_MANY_OPEN_FILES);
      return nullptr;
    }
    // A named mutex that existed is opened, not taken: the caller must wait for it.
    SetLastError(existed ? ERROR_ALREADY_EXISTS : ERROR_SUCCESS);
    return h;
  } catch (const std::bad_alloc&) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
}

HANDLE open_sync(ObjType type, const WCHAR* name) {
  try {
    std::u16string stripped;
    if (!usable_name(name, true, &stripped)) return nullptr;
    NamedResult r = named_open(type, stripped);
    if (!r.block) {
      SetLastError(r.error);
      return nullptr;
    }
    auto object = std::make_shared<SyncObject>(type, std::move(r.block));
    object->set_self(object);
    HANDLE h = insert_handle(object);
    if (!h) {
      SetLastError(ERROR_TOO_MANY_OPEN_FILES);
      return nullptr;
    }
    SetLastError(ERROR_SUCCESS);
    return h;
  } catch (const std::bad_alloc&) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
}

std::shared_ptr<SyncObject> lookup_sync(HANDLE h, ObjType type) {
  auto object = lookup_as<SyncObject>(h);
  if (!object || object->type() != type) {
    SetLastError(ERROR_INVALID_HANDLE);
    return nullptr;
  }
  return object;
}

std::u16string narrow_name(LPCSTR name) { return name ? utf8_to_u16(name) : std::u16string(); }

}  // namespace

void abandon_mutexes(std::vector<std::shared_ptr<Waitable>>& owned) {
  // Newest first; each entry stands for one ownership whatever its recursion.
  std::vector<std::shared_ptr<Waitable>> list;
  list.swap(owned);
  for (auto it = list.rbegin(); it != list.rend(); ++it)
    if (auto* m = dynamic_cast<SyncObject*>(it->get())) m->abandon();
}

}  // namespace xq::k

using namespace xq::k;

// Events ---------------------------------------------------------------------

XQ_API HANDLE WINAPI CreateEventW(LPSECURITY_ATTRIBUTES, BOOL bManualReset, BOOL bInitialState, LPCWSTR lpName) {
  InitArgs a{bInitialState ? 1 : 0, bManualReset ? 1u : 0u, 1, 0};
  return create_sync(ObjType::Event, lpName, a);
}

XQ_API HANDLE WINAPI CreateEventA(LPSECURITY_ATTRIBUTES sa, BOOL bManualReset, BOOL bInitialState, LPCSTR lpName) {
  std::u16string name = narrow_name(lpName);
  return CreateEventW(sa, bManualReset, bInitialState, lpName ? name.c_str() : nullptr);
}

XQ_API HANDLE WINAPI CreateEventExW(LPSECURITY_ATTRIBUTES sa, LPCWSTR lpName, DWORD dwFlags, DWORD) {
  return CreateEventW(sa, (dwFlags & CREATE_EVENT_MANUAL_RESET) != 0, (dwFlags & CREATE_EVENT_INITIAL_SET) != 0,
                      lpName);
}

XQ_API HANDLE WINAPI OpenEventW(DWORD, BOOL, LPCWSTR lpName) { return open_sync(ObjType::Event, lpName); }

XQ_API HANDLE WINAPI OpenEventA(DWORD access, BOOL inherit, LPCSTR lpName) {
  std::u16string name = narrow_name(lpName);
  return OpenEventW(access, inherit, lpName ? name.c_str() : nullptr);
}

XQ_API BOOL WINAPI SetEvent(HANDLE hEvent) {
  auto e = lookup_sync(hEvent, ObjType::Event);
  if (!e) return FALSE;
  e->state()->count.store(1, std::memory_order_release);
  wake_all(e->state());
  return TRUE;
}

XQ_API BOOL WINAPI ResetEvent(HANDLE hEvent) {
  auto e = lookup_sync(hEvent, ObjType::Event);
  if (!e) return FALSE;
  e->state()->count.store(0, std::memory_order_release);
  return TRUE;
}

// Mutexes --------------------------------------------------------------------

XQ_API HANDLE WINAPI CreateMutexW(LPSECURITY_ATTRIBUTES, BOOL bInitialOwner, LPCWSTR lpName) {
  InitArgs a{0, 0, 1, bInitialOwner ? owner_id() : 0};
  return create_sync(ObjType::Mutex, lpName, a);
}

XQ_API HANDLE WINAPI CreateMutexA(LPSECURITY_ATTRIBUTES sa, BOOL bInitialOwner, LPCSTR lpName) {
  std::u16string name = narrow_name(lpName);
  return CreateMutexW(sa, bInitialOwner, lpName ? name.c_str() : nullptr);
}

XQ_API HANDLE WINAPI OpenMutexW(DWORD, BOOL, LPCWSTR lpName) { return open_sync(ObjType::Mutex, lpName); }

XQ_API HANDLE WINAPI OpenMutexA(DWORD access, BOOL inherit, LPCSTR lpName) {
  std::u16string name = narrow_name(lpName);
  return OpenMutexW(access, inherit, lpName ? name.c_str() : nullptr);
}

XQ_API BOOL WINAPI ReleaseMutex(HANDLE hMutex) {
  auto m = lookup_sync(hMutex, ObjType::Mutex);
  if (!m) return FALSE;
  return m->release_mutex();
}

// Semaphores -----------------------------------------------------------------

XQ_API HANDLE WINAPI CreateSemaphoreW(LPSECURITY_ATTRIBUTES, LONG lInitialCount, LONG lMaximumCount, LPCWSTR lpName) {
  if (lMaximumCount <= 0 || lInitialCount < 0 || lInitialCount > lMaximumCount) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  InitArgs a{lInitialCount, 0, lMaximumCount, 0};
  return create_sync(ObjType::Semaphore, lpName, a);
}

XQ_API HANDLE WINAPI OpenSemaphoreW(DWORD, BOOL, LPCWSTR lpName) { return open_sync(ObjType::Semaphore, lpName); }

XQ_API BOOL WINAPI ReleaseSemaphore(HANDLE hSemaphore, LONG lReleaseCount, LPLONG lpPreviousCount) {
  auto s = lookup_sync(hSemaphore, ObjType::Semaphore);
  if (!s) return FALSE;
  if (lReleaseCount <= 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  SyncState* st = s->state();
  int32_t c = st->count.load(std::memory_order_acquire);
  for (;;) {
    if (static_cast<int64_t>(c) + lReleaseCount > st->max_count.load(std::memory_order_relaxed)) {
      SetLastError(ERROR_TOO_MANY_POSTS);
      return FALSE;
    }
    if (st->count.compare_exchange_weak(c, c + lReleaseCount, std::memory_order_acq_rel)) break;
  }
  if (lpPreviousCount) *lpPreviousCount = c;
  wake_all(st);
  return TRUE;
}

// Waits ----------------------------------------------------------------------

XQ_API DWORD WINAPI WaitForMultipleObjectsEx(DWORD nCount, const HANDLE* lpHandles, BOOL bWaitAll,
                                             DWORD dwMilliseconds, BOOL bAlertable) {
  if (nCount == 0 || nCount > MAXIMUM_WAIT_OBJECTS || !lpHandles) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return WAIT_FAILED;
  }
  if (bWaitAll && nCount > 1) {
    SetLastError(ERROR_NOT_SUPPORTED);
    return WAIT_FAILED;
  }
  std::shared_ptr<Object> keep[MAXIMUM_WAIT_OBJECTS];
  Waitable* objects[MAXIMUM_WAIT_OBJECTS];
  for (DWORD i = 0; i < nCount; ++i) {
    keep[i] = lookup_handle(lpHandles[i]);
    objects[i] = dynamic_cast<Waitable*>(keep[i].get());
    if (!objects[i]) {
      SetLastError(ERROR_INVALID_HANDLE);
      return WAIT_FAILED;
    }
  }
  return wait_any(objects, nCount, dwMilliseconds, bAlertable != FALSE);
}

XQ_API DWORD WINAPI WaitForMultipleObjects(DWORD nCount, const HANDLE* lpHandles, BOOL bWaitAll, DWORD dwMilliseconds) {
  return WaitForMultipleObjectsEx(nCount, lpHandles, bWaitAll, dwMilliseconds, FALSE);
}

XQ_API DWORD WINAPI WaitForSingleObjectEx(HANDLE hHandle, DWORD dwMilliseconds, BOOL bAlertable) {
  // One object: no array of references to make and end on every wait.
  std::shared_ptr<Object> keep = lookup_handle(hHandle);
  Waitable* object = dynamic_cast<Waitable*>(keep.get());
  if (!object) {
    SetLastError(ERROR_INVALID_HANDLE);
    return WAIT_FAILED;
  }
  return wait_any(&object, 1, dwMilliseconds, bAlertable != FALSE);
}

XQ_API DWORD WINAPI WaitForSingleObject(HANDLE hHandle, DWORD dwMilliseconds) {
  return WaitForSingleObjectEx(hHandle, dwMilliseconds, FALSE);
}

// Critical sections ------------------------------------------------------------

static_assert(sizeof(pthread_mutex_t) <= sizeof(CRITICAL_SECTION::Opaque));

static pthread_mutex_t* cs_mutex(LPCRITICAL_SECTION cs) { return reinterpret_cast<pthread_mutex_t*>(cs->Opaque); }

XQ_API void WINAPI InitializeCriticalSection(LPCRITICAL_SECTION cs) {
  cs->DebugInfo = nullptr;
  cs->LockCount = -1;
  cs->RecursionCount = 0;
  cs->OwningThread = nullptr;
  cs->LockSemaphore = nullptr;
  cs->SpinCount = 0;
  pthread_mutexattr_t attr;
  pthread_mutexattr_init(&attr);
  pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
  // Real-time threads take these: a holder of lower priority is lifted while it holds one.
  pthread_mutexattr_setprotocol(&attr, PTHREAD_PRIO_INHERIT);
  pthread_mutex_init(cs_mutex(cs), &attr);
  pthread_mutexattr_destroy(&attr);
}

XQ_API BOOL WINAPI InitializeCriticalSectionAndSpinCount(LPCRITICAL_SECTION cs, DWORD dwSpinCount) {
  InitializeCriticalSection(cs);
  cs->SpinCount = dwSpinCount;
  return TRUE;
}

XQ_API void WINAPI DeleteCriticalSection(LPCRITICAL_SECTION cs) { pthread_mutex_destroy(cs_mutex(cs)); }

static void cs_entered(LPCRITICAL_SECTION cs) {
  cs->OwningThread = reinterpret_cast<HANDLE>(static_cast<uintptr_t>(owner_id() & 0xFFFFFFFFu));
  ++cs->RecursionCount;
}

XQ_API void WINAPI EnterCriticalSection(LPCRITICAL_SECTION cs) {
  counted_cs_lock(cs_mutex(cs));
  cs_entered(cs);
}

XQ_API BOOL WINAPI TryEnterCriticalSection(LPCRITICAL_SECTION cs) {
  if (counted_cs_trylock(cs_mutex(cs)) != 0) return FALSE;
  cs_entered(cs);
  return TRUE;
}

XQ_API void WINAPI LeaveCriticalSection(LPCRITICAL_SECTION cs) {
  if (--cs->RecursionCount == 0) cs->OwningThread = nullptr;
  pthread_mutex_unlock(cs_mutex(cs));
}

// Interlocked ------------------------------------------------------------------

XQ_API LONG WINAPI InterlockedIncrement(LONG volatile* a) { return __atomic_add_fetch(a, 1, __ATOMIC_SEQ_CST); }
XQ_API LONG WINAPI InterlockedDecrement(LONG volatile* a) { return __atomic_sub_fetch(a, 1, __ATOMIC_SEQ_CST); }
XQ_API LONG WINAPI InterlockedExchange(LONG volatile* t, LONG v) { return __atomic_exchange_n(t, v, __ATOMIC_SEQ_CST); }
XQ_API LONG WINAPI InterlockedExchangeAdd(LONG volatile* a, LONG v) { return __atomic_fetch_add(a, v, __ATOMIC_SEQ_CST); }
XQ_API LONG WINAPI InterlockedCompareExchange(LONG volatile* d, LONG x, LONG c) {
  __atomic_compare_exchange_n(d, &c, x, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
  return c;
}
