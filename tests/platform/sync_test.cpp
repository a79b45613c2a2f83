// Events, mutexes, semaphores and waits within one process.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "tests/testlib/codes.h"
#include "tests/testlib/handles.h"
#include "tests/testlib/testlib.h"

namespace {

using xqt::Handle;

TEST(Events, AutoResetWakesOneWaiterAndStaysSetUntilTaken) {
  Handle e(CreateEventW(nullptr, FALSE, FALSE, nullptr));
  ASSERT_NE(e.h, nullptr);
  EXPECT_EQ(WaitForSingleObject(e, 0), WAIT_TIMEOUT);
  ASSERT_TRUE(SetEvent(e));
  ASSERT_TRUE(SetEvent(e));  // a second set does not count twice
  EXPECT_EQ(WaitForSingleObject(e, 0), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForSingleObject(e, 0), WAIT_TIMEOUT);
}

TEST(Events, ManualResetStaysSignalledForEveryWaiter) {
  Handle e(CreateEventW(nullptr, TRUE, TRUE, nullptr));
  EXPECT_EQ(WaitForSingleObject(e, 0), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForSingleObject(e, 0), WAIT_OBJECT_0);
  ResetEvent(e);
  EXPECT_EQ(WaitForSingleObject(e, 0), WAIT_TIMEOUT);
}

TEST(Events, NamedCreateOpensExistingAndKeepsItsState) {
  xqt::wstring name = xqt::unique_name("ev");
  Handle a(CreateEventW(nullptr, TRUE, FALSE, name.c_str()));
  ASSERT_NE(a.h, nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SUCCESS));
  SetEvent(a);
  // Different flags are ignored for an existing object.
  Handle b(CreateEventW(nullptr, FALSE, FALSE, name.c_str()));
  ASSERT_NE(b.h, nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ALREADY_EXISTS));
  EXPECT_EQ(WaitForSingleObject(b, 0), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForSingleObject(b, 0), WAIT_OBJECT_0);  // still manual reset
  Handle c(OpenEventW(SYNCHRONIZE, FALSE, name.c_str()));
  EXPECT_NE(c.h, nullptr);
}

TEST(Events, NamedObjectVanishesWithItsLastHandle) {
  xqt::wstring name = xqt::unique_name("gone");
  HANDLE a = CreateEventW(nullptr, TRUE, FALSE, name.c_str());
  HANDLE b = OpenEventW(SYNCHRONIZE, FALSE, name.c_str());
  ASSERT_NE(b, nullptr);
  CloseHandle(a);
  HANDLE c = OpenEventW(SYNCHRONIZE, FALSE, name.c_str());
  EXPECT_NE(c, nullptr);
  CloseHandle(b);
  CloseHandle(c);
  EXPECT_EQ(OpenEventW(SYNCHRONIZE, FALSE, name.c_str()), nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
}

TEST(Events, GlobalAndLocalPrefixesNameTheSameObject) {
  xqt::wstring name = xqt::unique_name("pfx");
  Handle a(CreateEventW(nullptr, TRUE, FALSE, (WSTR("Global\\") + name).c_str()));
  ASSERT_NE(a.h, nullptr);
  Handle again(OpenEventW(SYNCHRONIZE, FALSE, (WSTR("Global\\") + name).c_str()));
  EXPECT_NE(again.h, nullptr);
#if !defined(_WIN32)
  // This layer's rule: one user, one namespace. Windows keeps Local\ apart
  // from Global\ in every session but session 0.
  Handle b(OpenEventW(SYNCHRONIZE, FALSE, (WSTR("Local\\") + name).c_str()));
  EXPECT_NE(b.h, nullptr);
#endif
}

TEST(NamedObjects, BadNamesAndTypeClashesGiveTheDocumentedErrors) {
  xqt::wstring name = xqt::unique_name("clash");
  Handle m(CreateMutexW(nullptr, FALSE, name.c_str()));
  ASSERT_NE(m.h, nullptr);
  EXPECT_EQ(CreateEventW(nullptr, FALSE, FALSE, name.c_str()), nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
  EXPECT_EQ(OpenEventW(SYNCHRONIZE, FALSE, name.c_str()), nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));

  EXPECT_EQ(CreateEventW(nullptr, FALSE, FALSE, WSTR("NoSuchNamespace\\x")), nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PATH_NOT_FOUND));
  EXPECT_EQ(OpenMutexW(SYNCHRONIZE, FALSE, nullptr), nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
}

TEST(Handles, ClosedAndForeignHandlesAreRefused) {
  HANDLE e = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  ASSERT_TRUE(CloseHandle(e));
  EXPECT_FALSE(CloseHandle(e));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
  EXPECT_FALSE(SetEvent(e));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
  EXPECT_EQ(WaitForSingleObject(e, 0), WAIT_FAILED);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
  Handle m(CreateMutexW(nullptr, FALSE, nullptr));
  EXPECT_FALSE(SetEvent(m));  // a mutex is no event
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
  EXPECT_FALSE(CloseHandle(nullptr));
}

TEST(NamedObjects, NamesLongerThanMaxPathAreRefused) {
  xqt::wstring too_long(MAX_PATH + 1, WSTR('x'));
  SetLastError(ERROR_SUCCESS);
  HANDLE e = CreateEventW(nullptr, FALSE, FALSE, too_long.c_str());
  EXPECT_EQ(e, nullptr);
  XQT_EXPECT_UNDOCUMENTED_CODE(ERROR_FILENAME_EXCED_RANGE, GetLastError());
  if (e) CloseHandle(e);
}

DWORD WINAPI try_take(LPVOID p) { return WaitForSingleObject(static_cast<HANDLE>(p), 0); }

TEST(Mutexes, RecursiveForTheOwnerAndRefusedToOthers) {
  Handle m(CreateMutexW(nullptr, TRUE, nullptr));
  EXPECT_EQ(WaitForSingleObject(m, 0), WAIT_OBJECT_0);  // owner again: count 2
  Handle t(CreateThread(nullptr, 0, try_take, m.h, 0, nullptr));
  ASSERT_EQ(WaitForSingleObject(t, 10000), WAIT_OBJECT_0);
  DWORD code = 0;
  GetExitCodeThread(t, &code);
  EXPECT_EQ(code, WAIT_TIMEOUT);
  EXPECT_TRUE(ReleaseMutex(m));
  EXPECT_TRUE(ReleaseMutex(m));
  EXPECT_FALSE(ReleaseMutex(m));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOT_OWNER));
}

