// Windows and messages on one thread: classes, creation, destruction, window
// longs, the queue, timers, MsgWaitForMultipleObjects, message boxes, stubs.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "tests/platform/window_probe.h"
#include "tests/testlib/testlib.h"

#if !defined(_WIN32)
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include "platform/broadcast.h"
#include "platform/sysroot.h"
#endif

namespace {

using xqt::Probe;
using xqt::ProbeClass;

// Takes every message waiting for this thread, dispatching none.
std::vector<MSG> drain(HWND filter = nullptr) {
  std::vector<MSG> out;
  MSG m;
  while (PeekMessageW(&m, filter, 0, 0, PM_REMOVE)) out.push_back(m);
  return out;
}

// A window handle that was valid once: the realistic bad handle.
HWND stale_window(const ProbeClass& cls) {
  HWND h = cls.create(nullptr);
  DestroyWindow(h);
  return h;
}

// Classes ----------------------------------------------------------------------

TEST(WindowClasses, RegisterGivesAnAtomAndRefusesTheSameNameInAnyCase) {
  ProbeClass cls;
  ASSERT_NE(cls.atom(), 0);
  std::u16string upper;
  for (const WCHAR* p = cls.name(); *p; ++p) upper.push_back(*p >= u'a' && *p <= u'z' ? *p - 32 : *p);
  WNDCLASSW wc{};
  wc.lpfnWndProc = DefWindowProcW;
  wc.lpszClassName = upper.c_str();
  EXPECT_EQ(RegisterClassW(&wc), 0);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_CLASS_ALREADY_EXISTS));
}

TEST(WindowClasses, UnregisterRefusesUnknownClassesAndClassesInUse) {
  std::u16string unknown = xqt::unique_name("nocls");
  EXPECT_FALSE(UnregisterClassW(unknown.c_str(), nullptr));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_CLASS_DOES_NOT_EXIST));

  std::u16string name = xqt::unique_name("cls");
  WNDCLASSEXW wc{};
  wc.cbSize = sizeof wc;
  wc.lpfnWndProc = DefWindowProcW;
  wc.lpszClassName = name.c_str();
  ASSERT_NE(RegisterClassExW(&wc), 0);
  HWND h = CreateWindowExW(0, name.c_str(), nullptr, 0, 0, 0, 0, 0, nullptr, nullptr, nullptr, nullptr);
  ASSERT_NE(h, nullptr);
  EXPECT_FALSE(UnregisterClassW(name.c_str(), nullptr));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_CLASS_HAS_WINDOWS));
  ASSERT_TRUE(DestroyWindow(h));
  EXPECT_TRUE(UnregisterClassW(name.c_str(), nullptr));
  // The name is free again.
  EXPECT_NE(RegisterClassExW(&wc), 0);
  EXPECT_TRUE(UnregisterClassW(name.c_str(), nullptr));
}

TEST(WindowClasses, ExtendedRecordWithAWrongSizeIsRefused) {
  std::u16string name = xqt::unique_name("cls");
  WNDCLASSEXW wc{};
  wc.cbSize = sizeof wc - 1;
  wc.lpfnWndProc = DefWindowProcW;
  wc.lpszClassName = name.c_str();
  EXPECT_EQ(RegisterClassExW(&wc), 0);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
}

// Creation ---------------------------------------------------------------------

TEST(WindowCreation, CreateMessagesRunInsideTheCallWithTheCreationData) {
  ProbeClass cls;
  Probe p;
  HWND h = cls.create(&p);
  ASSERT_NE(h, nullptr);
  // Everything happened before CreateWindowExW returned.
  EXPECT_EQ(p.nccreate_param, &p);
  EXPECT_EQ(p.create_param, &p);
  EXPECT_EQ(p.create_hwnd, h);
  auto nc = std::find(p.seen.begin(), p.seen.end(), static_cast<UINT>(WM_NCCREATE));
  auto cr = std::find(p.seen.begin(), p.seen.end(), static_cast<UINT>(WM_CREATE));
  ASSERT_NE(nc, p.seen.end());
  ASSERT_NE(cr, p.seen.end());
  EXPECT_LT(nc - p.seen.begin(), cr - p.seen.begin());
  // What WM_NCCREATE stored is there for everyone after.
  EXPECT_EQ(GetWindowLongPtrW(h, GWLP_USERDATA), reinterpret_cast<LONG_PTR>(&p));
  EXPECT_TRUE(IsWindow(h));
  EXPECT_FALSE(IsWindowVisible(h));
  DWORD pid = 0;
  EXPECT_EQ(GetWindowThreadProcessId(h, &pid), GetCurrentThreadId());
  EXPECT_EQ(pid, GetCurrentProcessId());
  DestroyWindow(h);
}

