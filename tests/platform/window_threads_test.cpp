// Windows and messages across threads: timers on the window's thread, KillTimer
// from another thread, posting and sending from other threads, WM_QUIT, waits.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <vector>

#include "tests/platform/window_probe.h"
#include "tests/testlib/handles.h"
#include "tests/testlib/testlib.h"

namespace {

using xqt::Handle;

using xqt::Probe;
using xqt::ProbeClass;

constexpr DWORD kLong = 30000;  // only against hangs

// Runs fn on a new thread; join() waits for it and gives its exit code.
class Thread {
 public:
  // The thread gets a raw pointer to this object, so a Thread must stay at one address while it
  // runs, which is why vectors hold it through unique_ptr. It starts in the constructor body, when
  // fn_ and the other members are already initialised.
  explicit Thread(std::function<DWORD()> fn) : fn_(std::move(fn)) {
    h_ = CreateThread(nullptr, 0, &Thread::start, this, 0, &tid_);
  }
  // Joining here keeps locals captured by reference alive while fn runs, as long as they are
  // declared before the Thread.
  ~Thread() { join(); }
  DWORD tid() const { return tid_; }
  DWORD join() {
    // A null handle means an earlier join already closed it, so the destructor can join again
    // after an explicit call and just gets the stored code.
    if (!h_) return code_;
    EXPECT_EQ(WaitForSingleObject(h_, kLong), WAIT_OBJECT_0);
    GetExitCodeThread(h_, &code_);
    CloseHandle(h_);
    h_ = nullptr;
    return code_;
  }

 private:
  static DWORD WINAPI start(LPVOID self) { return static_cast<Thread*>(self)->fn_(); }
  std::function<DWORD()> fn_;
  HANDLE h_ = nullptr;
  DWORD tid_ = 0;
  DWORD code_ = 0;
};

using Handler = std::function<bool(HWND, UINT, WPARAM, LPARAM, LRESULT*)>;

// A hidden window on a thread of its own with a message loop that ends with
// the window (WM_DESTROY posts the quit). The handler is fixed before the
// window exists; `on_created` runs on the window's thread right after creation.
class WindowThread {
 public:
  WindowThread(const ProbeClass& cls, Handler on = {}, std::function<void(HWND)> on_created = {})
      : ready_(CreateEventW(nullptr, TRUE, FALSE, nullptr)) {
    // The test's handler sees each message first. If it returned true for WM_DESTROY, the quit
    // would not be posted and the loop would not end through it.
    probe_.on = [on](HWND h, UINT m, WPARAM wp, LPARAM lp, LRESULT* r) {
      if (on && on(h, m, wp, lp, r)) return true;
      if (m == WM_DESTROY) PostQuitMessage(0);
      return false;
    };
    // cls is captured by reference but used only before ready_ is set, and the constructor waits
    // for that event. The same wait makes hwnd_ and tid_ readable from the creating thread without
    // atomics.
    thread_ = std::make_unique<Thread>([this, &cls, on_created] {
      hwnd_ = cls.create(&probe_);
      tid_ = GetCurrentThreadId();
      if (hwnd_ && on_created) on_created(hwnd_);
      // Set even when creation failed, so that the constructor does not sit out its whole timeout.
      SetEvent(ready_);
      if (!hwnd_) return DWORD{1};
      MSG m;
      while (GetMessageW(&m, nullptr, 0, 0) > 0) DispatchMessageW(&m);
      return DWORD{0};
    });
    EXPECT_EQ(WaitForSingleObject(ready_, kLong), WAIT_OBJECT_0);
  }
  // Stopping in the destructor body means the probe and the event still exist until the window's
  // thread has ended.
  ~WindowThread() { stop(); }
  // Closes the window from outside; the loop ends when it is gone.
  DWORD stop() {
    if (!thread_) return 0;
    // A handler may already have destroyed the window. Its loop then ends by the quit from
    // WM_DESTROY, and only the join is left to do.
    if (IsWindow(hwnd_)) PostMessageW(hwnd_, WM_CLOSE, 0, 0);
    DWORD code = thread_->join();
    // With thread_ empty, a second stop(), such as the one from the destructor, returns 0 at once.
    thread_.reset();
    return code;
  }
  HWND hwnd() const { return hwnd_; }
  DWORD tid() const { return tid_; }

