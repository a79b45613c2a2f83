// The per-thread message queue, the window and class records it serves, and
// the hooks between the queue, the window table and the broadcast receiver.
//
// A queue belongs to one thread and is made on that thread's first call of a
// message function. Posted and sent messages arrive from any thread under the
// queue's lock and bump its futex word; only the owner takes messages out.
// WM_TIMER is never queued: the owner synthesises it from the timer table when
// no posted message is waiting, so a timer has at most one pending tick and a
// KillTimer from any thread stops the next one.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/internal/object.h"
#include "platform/window.h"

namespace xq::win {

class MsgQueue;

struct WindowClass {
  std::u16string name;
  ATOM atom = 0;
  UINT style = 0;
  WNDPROC proc = nullptr;
  int cls_extra = 0;
  int wnd_extra = 0;
  HINSTANCE instance = nullptr;
  HICON icon = nullptr;
  HICON icon_small = nullptr;
  HCURSOR cursor = nullptr;
  HBRUSH background = nullptr;
  std::atomic<int> windows{0};
};

enum class WindowState : int { Alive = 0, Destroying = 1, Gone = 2 };

struct Window {
  HWND hwnd = nullptr;
  std::shared_ptr<WindowClass> cls;
  DWORD tid = 0;
  std::shared_ptr<MsgQueue> queue;  // the owner thread's queue
  std::atomic<HINSTANCE> instance{nullptr};
  std::atomic<HWND> parent{nullptr};  // parent of a child, owner of a top-level window
  bool message_only = false;
  bool child = false;
  std::atomic<WNDPROC> proc{nullptr};
  std::atomic<LONG_PTR> userdata{0};
  std::atomic<LONG_PTR> style{0};
  std::atomic<LONG_PTR> exstyle{0};
  std::atomic<LONG_PTR> id{0};
  std::atomic<int> state{static_cast<int>(WindowState::Alive)};
  std::mutex extra_mutex;
  std::vector<unsigned char> extra;  // cbWndExtra bytes
  std::u16string title;              // the name given at creation

  bool gone() const { return state.load(std::memory_order_acquire) == static_cast<int>(WindowState::Gone); }
  // Broadcasts reach top-level windows only; message-only and child windows are left out.
  bool top_level() const { return !message_only && !child; }
};

// A message sent from another thread, waiting for its result.
struct SentMsg {
  HWND hwnd = nullptr;
  UINT msg = 0;
  WPARAM wp = 0;
  LPARAM lp = 0;
  LRESULT result = 0;
  std::atomic<uint32_t> done{0};
  std::shared_ptr<MsgQueue> sender;
};

struct Timer {
  HWND hwnd;
  UINT_PTR id;
  TIMERPROC proc;
  int64_t period_ns;
  int64_t next_ns;    // absolute CLOCK_MONOTONIC deadline of the next tick
  bool reported;      // its QS_TIMER change bit was raised for the current tick
};

// Windows keeps at most this many posted messages per queue.
constexpr size_t kPostLimit = 10000;

class MsgQueue final : public k::LocalWaitable {
 public:
  explicit MsgQueue(DWORD tid);
  DWORD tid() const { return tid_; }

  // Any thread ----------------------------------------------------------------
  // Queues a posted message. When `w` is given, the message lands only while the
  // window still exists (checked under the queue lock, against DestroyWindow's purge).
  // Returns ERROR_SUCCESS or the error to report.
  DWORD post(const Window* w, HWND hwnd, UINT msg, WPARAM wp, LPARAM lp);
  // Queues a sent message; false when the owner thread has ended.
  bool send(const std::shared_ptr<SentMsg>& m);
  // Wakes the owner (a reply arrived, or its timers changed).
  void wake();
  // Window timers are keyed by (hwnd, id); thread timers (hwnd NULL) get fresh ids.
  UINT_PTR set_timer(HWND hwnd, UINT_PTR id, UINT elapse_ms, TIMERPROC proc);
  bool kill_timer(HWND hwnd, UINT_PTR id);
  // A window is gone: its timers and its posted messages go with it.
  void forget_window(HWND hwnd);
  void quit(int code);

  // Owner thread only -----------------------------------------------------------
  // Runs the sent messages that are waiting; returns how many ran.
  int process_sent();
  // PeekMessage's core: sent messages first (unless PM_QS_* leaves them out),
  // then posted messages in order, then WM_QUIT, then a due timer.
  bool peek(MSG* out, HWND filter, UINT min, UINT max, UINT flags);
  uint32_t seq() { return state()->seq.load(std::memory_order_acquire); }
  // Sleeps until the queue changes after `seen`, the absolute deadline (ns,
  // negative = none) or, with `timers`, the next timer's deadline.
  void wait_change(uint32_t seen, int64_t deadline_ns, bool timers = true);
  // The earliest deadline of a timer whose tick has not been reported yet (-1: none).
  int64_t next_timer_deadline();
  // GetQueueStatus: HIWORD what is there, LOWORD what arrived since the last look.
  DWORD status(UINT flags);
  // What MsgWaitForMultipleObjectsEx waits for, set before it waits on this queue.
  void set_wait(DWORD mask, bool input_available);
  k::Acquire try_acquire() override;
  // True when the queue ended the last wait only because the timers changed
  // (the waiter must work out its deadline again), not for input.
  bool take_reschedule();
  // The owner thread ended: pending senders get 0, everything else is dropped.
  void shutdown();

 private:
  // With mu_ held.
  void refresh_timers(int64_t now);
  DWORD wake_bits(int64_t now) const;
  void notify(DWORD changed);

  const DWORD tid_;
  std::mutex mu_;
  std::deque<MSG> posted_;
  std::deque<std::shared_ptr<SentMsg>> sent_;
  std::vector<Timer> timers_;
  bool quit_ = false;
  int quit_code_ = 0;
  bool dead_ = false;
  DWORD changed_ = 0;  // QS_* bits of input that arrived since the last look
  DWORD wait_mask_ = 0;
  bool wait_available_ = false;
  bool timers_changed_ = false;  // set_timer since the waiter computed its deadline
  bool rescheduled_ = false;     // the last Signaled was for timers_changed_
};

int64_t now_ns();

// This thread's queue, made on first use. Null only when memory runs out.
std::shared_ptr<MsgQueue> current_queue();
// The queue of a thread of this process, or null when it has none.
std::shared_ptr<MsgQueue> queue_of_thread(DWORD tid);
std::vector<std::shared_ptr<MsgQueue>> all_queues();
// True for a TIMERPROC that SetTimer was given (DispatchMessage calls no other).
bool known_timer_proc(TIMERPROC proc);

// Window table (window.cpp) ------------------------------------------------------
std::shared_ptr<Window> find_window(HWND hwnd);
// Calls the window's current procedure.
LRESULT call_window(Window& w, UINT msg, WPARAM wp, LPARAM lp);
// The thread ended: its windows vanish without further messages.
void drop_thread_windows(DWORD tid);
// Posts to every top-level window of this process; returns how many were reached.
int post_to_top_level(UINT msg, WPARAM wp, LPARAM lp);
// Sends to every top-level window of this process.
void send_to_top_level(UINT msg, WPARAM wp, LPARAM lp);

// Broadcast receiver (msgqueue_broadcast.cpp) -----------------------------------
// Makes this process reachable by broadcasts from other processes; idempotent.
void ensure_broadcast_receiver();
// Hands a broadcast to every other process of the machine; returns how many took it.
int broadcast_remote(UINT msg, WPARAM wp, LPARAM lp);

}  // namespace xq::win