TEST(WindowCreation, ClassByAtomAndMessageOnlyWindows) {
  ProbeClass cls;
  Probe p;
  HWND h = CreateWindowExW(0, MAKEINTATOM(cls.atom()), nullptr, 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, nullptr, &p);
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(p.create_hwnd, h);
  p.on = [](HWND, UINT m, WPARAM wp, LPARAM, LRESULT* r) {
    if (m != WM_APP) return false;
    *r = static_cast<LRESULT>(wp) + 1;
    return true;
  };
  EXPECT_EQ(SendMessageW(h, WM_APP, 41, 0), 42);
  DestroyWindow(h);
}

TEST(WindowCreation, FailedCreationsGiveNoWindow) {
  ProbeClass cls;
  {
    std::u16string unknown = xqt::unique_name("nocls");
    EXPECT_EQ(CreateWindowExW(0, unknown.c_str(), nullptr, 0, 0, 0, 0, 0, nullptr, nullptr, nullptr, nullptr), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_CANNOT_FIND_WND_CLASS));
  }
  {
    Probe p;
    p.create_result = -1;  // WM_CREATE refuses: the window is destroyed again
    EXPECT_EQ(cls.create(&p), nullptr);
    ASSERT_NE(p.create_hwnd, nullptr);
    EXPECT_FALSE(IsWindow(p.create_hwnd));
    EXPECT_EQ(p.count(WM_DESTROY), 1u);
    EXPECT_EQ(p.count(WM_NCDESTROY), 1u);
  }
  {
    Probe p;
    p.nccreate_result = FALSE;
    EXPECT_EQ(cls.create(&p), nullptr);
    EXPECT_EQ(p.count(WM_CREATE), 0u);
  }
  {
    HWND bad = stale_window(cls);
    EXPECT_EQ(cls.create(nullptr, bad), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_WINDOW_HANDLE));
  }
}

// Destruction ------------------------------------------------------------------

TEST(WindowDestroy, DestroyAndNcDestroyArriveInsideTheCall) {
  ProbeClass cls;
  Probe p;
  HWND h = cls.create(&p);
  ASSERT_NE(h, nullptr);
  bool valid_during_destroy = false;
  p.on = [&](HWND hwnd, UINT m, WPARAM, LPARAM, LRESULT*) {
    if (m == WM_DESTROY) valid_during_destroy = IsWindow(hwnd) != FALSE;
    return false;
  };
  p.seen.clear();
  ASSERT_TRUE(DestroyWindow(h));
  ASSERT_GE(p.seen.size(), 2u);
  EXPECT_EQ(p.count(WM_DESTROY), 1u);
  EXPECT_EQ(p.seen.back(), static_cast<UINT>(WM_NCDESTROY));
  EXPECT_TRUE(valid_during_destroy);
  EXPECT_FALSE(IsWindow(h));
  EXPECT_FALSE(DestroyWindow(h));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_WINDOW_HANDLE));
}

TEST(WindowDestroy, CloseThroughDefWindowProcDestroysTheWindow) {
  ProbeClass cls;
  Probe p;
  HWND h = cls.create(&p);
  ASSERT_NE(h, nullptr);
  SendMessageW(h, WM_CLOSE, 0, 0);
  EXPECT_FALSE(IsWindow(h));
  EXPECT_EQ(p.count(WM_DESTROY), 1u);
}

TEST(WindowDestroy, TimersEndWithTheirWindow) {
  ProbeClass cls;
  HWND h = cls.create(nullptr);
  ASSERT_NE(SetTimer(h, 1, 10, nullptr), 0u);
  ASSERT_TRUE(DestroyWindow(h));
  EXPECT_FALSE(KillTimer(h, 1));
}

// Window longs -----------------------------------------------------------------