 private:
  Probe probe_;
  Handle ready_;
  std::unique_ptr<Thread> thread_;
  HWND hwnd_ = nullptr;
  DWORD tid_ = 0;
};

TEST(WindowThreads, TimerTicksOnTheWindowsOwnThread) {
  ProbeClass cls;
  Handle five(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  std::atomic<int> ticks{0};
  std::atomic<bool> elsewhere{false};
  std::atomic<DWORD> owner{0};
  WindowThread wt(
      cls,
      [&](HWND, UINT m, WPARAM wp, LPARAM, LRESULT*) {
        if (m == WM_TIMER && wp == 1) {
          if (GetCurrentThreadId() != owner.load()) elsewhere = true;
          if (++ticks == 5) SetEvent(five);
        }
        return false;
      },
      [&](HWND h) {
        // Stored before the timer is set, so no tick can be compared with the initial 0.
        owner = GetCurrentThreadId();
        SetTimer(h, 1, 10, nullptr);
      });
  ASSERT_EQ(WaitForSingleObject(five, kLong), WAIT_OBJECT_0);
  EXPECT_NE(wt.tid(), GetCurrentThreadId());
  EXPECT_EQ(owner.load(), wt.tid());
  // stop() joins the window's thread, so the flag checked next can no longer change.
  EXPECT_EQ(wt.stop(), 0u);
  EXPECT_FALSE(elsewhere);
}

TEST(WindowThreads, KillTimerFromAnotherThreadStopsNewTicks) {
  ProbeClass cls;
  Handle three(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  std::atomic<int> ticks{0};
  WindowThread wt(
      cls,
      [&](HWND, UINT m, WPARAM, LPARAM, LRESULT* r) {
        if (m == WM_TIMER && ++ticks == 3) SetEvent(three);
        if (m != WM_APP) return false;
        *r = 1;
        return true;
      },
      [](HWND h) { SetTimer(h, 9, 10, nullptr); });
  ASSERT_EQ(WaitForSingleObject(three, kLong), WAIT_OBJECT_0);
  ASSERT_TRUE(KillTimer(wt.hwnd(), 9));
  // Read after the kill. A tick already taken from the queue but not yet counted can still raise
  // ticks by one, hence the + 1 in the check below.
  const int at_kill = ticks.load();
  // Let the window thread run for many periods, then make sure it has handled
  // everything it had: at most the one tick taken before the kill may follow.
  Sleep(200);
  // The reply of 1 comes from the handler itself, so it shows that the window's thread is still
  // serving messages after the sleep.
  EXPECT_EQ(SendMessageW(wt.hwnd(), WM_APP, 0, 0), 1);
  EXPECT_LE(ticks.load(), at_kill + 1);
  // A second kill fails because the first one removed the timer.
  EXPECT_FALSE(KillTimer(wt.hwnd(), 9));
  EXPECT_EQ(wt.stop(), 0u);
}

TEST(WindowThreads, PostedMessagesArriveOnTheWindowThreadInOrder) {
  ProbeClass cls;
  constexpr int kPosters = 4;
  constexpr int kEach = 3000;
  Handle done(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  // Plain ints are enough: only the window's thread touches them while it runs, and the test reads
  // them after stop() has joined it.
  std::vector<int> next(kPosters, 0);
  std::atomic<int> out_of_order{0}, elsewhere{0};
  std::atomic<DWORD> owner{0};
  WindowThread wt(
      cls,
      [&](HWND, UINT m, WPARAM wp, LPARAM lp, LRESULT*) {
        if (m == WM_APP) {
          if (GetCurrentThreadId() != owner.load()) ++elsewhere;
          int poster = static_cast<int>(wp), seq = static_cast<int>(lp);
          // The range check must come before the index. If poster 2 is expected at 7 and 8
          // arrives, that counts as out of order and next[2] stays 7, so a lost message also shows
          // in the final comparison with kEach.
          if (poster < 0 || poster >= kPosters || next[poster] != seq)
            ++out_of_order;
          else
            ++next[poster];
        }
        if (m == WM_APP + 1) SetEvent(done);
        return false;
      },
      [&](HWND) { owner = GetCurrentThreadId(); });
  {
    std::vector<std::unique_ptr<Thread>> posters;
    for (int p = 0; p < kPosters; ++p)
      posters.push_back(std::make_unique<Thread>([&, p] {
        for (int i = 0; i < kEach; ++i) {
          // A full queue refuses the post; try again once the window caught up.
          while (!PostMessageW(wt.hwnd(), WM_APP, static_cast<WPARAM>(p), i)) {
            if (GetLastError() != ERROR_NOT_ENOUGH_QUOTA) return DWORD{1};
            Sleep(1);
          }
        }
        return DWORD{0};
      }));
    for (auto& t : posters) EXPECT_EQ(t->join(), 0u);
  }
  // Posted only after every poster was joined, so it queues behind all 4 * 3000 = 12000 messages,
  // and its arrival means they were handled.
  ASSERT_TRUE(PostMessageW(wt.hwnd(), WM_APP + 1, 0, 0));
  ASSERT_EQ(WaitForSingleObject(done, kLong), WAIT_OBJECT_0);
  EXPECT_EQ(wt.stop(), 0u);
  EXPECT_EQ(out_of_order.load(), 0);
  EXPECT_EQ(elsewhere.load(), 0);
  for (int p = 0; p < kPosters; ++p) EXPECT_EQ(next[p], kEach) << p;
}

TEST(WindowThreads, SendAcrossThreadsReturnsTheResultAndServesSendsBack) {
  ProbeClass cls;
  // A window of this thread, which the other window sends to while we wait.
  Probe mine;
  std::atomic<DWORD> mine_ran_on{0};
  mine.on = [&](HWND, UINT m, WPARAM, LPARAM, LRESULT* r) {
    if (m != WM_APP + 1) return false;
    mine_ran_on = GetCurrentThreadId();
    *r = 100;
    return true;
  };
  HWND here = cls.create(&mine);
  ASSERT_NE(here, nullptr);
  std::atomic<DWORD> ran_on{0};
  // While this handler runs, the test thread is blocked in its own SendMessageW and must still
  // serve the send to `here`, or both would wait forever. With wp = 21 the result is 21 * 2 + 100
  // = 142.
  WindowThread wt(cls, [&](HWND, UINT m, WPARAM wp, LPARAM, LRESULT* r) {
    if (m != WM_APP) return false;
    ran_on = GetCurrentThreadId();
    *r = static_cast<LRESULT>(wp) * 2 + SendMessageW(here, WM_APP + 1, 0, 0);
    return true;
  });
  EXPECT_EQ(SendMessageW(wt.hwnd(), WM_APP, 21, 0), 142);
  EXPECT_EQ(ran_on.load(), wt.tid());
  EXPECT_EQ(mine_ran_on.load(), GetCurrentThreadId());
  EXPECT_EQ(wt.stop(), 0u);
  // Destroyed by the thread that created it, and only after the other window, which sends to it,
  // has stopped.
  DestroyWindow(here);
}

TEST(WindowThreads, QuitPostedFromAnotherThreadEndsGetMessage) {
  Handle ready(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  std::atomic<WPARAM> code{0};
  Thread loop([&] {
    MSG m;
    PeekMessageW(&m, nullptr, 0, 0, PM_NOREMOVE);  // makes this thread's queue
    SetEvent(ready);
    BOOL r;
    // WM_APP gives a positive result and is dropped. WM_QUIT gives 0 and leaves its exit code, 5,
    // in m.wParam; an error would give -1 and make the thread return 1.
    while ((r = GetMessageW(&m, nullptr, 0, 0)) > 0) {
    }
    code = m.wParam;
    return r == 0 ? DWORD{0} : DWORD{1};
  });
  ASSERT_EQ(WaitForSingleObject(ready, kLong), WAIT_OBJECT_0);
  ASSERT_TRUE(PostThreadMessageW(loop.tid(), WM_APP, 0, 0));
  ASSERT_TRUE(PostThreadMessageW(loop.tid(), WM_QUIT, 5, 0));
  EXPECT_EQ(loop.join(), 0u);
  EXPECT_EQ(code.load(), 5u);
}

TEST(WindowThreads, MsgWaitWakesForAPostAndForAHandleFromAnotherThread) {
  MSG m;
  // Empties the queue first, so that a leftover message cannot be mistaken for the one posted
  // below.
  while (PeekMessageW(&m, nullptr, 0, 0, PM_REMOVE)) {
  }
  // Taken here because inside the lambda the call would give the poster's own id.
  const DWORD me = GetCurrentThreadId();
  {
    Thread poster([&] {
      Sleep(20);
      return PostThreadMessageW(me, WM_APP + 7, 0, 0) ? DWORD{0} : DWORD{1};
    });
    // With no handles, WAIT_OBJECT_0 + 0 is the value that reports a message.
    EXPECT_EQ(MsgWaitForMultipleObjects(0, nullptr, FALSE, kLong, QS_POSTMESSAGE), WAIT_OBJECT_0);
    EXPECT_EQ(poster.join(), 0u);
    ASSERT_TRUE(PeekMessageW(&m, nullptr, 0, 0, PM_REMOVE));
    EXPECT_EQ(m.message, static_cast<UINT>(WM_APP + 7));
  }
  {
    Handle e(CreateEventW(nullptr, FALSE, FALSE, nullptr));
    Thread setter([&] {
      Sleep(20);
      return SetEvent(e) ? DWORD{0} : DWORD{1};
    });
    HANDLE h = e;
    // With one handle, WAIT_OBJECT_0 means the event and WAIT_OBJECT_0 + 1 would mean a message,
    // so this check tells the two apart.
    EXPECT_EQ(MsgWaitForMultipleObjects(1, &h, FALSE, kLong, QS_ALLINPUT), WAIT_OBJECT_0);
    EXPECT_EQ(setter.join(), 0u);
  }
}

#if !defined(_WIN32)
// Windows documents SetTimer for the owner thread only; this layer lets any
// thread of the process set a window's timer, and the owner's wait follows.
TEST(WindowThreads, TimerSetFromAnotherThreadWakesTheOwnersWait) {
  ProbeClass cls;
  Handle ready(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  std::atomic<HWND> hwnd{nullptr};
  std::atomic<DWORD> woke{0};
  Thread owner([&] {
    hwnd = cls.create(nullptr);
    MSG m;
    PeekMessageW(&m, nullptr, 0, 0, PM_REMOVE);
    SetEvent(ready);
    // No handle and no timeout, so only the timer set by the other thread can end this wait. If it
    // never came, the join's own timeout would report it.
    woke = MsgWaitForMultipleObjects(0, nullptr, FALSE, INFINITE, QS_TIMER);
    DestroyWindow(hwnd.load());
    return DWORD{0};
  });
  ASSERT_EQ(WaitForSingleObject(ready, kLong), WAIT_OBJECT_0);
  Sleep(20);  // most likely asleep by now; either way the tick must come
  ASSERT_NE(SetTimer(hwnd.load(), 4, 10, nullptr), 0u);
  owner.join();
  EXPECT_EQ(woke.load(), WAIT_OBJECT_0);
}
#endif

TEST(WindowThreads, SendToAWindowWhoseThreadEndsReturnsZero) {
  ProbeClass cls;
  Handle ready(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  Handle go(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  Probe p;
  std::atomic<HWND> hwnd{nullptr};
  Thread owner([&] {
    hwnd = cls.create(&p);
    SetEvent(ready);
    // A plain wait does not dispatch sent messages, so the send stays pending until this thread
    // exits and its window goes with it.
    WaitForSingleObject(go, kLong);  // ends without ever reading its queue
    return DWORD{0};
  });
  ASSERT_EQ(WaitForSingleObject(ready, kLong), WAIT_OBJECT_0);
  // Starts at -1 so that the expected 0 can only come from SendMessageW.
  std::atomic<LRESULT> result{-1};
  Thread sender([&] {
    result = SendMessageW(hwnd.load(), WM_APP, 1, 0);
    return DWORD{0};
  });
  // Gives the sender time to block in its send before the owner is let go.
  Sleep(50);
  SetEvent(go);
  owner.join();
  sender.join();
  EXPECT_EQ(result.load(), 0);
  EXPECT_EQ(p.count(WM_APP), 0u);
  EXPECT_FALSE(IsWindow(hwnd.load()));
}

TEST(WindowThreads, OnlyTheOwnerThreadDestroysAWindow) {
  ProbeClass cls;
  WindowThread wt(cls);
  EXPECT_FALSE(DestroyWindow(wt.hwnd()));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
  EXPECT_TRUE(IsWindow(wt.hwnd()));
  // The close is posted, so the destruction happens on the owner's thread, where it is allowed.
  EXPECT_EQ(wt.stop(), 0u);
  EXPECT_FALSE(IsWindow(wt.hwnd()));
}

TEST(WindowThreads, PostsRacingWithDestructionSucceedOrFailCleanly) {
  ProbeClass cls;
  std::atomic<int> handled{0};
  WindowThread wt(cls, [&](HWND h, UINT m, WPARAM, LPARAM, LRESULT*) {
    // The count equals 500 only once, so the window is destroyed once, from inside its own handler
    // while the posters are still running.
    if (m == WM_APP && ++handled == 500) DestroyWindow(h);
    return false;
  });
  std::atomic<int> bad_errors{0};
  {
    std::vector<std::unique_ptr<Thread>> posters;
    for (int p = 0; p < 3; ++p)
      posters.push_back(std::make_unique<Thread>([&] {
        for (;;) {
          // Each poster goes on until the handle is reported invalid, its only way out. A full
          // queue is expected and retried; other errors are counted.
          if (PostMessageW(wt.hwnd(), WM_APP, 0, 0)) continue;
          DWORD e = GetLastError();
          if (e == ERROR_INVALID_WINDOW_HANDLE) return DWORD{0};
          if (e != ERROR_NOT_ENOUGH_QUOTA) ++bad_errors;
          Sleep(1);
        }
      }));
    for (auto& t : posters) EXPECT_EQ(t->join(), 0u);
  }
  // The window is already gone, so this posts no close and only joins the thread, after which
  // handled is final.
  EXPECT_EQ(wt.stop(), 0u);
  EXPECT_EQ(bad_errors.load(), 0);
  EXPECT_GE(handled.load(), 500);
}

}  // namespace
