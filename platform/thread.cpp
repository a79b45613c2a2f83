// Threads, the per-thread context, APCs and sleeping.
#include "platform/thread.h"
#include "platform/process.h"

#include <pthread.h>
#include <sched.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <new>

#include "platform/internal/object.h"
#include "platform/internal/thread_ctx.h"

namespace xq::k {

ThreadCtx::ThreadCtx() : tid_(static_cast<pid_t>(syscall(SYS_gettid))) {
  for (uint32_t i = 0; i < kApcRing; ++i) ring_[i].seq.store(i, std::memory_order_relaxed);
}

ThreadCtx::~ThreadCtx() = default;

bool ThreadCtx::push_ring(Apc& apc) {
  uint32_t pos = ring_head_.load(std::memory_order_relaxed);
  for (;;) {
    ApcCell& cell = ring_[pos % kApcRing];
    uint32_t seq = cell.seq.load(std::memory_order_acquire);
    int32_t dif = static_cast<int32_t>(seq - pos);
    if (dif == 0) {
      if (ring_head_.compare_exchange_weak(pos, pos + 1, std::memory_order_relaxed)) {
        cell.apc = std::move(apc);
        cell.seq.store(pos + 1, std::memory_order_release);
        return true;
      }
    } else if (dif < 0) {
      return false;  // full
    } else {
      pos = ring_head_.load(std::memory_order_relaxed);
    }
  }
}

// The calling thread's context once it has one (set where it is made).
static thread_local ThreadCtx* t_self = nullptr;

void ThreadCtx::queue_apc(Apc apc) {
  if (overflow_used_.load(std::memory_order_acquire) != 0 || !push_ring(apc)) {
    std::lock_guard<std::mutex> lock(overflow_mutex_);
    overflow_.push_back(std::move(apc));
    overflow_used_.store(1, std::memory_order_release);
  }
  apc_pending_.fetch_add(1, std::memory_order_release);
  apc_seq_.fetch_add(1, std::memory_order_release);
  // A thread finishing its own request queues to itself: it is awake.
  if (this != t_self) futex_wake(&apc_seq_);
}

bool ThreadCtx::pop_one(Apc* out) {
  ApcCell& cell = ring_[ring_tail_ % kApcRing];
  if (cell.seq.load(std::memory_order_acquire) == ring_tail_ + 1) {
    *out = std::move(cell.apc);
    cell.apc = Apc{};
    cell.seq.store(ring_tail_ + kApcRing, std::memory_order_release);
    ++ring_tail_;
    return true;
  }
  if (overflow_used_.load(std::memory_order_acquire) == 0) return false;  // a queuer is still filling its cell
  std::lock_guard<std::mutex> lock(overflow_mutex_);
  // The ring may have gained entries older than the overflow's meanwhile.
  if (cell.seq.load(std::memory_order_acquire) == ring_tail_ + 1) return false;
  if (overflow_.empty()) return false;
  *out = std::move(overflow_.front());
  overflow_.erase(overflow_.begin());
  if (overflow_.empty()) overflow_used_.store(0, std::memory_order_release);
  return true;
}

int ThreadCtx::run_apcs() {
  // Only those queued so far: an APC may queue another, which runs in the next wait.
  uint32_t queued = apc_pending_.load(std::memory_order_acquire);
  int ran = 0;
  Apc apc;
  while (static_cast<uint32_t>(ran) < queued) {
    if (!pop_one(&apc)) {
      if (ring_[ring_tail_ % kApcRing].seq.load(std::memory_order_acquire) == ring_tail_ + 1) continue;
      break;
    }
    apc_pending_.fetch_sub(1, std::memory_order_acq_rel);
    apc.fn(apc.a, apc.b, apc.c, apc.d);
    apc = Apc{};
    ++ran;
  }
  return ran;
}

void ThreadCtx::watch_source(const std::shared_ptr<CompletionSource>& source) {
  int free_at = -1;
  for (int i = 0; i < kMaxSources; ++i) {
    if (sources[i] == source) return;
    if (free_at < 0 && (!sources[i] || sources[i]->idle())) free_at = i;
  }
  // Without room the thread still gets its completions, through the I/O engine.
  if (free_at >= 0) sources[free_at] = source;
}

std::shared_ptr<ThreadObject> ThreadCtx::object() {
  std::lock_guard<std::mutex> lock(object_mutex_);
  if (auto o = object_.lock()) return o;
  auto o = std::make_shared<ThreadObject>();
  o->external = true;
  o->tid = tid_;
  o->started = true;
  object_strong_ = o;
  object_ = o;
  return o;
}

void ThreadCtx::set_object(std::shared_ptr<ThreadObject> object) {
  std::lock_guard<std::mutex> lock(object_mutex_);
  object_ = object;
}

void ThreadCtx::on_thread_exit() {
  abandon_mutexes(owned_mutexes);
  for (auto& source : sources) source.reset();
  std::shared_ptr<ThreadObject> o;
  {
    std::lock_guard<std::mutex> lock(object_mutex_);
    o = object_strong_;
    object_strong_.reset();
  }
  // Threads of our own signal their object in the trampoline, after their exit code.
  if (o && o->external) {
    o->exit_code = 0;
    o->signal_ended();
  }
}

namespace {

struct CtxHolder {
  std::shared_ptr<ThreadCtx> ctx;
  ~CtxHolder() {
    if (ctx) ctx->on_thread_exit();
  }
};

thread_local CtxHolder t_ctx;

struct StartBlock {
  LPTHREAD_START_ROUTINE routine;
  void* param;
  std::shared_ptr<ThreadObject> object;
};

void finish_thread(ThreadObject* object, DWORD code) {
  abandon_mutexes(current_thread_ctx()->owned_mutexes);
  object->exit_code.store(code, std::memory_order_release);
  object->signal_ended();
}

// The thread object being run by this thread (for ExitThread).
thread_local ThreadObject* t_running = nullptr;

void* trampoline(void* arg) {
  StartBlock* start = static_cast<StartBlock*>(arg);
  std::shared_ptr<ThreadObject> object = std::move(start->object);
  LPTHREAD_START_ROUTINE routine = start->routine;
  void* param = start->param;
  delete start;

  std::shared_ptr<ThreadCtx> ctx = current_thread_ctx();
  ctx->set_object(object);
  object->ctx = ctx;
  object->tid.store(ctx->tid(), std::memory_order_release);
  futex_wake(reinterpret_cast<std::atomic<uint32_t>*>(&object->tid));

  // The suspension gate: a thread created suspended runs only once resumed.
  while (object->gate.load(std::memory_order_acquire) == 0) futex_wait(&object->gate, 0, -1);
  if (object->terminated_before_start.load(std::memory_order_acquire)) {
    object->signal_ended();
    return nullptr;
  }
  object->started.store(true, std::memory_order_release);
  t_running = object.get();
  DWORD code = routine(param);
  t_running = nullptr;
  finish_thread(object.get(), code);
  return nullptr;
}

std::shared_ptr<ThreadObject> lookup_thread(HANDLE h) {
  auto t = lookup_as<ThreadObject>(h);
  if (!t) SetLastError(ERROR_INVALID_HANDLE);
  return t;
}

}  // namespace

std::shared_ptr<ThreadCtx> current_thread_ctx() {
  if (!t_ctx.ctx) {
    t_ctx.ctx = std::make_shared<ThreadCtx>();
    t_self = t_ctx.ctx.get();
  }
  return t_ctx.ctx;
}

ThreadCtx* this_thread_ctx() {
  if (!t_ctx.ctx) {
    t_ctx.ctx = std::make_shared<ThreadCtx>();
    t_self = t_ctx.ctx.get();
  }
  return t_ctx.ctx.get();
}

}  // namespace xq::k