TEST(WindowLongs, UserDataAndExtraBytesKeepWhatIsStored) {
  ProbeClass cls(2 * sizeof(LONG_PTR), DefWindowProcW);  // the user data is ours here
  HWND h = cls.create(nullptr);
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(SetWindowLongPtrW(h, GWLP_USERDATA, 1234), 0);
  EXPECT_EQ(SetWindowLongPtrW(h, GWLP_USERDATA, 5678), 1234);
  EXPECT_EQ(GetWindowLongPtrW(h, GWLP_USERDATA), 5678);
  EXPECT_EQ(SetWindowLongPtrW(h, 0, 11), 0);
  EXPECT_EQ(SetWindowLongPtrW(h, sizeof(LONG_PTR), 22), 0);
  EXPECT_EQ(GetWindowLongPtrW(h, 0), 11);
  EXPECT_EQ(GetWindowLongPtrW(h, sizeof(LONG_PTR)), 22);
  SetLastError(0);
  EXPECT_EQ(GetWindowLongPtrW(h, 2 * sizeof(LONG_PTR)), 0);  // past the extra bytes
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_INDEX));
  EXPECT_EQ(GetWindowLongPtrW(h, GWL_STYLE) & WS_CAPTION, WS_CAPTION);
  DestroyWindow(h);
}

LRESULT CALLBACK adding_subclass(HWND h, UINT m, WPARAM wp, LPARAM lp) {
  WNDPROC old = reinterpret_cast<WNDPROC>(GetWindowLongPtrW(h, 0));
  LRESULT r = CallWindowProcW(old, h, m, wp, lp);
  return m == WM_APP ? r + 1000 : r;
}

TEST(WindowLongs, SubclassingThroughTheWindowProcedure) {
  ProbeClass cls(sizeof(LONG_PTR));
  Probe p;
  p.on = [](HWND, UINT m, WPARAM wp, LPARAM, LRESULT* r) {
    if (m != WM_APP) return false;
    *r = static_cast<LRESULT>(wp);
    return true;
  };
  HWND h = cls.create(&p);
  ASSERT_NE(h, nullptr);
  LONG_PTR old = GetWindowLongPtrW(h, GWLP_WNDPROC);
  SetWindowLongPtrW(h, 0, old);
  EXPECT_EQ(SetWindowLongPtrW(h, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(&adding_subclass)), old);
  EXPECT_EQ(GetWindowLongPtrW(h, GWLP_WNDPROC), reinterpret_cast<LONG_PTR>(&adding_subclass));
  EXPECT_EQ(SendMessageW(h, WM_APP, 7, 0), 1007);
  // Posted messages go to the current procedure too.
  PostMessageW(h, WM_APP, 8, 0);
  MSG m;
  ASSERT_TRUE(PeekMessageW(&m, h, WM_APP, WM_APP, PM_REMOVE));
  EXPECT_EQ(DispatchMessageW(&m), 1008);
  DestroyWindow(h);
}

// The queue on one thread ---------------------------------------------------------

TEST(Messages, PostedMessagesComeInOrderAndQuitComesAfterThem) {
  ProbeClass cls;
  Probe p;
  HWND h = cls.create(&p);
  ASSERT_NE(h, nullptr);
  drain();
  for (WPARAM i = 1; i <= 3; ++i) ASSERT_TRUE(PostMessageW(h, WM_APP, i, static_cast<LPARAM>(-static_cast<LONG_PTR>(i))));
  PostQuitMessage(7);
  ASSERT_TRUE(PostMessageW(h, WM_APP, 4, -4));  // posted after the quit, still before WM_QUIT
  MSG m;
  for (WPARAM i = 1; i <= 4; ++i) {
    ASSERT_EQ(GetMessageW(&m, nullptr, 0, 0), TRUE);
    EXPECT_EQ(m.hwnd, h);
    EXPECT_EQ(m.message, static_cast<UINT>(WM_APP));
    EXPECT_EQ(m.wParam, i);
    EXPECT_EQ(m.lParam, -static_cast<LPARAM>(i));
    DispatchMessageW(&m);
  }
  EXPECT_EQ(p.count(WM_APP), 4u);
  EXPECT_EQ(GetMessageW(&m, nullptr, 0, 0), FALSE);
  EXPECT_EQ(m.message, static_cast<UINT>(WM_QUIT));
  EXPECT_EQ(m.wParam, 7u);
  EXPECT_FALSE(PeekMessageW(&m, nullptr, 0, 0, PM_REMOVE));  // the quit was taken
  DestroyWindow(h);
}

