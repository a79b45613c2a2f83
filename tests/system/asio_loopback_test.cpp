// The main road: the settings panel has stored a buffer size of 64, a host
// opens the XQ-Wren in loopback, streams all channels for 10 s at 48 kHz and
// finds every output channel's pattern, sample-exact and in order, on its
// input, one reported round trip later. Periods that were missed on the way
// are counted and reported; the test asserts the data, never the timing.
#include <cstdio>
#include <string>

#include "tests/system/asio_driver_fixture.h"
#include "tests/system/asio_loopback.h"

namespace {

using xqt::AsioDriverTest;
using xqt::AsioHost;
using xqt::error_text;

TEST_F(AsioDriverTest, WrenLoopbackStreamsEveryChannelSampleExactFor10Seconds) {
  constexpr int32_t kFrames = 64;
  constexpr double kRate = 48000;
  constexpr long kSwitches = static_cast<long>(kRate * 10 / kFrames);  // 10 s of buffers

  standin.plug("wren --loopback");
  // The driver's first run creates the settings key; the panel then stores its buffer size.
  ASSERT_NE(driver(), nullptr);
  ASSERT_EQ(driver()->init(nullptr), ASIOTrue) << error_text(driver());
  release();
  ASSERT_EQ(store_dword(u"buffer_size", kFrames), ERROR_SUCCESS);

  // The host (the stand-in's README: round trips hold for a host that calls outputReady).
  host.callOutputReady = true;
  ASSERT_NE(driver(), nullptr);
  ASSERT_EQ(driver()->init(nullptr), ASIOTrue) << error_text(driver());
  int32_t minSize = 0, maxSize = 0, preferred = 0, granularity = -1;
  ASSERT_EQ(driver()->getBufferSize(&minSize, &maxSize, &preferred, &granularity), ASE_OK);
  ASSERT_EQ(preferred, kFrames);
  ASSERT_EQ(driver()->canSampleRate(kRate), ASE_OK);
  ASSERT_EQ(driver()->setSampleRate(kRate), ASE_OK);
  int32_t inputs = 0, outputs = 0;
  ASSERT_EQ(driver()->getChannels(&inputs, &outputs), ASE_OK);
  ASSERT_EQ(inputs, 4);
  ASSERT_EQ(outputs, 4);
  ASSERT_EQ(host.create_all(preferred), ASE_OK);
  int32_t inLatency = 0, outLatency = 0;
  ASSERT_EQ(driver()->getLatencies(&inLatency, &outLatency), ASE_OK);
  EXPECT_EQ(inLatency, kFrames + 24);       // the 48000 row of the model
  EXPECT_EQ(outLatency, 465 - kFrames - 24);

  ASIOChannelInfo info = {};
  info.channel = 0;
  info.isInput = ASIOTrue;
  ASSERT_EQ(driver()->getChannelInfo(&info), ASE_OK);
  const uint32_t bytesPerSample = info.type == ASIOSTInt24LSB ? 3 : info.type == ASIOSTInt16LSB ? 2 : 4;

  xqt::LoopbackPattern pattern(host.infos, kFrames, bytesPerSample, static_cast<size_t>(kSwitches) + 1000);
  host.onSwitch = [&](int32_t index) { pattern.on_switch(index); };
  standin.cmd("log --clear");
  std::string before = standin.cmd("stats");
  ASSERT_EQ(driver()->start(), ASE_OK);
  // What the device had lost by the time the pattern came back the first time.
  ASSERT_TRUE(AsioHost::wait_for([&] { return pattern.arrived(); }));
  std::string atFirst = standin.cmd("stats");
  ASSERT_TRUE(AsioHost::wait_for([&] { return host.switches.load() >= kSwitches; }, 120000));
  ASSERT_EQ(driver()->stop(), ASE_OK);
  host.onSwitch = nullptr;
  std::string after = standin.cmd("stats");
  ASSERT_EQ(driver()->disposeBuffers(), ASE_OK);

  uint64_t captureLost = xqt::stat_of(after, "capture_lost") - xqt::stat_of(before, "capture_lost");
  uint64_t playSilent = xqt::stat_of(after, "play_silent") - xqt::stat_of(before, "play_silent");
  uint64_t periods = xqt::stat_of(after, "periods") - xqt::stat_of(before, "periods");
  uint64_t late = xqt::stat_of(after, "late") - xqt::stat_of(before, "late");

  // Data: every pattern sample on its own channel, in order, one round trip later.
  EXPECT_EQ(pattern.patternErrors(), 0u);
  ASSERT_GT(pattern.offsets().size(), static_cast<size_t>(kSwitches) / 2);
  EXPECT_EQ(pattern.unalignedOffsets(), 0u);  // a lost period moves the round trip by whole buffers
  EXPECT_EQ(host.resetRequests.load(), 0);
  // A block mixing round trips only where the device's own clock skipped periods.
  if (late == 0) {
    EXPECT_EQ(pattern.mixedBlocks(), 0u);
  }
  // Nothing lost before the first return (the one silent period is the stream's
  // start): the round trip is exactly the reported input plus output latency.
  bool cleanStart = !xqt::StreamFaults::of(before).timing_fault_by(xqt::StreamFaults::of(atFirst));
  if (cleanStart) {
    EXPECT_EQ(pattern.firstOffset(), inLatency + outLatency);
  } else {
    EXPECT_EQ((pattern.firstOffset() - (inLatency + outLatency)) % kFrames, 0);
  }

  // Report what the periods looked like on the way (figures, not assertions).
  std::printf("loopback: %llu callbacks, %llu device periods, %zu blocks with the pattern, round trip %lld frames "
              "(reported %d + %d)\n",
              static_cast<unsigned long long>(pattern.switches()), static_cast<unsigned long long>(periods),
              pattern.offsets().size(), static_cast<long long>(pattern.firstOffset()), inLatency, outLatency);
  std::printf("loopback: missed periods: %llu capture blocks lost, %llu playback periods silent (1 at the start is "
              "the stream's own), %llu device clock skips; the host saw %llu round-trip shifts, %llu silent blocks "
              "after the first pattern, %llu mixed blocks; %s start\n",
              static_cast<unsigned long long>(captureLost), static_cast<unsigned long long>(playSilent),
              static_cast<unsigned long long>(late), static_cast<unsigned long long>(pattern.roundTripShifts()),
              static_cast<unsigned long long>(pattern.silentBlocks()),
              static_cast<unsigned long long>(pattern.mixedBlocks()), cleanStart ? "clean" : "disturbed");
  for (size_t i = 1; i < pattern.offsets().size(); ++i)
    if (pattern.offsets()[i] != pattern.offsets()[i - 1])
      std::printf("loopback: round trip %lld -> %lld frames at block %zu of the pattern\n",
                  static_cast<long long>(pattern.offsets()[i - 1]), static_cast<long long>(pattern.offsets()[i]), i);
  RecordProperty("missed_capture_blocks", std::to_string(captureLost));
  RecordProperty("silent_playback_periods", std::to_string(playSilent));
  RecordProperty("round_trip_shifts", std::to_string(pattern.roundTripShifts()));
}

}  // namespace