using namespace xq::k;

XQ_API HANDLE WINAPI CreateThread(LPSECURITY_ATTRIBUTES, SIZE_T dwStackSize, LPTHREAD_START_ROUTINE lpStartAddress,
                                  LPVOID lpParameter, DWORD dwCreationFlags, LPDWORD lpThreadId) {
  if (!lpStartAddress) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  try {
    auto object = std::make_shared<ThreadObject>();
    const bool suspended = (dwCreationFlags & CREATE_SUSPENDED) != 0;
    object->gate.store(suspended ? 0 : 1);
    object->suspend_count.store(suspended ? 1 : 0);
    HANDLE h = insert_handle(object);
    if (!h) {
      SetLastError(ERROR_TOO_MANY_OPEN_FILES);
      return nullptr;
    }
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    if (dwStackSize) pthread_attr_setstacksize(&attr, dwStackSize < 65536 ? 65536 : dwStackSize);
    auto* start = new StartBlock{lpStartAddress, lpParameter, object};
    pthread_t pt;
    int rc = pthread_create(&pt, &attr, trampoline, start);
    pthread_attr_destroy(&attr);
    if (rc != 0) {
      delete start;
      remove_handle(h);
      SetLastError(rc == EAGAIN ? ERROR_NOT_ENOUGH_MEMORY : ERROR_INVALID_PARAMETER);
      return nullptr;
    }
    // The id is known once the thread runs; Windows gives it at once.
    auto* tid_word = reinterpret_cast<std::atomic<uint32_t>*>(&object->tid);
    while (object->tid.load(std::memory_order_acquire) == 0) futex_wait(tid_word, 0, -1);
    if (lpThreadId) *lpThreadId = static_cast<DWORD>(object->tid.load());
    SetLastError(ERROR_SUCCESS);
    return h;
  } catch (const std::bad_alloc&) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
}

