// Per-thread message queues: posted and sent messages, WM_QUIT, timers and the
// queue-status bits that MsgWaitForMultipleObjectsEx waits on.
#include "platform/internal/msgqueue.h"

#include <time.h>

#include <algorithm>
#include <unordered_map>
#include <unordered_set>

#include "platform/thread.h"
#include "platform/timeapi.h"

namespace xq::win {
namespace {

constexpr DWORD kPostBits = QS_POSTMESSAGE | QS_ALLPOSTMESSAGE;

struct QueueTable {
  std::mutex mutex;
  std::unordered_map<DWORD, std::weak_ptr<MsgQueue>> by_tid;
};

// Never destroyed: threads and the broadcast receiver may use it during exit.
QueueTable& queue_table() {
  static QueueTable* t = new QueueTable;
  return *t;
}

struct TimerProcs {
  std::mutex mutex;
  std::unordered_set<TIMERPROC> procs;
};

TimerProcs& timer_procs() {
  static TimerProcs* t = new TimerProcs;
  return *t;
}

// Thread timers get ids unique in the process, so KillTimer(NULL, id) finds one.
std::atomic<UINT_PTR> g_next_thread_timer{1};

void reply(SentMsg& m, LRESULT result) {
  m.result = result;
  m.done.store(1, std::memory_order_release);
  if (m.sender) m.sender->wake();
}

void thread_ended(const std::shared_ptr<MsgQueue>& q) {
  {
    QueueTable& t = queue_table();
    std::lock_guard<std::mutex> lock(t.mutex);
    auto it = t.by_tid.find(q->tid());
    if (it != t.by_tid.end() && it->second.lock() == q) t.by_tid.erase(it);
  }
  // As on Windows, a thread's windows end with it; no message reaches them any more.
  drop_thread_windows(q->tid());
  q->shutdown();
}

struct QueueHolder {
  std::shared_ptr<MsgQueue> queue;
  ~QueueHolder() {
    if (queue) thread_ended(queue);
  }
};

thread_local QueueHolder t_queue;

}  // namespace

int64_t now_ns() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

std::shared_ptr<MsgQueue> current_queue() {
  if (!t_queue.queue) {
    try {
      auto q = std::make_shared<MsgQueue>(GetCurrentThreadId());
      QueueTable& t = queue_table();
      std::lock_guard<std::mutex> lock(t.mutex);
      t.by_tid[q->tid()] = q;
      t_queue.queue = std::move(q);
    } catch (const std::bad_alloc&) {
      return nullptr;
    }
  }
  return t_queue.queue;
}

std::shared_ptr<MsgQueue> queue_of_thread(DWORD tid) {
  if (tid == GetCurrentThreadId()) return current_queue();
  QueueTable& t = queue_table();
  std::lock_guard<std::mutex> lock(t.mutex);
  auto it = t.by_tid.find(tid);
  return it == t.by_tid.end() ? nullptr : it->second.lock();
}

std::vector<std::shared_ptr<MsgQueue>> all_queues() {
  std::vector<std::shared_ptr<MsgQueue>> out;
  QueueTable& t = queue_table();
  std::lock_guard<std::mutex> lock(t.mutex);
  out.reserve(t.by_tid.size());
  for (auto& [tid, weak] : t.by_tid)
    if (auto q = weak.lock()) out.push_back(std::move(q));
  return out;
}

bool known_timer_proc(TIMERPROC proc) {
  TimerProcs& t = timer_procs();
  std::lock_guard<std::mutex> lock(t.mutex);
  return t.procs.count(proc) != 0;
}

MsgQueue::MsgQueue(DWORD tid) : LocalWaitable(k::ObjType::Other), tid_(tid) {}

void MsgQueue::wake() { k::wake_all(state()); }

void MsgQueue::notify(DWORD changed) { changed_ |= changed; }

DWORD MsgQueue::post(const Window* w, HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (w && w->gone()) return ERROR_INVALID_WINDOW_HANDLE;
    if (dead_) return w ? ERROR_INVALID_WINDOW_HANDLE : ERROR_INVALID_THREAD_ID;
    if (posted_.size() >= kPostLimit) return ERROR_NOT_ENOUGH_QUOTA;
    posted_.push_back(MSG{hwnd, msg, wp, lp, GetTickCount(), POINT{0, 0}});
    notify(kPostBits);
  }
  wake();
  return ERROR_SUCCESS;
}

bool MsgQueue::send(const std::shared_ptr<SentMsg>& m) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (dead_) return false;
    sent_.push_back(m);
    notify(QS_SENDMESSAGE);
  }
  wake();
  return true;
}

