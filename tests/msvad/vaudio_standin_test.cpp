// The virtual audio device stand-in itself: exact replies, bad input, the
// playback stream a program plays at real-time pace, the record stream a
// recording program saves, and that the USB device's software is not misled.
#include <algorithm>

#include "sim/devkit/wav.h"
#include "tests/itf_vendor_request/devparam_lib.h"
#include "tests/msvad/vaudio_fixture.h"

namespace {

using xqt::u32_at;
using xqt::wait_for;
using xqt::Xqsim;

class VaudioStandInTest : public xqt::VaudioTest {
 protected:
  // The control path of device 0 with the given access.
  HANDLE open_with(DWORD access) {
    WCHAR path[VWDM_MAX_PATH + 1];
    HRESULT copied;
    if (!find_mixing_device_path(kMixingDeviceDescription[0], path, VWDM_MAX_PATH + 1, &copied))
      return INVALID_HANDLE_VALUE;
    std::u16string p(path);
    p = p.substr(0, p.rfind(u'\\')) + u"\\asio";
    HANDLE h = CreateFileW(p.c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
    handles.push_back(h);
    return h;
  }
  std::string root() { return std::getenv("XQ_SYSTEM_ROOT"); }
  uint64_t stat(int device, const std::string& stream, const std::string& key) {
    std::string s = vaudio.cmd("status");
    size_t at = s.find("device " + std::to_string(device));
    at = s.find("  " + stream + " ", at);
    at = s.find(" " + key + "=", at);
    return at == std::string::npos ? ~0ull : std::stoull(s.substr(at + key.size() + 2));
  }
};

TEST_F(VaudioStandInTest, StatusRepliesAreTheStreamFormatAsExtensiblePcm) {
  HANDLE h = open_with(GENERIC_READ | GENERIC_WRITE);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  const BYTE expected[40] = {0xFE, 0xFF, 2, 0, 0x44, 0xAC, 0, 0, 0x10, 0xB1, 2, 0, 4, 0, 16, 0, 22, 0, 16, 0,
                             3, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0x10, 0, 0x80, 0, 0, 0xAA, 0, 0x38, 0x9B, 0x71};
  for (DWORD code : {0x226000u, 0x226004u}) {
    BYTE out[64];
    std::memset(out, 0xEE, sizeof out);
    DWORD got = 0;
    ASSERT_TRUE(DeviceIoControl(h, code, nullptr, 0, out, sizeof out, &got, nullptr));
    EXPECT_EQ(got, 40u);
    EXPECT_EQ(std::memcmp(out, expected, 40), 0);
    EXPECT_EQ(out[40], 0xEE);
  }
}

struct BadInput {
  DWORD code;
  DWORD in_size, out_size;
  DWORD access;
  DWORD error;
};

TEST_F(VaudioStandInTest, BadInputIsRefusedAndTheHandleServedOn) {
  const DWORD rw = GENERIC_READ | GENERIC_WRITE;
  const BadInput cases[] = {
      {0x226004, 0, 39, rw, ERROR_INSUFFICIENT_BUFFER},
      {0x226008, 0, 3, rw, ERROR_INSUFFICIENT_BUFFER},
      {0x226014, 0, 0, rw, ERROR_INSUFFICIENT_BUFFER},
      {0x22A018, 0, 0, rw, ERROR_INVALID_PARAMETER},
      {0x22A018, 2, 0, rw, ERROR_INVALID_PARAMETER},
      {0x22A018, 16, 0, rw, ERROR_INVALID_PARAMETER},
      {0x22A018, 8, 0, GENERIC_READ, ERROR_ACCESS_DENIED},
      {0x226004, 0, 40, GENERIC_WRITE, ERROR_ACCESS_DENIED},
      {0x226020, 0, 4, rw, ERROR_INVALID_FUNCTION},
      {0x222004, 4, 4, rw, ERROR_INVALID_FUNCTION},
      {0x226010, 12, 4, rw, ERROR_SUCCESS},  // query input is ignored
  };
  for (auto& c : cases) {
    HANDLE h = open_with(c.access);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    BYTE in[16] = {}, out[64];
    std::memset(out, 0xEE, sizeof out);
    DWORD got = 77;
    BOOL ok = DeviceIoControl(h, c.code, in, c.in_size, out, c.out_size, &got, nullptr);
    EXPECT_EQ(ok ? static_cast<DWORD>(ERROR_SUCCESS) : GetLastError(), c.error) << std::hex << c.code;
    if (!ok) {
      EXPECT_EQ(out[0], 0xEE) << std::hex << c.code << ": nothing copied";
    }
    // The same handle (or a full one) goes on being served.
    HANDLE full = c.access == rw ? h : open_with(rw);
    DWORD state = 9;
    EXPECT_EQ(vwdm_get_play_ksstate(full, &state), 1);
  }
}

// Counter frames: left = frame & 0xFFFF, right = frame >> 16.
uint64_t counter_of(const int16_t* f) {
  return static_cast<uint16_t>(f[0]) | static_cast<uint64_t>(static_cast<uint16_t>(f[1])) << 16;
}

TEST_F(VaudioStandInTest, AReaderOf64FramesGetsAPlayedCounterInOrderWithoutGaps) {
  HANDLE h = open_with(GENERIC_READ | GENERIC_WRITE);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  Xqsim player({"vdev", "play", "1", "--counter", "--seconds", "2"});
  DWORD state = 0;
  ASSERT_TRUE(wait_for([&] { return vwdm_get_play_ksstate(h, &state) && state == 3; }));
  std::vector<int16_t> got;
  int16_t block[128];
  // Until the player has ended, the stream stopped and what it held is read.
  for (bool running = true;;) {
    DWORD n = 0;
    ASSERT_TRUE(ReadFile(h, block, 256, &n, nullptr));
    ASSERT_EQ(n % 4, 0u);
    got.insert(got.end(), block, block + n / 2);
    if (!n && !running) break;
    if (!n) Sleep(1);
    running = running && vwdm_get_play_ksstate(h, &state) && state == 3;
  }
  EXPECT_EQ(player.wait(), 0);
  ASSERT_GE(got.size() / 2, 44100u);
  // Frames come in order; a frame the player did not deliver in time plays as silence and is
  // counted; none is lost to the reader.
  uint64_t next = 0, silent = 0;
  for (size_t i = 0; i < got.size(); i += 2) {
    if (got[i] == 0 && got[i + 1] == 0 && next != 0 && (next & 0xFFFF) != 0) {
      ++silent;
      continue;
    }
    ASSERT_EQ(counter_of(&got[i]), next) << "frame " << i / 2;
    ++next;
  }
  EXPECT_EQ(next, 88200u);
  EXPECT_LE(silent, stat(1, "play", "silent_frames"));
  EXPECT_EQ(stat(1, "play", "dropped"), 0u);
}

TEST_F(VaudioStandInTest, ARecordingHoldsExactlyWhatTheMixerWrote) {
  HANDLE h = open_with(GENERIC_READ | GENERIC_WRITE);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  std::string wav = root() + "/rec.wav";
  Xqsim recorder({"vdev", "record", "1", wav});
  DWORD state = 0;
  ASSERT_TRUE(wait_for([&] { return vwdm_get_rec_ksstate(h, &state) && state == 3; }));
  // Half a second written ahead: the stream consumes it at its rate, with no gap inside.
  std::vector<int16_t> pattern(22050 * 2);
  for (size_t i = 0; i < pattern.size(); ++i) pattern[i] = static_cast<int16_t>(i % 2 ? -(i / 2 + 1) : i / 2 + 1);
  DWORD kept = 0;
  ASSERT_TRUE(WriteFile(h, pattern.data(), static_cast<DWORD>(pattern.size() * 2), &kept, nullptr));
  ASSERT_EQ(kept, pattern.size() * 2);
  ASSERT_TRUE(wait_for([&] { return vwdm_get_rec_stored(h) == 0; }));
  Sleep(50);
  recorder.stop(SIGTERM);
  devkit::WavData data;
  std::string error;
  ASSERT_TRUE(devkit::read_wav(wav, &data, &error)) << error;
  EXPECT_EQ(data.rate, 44100u);
  ASSERT_EQ(data.channels, 2);
  auto begin = std::find_if(data.raw16.begin(), data.raw16.end(), [](int16_t v) { return v != 0; });
  ASSERT_GE(static_cast<size_t>(data.raw16.end() - begin), pattern.size());
  EXPECT_TRUE(std::equal(pattern.begin(), pattern.end(), begin));
  EXPECT_TRUE(std::all_of(begin + static_cast<long>(pattern.size()), data.raw16.end(), [](int16_t v) { return v == 0; }));
  // Writes while recording does not run are dropped whole.
  ASSERT_TRUE(wait_for([&] { return vwdm_get_rec_ksstate(h, &state) && state == 0; }));
  ASSERT_TRUE(WriteFile(h, pattern.data(), 4096, &kept, nullptr));
  EXPECT_EQ(kept, 0u);
}

TEST_F(VaudioStandInTest, AMalformedWavIsRefusedWithAMessage) {
  std::string bad = root() + "/bad.wav";
  {
    std::ofstream f(bad, std::ios::binary);
    const char bytes[] = "RIFF\x10\0\0\0WAVEjunk\x04\0\0\0abcd";
    f.write(bytes, sizeof bytes - 1);
  }
  std::string out;
  EXPECT_EQ(xqt::run_xqsim({"vdev", "play", "1", bad}, &out), 2);
  EXPECT_NE(out.find("no format chunk"), std::string::npos) << out;
  EXPECT_EQ(xqt::run_xqsim({"vdev", "play", "1", root() + "/missing.wav"}, &out), 2);
  EXPECT_NE(out.find("cannot open"), std::string::npos) << out;
}

TEST_F(VaudioStandInTest, TheUsbDevicesSoftwareSeesOnlyTheUsbDevice) {
  std::string error;
  ASSERT_TRUE(usb.start(&error)) << error;
  usb.plug("lark");
  auto found = xqt::find_devices();
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].description, u"Sevrin XQ-Lark");
  dpt::Devparam lib;
  ASSERT_TRUE(lib.load());
  dpt::Buffer n;
  ASSERT_EQ(lib.get_num_of_device(n.b), 0);
  EXPECT_EQ(n.b[0], 1);
}

}  // namespace