TEST(Messages, PeekRemovesOnlyWhenAskedAndFilters) {
  ProbeClass cls;
  HWND a = cls.create(nullptr);
  HWND b = cls.create(nullptr);
  drain();
  MSG m;
  EXPECT_FALSE(PeekMessageW(&m, nullptr, 0, 0, PM_REMOVE));
  PostMessageW(a, WM_APP + 1, 1, 0);
  PostMessageW(b, WM_APP + 2, 2, 0);
  PostThreadMessageW(GetCurrentThreadId(), WM_APP + 3, 3, 0);

  ASSERT_TRUE(PeekMessageW(&m, nullptr, 0, 0, PM_NOREMOVE));
  EXPECT_EQ(m.wParam, 1u);
  ASSERT_TRUE(PeekMessageW(&m, nullptr, 0, 0, PM_NOREMOVE));
  EXPECT_EQ(m.wParam, 1u);  // still there
  // By window, by range, and thread messages only with (HWND)-1.
  ASSERT_TRUE(PeekMessageW(&m, b, 0, 0, PM_REMOVE));
  EXPECT_EQ(m.wParam, 2u);
  ASSERT_TRUE(PeekMessageW(&m, reinterpret_cast<HWND>(static_cast<LONG_PTR>(-1)), 0, 0, PM_REMOVE));
  EXPECT_EQ(m.hwnd, nullptr);
  EXPECT_EQ(m.wParam, 3u);
  EXPECT_FALSE(PeekMessageW(&m, nullptr, WM_APP + 2, WM_APP + 9, PM_REMOVE));
  ASSERT_TRUE(PeekMessageW(&m, nullptr, WM_APP + 1, WM_APP + 1, PM_REMOVE));
  EXPECT_EQ(m.hwnd, a);
  EXPECT_TRUE(drain().empty());
  DestroyWindow(a);
  DestroyWindow(b);
}

TEST(Messages, ThreadMessagesHaveNoWindowAndDispatchToNobody) {
  drain();
  ASSERT_TRUE(PostMessageW(nullptr, WM_APP, 5, 6));  // NULL window: a thread message
  MSG m;
  ASSERT_TRUE(PeekMessageW(&m, nullptr, 0, 0, PM_REMOVE));
  EXPECT_EQ(m.hwnd, nullptr);
  EXPECT_EQ(m.wParam, 5u);
  EXPECT_EQ(DispatchMessageW(&m), 0);
}

TEST(Messages, SendOnTheSameThreadCallsTheProcedureDirectly) {
  ProbeClass cls;
  Probe p;
  p.on = [](HWND, UINT m, WPARAM wp, LPARAM lp, LRESULT* r) {
    if (m != WM_USER + 5) return false;
    *r = static_cast<LRESULT>(wp) * static_cast<LRESULT>(lp);
    return true;
  };
  HWND h = cls.create(&p);
  EXPECT_EQ(SendMessageW(h, WM_USER + 5, 6, 7), 42);
  EXPECT_TRUE(drain().empty());
  DestroyWindow(h);
}

TEST(Messages, BadArgumentsGiveTheDocumentedErrors) {
  ProbeClass cls;
  HWND bad = stale_window(cls);
  HWND live = cls.create(nullptr);
  MSG m;
  struct Case {
    const char* what;
    std::function<bool()> fails;  // true when the call reported failure
    DWORD error;
  };
  const Case cases[] = {
      {"PostMessageW", [&] { return !PostMessageW(bad, WM_APP, 0, 0); }, ERROR_INVALID_WINDOW_HANDLE},
      {"SendMessageW", [&] { return SendMessageW(bad, WM_APP, 0, 0) == 0; }, ERROR_INVALID_WINDOW_HANDLE},
      {"GetMessageW", [&] { return GetMessageW(&m, bad, 0, 0) == -1; }, ERROR_INVALID_WINDOW_HANDLE},
      {"PeekMessageW", [&] { return !PeekMessageW(&m, bad, 0, 0, PM_REMOVE); }, ERROR_INVALID_WINDOW_HANDLE},
      {"DestroyWindow", [&] { return !DestroyWindow(bad); }, ERROR_INVALID_WINDOW_HANDLE},
      {"SetTimer", [&] { return SetTimer(bad, 1, 100, nullptr) == 0; }, ERROR_INVALID_WINDOW_HANDLE},
      {"KillTimer", [&] { return !KillTimer(bad, 1); }, ERROR_INVALID_WINDOW_HANDLE},
      {"GetWindowLongPtrW", [&] { return GetWindowLongPtrW(bad, GWLP_USERDATA) == 0; }, ERROR_INVALID_WINDOW_HANDLE},
      {"SetWindowLongPtrW", [&] { return SetWindowLongPtrW(bad, GWLP_USERDATA, 1) == 0; }, ERROR_INVALID_WINDOW_HANDLE},
      {"PostThreadMessageW", [&] { return !PostThreadMessageW(0, WM_APP, 0, 0); }, ERROR_INVALID_THREAD_ID},
      {"PostMessageW pointer message", [&] { return !PostMessageW(live, WM_SETTEXT, 0, 0); }, ERROR_MESSAGE_SYNC_ONLY},
  };
  for (const Case& c : cases) {
    SetLastError(0);
    EXPECT_TRUE(c.fails()) << c.what;
    EXPECT_EQ(GetLastError(), c.error) << c.what;
  }
  EXPECT_FALSE(KillTimer(live, 99));  // a timer that was never set
  EXPECT_TRUE(drain().empty());
  DestroyWindow(live);
}

