// The road of the virtual audio devices in separate processes: the stand-in, a
// program playing a tone, this test reading the playback and writing it back
// as the mixer does (through the virtual audio device API), a program
// recording it, and a fifth process changing the device's format.
#include <cmath>

#include "platform/endpoints.h"
#include "sim/devkit/wav.h"
#include "tests/msvad/vaudio_fixture.h"

namespace {

using xqt::u32_at;
using xqt::wait_for;

// Zero crossings per second of the left channel, a tone's frequency twice.
double crossings_per_second(const std::vector<int16_t>& s, uint32_t rate) {
  size_t frames = s.size() / 2, n = 0;
  for (size_t i = 1; i < frames; ++i)
    if ((s[2 * i - 2] < 0) != (s[2 * i] < 0)) ++n;
  return frames ? static_cast<double>(n) * rate / static_cast<double>(frames) : 0;
}

class VaudioRoadTest : public xqt::VaudioTest {};

TEST_F(VaudioRoadTest, PlaybackReadWrittenBackRecordedAndMovedTo48k) {
  HANDLE h = open(0);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  HANDLE ev = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  ASSERT_EQ(vwdm_register_event(h, ev), 1);
  xqt::Xqsim player({"vdev", "play", "1", "--tone", "440"});
  ASSERT_EQ(WaitForSingleObject(ev, 10000), WAIT_OBJECT_0);
  DWORD state = 0;
  ASSERT_TRUE(wait_for([&] { return vwdm_get_play_ksstate(h, &state) && state == 3; }));
  BYTE f[VWDM_STATUS_BYTES];
  ASSERT_EQ(vwdm_get_play_status(h, f), 1);
  EXPECT_EQ(u32_at(f, 4), 44100u);
  std::string wav = std::string(std::getenv("XQ_SYSTEM_ROOT")) + "/road.wav";
  xqt::Xqsim recorder({"vdev", "record", "1", wav});
  ASSERT_TRUE(wait_for([&] { return vwdm_get_rec_ksstate(h, &state) && state == 3; }));

  // The mixer's part: whatever playback is held is read and written back.
  std::vector<int16_t> heard;
  std::vector<int16_t> block(65536 / 2);
  auto pump = [&](int periods) {
    for (int i = 0; i < periods; ++i) {
      DWORD n = 0, kept = 0;
      ASSERT_TRUE(ReadFile(h, block.data(), 65536, &n, nullptr));
      heard.insert(heard.end(), block.begin(), block.begin() + n / 2);
      if (n) {
        ASSERT_TRUE(WriteFile(h, block.data(), n, &kept, nullptr));
      }
      Sleep(10);
    }
  };
  pump(100);
  ASSERT_GE(heard.size() / 2, 4410u);
  EXPECT_NEAR(crossings_per_second(heard, 44100), 880, 40);

  // A fifth process sets the device's format: both endpoints, both streams, and the event.
  ResetEvent(ev);
  ASSERT_EQ(xqt::run_xqsim({"endpoint", "format", "Mixing Driver 1", "48000"}), 0);
  EXPECT_EQ(WaitForSingleObject(ev, 10000), WAIT_OBJECT_0);
  EXPECT_TRUE(wait_for([&] {
    return vwdm_get_play_status(h, f) && u32_at(f, 4) == 48000 && vwdm_get_rec_status(h, f) && u32_at(f, 4) == 48000;
  }));
  for (auto& e : xq::endpoints::list())
    if (e.adapter == kMixingDeviceDescription[0]) {
      EXPECT_EQ(e.rate, 48000u);
    }
  heard.clear();
  pump(50);
  // The player follows the stream's new rate from its next block on: the tone is still the tone.
  ASSERT_GE(heard.size() / 2, 4800u);
  EXPECT_NEAR(crossings_per_second(heard, 48000), 880, 60);

  recorder.stop(SIGTERM);
  player.stop(SIGTERM);
  devkit::WavData rec;
  std::string error;
  ASSERT_TRUE(devkit::read_wav(wav, &rec, &error)) << error;
  size_t sounding = 0;
  for (int16_t v : rec.raw16) sounding += v != 0;
  EXPECT_GE(sounding, 44100u);  // what was written back, recorded
  CloseHandle(ev);
}

}  // namespace