XQ_API HANDLE WINAPI GetCurrentThread(void) { return reinterpret_cast<HANDLE>(static_cast<intptr_t>(-2)); }

XQ_API HANDLE WINAPI GetCurrentProcess(void) { return reinterpret_cast<HANDLE>(static_cast<intptr_t>(-1)); }

XQ_API DWORD WINAPI GetCurrentProcessId(void) { return static_cast<DWORD>(owner_id() >> 32); }

XQ_API DWORD WINAPI GetCurrentThreadId(void) { return static_cast<DWORD>(owner_id() & 0xFFFFFFFFu); }

XQ_API DWORD WINAPI GetThreadId(HANDLE Thread) {
  auto t = lookup_thread(Thread);
  return t ? static_cast<DWORD>(t->tid.load()) : 0;
}

XQ_API HANDLE WINAPI OpenThread(DWORD, BOOL, DWORD dwThreadId) {
  if (dwThreadId == GetCurrentThreadId()) {
    HANDLE h = insert_handle(current_thread_ctx()->object());
    if (h) return h;
  }
  SetLastError(ERROR_INVALID_PARAMETER);
  return nullptr;
}

XQ_API DWORD WINAPI ResumeThread(HANDLE hThread) {
  auto t = lookup_thread(hThread);
  if (!t) return static_cast<DWORD>(-1);
  uint32_t c = t->suspend_count.load();
  while (c > 0 && !t->suspend_count.compare_exchange_weak(c, c - 1)) {
  }
  if (c == 1) {
    t->gate.store(1, std::memory_order_release);
    futex_wake(&t->gate);
  }
  return c;
}

XQ_API BOOL WINAPI TerminateThread(HANDLE hThread, DWORD dwExitCode) {
  auto t = lookup_thread(hThread);
  if (!t) return FALSE;
  if (t->started.load() || t->gate.load() != 0 || t->external.load()) {
    // A running thread is never killed: it may hold locks or be inside a buffer.
    SetLastError(ERROR_NOT_SUPPORTED);
    return FALSE;
  }
  t->exit_code.store(dwExitCode);
  t->terminated_before_start.store(true, std::memory_order_release);
  t->gate.store(1, std::memory_order_release);
  futex_wake(&t->gate);
  return TRUE;
}

