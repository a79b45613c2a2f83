// The virtual audio devices and the endpoints through xqsim, as a person
// drives them: start, endpoints, a WAV file played sample for sample, stop.
#include "sim/devkit/wav.h"
#include "tests/msvad/vaudio_fixture.h"

namespace {

using xqt::run_xqsim;
using xqt::wait_for;

class VaudioXqsimTest : public ::testing::Test {
 protected:
  void SetUp() override { xqt::forget_endpoint_state(); }
  void TearDown() override {
    run_xqsim({"vdev", "stop"});
    usb.stop();
  }
  std::string root() { return std::getenv("XQ_SYSTEM_ROOT"); }
  static size_t lines_with(const std::string& text, const std::string& what) {
    std::stringstream s(text);
    size_t n = 0;
    for (std::string l; std::getline(s, l);) n += l.find(what) != std::string::npos;
    return n;
  }
  xqt::StandIn usb;
};

TEST_F(VaudioXqsimTest, StartAndALarkGiveSixEndpointsAndStopLeavesThemNotPresent) {
  std::string out, error;
  ASSERT_EQ(run_xqsim({"vdev", "start"}), 0);
  ASSERT_TRUE(usb.start(&error)) << error;
  usb.plug("lark");
  ASSERT_EQ(run_xqsim({"endpoints"}, &out), 0);
  EXPECT_EQ(lines_with(out, "ACTIVE"), 6u) << out;
  EXPECT_EQ(lines_with(out, "Mixing Driver"), 4u) << out;
  EXPECT_EQ(lines_with(out, "Sevrin XQ-Lark"), 2u) << out;
  ASSERT_EQ(run_xqsim({"vdev", "state", "2", "play", "3"}), 0);
  ASSERT_EQ(run_xqsim({"vdev", "status"}, &out), 0);
  EXPECT_NE(out.find("device 2 Mixing Driver 2 for XQ-Lark & XQ-Wren\n  play state=3"), std::string::npos) << out;
  EXPECT_EQ(run_xqsim({"vdev", "state", "3", "play", "3"}, &out), 1);
  EXPECT_EQ(run_xqsim({"vdev", "fault", "1", "bogus"}, &out), 2);  // a usage error
  ASSERT_EQ(run_xqsim({"vdev", "stop"}), 0);
  ASSERT_EQ(run_xqsim({"endpoints"}, &out), 0);
  EXPECT_EQ(lines_with(out, "NOTPRESENT"), 4u) << out;
  // One device only: the other's endpoints stay not present.
  ASSERT_EQ(run_xqsim({"vdev", "start", "--only", "2"}), 0);
  ASSERT_EQ(run_xqsim({"endpoints"}, &out), 0);
  EXPECT_EQ(lines_with(out, "ACTIVE"), 4u) << out;
  EXPECT_EQ(lines_with(out, "Mixing Driver 1 for XQ-Lark & XQ-Wren)"), 2u);
  EXPECT_EQ(lines_with(out, "NOTPRESENT"), 2u) << out;
}

TEST_F(VaudioXqsimTest, AWavInTheStreamFormatPlaysSampleForSampleAndOthersAreConverted) {
  ASSERT_EQ(run_xqsim({"vdev", "start"}), 0);
  // Half a second of 16-bit stereo at 44100 Hz: what the stream takes as it is.
  std::vector<int16_t> ramp(22050 * 2);
  for (size_t i = 0; i < ramp.size(); ++i) ramp[i] = static_cast<int16_t>((i % 2 ? -1 : 1) * static_cast<int>(i / 2 % 30000 + 1));
  std::string error, exact = root() + "/exact.wav", mono = root() + "/mono.wav";
  ASSERT_TRUE(devkit::write_wav16(exact, 44100, 2, ramp, &error)) << error;
  std::vector<int16_t> one(11025, 16384);  // mono 22050 Hz at half scale
  ASSERT_TRUE(devkit::write_wav16(mono, 22050, 1, one, &error)) << error;
  HANDLE h = open_mixing_device_asio(0);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  for (const std::string& file : {exact, mono}) {
    xqt::Xqsim player({"vdev", "play", "1", file});
    std::vector<int16_t> got;
    int16_t block[2048];
    DWORD state = 0;
    ASSERT_TRUE(wait_for([&] { return vwdm_get_play_ksstate(h, &state) && state == 3; }));
    for (bool running = true;;) {
      DWORD n = 0;
      ASSERT_TRUE(ReadFile(h, block, sizeof block, &n, nullptr));
      got.insert(got.end(), block, block + n / 2);
      if (!n && !running) break;
      if (!n) Sleep(2);
      running = running && vwdm_get_play_ksstate(h, &state) && state == 3;
    }
    EXPECT_EQ(player.wait(), 0);
    // A period the player did not fill in time (a loaded machine) plays as silence, and is
    // counted; the frames it did deliver come whole and in order.
    std::vector<int16_t> sounding;
    size_t gaps = 0, frames_seen = 0;
    for (size_t i = 0; i + 1 < got.size(); i += 2) {
      if (got[i] == 0 && got[i + 1] == 0) {
        gaps += frames_seen > 0;
        continue;
      }
      frames_seen += 1;
      sounding.push_back(got[i]);
      sounding.push_back(got[i + 1]);
    }
    std::string status;
    devkit::control("vaudio", "status", &status);
    size_t at = status.find("silent_frames=");
    uint64_t silent = at == std::string::npos ? 0 : std::stoull(status.substr(at + 14));
    EXPECT_LE(gaps, silent) << status;  // the stand-in counts every frame of silence it played (both runs)
    if (file == exact) {
      EXPECT_EQ(sounding, ramp);
    } else {
      // Both channels of the stream carry the one channel, resampled to 44100 Hz.
      EXPECT_NEAR(static_cast<double>(sounding.size() / 2), 22050, 2);
      EXPECT_TRUE(std::all_of(sounding.begin(), sounding.end(), [](int16_t v) { return v == 16384; }));
    }
  }
  CloseHandle(h);
}

}  // namespace
