// Per-thread state of the layer: the APC queue, held mutexes, the thread object,
// and the completion sources the thread finishes requests of while it waits.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/internal/object.h"

namespace xq::k {

class ThreadObject;

// One queued asynchronous procedure call; no allocation per call for the
// common shapes (user APCs and I/O completion routines).
struct Apc {
  void (*fn)(void* a, ULONG_PTR b, ULONG_PTR c, ULONG_PTR d) = nullptr;
  void* a = nullptr;
  ULONG_PTR b = 0, c = 0, d = 0;
  std::shared_ptr<void> keep;  // keeps an object alive until the call ran
};

// Requests whose completions any waiting thread may finish (device and pipe handles):
// a thread that waits while it has requests in flight on a source watches the
// source's word and finishes what completed, so no helper thread sits between
// the completion and the waiter.
class CompletionSource {
 public:
  virtual ~CompletionSource() = default;
  // Changes whenever a completion waits to be finished; null for a source that
  // is watched through its descriptor instead.
  virtual std::atomic<uint32_t>* done_word() = 0;
  // The descriptor whose readiness (`*events`) means work for reap(), or -1.
  virtual int ready_fd(uint32_t* events) {
    (void)events;
    return -1;
  }
  // A wait starts (+1) or ends (-1) watching the descriptor for reads (POLLIN).
  virtual void watch_reads(int delta) { (void)delta; }
  // A wait that watched the descriptor woke: the next reap() looks at it.
  virtual void note_ready() {}
  // A thread starts (+1) or ends (-1) a wait in which it finishes completions.
  virtual void add_waiter(int delta) = 0;
  // Finishes every completed request. Lock-free; safe from any thread.
  virtual void reap() = 0;
  // Nothing in flight.
  virtual bool idle() = 0;
};

class ThreadCtx {
 public:
  ThreadCtx();
  ~ThreadCtx();

  pid_t tid() const { return tid_; }
  // Queues an APC; wakes the thread if it waits alertably. Safe from any thread;
  // lock-free and allocation-free unless many APCs are queued at once.
  void queue_apc(Apc apc);
  // Runs the APCs queued before the call on this thread; returns how many ran.
  int run_apcs();
  bool has_apcs() const { return apc_pending_.load(std::memory_order_acquire) != 0; }
  std::atomic<uint32_t>* apc_word() { return &apc_seq_; }

  // The sources this thread has requests in flight on (this thread only).
  static constexpr int kMaxSources = 4;
  void watch_source(const std::shared_ptr<CompletionSource>& source);
  std::shared_ptr<CompletionSource> sources[kMaxSources];

  // Mutexes held by this thread, abandoned when it ends.
  std::vector<std::shared_ptr<Waitable>> owned_mutexes;
  // Abandons held mutexes and signals the thread object; runs once, at thread end.
  void on_thread_exit();

  // The waitable thread object (made on first need for threads not made by CreateThread).
  std::shared_ptr<ThreadObject> object();
  void set_object(std::shared_ptr<ThreadObject> object);

 private:
  pid_t tid_;
  // A bounded MPSC ring (position + 1 in `seq` once filled); the overflow list takes
  // what does not fit, and while it holds anything new APCs go there too (order kept).
  static constexpr uint32_t kApcRing = 64;
  struct ApcCell {
    std::atomic<uint32_t> seq{0};
    Apc apc;
  };
  bool push_ring(Apc& apc);
  bool pop_one(Apc* out);
  ApcCell ring_[kApcRing];
  std::atomic<uint32_t> ring_head_{0};
  uint32_t ring_tail_ = 0;  // this thread only
  std::mutex overflow_mutex_;
  std::vector<Apc> overflow_;
  std::atomic<uint32_t> overflow_used_{0};
  std::atomic<uint32_t> apc_seq_{0};
  std::atomic<uint32_t> apc_pending_{0};
  std::mutex object_mutex_;
  std::weak_ptr<ThreadObject> object_;
  std::shared_ptr<ThreadObject> object_strong_;  // kept for threads not made by CreateThread
};

// This thread's context; shared so that APC queuers keep it alive.
std::shared_ptr<ThreadCtx> current_thread_ctx();
// The same without a reference, for the thread's own use while it runs.
ThreadCtx* this_thread_ctx();

// Waitable thread object. Signalled when the thread ends.
class ThreadObject : public LocalWaitable {
 public:
  ThreadObject() : LocalWaitable(ObjType::Thread) {}
  std::atomic<DWORD> exit_code{STILL_ACTIVE};
  std::atomic<pid_t> tid{0};
  std::atomic<int> priority{0};
  // The thread's context while it runs (APC target).
  std::weak_ptr<ThreadCtx> ctx;
  std::atomic<bool> external{false};   // not made by CreateThread
  // Suspension gate of CREATE_SUSPENDED threads.
  std::atomic<uint32_t> gate{0};       // 0 closed, 1 open
  std::atomic<uint32_t> suspend_count{0};
  std::atomic<bool> terminated_before_start{false};
  std::atomic<bool> started{false};
};

}  // namespace xq::k