// Timers on one thread -------------------------------------------------------------

TEST(Timers, TicksReachTheWindowThroughDispatch) {
  ProbeClass cls;
  Probe p;
  HWND h = cls.create(&p);
  ASSERT_NE(SetTimer(h, 7, 10, nullptr), 0u);
  MSG m;
  while (p.count(WM_TIMER) < 3) {
    ASSERT_EQ(GetMessageW(&m, nullptr, 0, 0), TRUE);
    if (m.message == WM_TIMER) {
      EXPECT_EQ(m.hwnd, h);
      EXPECT_EQ(m.wParam, 7u);
    }
    DispatchMessageW(&m);
  }
  EXPECT_TRUE(KillTimer(h, 7));
  EXPECT_FALSE(KillTimer(h, 7));
  DestroyWindow(h);
}

TEST(Timers, MissedTicksDoNotPileUp) {
  ProbeClass cls;
  HWND h = cls.create(nullptr);
  ASSERT_NE(SetTimer(h, 1, 500, nullptr), 0u);
  Sleep(1700);  // three periods pass while nobody looks at the queue
  size_t ticks = 0;
  for (const MSG& m : drain()) ticks += m.message == WM_TIMER;
  EXPECT_EQ(ticks, 1u);
  KillTimer(h, 1);
  DestroyWindow(h);
}

struct ProcCalls {
  static inline int a = 0, b = 0;
  static inline HWND hwnd = nullptr;
  static inline UINT_PTR id = 0;
};
void CALLBACK timer_a(HWND, UINT, UINT_PTR, DWORD) { ++ProcCalls::a; }
void CALLBACK timer_b(HWND h, UINT msg, UINT_PTR id, DWORD) {
  ++ProcCalls::b;
  ProcCalls::hwnd = h;
  ProcCalls::id = msg == WM_TIMER ? id : 0;
}

TEST(Timers, SettingAnExistingTimerReplacesIt) {
  ProbeClass cls;
  Probe p;
  HWND h = cls.create(&p);
  ProcCalls::a = ProcCalls::b = 0;
  ASSERT_NE(SetTimer(h, 3, 10, timer_a), 0u);
  ASSERT_NE(SetTimer(h, 3, 10, timer_b), 0u);
  MSG m;
  while (ProcCalls::b < 2) {
    ASSERT_EQ(GetMessageW(&m, nullptr, 0, 0), TRUE);
    if (m.message == WM_TIMER) {
      EXPECT_EQ(m.lParam, reinterpret_cast<LPARAM>(&timer_b));
    }
    DispatchMessageW(&m);
  }
  EXPECT_EQ(ProcCalls::a, 0);
  EXPECT_EQ(ProcCalls::hwnd, h);
  EXPECT_EQ(ProcCalls::id, 3u);
  EXPECT_EQ(p.count(WM_TIMER), 0u);  // a timer procedure takes the tick, not the window
  EXPECT_TRUE(KillTimer(h, 3));
  EXPECT_FALSE(KillTimer(h, 3));  // one timer, not two
  DestroyWindow(h);
}