DWORD WINAPI take_and_exit(LPVOID p) {
  return WaitForSingleObject(static_cast<HANDLE>(p), 0);
}

TEST(Mutexes, AbandonedWhenTheOwningThreadEnds) {
  Handle m(CreateMutexW(nullptr, FALSE, nullptr));
  Handle t(CreateThread(nullptr, 0, take_and_exit, m.h, 0, nullptr));
  ASSERT_EQ(WaitForSingleObject(t, 10000), WAIT_OBJECT_0);
  DWORD code = 99;
  GetExitCodeThread(t, &code);
  EXPECT_EQ(code, WAIT_OBJECT_0);
  EXPECT_EQ(WaitForSingleObject(m, 10000), WAIT_ABANDONED);
  EXPECT_EQ(WaitForSingleObject(m, 0), WAIT_OBJECT_0);  // owned now, recursion 2
  ReleaseMutex(m);
  ReleaseMutex(m);
}

TEST(Semaphores, CountsAndRefusesPostsBeyondTheMaximum) {
  Handle s(CreateSemaphoreW(nullptr, 1, 2, nullptr));
  LONG prev = -1;
  EXPECT_TRUE(ReleaseSemaphore(s, 1, &prev));
  EXPECT_EQ(prev, 1);
  EXPECT_FALSE(ReleaseSemaphore(s, 1, nullptr));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_TOO_MANY_POSTS));
  EXPECT_EQ(WaitForSingleObject(s, 0), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForSingleObject(s, 0), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForSingleObject(s, 0), WAIT_TIMEOUT);
  EXPECT_EQ(CreateSemaphoreW(nullptr, 3, 2, nullptr), nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
}