void MsgQueue::quit(int code) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    quit_ = true;
    quit_code_ = code;
    notify(kPostBits);
  }
  wake();
}

UINT_PTR MsgQueue::set_timer(HWND hwnd, UINT_PTR id, UINT elapse_ms, TIMERPROC proc) {
  // Windows clamps the period to [USER_TIMER_MINIMUM, USER_TIMER_MAXIMUM].
  if (elapse_ms < USER_TIMER_MINIMUM) elapse_ms = USER_TIMER_MINIMUM;
  if (elapse_ms > USER_TIMER_MAXIMUM) elapse_ms = USER_TIMER_MAXIMUM;
  const int64_t period = static_cast<int64_t>(elapse_ms) * 1000000;
  if (proc) {
    TimerProcs& t = timer_procs();
    std::lock_guard<std::mutex> lock(t.mutex);
    t.procs.insert(proc);
  }
  UINT_PTR result;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (dead_) return 0;
    const int64_t now = now_ns();
    auto it = std::find_if(timers_.begin(), timers_.end(), [&](const Timer& t) {
      return t.hwnd == hwnd && t.id == id && (hwnd || id != 0);
    });
    if (it != timers_.end()) {
      // An existing timer is replaced: new period from now, new procedure, no pending tick.
      it->proc = proc;
      it->period_ns = period;
      it->next_ns = now + period;
      it->reported = false;
      result = hwnd ? (id ? id : 1) : id;
    } else {
      if (!hwnd) id = g_next_thread_timer.fetch_add(1, std::memory_order_relaxed);
      timers_.push_back(Timer{hwnd, id, proc, period, now + period, false});
      result = hwnd ? (id ? id : 1) : id;
    }
    timers_changed_ = true;
  }
  wake();  // the owner may be sleeping towards a later deadline
  return result;
}

bool MsgQueue::kill_timer(HWND hwnd, UINT_PTR id) {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = std::find_if(timers_.begin(), timers_.end(),
                         [&](const Timer& t) { return t.hwnd == hwnd && t.id == id; });
  if (it == timers_.end()) return false;
  // Ticks are made from this table under the lock, so none follows once it is gone.
  timers_.erase(it);
  return true;
}

void MsgQueue::forget_window(HWND hwnd) {
  std::lock_guard<std::mutex> lock(mu_);
  timers_.erase(std::remove_if(timers_.begin(), timers_.end(), [&](const Timer& t) { return t.hwnd == hwnd; }),
                timers_.end());
  posted_.erase(std::remove_if(posted_.begin(), posted_.end(), [&](const MSG& m) { return m.hwnd == hwnd; }),
                posted_.end());
}

void MsgQueue::shutdown() {
  std::deque<std::shared_ptr<SentMsg>> waiting;
  {
    std::lock_guard<std::mutex> lock(mu_);
    dead_ = true;
    waiting.swap(sent_);
    posted_.clear();
    timers_.clear();
  }
  for (auto& m : waiting) reply(*m, 0);
  wake();
}

int MsgQueue::process_sent() {
  int ran = 0;
  for (;;) {
    std::shared_ptr<SentMsg> m;
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (sent_.empty()) break;
      m = std::move(sent_.front());
      sent_.pop_front();
    }
    LRESULT result = 0;
    std::shared_ptr<Window> w = find_window(m->hwnd);
    if (w && w->tid == tid_) result = call_window(*w, m->msg, m->wp, m->lp);
    reply(*m, result);
    ++ran;
  }
  return ran;
}

void MsgQueue::refresh_timers(int64_t now) {
  for (Timer& t : timers_) {
    if (!t.reported && t.next_ns <= now) {
      t.reported = true;
      notify(QS_TIMER);
    }
  }
}

DWORD MsgQueue::wake_bits(int64_t now) const {
  DWORD bits = 0;
  if (!posted_.empty() || quit_) bits |= kPostBits;
  if (!sent_.empty()) bits |= QS_SENDMESSAGE;
  for (const Timer& t : timers_)
    if (t.next_ns <= now) {
      bits |= QS_TIMER;
      break;
    }
  return bits;
}