TEST(Timers, ThreadTimerGetsAnIdAndCallsItsProcedure) {
  ProcCalls::b = 0;
  UINT_PTR id = SetTimer(nullptr, 0, 10, timer_b);
  ASSERT_NE(id, 0u);
  MSG m;
  while (ProcCalls::b < 1) {
    ASSERT_EQ(GetMessageW(&m, nullptr, 0, 0), TRUE);
    if (m.message == WM_TIMER) {
      EXPECT_EQ(m.hwnd, nullptr);
      EXPECT_EQ(m.wParam, id);
    }
    DispatchMessageW(&m);
  }
  EXPECT_EQ(ProcCalls::hwnd, nullptr);
  EXPECT_EQ(ProcCalls::id, id);
  EXPECT_TRUE(KillTimer(nullptr, id));
  EXPECT_FALSE(KillTimer(nullptr, id));
}

// MsgWaitForMultipleObjects and queue status ----------------------------------------

struct Event {
  HANDLE h = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  ~Event() { CloseHandle(h); }
};

TEST(MsgWait, ReturnsForNewInputOfTheMaskOnly) {
  drain();
  ASSERT_TRUE(PostThreadMessageW(GetCurrentThreadId(), WM_APP, 0, 0));
  EXPECT_EQ(MsgWaitForMultipleObjects(0, nullptr, FALSE, 0, QS_TIMER), WAIT_TIMEOUT);
  EXPECT_EQ(MsgWaitForMultipleObjects(0, nullptr, FALSE, 0, QS_ALLINPUT), WAIT_OBJECT_0);
  MSG m;
  ASSERT_TRUE(PeekMessageW(&m, nullptr, 0, 0, PM_NOREMOVE));
  // Looked at: no longer new, but still available.
  EXPECT_EQ(MsgWaitForMultipleObjects(0, nullptr, FALSE, 0, QS_ALLINPUT), WAIT_TIMEOUT);
  EXPECT_EQ(MsgWaitForMultipleObjectsEx(0, nullptr, 0, QS_ALLINPUT, MWMO_INPUTAVAILABLE), WAIT_OBJECT_0);
  drain();
  EXPECT_EQ(MsgWaitForMultipleObjectsEx(0, nullptr, 0, QS_ALLINPUT, MWMO_INPUTAVAILABLE), WAIT_TIMEOUT);
}

TEST(MsgWait, HandlesComeBeforeTheQueue) {
  drain();
  Event a, b;
  HANDLE hs[2] = {a.h, b.h};
  EXPECT_EQ(MsgWaitForMultipleObjects(2, hs, FALSE, 0, QS_ALLINPUT), WAIT_TIMEOUT);
  SetEvent(b.h);
  EXPECT_EQ(MsgWaitForMultipleObjects(2, hs, FALSE, 0, QS_ALLINPUT), WAIT_OBJECT_0 + 1);
  ResetEvent(b.h);
  PostThreadMessageW(GetCurrentThreadId(), WM_APP, 0, 0);
  EXPECT_EQ(MsgWaitForMultipleObjects(2, hs, FALSE, 0, QS_ALLINPUT), WAIT_OBJECT_0 + 2);
  SetEvent(a.h);
  EXPECT_EQ(MsgWaitForMultipleObjects(2, hs, FALSE, 0, QS_ALLINPUT), WAIT_OBJECT_0);
  drain();
}

TEST(MsgWait, ADueTimerCountsAsInput) {
  ProbeClass cls;
  HWND h = cls.create(nullptr);
  drain();
  ASSERT_NE(SetTimer(h, 1, 20, nullptr), 0u);
  EXPECT_EQ(MsgWaitForMultipleObjects(0, nullptr, FALSE, 30000, QS_TIMER), WAIT_OBJECT_0);
  MSG m;
  ASSERT_TRUE(PeekMessageW(&m, nullptr, 0, 0, PM_REMOVE));
  EXPECT_EQ(m.message, static_cast<UINT>(WM_TIMER));
  KillTimer(h, 1);
  DestroyWindow(h);
}

TEST(MsgWait, BadArgumentsFail) {
  HANDLE many[MAXIMUM_WAIT_OBJECTS] = {};
  Event e;
  for (HANDLE& h : many) h = e.h;
  EXPECT_EQ(MsgWaitForMultipleObjects(MAXIMUM_WAIT_OBJECTS, many, FALSE, 0, QS_ALLINPUT), WAIT_FAILED);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
  HANDLE closed = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  CloseHandle(closed);
  EXPECT_EQ(MsgWaitForMultipleObjects(1, &closed, FALSE, 0, QS_ALLINPUT), WAIT_FAILED);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
}