// Which index a wait-any reports, and what a time-out or bad argument gives.
TEST(Waits, WaitAnyReportsTheLowestSignalledIndex) {
  Handle a(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  Handle b(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  Handle c(CreateEventW(nullptr, FALSE, FALSE, nullptr));
  HANDLE hs[3] = {a, b, c};
  struct Case {
    bool sa, sb, sc;
    DWORD expect;
  } cases[] = {
      {false, false, false, WAIT_TIMEOUT},
      {false, false, true, WAIT_OBJECT_0 + 2},
      {false, true, true, WAIT_OBJECT_0 + 1},
      {true, true, true, WAIT_OBJECT_0},
  };
  for (const Case& k : cases) {
    ResetEvent(a);
    ResetEvent(b);
    ResetEvent(c);
    if (k.sa) SetEvent(a);
    if (k.sb) SetEvent(b);
    if (k.sc) SetEvent(c);
    EXPECT_EQ(WaitForMultipleObjects(3, hs, FALSE, 20), k.expect);
  }
  EXPECT_EQ(WaitForMultipleObjects(0, hs, FALSE, 0), WAIT_FAILED);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
  EXPECT_EQ(WaitForMultipleObjects(MAXIMUM_WAIT_OBJECTS + 1, hs, FALSE, 0), WAIT_FAILED);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
}

#if !defined(_WIN32)
// This layer's rule: a null array fails the wait instead of faulting (the
// documentation says nothing of one).
TEST(Waits, ANullHandleArrayFailsTheWait) {
  EXPECT_EQ(WaitForMultipleObjects(3, nullptr, FALSE, 0), WAIT_FAILED);
}
#endif

TEST(Waits, SetFromAnotherThreadWakesAnInfiniteWait) {
  Handle e(CreateEventW(nullptr, FALSE, FALSE, nullptr));
  Handle t(CreateThread(nullptr, 0, [](LPVOID p) -> DWORD {
    Sleep(20);
    SetEvent(static_cast<HANDLE>(p));
    return 7;
  }, e.h, 0, nullptr));
  HANDLE hs[2] = {t, e};
  DWORD r = WaitForMultipleObjects(2, hs, FALSE, INFINITE);
  EXPECT_TRUE(r == WAIT_OBJECT_0 + 1 || r == WAIT_OBJECT_0);
  EXPECT_EQ(WaitForSingleObject(t, 10000), WAIT_OBJECT_0);
  DWORD code = 0;
  EXPECT_TRUE(GetExitCodeThread(t, &code));
  EXPECT_EQ(code, 7u);
}

void WINAPI count_apc(ULONG_PTR p) { ++*reinterpret_cast<int*>(p); }

TEST(Apcs, RunOnlyInAnAlertableWaitOfTheTargetThread) {
  int ran = 0;
  ASSERT_NE(QueueUserAPC(count_apc, GetCurrentThread(), reinterpret_cast<ULONG_PTR>(&ran)), 0u);
  Handle e(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  EXPECT_EQ(WaitForSingleObject(e, 0), WAIT_TIMEOUT);  // not alertable: stays queued
  EXPECT_EQ(ran, 0);
  EXPECT_EQ(WaitForSingleObjectEx(e, INFINITE, TRUE), WAIT_IO_COMPLETION);
  EXPECT_EQ(ran, 1);
  QueueUserAPC(count_apc, GetCurrentThread(), reinterpret_cast<ULONG_PTR>(&ran));
  EXPECT_EQ(SleepEx(INFINITE, TRUE), WAIT_IO_COMPLETION);
  EXPECT_EQ(ran, 2);
  EXPECT_EQ(SleepEx(0, TRUE), 0u);
}

struct ApcLog {
  std::mutex mutex;
  std::vector<int> order;
};
ApcLog* g_apc_log = nullptr;
void WINAPI log_apc(ULONG_PTR v) {
  std::lock_guard<std::mutex> lock(g_apc_log->mutex);
  g_apc_log->order.push_back(static_cast<int>(v));
}

struct ApcTarget {
  HANDLE go = nullptr;
  DWORD first = 0, second = 0;
};

TEST(Apcs, ManyQueuedFromSeveralThreadsRunInOneWaitInTheirOrder) {
  ApcLog log;
  g_apc_log = &log;
  ApcTarget target;
  target.go = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  Handle go(target.go);
  Handle t(CreateThread(nullptr, 0, [](LPVOID p) -> DWORD {
    auto* a = static_cast<ApcTarget*>(p);
    WaitForSingleObject(a->go, INFINITE);  // not alertable: everything stays queued
    a->first = SleepEx(0, TRUE);
    a->second = SleepEx(0, TRUE);
    return 0;
  }, &target, 0, nullptr));
  constexpr int kThreads = 4, kEach = 150;  // more than a thread keeps queued without allocating
  std::vector<std::thread> queuers;
  for (int q = 0; q < kThreads; ++q)
    queuers.emplace_back([&, q] {
      for (int i = 0; i < kEach; ++i) EXPECT_NE(QueueUserAPC(log_apc, t, static_cast<ULONG_PTR>(q * 1000 + i)), 0u);
    });
  for (auto& q : queuers) q.join();
  SetEvent(go);
  ASSERT_EQ(WaitForSingleObject(t, 10000), WAIT_OBJECT_0);
  EXPECT_EQ(target.first, WAIT_IO_COMPLETION);
  EXPECT_EQ(target.second, 0u);
  ASSERT_EQ(log.order.size(), static_cast<size_t>(kThreads * kEach));
  int next[kThreads] = {};
  for (int v : log.order) EXPECT_EQ(v % 1000, next[v / 1000]++) << "thread " << v / 1000;
  g_apc_log = nullptr;
}

TEST(Handles, ClosingAHandleWhileOtherThreadsUseItIsSafe) {
  constexpr int kSlots = 8;
  std::atomic<HANDLE> events[kSlots];
  for (auto& e : events) e.store(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  std::atomic<bool> stop{false};
  std::atomic<int> wrong{0};
  std::vector<std::thread> users;
  for (int u = 0; u < 4; ++u)
    users.emplace_back([&, u] {
      for (unsigned i = u; !stop.load(); ++i) {
        HANDLE h = events[i % kSlots].load();
        // The handle may be closed (and its value reused) at any moment: each call
        // either works on an event or reports the handle invalid.
        if (!SetEvent(h) && GetLastError() != ERROR_INVALID_HANDLE) ++wrong;
        DWORD r = WaitForSingleObject(h, 0);
        if (r == WAIT_FAILED ? GetLastError() != ERROR_INVALID_HANDLE : r != WAIT_OBJECT_0 && r != WAIT_TIMEOUT)
          ++wrong;
      }
    });
  for (int n = 0; n < 3000; ++n) {
    HANDLE fresh = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    ASSERT_NE(fresh, nullptr);
    EXPECT_TRUE(CloseHandle(events[n % kSlots].exchange(fresh)));
  }
  stop.store(true);
  for (auto& u : users) u.join();
  EXPECT_EQ(wrong.load(), 0);
  for (auto& e : events) {
    EXPECT_TRUE(SetEvent(e.load()));
    EXPECT_EQ(WaitForSingleObject(e.load(), 0), WAIT_OBJECT_0);
    CloseHandle(e.load());
  }
}

DWORD WINAPI never_runs(LPVOID p) {
  static_cast<std::atomic<int>*>(p)->store(1);
  return 0;
}

TEST(Threads, SuspendedThreadRunsOnResumeOrNeverWhenTerminated) {
  std::atomic<int> ran{0};
  DWORD id = 0;
  Handle t(CreateThread(nullptr, 0, never_runs, &ran, CREATE_SUSPENDED, &id));
  EXPECT_NE(id, 0u);
  EXPECT_EQ(GetThreadId(t), id);
  EXPECT_EQ(WaitForSingleObject(t, 30), WAIT_TIMEOUT);
  EXPECT_TRUE(TerminateThread(t, 1));
  EXPECT_EQ(WaitForSingleObject(t, 10000), WAIT_OBJECT_0);
  DWORD code = 0;
  GetExitCodeThread(t, &code);
  EXPECT_EQ(code, 1u);
  EXPECT_EQ(ran.load(), 0);

  Handle u(CreateThread(nullptr, 0, never_runs, &ran, CREATE_SUSPENDED, nullptr));
  GetExitCodeThread(u, &code);
  EXPECT_EQ(code, STILL_ACTIVE);
  EXPECT_EQ(ResumeThread(u), 1u);
  EXPECT_EQ(WaitForSingleObject(u, 10000), WAIT_OBJECT_0);
  EXPECT_EQ(ran.load(), 1);
#if !defined(_WIN32)
  EXPECT_FALSE(TerminateThread(u, 1));  // this layer's rule: a thread that ran stops only cooperatively
#endif
}

TEST(CriticalSections, RecursiveWithTryEnterFromAnotherThread) {
  static CRITICAL_SECTION cs;
  InitializeCriticalSection(&cs);
  EnterCriticalSection(&cs);
  EXPECT_TRUE(TryEnterCriticalSection(&cs));
  Handle t(CreateThread(nullptr, 0, [](LPVOID) -> DWORD { return TryEnterCriticalSection(&cs) ? 1 : 0; }, nullptr,
                        0, nullptr));
  WaitForSingleObject(t, 10000);
  DWORD code = 5;
  GetExitCodeThread(t, &code);
  EXPECT_EQ(code, 0u);
  LeaveCriticalSection(&cs);
  LeaveCriticalSection(&cs);
  DeleteCriticalSection(&cs);
}

}  // namespace
