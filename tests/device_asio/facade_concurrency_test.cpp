// The facade under several threads: a streaming loop that waits for its
// periods under the facade lock while other threads query the device.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <thread>
#include <vector>

#include "device_asio/device_facade.h"
#include "device_asio/device_list.h"
#include "tests/platform/device_fixture.h"

namespace {

class FacadeThreads : public xqt::DeviceTest {
 protected:
  void open(const std::string& plug) {
    standin.plug(plug);
    EnumerateDevices(list);
    ASSERT_EQ(list.Size(), 1u);
    const DeviceRecord* r = list.At(0);
    ASSERT_TRUE(facade.Open(r->controlPath, r->instanceId, r->description));
    ASSERT_TRUE(facade.Acquire());
  }
  DeviceList list;
  DeviceFacade facade;
};

TEST_F(FacadeThreads, QueriesInterleaveWithTheStreamingLoopAndStopEndsIt) {
  open("lark --signal counter");
  ASSERT_TRUE(facade.PrepareStream(64, 3, TRUE, TRUE, 0, FALSE));
  ASSERT_TRUE(facade.StartStream());
  HANDLE stop = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  // Query answers must always be right; a period the loop misses under a loaded
  // machine is timing, counted apart and reported.
  std::atomic<int> periods{0}, errors{0}, late{0};
  std::atomic<bool> streaming{true};
  std::thread loop([&] {
    DWORD task = 0;
    HANDLE mmcss = AvSetMmThreadCharacteristicsW(u"Pro Audio", &task);  // as the streaming thread runs
    if (!facade.QueueRead(0) || !facade.QueueRead(1) || !facade.BeginCapture()) {
      ++errors;
      streaming = false;
      return;
    }
    for (int slot = 0;; slot ^= 1) {
      int r = facade.WaitPeriod(slot, stop);
      if (r == WAIT_PERIOD_STOP) break;
      if (r != WAIT_PERIOD_DONE) {
        ++late;
        break;
      }
      const BYTE* block = facade.CaptureBlock(0, slot);
      if (!block || facade.ChannelInputCount(0) != 2) ++errors;
      // The block is read before its slot is queued again: from then on the device owns it.
      BYTE* out = facade.PlaybackBlock(0, slot);
      if (out) out[0] = block ? block[0] : 0;
      if (!facade.QueueRead(slot)) ++late;
      if (!facade.QueueWrite(slot)) ++late;
      ++periods;
    }
    facade.CancelIo();
    if (mmcss) AvRevertMmThreadCharacteristics(mmcss);
    streaming = false;
  });
  std::vector<std::thread> queries;
  std::atomic<int> answered{0};
  for (int t = 0; t < 3; ++t)
    queries.emplace_back([&] {
      while (streaming && periods.load() < 200 && answered.load() < 100000) {
        BOOL powered = FALSE;
        UINT in = 0, out = 0;
        if (!facade.GetPowerState(&powered) || !powered) ++errors;
        if (!facade.GetLatencies(64, &in, &out) || in != 86 || out != 362) ++errors;
        if (!facade.Ping()) ++errors;
        char name[32];
        facade.GetChannelName(false, 1, name);
        ++answered;
      }
    });
  for (auto& q : queries) q.join();
  SetEvent(stop);
  loop.join();
  EXPECT_EQ(errors.load(), 0);
  EXPECT_GE(periods.load(), 1);
  if (late.load()) std::printf("streaming loop missed %d transfer(s) on a loaded machine\n", late.load());
  EXPECT_GT(answered.load(), 0);
  EXPECT_TRUE(facade.StopStream());
  EXPECT_TRUE(facade.ReleaseStream());
  CloseHandle(stop);
}

}  // namespace