TEST(QueueStatus, TellsWhatIsThereAndWhatIsNew) {
  drain();
  GetQueueStatus(QS_ALLINPUT);
  PostThreadMessageW(GetCurrentThreadId(), WM_APP, 0, 0);
  DWORD first = GetQueueStatus(QS_POSTMESSAGE);
  EXPECT_TRUE(HIWORD(first) & QS_POSTMESSAGE);
  EXPECT_TRUE(LOWORD(first) & QS_POSTMESSAGE);
  DWORD second = GetQueueStatus(QS_POSTMESSAGE);
  EXPECT_TRUE(HIWORD(second) & QS_POSTMESSAGE);
  EXPECT_FALSE(LOWORD(second) & QS_POSTMESSAGE);
  drain();
  EXPECT_FALSE(HIWORD(GetQueueStatus(QS_POSTMESSAGE)) & QS_POSTMESSAGE);
}

// Stubs ------------------------------------------------------------------------

TEST(WindowStubs, IconsCursorsBrushesAndShowingAreAccepted) {
  std::u16string name = xqt::unique_name("cls");
  WNDCLASSW wc{};
  wc.style = CS_HREDRAW | CS_VREDRAW;
  wc.lpfnWndProc = DefWindowProcW;
  wc.hIcon = LoadIconW(nullptr, IDI_APPLICATION);
  wc.hCursor = LoadCursorW(nullptr, IDC_ARROW);
  wc.hbrBackground = reinterpret_cast<HBRUSH>(GetStockObject(WHITE_BRUSH));
  wc.lpszClassName = name.c_str();
  EXPECT_NE(wc.hIcon, nullptr);
  EXPECT_NE(wc.hCursor, nullptr);
  EXPECT_NE(wc.hbrBackground, nullptr);
  ASSERT_NE(RegisterClassW(&wc), 0);
  HWND h = CreateWindowExW(0, name.c_str(), u"stub", WS_OVERLAPPEDWINDOW, CW_USEDEFAULT, 0, CW_USEDEFAULT, 0, nullptr,
                           nullptr, nullptr, nullptr);
  ASSERT_NE(h, nullptr);
  EXPECT_FALSE(ShowWindow(h, SW_HIDE));  // was hidden
  EXPECT_FALSE(ShowWindow(h, SW_SHOWNOACTIVATE));
  EXPECT_TRUE(IsWindowVisible(h));
  EXPECT_TRUE(UpdateWindow(h));
  EXPECT_TRUE(ShowWindow(h, SW_HIDE));  // was visible
  MSG m{};
  m.hwnd = h;
  m.message = WM_KEYDOWN;
  EXPECT_EQ(TranslateAcceleratorW(h, nullptr, &m), 0);
  EXPECT_TRUE(TranslateMessage(&m));
  DestroyWindow(h);
  UnregisterClassW(name.c_str(), nullptr);
}

// Message boxes: this layer's log of them (on Windows a box waits for a user) -----------

#if !defined(_WIN32)

std::vector<std::string> message_log() {
  std::ifstream in(std::string(std::getenv("XQ_SYSTEM_ROOT")) + "/messages.log");
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

TEST(MessageBoxLog, ReturnsTheDefaultButtonAtOnceAndLogsOneLinePerBox) {
  struct Case {
    UINT type;
    int result;
  };
  const Case cases[] = {
      {MB_OK, IDOK},
      {MB_OK | MB_ICONERROR, IDOK},
      {MB_OKCANCEL, IDOK},
      {MB_YESNO, IDYES},
      {MB_YESNO | MB_DEFBUTTON2, IDNO},
      {MB_YESNOCANCEL | MB_DEFBUTTON3, IDCANCEL},
      {MB_ABORTRETRYIGNORE | MB_DEFBUTTON2, IDRETRY},
      {MB_RETRYCANCEL, IDRETRY},
      {MB_CANCELTRYCONTINUE | MB_DEFBUTTON3, IDCONTINUE},
      {MB_OK | MB_DEFBUTTON2, IDOK},  // no second button: the first
  };
  size_t before = message_log().size();
  for (const Case& c : cases) EXPECT_EQ(MessageBoxW(nullptr, u"text", u"caption", c.type), c.result) << c.type;
  std::vector<std::string> lines = message_log();
  ASSERT_EQ(lines.size(), before + std::size(cases));
  char expected[96];
  std::snprintf(expected, sizeof expected, "MessageBox caption=caption text=text type=0x%x",
                static_cast<unsigned>(MB_YESNO | MB_DEFBUTTON2));
  EXPECT_EQ(lines[before + 4], expected);
}

TEST(MessageBoxLog, TextCaptionAndNarrowForms) {
  size_t before = message_log().size();
  EXPECT_EQ(MessageBoxA(nullptr, "C:\\Program Files\\x.exe\nnot found", "file not found", MB_OK), IDOK);
  EXPECT_EQ(MessageBoxW(nullptr, u"Gr\u00fc\u00dfe", nullptr, MB_OK), IDOK);
  std::vector<std::string> lines = message_log();
  ASSERT_EQ(lines.size(), before + 2);
  EXPECT_EQ(lines[before], "MessageBox caption=file not found text=C:\\Program Files\\x.exe\\nnot found type=0x0");
  EXPECT_EQ(lines[before + 1], "MessageBox caption=Error text=Gr\xc3\xbc\xc3\x9f" "e type=0x0");
}

TEST(MessageBoxLog, BadOwnerOrStyleShowsNothing) {
  ProbeClass cls;
  HWND bad = stale_window(cls);
  size_t before = message_log().size();
  EXPECT_EQ(MessageBoxW(bad, u"t", u"c", MB_OK), 0);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_WINDOW_HANDLE));
  EXPECT_EQ(MessageBoxW(nullptr, u"t", u"c", 0x7), 0);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_MSGBOX_STYLE));
  EXPECT_EQ(message_log().size(), before);
}

