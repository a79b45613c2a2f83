// The layer's per-thread counts of heap calls and lock acquisitions.
#include <gtest/gtest.h>

#include <mutex>
#include <thread>

#include "platform/rt_check.h"
#include "platform/win32.h"

namespace {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;  // the sanitizer's own heap and locks are not counted
#else
constexpr bool kSanitized = false;
#endif

int* volatile g_sink = nullptr;

TEST(RtCounts, HeapCallsLocksAndCriticalSectionsAreCountedApartPerThread) {
  if (kSanitized) GTEST_SKIP() << "a sanitizer replaces the heap and the locks";
  std::mutex m;
  CRITICAL_SECTION cs;
  InitializeCriticalSection(&cs);
  xq::rt::Counts before = xq::rt::this_thread_counts();
  g_sink = new int(7);  // through a volatile pointer, so the pair is not elided
  delete g_sink;
  { std::lock_guard<std::mutex> lock(m); }
  EnterCriticalSection(&cs);
  if (TryEnterCriticalSection(&cs)) LeaveCriticalSection(&cs);
  LeaveCriticalSection(&cs);
  xq::rt::Counts after = xq::rt::this_thread_counts();
  EXPECT_EQ(after.heap - before.heap, 2u);  // new and delete
  EXPECT_EQ(after.locks - before.locks, 1u);
  EXPECT_EQ(after.critical_sections - before.critical_sections, 2u);
  // Another thread's calls are its own.
  xq::rt::Counts other{};
  std::thread([&] {
    std::lock_guard<std::mutex> lock(m);
    other = xq::rt::this_thread_counts();
  }).join();
  EXPECT_LT(other.critical_sections, after.critical_sections);
  DeleteCriticalSection(&cs);
}

// Waiting on an event, setting it and looking up handles take neither heap nor locks.
TEST(RtCounts, EventWaitsAndHandleLookupsTakeNoLockAndNoHeap) {
  if (kSanitized) GTEST_SKIP() << "a sanitizer replaces the heap and the locks";
  HANDLE e = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  ASSERT_NE(e, nullptr);
  SetEvent(e);
  WaitForSingleObjectEx(e, 0, TRUE);  // the first wait makes the thread's context
  xq::rt::Counts before = xq::rt::this_thread_counts();
  for (int i = 0; i < 100; ++i) {
    SetEvent(e);
    EXPECT_EQ(WaitForSingleObjectEx(e, INFINITE, TRUE), WAIT_OBJECT_0);
    ResetEvent(e);
    EXPECT_EQ(SleepEx(0, TRUE), 0u);
  }
  xq::rt::Counts after = xq::rt::this_thread_counts();
  EXPECT_EQ(after.heap - before.heap, 0u);
  EXPECT_EQ(after.locks - before.locks, 0u);
  CloseHandle(e);
}

}  // namespace