bool MsgQueue::peek(MSG* out, HWND filter, UINT min, UINT max, UINT flags) {
  UINT types = flags >> 16;
  if (types == 0) types = QS_ALLINPUT | QS_ALLPOSTMESSAGE;
  if (types & QS_SENDMESSAGE) process_sent();
  const bool remove = (flags & PM_REMOVE) != 0;
  const HWND thread_only = reinterpret_cast<HWND>(static_cast<LONG_PTR>(-1));
  // WM_QUIT is retrieved whatever the range.
  auto in_range = [&](UINT m) { return (min == 0 && max == 0) || m == WM_QUIT || (m >= min && m <= max); };
  auto for_filter = [&](HWND h) { return !filter || (filter == thread_only ? h == nullptr : h == filter); };

  std::lock_guard<std::mutex> lock(mu_);
  const int64_t now = now_ns();
  // Looking at the queue makes what is in it old news for MsgWaitForMultipleObjects.
  refresh_timers(now);
  changed_ = 0;
  if (types & (QS_POSTMESSAGE | QS_ALLPOSTMESSAGE)) {
    for (auto it = posted_.begin(); it != posted_.end(); ++it) {
      if (!for_filter(it->hwnd) || !in_range(it->message)) continue;
      *out = *it;
      if (remove) posted_.erase(it);
      return true;
    }
    // The quit flag turns into WM_QUIT once no posted message is left; it has no window.
    if (quit_ && (!filter || filter == thread_only)) {
      *out = MSG{nullptr, WM_QUIT, static_cast<WPARAM>(quit_code_), 0, GetTickCount(), POINT{0, 0}};
      if (remove) quit_ = false;
      return true;
    }
  }
  if ((types & QS_TIMER) && in_range(WM_TIMER)) {
    Timer* due = nullptr;
    for (Timer& t : timers_)
      if (t.next_ns <= now && for_filter(t.hwnd) && (!due || t.next_ns < due->next_ns)) due = &t;
    if (due) {
      *out = MSG{due->hwnd, WM_TIMER, due->id, reinterpret_cast<LPARAM>(due->proc), GetTickCount(), POINT{0, 0}};
      if (remove) {
        // Next tick on the original grid: late ticks are skipped, never bunched up.
        due->next_ns += due->period_ns;
        if (due->next_ns <= now) due->next_ns += ((now - due->next_ns) / due->period_ns + 1) * due->period_ns;
        due->reported = false;
      }
      return true;
    }
  }
  return false;
}

int64_t MsgQueue::next_timer_deadline() {
  std::lock_guard<std::mutex> lock(mu_);
  int64_t next = -1;
  for (const Timer& t : timers_)
    if (!t.reported && (next < 0 || t.next_ns < next)) next = t.next_ns;
  return next;
}

void MsgQueue::wait_change(uint32_t seen, int64_t deadline_ns, bool timers) {
  int64_t until = deadline_ns;
  if (timers) {
    int64_t t = next_timer_deadline();
    if (t >= 0 && (until < 0 || t < until)) until = t;
  }
  int64_t timeout = -1;
  if (until >= 0) {
    timeout = until - now_ns();
    if (timeout <= 0) return;
  }
  k::sleep_on(state(), seen, timeout);
}

DWORD MsgQueue::status(UINT flags) {
  std::lock_guard<std::mutex> lock(mu_);
  const int64_t now = now_ns();
  refresh_timers(now);
  const DWORD present = wake_bits(now) & flags;
  const DWORD arrived = changed_ & flags & present;
  changed_ &= ~static_cast<DWORD>(flags);
  return static_cast<DWORD>(MAKELONG(arrived, present));
}

void MsgQueue::set_wait(DWORD mask, bool input_available) {
  std::lock_guard<std::mutex> lock(mu_);
  wait_mask_ = mask;
  wait_available_ = input_available;
  timers_changed_ = false;
  rescheduled_ = false;
}

k::Acquire MsgQueue::try_acquire() {
  std::lock_guard<std::mutex> lock(mu_);
  const int64_t now = now_ns();
  refresh_timers(now);
  const DWORD bits = wait_available_ ? wake_bits(now) : changed_;
  rescheduled_ = false;
  if (bits & wait_mask_) return k::Acquire::Signaled;
  // A timer set from another thread may be due before the waiter's time-out:
  // end this wait so that the waiter sleeps towards the new deadline.
  if (timers_changed_ && (wait_mask_ & QS_TIMER)) {
    timers_changed_ = false;
    rescheduled_ = true;
    return k::Acquire::Signaled;
  }
  return k::Acquire::NotSignaled;
}

bool MsgQueue::take_reschedule() {
  std::lock_guard<std::mutex> lock(mu_);
  bool r = rescheduled_;
  rescheduled_ = false;
  return r;
}

}  // namespace xq::win