// Broadcasts: this layer's sending side --------------------------------------------

TEST(Broadcasts, ReachTopLevelWindowsOfThisProcessButNotMessageOnlyOnes) {
  ProbeClass cls;
  HWND top = cls.create(nullptr);
  HWND only = cls.create(nullptr, HWND_MESSAGE);
  ASSERT_NE(top, nullptr);
  ASSERT_NE(only, nullptr);
  drain();
  EXPECT_GE(xq::broadcast::post(WM_POWERBROADCAST, PBT_APMSUSPEND, 0), 1);
  ASSERT_TRUE(PostMessageW(HWND_BROADCAST, WM_DEVICECHANGE, DBT_DEVNODES_CHANGED, 0));
  std::vector<MSG> got = drain();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].hwnd, top);
  EXPECT_EQ(got[0].message, static_cast<UINT>(WM_POWERBROADCAST));
  EXPECT_EQ(got[0].wParam, static_cast<WPARAM>(PBT_APMSUSPEND));
  EXPECT_EQ(got[1].hwnd, top);
  EXPECT_EQ(got[1].message, static_cast<UINT>(WM_DEVICECHANGE));
  EXPECT_EQ(got[1].wParam, static_cast<WPARAM>(DBT_DEVNODES_CHANGED));
  DestroyWindow(top);
  DestroyWindow(only);
}

// A socket in the broadcast folder, as another process would have bound it.
struct ForeignSocket {
  std::string path;
  int fd = -1;
  explicit ForeignSocket(long pid) : path(xq::sysroot::runtime_subdir("win") + "/w-" + std::to_string(pid)) {
    fd = socket(AF_UNIX, SOCK_DGRAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
    unlink(path.c_str());
    EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  }
  ~ForeignSocket() {
    if (fd >= 0) close(fd);
    unlink(path.c_str());
  }
};

TEST(Broadcasts, AReceiverThatDoesNotReadNeverBlocksTheSender) {
  ForeignSocket stuck(1);  // a live process that never reads
  int reached = 0;
  for (int i = 0; i < 50; ++i) reached += xq::broadcast::post(WM_POWERBROADCAST, PBT_APMRESUMEAUTOMATIC, 0);
  EXPECT_GT(reached, 0);
  EXPECT_LT(reached, 50);  // its queue filled up and the rest was dropped
}

TEST(Broadcasts, TheSocketOfAProcessThatEndedIsRemoved) {
  pid_t child = fork();
  if (child == 0) _exit(0);
  ASSERT_GT(child, 0);
  waitpid(child, nullptr, 0);
  std::string path;
  {
    ForeignSocket dead(child);
    path = dead.path;
    close(dead.fd);  // the socket file stays, nobody reads it
    dead.fd = -1;
    ASSERT_TRUE(std::filesystem::exists(path));
    EXPECT_EQ(xq::broadcast::post(WM_DEVICECHANGE, DBT_DEVNODES_CHANGED, 0), 0);
    EXPECT_FALSE(std::filesystem::exists(path));
  }
}

#endif

}  // namespace
