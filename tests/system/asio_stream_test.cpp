// The streaming side of the device ASIO driver against the USB audio stand-in:
// which buffer half reaches the device, stream-error repair, suspend and
// resume, device loss, stops without power, and the stop that must not wait
// for a thread that wants the driver-wide mutex.
#include <atomic>
#include <cstdio>
#include <thread>

#include "platform/broadcast.h"
#include "tests/system/asio_driver_fixture.h"
#include "tests/system/asio_loopback.h"

namespace {

using xqt::AsioDriverTest;
using xqt::AsioHost;
using xqt::error_text;

constexpr uint32_t kBytesPerSample = 3;  // the stand-in's 24-bit packed samples

void suspend() { xq::broadcast::post(WM_POWERBROADCAST, PBT_APMSUSPEND, 0); }
void resume() { xq::broadcast::post(WM_POWERBROADCAST, PBT_APMRESUMEAUTOMATIC, 0); }

uint64_t position(IASIO* d) {
  ASIOSamples s{};
  ASIOTimeStamp t{};
  d->getSamplePosition(&s, &t);
  return (static_cast<uint64_t>(s.hi) << 32) | s.lo;
}

class StreamTest : public AsioDriverTest {
 protected:
  // Waits until no callback arrives for a while: the stream is stopped or suspended.
  bool wait_quiet() {
    return AsioHost::wait_for([&] {
      long before = host.switches.load();
      Sleep(60);
      return host.switches.load() == before;
    });
  }
  // Runs a loopback stream with the pattern for `switches` callbacks; true when
  // it started clean: the stand-in counted no timing fault before the pattern
  // came back, so its first round trip is the exact one.
  bool loop(xqt::LoopbackPattern& pattern, long switches) {
    xqt::StreamFaults before = standin.faults();
    host.onSwitch = [&](int32_t index) { pattern.on_switch(index); };
    long target = host.switches.load() + switches;
    EXPECT_EQ(driver()->start(), ASE_OK);
    bool arrived = AsioHost::wait_for([&] { return pattern.arrived(); }, 30000);
    bool clean = arrived && !before.timing_fault_by(standin.faults());
    EXPECT_TRUE(AsioHost::wait_for([&] { return host.switches.load() >= target; }, 30000));
    EXPECT_EQ(driver()->stop(), ASE_OK);
    host.onSwitch = nullptr;
    return clean;
  }
  // Checks the first round trip of a loopback run: exact for a run that started
  // clean. A period missed on a loaded machine shifts the loop for good, so such
  // a run is made again; after three, whole buffers of shift are all it can show.
  void expect_first_round_trip(long switches, int64_t expected) {
    for (int attempt = 1;; ++attempt) {
      xqt::LoopbackPattern pattern(host.infos, 256, kBytesPerSample, 1000);
      bool clean = loop(pattern, switches);
      EXPECT_EQ(pattern.patternErrors(), 0u);
      EXPECT_EQ(pattern.unalignedOffsets(), 0u);
      ASSERT_FALSE(pattern.offsets().empty());
      if (clean) {
        EXPECT_EQ(pattern.firstOffset(), expected);
        return;
      }
      std::printf("loopback run %d started with a timing fault\n", attempt);
      if (attempt == 3 || HasFailure()) {
        EXPECT_EQ((pattern.firstOffset() - expected) % 256, 0) << pattern.firstOffset();
        return;
      }
    }
  }
  int32_t round_trip() {
    int32_t in = 0, out = 0;
    EXPECT_EQ(driver()->getLatencies(&in, &out), ASE_OK);
    return in + out;
  }
};

// Which half reaches the device ------------------------------------------------------------------------

TEST_F(StreamTest, HostCallingOutputReadyIsHeardAfterTheReportedLatencies) {
  host.callOutputReady = true;
  init_on("lark --loopback");
  prepare_all(256);
  expect_first_round_trip(60, round_trip());  // 278 + 554
}

TEST_F(StreamTest, HostWithoutOutputReadyIsHeardOneBufferLater) {
  init_on("lark --loopback");
  prepare_all(256);
  expect_first_round_trip(60, round_trip() + 256);
}

TEST_F(StreamTest, OutputPacedStreamPlaysTheHostsHalves) {
  // Without inputs the playback blocks pace the stream.
  host.callOutputReady = true;
  ASSERT_EQ(store_dword(u"buffer_size", 128), ERROR_SUCCESS);
  init_on("lark --no-inputs");
  prepare_all(128);
  ASSERT_EQ(standin.cmd("record start " + std::string(testing::TempDir()) + "out.raw"), "ok");
  std::atomic<uint32_t> n{0};
  host.onSwitch = [&](int32_t index) {
    // Output c of switch k holds (k + 1) x 16 + c in every sample.
    uint32_t k = n.fetch_add(1);
    for (const ASIOBufferInfo& bi : host.infos) {
      uint8_t* p = static_cast<uint8_t*>(bi.buffers[index]);
      uint32_t v = (k + 1) * 16 + static_cast<uint32_t>(bi.channelNum);
      for (int f = 0; f < 128; ++f) std::memcpy(p + f * 3, &v, 3);
    }
  };
  ASSERT_EQ(driver()->start(), ASE_OK);
  ASSERT_TRUE(host.wait_switches(40));
  ASSERT_EQ(driver()->stop(), ASE_OK);
  ASSERT_EQ(standin.cmd("record stop"), "ok");
  FILE* f = std::fopen((std::string(testing::TempDir()) + "out.raw").c_str(), "rb");
  ASSERT_NE(f, nullptr);
  std::vector<uint8_t> file(1 << 20);
  size_t size = std::fread(file.data(), 1, file.size(), f);
  std::fclose(f);
  // The recording is a WAV file: the samples follow its "data" chunk header.
  size_t at = 12;
  while (at + 8 <= size && std::memcmp(&file[at], "data", 4) != 0) {
    uint32_t len = 0;
    std::memcpy(&len, &file[at + 4], 4);
    at += 8 + len;
  }
  ASSERT_LE(at + 8, size);
  std::vector<uint8_t> data(file.begin() + static_cast<long>(at + 8), file.begin() + static_cast<long>(size));
  size_t got = data.size();
  // Whole blocks of 128 frames x 2 channels, each one switch's value, in switch order.
  ASSERT_GE(got, 10u * 128 * 6);
  // The recording follows the device's clock: whole blocks of silence where
  // nothing was played in time (at the start, and wherever the host was late).
  // Every other block is one switch's output, each switch once and in order.
  uint32_t last = 0, silent = 0, played = 0;
  for (size_t b = 0; b + 128 * 6 <= got; b += 128 * 6) {
    uint32_t v0 = 0;
    std::memcpy(&v0, &data[b], 3);
    for (int fr = 0; fr < 128; ++fr)
      for (int c = 0; c < 2; ++c) {
        uint32_t v = 0;
        std::memcpy(&v, &data[b + (fr * 2 + c) * 3], 3);
        ASSERT_EQ(v, v0 ? (v0 & ~15u) + static_cast<uint32_t>(c) : 0u) << "block " << b / 768 << " frame " << fr;
      }
    if (v0 == 0) {
      ++silent;
      continue;
    }
    EXPECT_EQ(v0 >> 4, last + 1) << "block " << b / 768;
    last = v0 >> 4;
    ++played;
  }
  EXPECT_GE(played, 30u);
  std::printf("output-paced: %u blocks played in order, %u silent periods\n", played, silent);
  EXPECT_EQ(host.resetRequests.load(), 0);
}

// Stream errors --------------------------------------------------------------------------------------------

TEST_F(StreamTest, StreamErrorIsRepairedInPlace) {
  host.callOutputReady = true;
  init_on("wren --loopback");
  prepare_all(256);
  xqt::LoopbackPattern pattern(host.infos, 256, kBytesPerSample, 4000);
  host.onSwitch = [&](int32_t index) { pattern.on_switch(index); };
  ASSERT_EQ(driver()->start(), ASE_OK);
  ASSERT_TRUE(host.wait_switches(20));
  standin.cmd("log --clear");
  ASSERT_EQ(standin.cmd("fault stream-error"), "ok");
  // The driver asks for the error, restarts the device stream and goes on.
  ASSERT_TRUE(AsioHost::wait_for([&] { return ioctl_count("ioctl 0x222048") >= 1; }));
  ASSERT_TRUE(host.wait_switches(30));
  ASSERT_EQ(driver()->stop(), ASE_OK);
  host.onSwitch = nullptr;
  EXPECT_EQ(host.resetRequests.load(), 0);
  EXPECT_GE(ioctl_count("ioctl 0x222060"), 1);  // the error was asked for
  EXPECT_GE(ioctl_count("ioctl 0x22204C"), 2);  // stopped for the repair, and by the host's stop
  EXPECT_EQ(pattern.patternErrors(), 0u);
}

TEST_F(StreamTest, StreamFailureThatTheDeviceDoesNotConfirmAsksForAReset) {
  init_on("wren");
  run_all(256);
  standin.cmd("fault fail 0x222060 1");  // the error query itself fails
  ASSERT_EQ(standin.cmd("fault stream-error"), "ok");
  ASSERT_TRUE(AsioHost::wait_for([&] { return host.resetRequests.load() >= 1; }));
  EXPECT_TRUE(wait_quiet());
  // Reason 1: no start until the buffers are made again.
  ASSERT_EQ(driver()->stop(), ASE_OK);
  EXPECT_EQ(driver()->start(), ASE_NotPresent);
  ASSERT_EQ(driver()->disposeBuffers(), ASE_OK);
  ASSERT_EQ(host.create_all(256), ASE_OK);
  ASSERT_EQ(driver()->start(), ASE_OK);
  EXPECT_TRUE(host.wait_switches(5));
  EXPECT_EQ(host.resetRequests.load(), 1);
}

// The sample position ---------------------------------------------------------------------------------------

// A host thread reading the position while the stream runs always gets the
// position and time stamp of one and the same period.
TEST_F(StreamTest, SamplePositionAndTimeStampAreReadAsOnePair) {
  ASSERT_EQ(store_dword(u"buffer_size", 64), ERROR_SUCCESS);
  init_on("lark");
  struct Pair {
    uint64_t position, stamp;
  };
  auto read = [&] {
    ASIOSamples s{};
    ASIOTimeStamp t{};
    driver()->getSamplePosition(&s, &t);
    return Pair{(static_cast<uint64_t>(s.hi) << 32) | s.lo, (static_cast<uint64_t>(t.hi) << 32) | t.lo};
  };
  // Inside its callback the streaming thread sees the period's own pair.
  std::vector<Pair> truth;
  truth.reserve(4000);
  host.onSwitch = [&](int32_t) {
    if (truth.size() < truth.capacity()) truth.push_back(read());
  };
  std::vector<Pair> seen;
  seen.reserve(400000);
  std::atomic<bool> done{false};
  // From the first period on: reads before the stream runs check nothing.
  std::thread reader([&] {
    while (!done.load() && seen.size() < seen.capacity()) {
      Pair p = read();
      if (p.position) seen.push_back(p);
    }
  });
  run_all(64);
  ASSERT_TRUE(host.wait_switches(1000, 30000));
  ASSERT_EQ(driver()->stop(), ASE_OK);
  done = true;
  reader.join();
  host.onSwitch = nullptr;
  std::vector<uint64_t> stampOf(truth.size() + 1, 0);
  for (const Pair& p : truth) {
    ASSERT_EQ(p.position % 64, 0u);
    if (p.position / 64 < stampOf.size()) stampOf[p.position / 64] = p.stamp;
  }
  size_t checked = 0, torn = 0;
  for (const Pair& p : seen) {
    size_t n = p.position / 64;
    if (n == 0 || n >= stampOf.size() || !stampOf[n]) continue;
    ++checked;
    if (p.stamp != stampOf[n]) ++torn;
  }
  EXPECT_GT(checked, 1000u);
  EXPECT_EQ(torn, 0u);
}

// Suspend and resume -----------------------------------------------------------------------------------------

TEST_F(StreamTest, SuspendStopsCallbacksKeepsTheClockAndResumeGoesOn) {
  init_on("lark");
  std::vector<uint64_t> positions;
  positions.reserve(4096);
  host.onSwitch = [&](int32_t) {
    if (positions.size() < positions.capacity()) positions.push_back(position(driver()));
  };
  run_all(256);
  ASSERT_TRUE(host.wait_switches(5));
  suspend();
  ASSERT_TRUE(wait_quiet());
  uint64_t p1 = position(driver());
  Sleep(200);
  uint64_t p2 = position(driver());
  EXPECT_GT(p2, p1);  // the period timer moves the clock on
  EXPECT_EQ((p2 - p1) % 256, 0u);
  EXPECT_EQ(driver()->disposeBuffers(), ASE_NotPresent);  // the host must stop first
  size_t before = positions.size();
  resume();
  ASSERT_TRUE(host.wait_switches(5));
  ASSERT_EQ(driver()->stop(), ASE_OK);
  host.onSwitch = nullptr;
  EXPECT_EQ(host.resetRequests.load(), 0);
  ASSERT_GT(positions.size(), before);
  // No position reset: the stream goes on from the suspended clock, one buffer per callback.
  EXPECT_GT(positions[before], p2);
  for (size_t i = before + 1; i < positions.size(); ++i) EXPECT_EQ(positions[i] - positions[i - 1], 256u) << i;
}

// The period timer fires every 10 ms at the fastest (a buffer here is 5.8 ms) and
// late on a busy machine; the suspended clock still runs at the sample rate. Each
// position comes with the time stamp of its last advance, which the rate is measured by.
TEST_F(StreamTest, SuspendedClockKeepsTheSampleRate) {
  init_on("lark");
  run_all(256);
  ASSERT_TRUE(host.wait_switches(5));
  suspend();
  ASSERT_TRUE(wait_quiet());
  auto sample = [&](double* seconds) {
    ASIOSamples s{};
    ASIOTimeStamp t{};
    EXPECT_EQ(driver()->getSamplePosition(&s, &t), ASE_OK);
    *seconds = (static_cast<double>(t.hi) * 4294967296.0 + t.lo) / 1e9;
    return static_cast<double>((static_cast<uint64_t>(s.hi) << 32) | s.lo);
  };
  double t1 = 0, t2 = 0;
  const double p1 = sample(&t1);
  Sleep(1000);
  const double p2 = sample(&t2);
  ASSERT_GT(t2 - t1, 0.5);
  // Within a buffer and the stamps' millisecond at either end: 2 % over a second.
  EXPECT_NEAR((p2 - p1) / (t2 - t1), 44100.0, 44100.0 * 0.02) << (p2 - p1) << " samples in " << (t2 - t1) << " s";
  EXPECT_EQ(driver()->stop(), ASE_OK);
}

TEST_F(StreamTest, ResumeWaitsForTheDeviceToBePoweredAgain) {
  init_on("lark");
  run_all(256);
  suspend();
  ASSERT_TRUE(wait_quiet());
  ASSERT_EQ(standin.cmd("power off --ms 500"), "ok");
  long before = host.switches.load();
  resume();
  ASSERT_TRUE(AsioHost::wait_for([&] { return host.switches.load() > before + 3; }));
  EXPECT_EQ(host.resetRequests.load(), 0);
}

TEST_F(StreamTest, DeviceThatDoesNotComeBackAfterAResumeGetsOneResetRequest) {
  init_on("lark");
  run_all(256);
  suspend();
  ASSERT_TRUE(wait_quiet());
  ASSERT_EQ(standin.cmd("power off"), "ok");
  long before = host.switches.load();
  resume();
  ASSERT_TRUE(AsioHost::wait_for([&] { return host.resetRequests.load() >= 1; }));
  Sleep(300);
  EXPECT_EQ(host.resetRequests.load(), 1);
  EXPECT_EQ(host.switches.load(), before);
  // The host stops and disposes although the device is off.
  EXPECT_EQ(driver()->stop(), ASE_NotPresent);
  EXPECT_EQ(driver()->disposeBuffers(), ASE_OK);
}

TEST_F(StreamTest, SuspendWhilePreparedChangesNothing) {
  init_on("lark");
  prepare_all(256);
  suspend();
  Sleep(50);
  resume();
  Sleep(50);
  EXPECT_EQ(position(driver()), 0u);
  ASSERT_EQ(driver()->start(), ASE_OK);
  EXPECT_TRUE(host.wait_switches(3));
  EXPECT_EQ(host.resetRequests.load(), 0);
}

TEST_F(StreamTest, StopWhileSuspendedEndsThePeriodClock) {
  init_on("lark");
  run_all(256);
  suspend();
  ASSERT_TRUE(wait_quiet());
  ASSERT_EQ(driver()->stop(), ASE_OK);
  uint64_t p = position(driver());
  Sleep(100);
  EXPECT_EQ(position(driver()), p);
  EXPECT_EQ(driver()->disposeBuffers(), ASE_OK);  // PREPARED
  resume();  // nothing to restart
  Sleep(50);
  EXPECT_EQ(host.resetRequests.load(), 0);
}

TEST_F(StreamTest, StartWhileSuspendedRunsOneClockOnly) {
  ASSERT_EQ(store_dword(u"buffer_size", 128), ERROR_SUCCESS);
  init_on("lark");
  std::vector<uint64_t> positions;
  std::vector<int32_t> halves;
  positions.reserve(4096);
  halves.reserve(4096);
  std::atomic<bool> record{false};
  host.onSwitch = [&](int32_t index) {
    if (record && positions.size() < positions.capacity()) {
      positions.push_back(position(driver()));
      halves.push_back(index);
    }
  };
  run_all(128);
  suspend();
  ASSERT_TRUE(wait_quiet());
  record = true;
  ASSERT_EQ(driver()->start(), ASE_OK);
  ASSERT_TRUE(host.wait_switches(60));
  ASSERT_EQ(driver()->stop(), ASE_OK);
  record = false;
  // The position restarts and moves one buffer per callback: no second clock adds to it.
  ASSERT_GE(positions.size(), 60u);
  EXPECT_EQ(positions[0], 128u);
  for (size_t i = 1; i < positions.size(); ++i) {
    EXPECT_EQ(positions[i] - positions[i - 1], 128u) << i;
    EXPECT_NE(halves[i], halves[i - 1]) << i;
  }
  // A resume after the start finds the stream running and leaves it alone.
  resume();
  Sleep(50);
  EXPECT_EQ(host.resetRequests.load(), 0);
}

TEST_F(StreamTest, ReleaseWhileSuspendedEndsEverything) {
  init_on("wren");
  run_all(256);
  suspend();
  ASSERT_TRUE(wait_quiet());
  release();
  ASSERT_NE(driver(), nullptr);
  ASSERT_EQ(driver()->init(nullptr), ASIOTrue) << error_text(driver());
  ASSERT_EQ(host.create_all(256), ASE_OK);
  ASSERT_EQ(driver()->start(), ASE_OK);
  EXPECT_TRUE(host.wait_switches(3));
}

// Device loss and power ---------------------------------------------------------------------------------------

TEST_F(StreamTest, DeviceRemovedWhileStreaming) {
  init_on("wren");
  run_all(256);
  ASSERT_EQ(standin.cmd("unplug").rfind("ok", 0), 0u);
  ASSERT_TRUE(AsioHost::wait_for([&] { return host.resetRequests.load() >= 1; }));
  EXPECT_TRUE(wait_quiet());
  // What a host does on the reset request: every call answers at once.
  EXPECT_EQ(driver()->stop(), ASE_NotPresent);
  EXPECT_EQ(driver()->start(), ASE_NotPresent);
  ASIOSampleRate rate = 0;
  EXPECT_EQ(driver()->getSampleRate(&rate), ASE_OK);
  EXPECT_EQ(driver()->setSampleRate(48000), ASE_NotPresent);
  EXPECT_EQ(driver()->disposeBuffers(), ASE_OK);
  EXPECT_EQ(host.create_all(256), ASE_NotPresent);
  release();
  // Plugged again: a new driver object works.
  standin.plug("wren");
  ASSERT_NE(driver(), nullptr);
  ASSERT_EQ(driver()->init(nullptr), ASIOTrue) << error_text(driver());
  run_all(256);
}

TEST_F(StreamTest, StopWithTheDeviceUnpoweredEndsTheLocalStream) {
  init_on("lark");
  run_all(256);
  ASSERT_EQ(standin.cmd("power off"), "ok");
  EXPECT_EQ(driver()->stop(), ASE_NotPresent);
  EXPECT_TRUE(wait_quiet());
  // PREPARED: the host can dispose and release.
  EXPECT_EQ(driver()->disposeBuffers(), ASE_OK);
  release();
  ASSERT_EQ(standin.cmd("power on"), "ok");
  ASSERT_NE(driver(), nullptr);
  EXPECT_EQ(driver()->init(nullptr), ASIOTrue) << error_text(driver());
}

// Locks ----------------------------------------------------------------------------------------------------------

// The streaming thread fails while a host thread holds the driver-wide mutex and
// then stops the stream (setSampleRate while running): the stop must not wait
// for the thread's reset request, which goes to the host from the stopping thread.
TEST_F(StreamTest, StreamResetDoesNotStallAStopThatHoldsTheDriverMutex) {
  init_on("wren");
  std::atomic<DWORD> resetThread{0};
  std::atomic<int> resetsFromOthers{0};
  DWORD self = GetCurrentThreadId();
  run_all(256);
  // Reset requests are counted by the host; remember which thread sent them.
  host.onSwitch = nullptr;
  HANDLE mutex = OpenMutexW(SYNCHRONIZE | MUTEX_MODIFY_STATE, FALSE, u"Global\\{95D7B808-FC05-4f1b-9935-CEE09556FE79}");
  ASSERT_NE(mutex, nullptr);
  ASSERT_EQ(WaitForSingleObject(mutex, 10000), WAIT_OBJECT_0);
  standin.cmd("log --clear");
  standin.cmd("fault fail 0x222060 1");
  ASSERT_EQ(standin.cmd("fault stream-error"), "ok");
  // The thread has asked for the error (and failed): it now wants the mutex.
  ASSERT_TRUE(AsioHost::wait_for([&] { return ioctl_count("ioctl 0x222060") >= 1; }));
  Sleep(100);
  host.resetHook = [&] {
    resetThread = GetCurrentThreadId();
    if (GetCurrentThreadId() != self) resetsFromOthers.fetch_add(1);
  };
  ASIOError r = driver()->setSampleRate(48000);
  ReleaseMutex(mutex);
  CloseHandle(mutex);
  // The thread's request came through the stop, on this thread; the restart
  // is refused while that reset is pending, and says so.
  EXPECT_EQ(resetsFromOthers.load(), 0);
  EXPECT_GE(host.resetRequests.load(), 1);
  EXPECT_EQ(resetThread.load(), self);
  EXPECT_EQ(r, ASE_NotPresent);
  EXPECT_EQ(driver()->stop(), ASE_OK);
  EXPECT_EQ(driver()->disposeBuffers(), ASE_OK);
  host.resetHook = nullptr;
}

// Rate changes, suspends, resumes and stream errors all at once: nothing waits
// for ever, and the driver ends cleanly and leaves the device free.
TEST_F(StreamTest, RacingRateChangesPowerEventsAndStreamErrorsEndCleanly) {
  host.callOutputReady = true;
  init_on("wren");
  run_all(256);
  std::atomic<bool> done{false};
  std::atomic<long> rateCalls{0};
  std::thread rates([&] {
    for (int i = 0; !done.load(); ++i) {
      driver()->setSampleRate(i % 2 ? 48000 : 44100);
      rateCalls.fetch_add(1);
    }
  });
  std::thread power([&] {
    for (int i = 0; !done.load(); ++i) {
      i % 2 ? resume() : suspend();
      Sleep(25);
    }
  });
  for (int i = 0; i < 20; ++i) {
    standin.cmd("fault stream-error");
    Sleep(100);
  }
  done = true;
  rates.join();
  power.join();
  EXPECT_GT(rateCalls.load(), 0);
  ASIOError stopped = driver()->stop();
  EXPECT_TRUE(stopped == ASE_OK || stopped == ASE_NotPresent) << stopped;
  ASIOError disposed = driver()->disposeBuffers();
  EXPECT_TRUE(disposed == ASE_OK || disposed == ASE_NotPresent) << disposed;
  release();
  ASSERT_NE(driver(), nullptr);
  ASSERT_EQ(driver()->init(nullptr), ASIOTrue) << error_text(driver());
  ASSERT_EQ(host.create_all(256), ASE_OK);
  ASSERT_EQ(driver()->start(), ASE_OK);
  EXPECT_TRUE(host.wait_switches(3));
}

// A host callback that does not return: the stop cuts the thread off after its
// bound, asks for a reset, and nothing it used is freed before it has ended.
TEST_F(StreamTest, ThreadStuckInTheHostIsCutOffAndJoinedLater) {
  init_on("lark");
  HANDLE go = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  std::atomic<bool> block{false};
  std::atomic<long> afterBlock{0};
  host.onSwitch = [&](int32_t index) {
    if (block.exchange(false)) {
      WaitForSingleObject(go, 60000);
      // The host writes its buffer once more: the driver still owns it.
      std::memset(host.infos[2].buffers[index], 0x11, 256 * 3);
      return;
    }
    afterBlock.fetch_add(1);
  };
  run_all(256);
  block = true;
  ASSERT_TRUE(AsioHost::wait_for([&] { return !block.load(); }));
  long seen = afterBlock.load();
  EXPECT_EQ(driver()->stop(), ASE_OK);  // after the bound
  EXPECT_EQ(host.resetRequests.load(), 1);
  EXPECT_EQ(driver()->start(), ASE_NotPresent);
  // Disposing waits for the thread: let the callback return meanwhile.
  std::thread later([&] {
    Sleep(200);
    SetEvent(go);
  });
  EXPECT_EQ(driver()->disposeBuffers(), ASE_OK);
  later.join();
  EXPECT_EQ(afterBlock.load(), seen);  // no callback after the cut-off
  ASSERT_EQ(host.create_all(256), ASE_OK);
  ASSERT_EQ(driver()->start(), ASE_OK);
  EXPECT_TRUE(host.wait_switches(3));
  CloseHandle(go);
}

}  // namespace
