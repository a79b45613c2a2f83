// The device ASIO driver's streaming thread keeps to real-time rules while it
// streams: between its first and last callback it makes no heap call and takes
// no lock but critical sections (the driver's own lock and the try of its
// stream lock), as the layer's per-thread counts show. Not a timed test.
#include <atomic>
#include <cstdio>

#include "platform/rt_check.h"
#include "tests/system/asio_driver_fixture.h"

namespace {

using xqt::AsioDriverTest;

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;  // the sanitizer's own heap and locks are not counted
#else
constexpr bool kSanitized = false;
#endif

struct Snapshot {
  std::atomic<uint64_t> heap{0}, locks{0}, sections{0};
  void take() {
    xq::rt::Counts c = xq::rt::this_thread_counts();
    heap.store(c.heap);
    locks.store(c.locks);
    sections.store(c.critical_sections);
  }
};

class RealtimeTest : public AsioDriverTest {};

TEST_F(RealtimeTest, TheStreamingThreadMakesNoHeapCallAndTakesOnlyCriticalSections) {
  ASSERT_EQ(store_dword(u"buffer_size", 64), ERROR_SUCCESS);
  init_on("wren --loopback");
  Snapshot first, last;
  std::atomic<long> seen{0};
  std::atomic<DWORD> thread{0};
  std::atomic<bool> oneThread{true};
  host.onSwitch = [&](int32_t) {
    if (seen.fetch_add(1) == 0) {
      thread.store(GetCurrentThreadId());
      first.take();
    } else if (GetCurrentThreadId() != thread.load()) {
      oneThread.store(false);
    }
    last.take();
  };
  prepare_all(64);
  ASSERT_EQ(driver()->start(), ASE_OK);
  Sleep(5000);
  ASSERT_EQ(driver()->stop(), ASE_OK);
  host.onSwitch = nullptr;
  long periods = seen.load();
  ASSERT_GT(periods, 100);
  EXPECT_TRUE(oneThread.load());
  uint64_t heap = last.heap - first.heap, locks = last.locks - first.locks,
           sections = last.sections - first.sections;
  std::printf("streaming thread over %ld periods: %llu heap calls, %llu locks, %.2f critical sections per period\n",
              periods, static_cast<unsigned long long>(heap), static_cast<unsigned long long>(locks),
              static_cast<double>(sections) / static_cast<double>(periods));
  if (kSanitized) GTEST_SKIP() << "a sanitizer replaces the heap and the locks";
  EXPECT_EQ(heap, 0u);
  EXPECT_EQ(locks, 0u);
  EXPECT_GT(sections, 0u);  // the driver's own lock is counted, so the counts are live
}

}  // namespace