XQ_API BOOL WINAPI GetExitCodeThread(HANDLE hThread, LPDWORD lpExitCode) {
  auto t = lookup_thread(hThread);
  if (!t) return FALSE;
  if (!lpExitCode) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  *lpExitCode = t->exit_code.load(std::memory_order_acquire);
  return TRUE;
}

XQ_API void WINAPI ExitThread(DWORD dwExitCode) {
  if (t_running) {
    finish_thread(t_running, dwExitCode);
    t_running = nullptr;
  }
  pthread_exit(nullptr);
}

XQ_API BOOL WINAPI SetThreadPriority(HANDLE hThread, int nPriority) {
  auto t = lookup_thread(hThread);
  if (!t) return FALSE;
  switch (nPriority) {
    case THREAD_PRIORITY_IDLE:
    case THREAD_PRIORITY_LOWEST:
    case THREAD_PRIORITY_BELOW_NORMAL:
    case THREAD_PRIORITY_NORMAL:
    case THREAD_PRIORITY_ABOVE_NORMAL:
    case THREAD_PRIORITY_HIGHEST:
    case THREAD_PRIORITY_TIME_CRITICAL:
      break;
    default:
      SetLastError(ERROR_INVALID_PARAMETER);
      return FALSE;
  }
  // Recorded only: real-time scheduling comes from the multimedia scheduler calls.
  t->priority.store(nPriority);
  return TRUE;
}

XQ_API int WINAPI GetThreadPriority(HANDLE hThread) {
  auto t = lookup_thread(hThread);
  return t ? t->priority.load() : THREAD_PRIORITY_ERROR_RETURN;
}

XQ_API BOOL WINAPI SwitchToThread(void) { return sched_yield() == 0; }

// APCs and sleeping ----------------------------------------------------------------

static void run_user_apc(void* fn, ULONG_PTR data, ULONG_PTR, ULONG_PTR) { reinterpret_cast<PAPCFUNC>(fn)(data); }

XQ_API DWORD WINAPI QueueUserAPC(PAPCFUNC pfnAPC, HANDLE hThread, ULONG_PTR dwData) {
  if (!pfnAPC) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  auto t = lookup_thread(hThread);
  if (!t) return 0;
  std::shared_ptr<ThreadCtx> ctx = t->ctx.lock();
  if (!ctx && t->tid.load() == static_cast<pid_t>(GetCurrentThreadId())) ctx = current_thread_ctx();
  if (!ctx || t->state()->count.load() != 0) {
    SetLastError(ERROR_GEN_FAILURE);
    return 0;
  }
  Apc apc;
  apc.fn = &run_user_apc;
  apc.a = reinterpret_cast<void*>(pfnAPC);
  apc.b = dwData;
  ctx->queue_apc(std::move(apc));
  return 1;
}

XQ_API DWORD WINAPI SleepEx(DWORD dwMilliseconds, BOOL bAlertable) {
  if (bAlertable) {
    DWORD r = wait_any(nullptr, 0, dwMilliseconds, true);
    return r == WAIT_IO_COMPLETION ? WAIT_IO_COMPLETION : 0;
  }
  if (dwMilliseconds == 0) {
    sched_yield();
    return 0;
  }
  if (dwMilliseconds == INFINITE) {
    for (;;) pause();
  }
  timespec deadline;
  clock_gettime(CLOCK_MONOTONIC, &deadline);
  deadline.tv_sec += dwMilliseconds / 1000;
  deadline.tv_nsec += static_cast<long>(dwMilliseconds % 1000) * 1000000;
  if (deadline.tv_nsec >= 1000000000) {
    deadline.tv_sec += 1;
    deadline.tv_nsec -= 1000000000;
  }
  while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &deadline, nullptr) == EINTR) {
  }
  return 0;
}

XQ_API void WINAPI Sleep(DWORD dwMilliseconds) { SleepEx(dwMilliseconds, FALSE); }
