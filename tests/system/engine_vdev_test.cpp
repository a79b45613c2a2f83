// The engine with the virtual audio devices' stand-in and a USB device: a
// Windows program's sound played into "Mixing Driver 1" starts the device
// driver and comes out of device outputs 1 and 2 (x 256), in order; when the
// playback ends the engine stops and closes the driver again.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "common/xq_names.h"
#include "platform/sysroot.h"
#include "tests/mixer/engine_install.h"
#include "tests/platform/device_fixture.h"
#include "tests/system/asiotest_run.h"

namespace {

using namespace xqt::asiotest;

int32_t sample24(const std::string& wav, size_t at) {
  const auto* b = reinterpret_cast<const unsigned char*>(wav.data() + at);
  return static_cast<int32_t>(static_cast<uint32_t>(b[0] | (b[1] << 8) | (b[2] << 16)) << 8) >> 8;
}

TEST(EngineVirtualDevice, PlaybackIntoMixingDriver1ComesOutOfTheDevice) {
  xqt::StandIn standin;
  std::string error;
  ASSERT_TRUE(standin.start(&error)) << error;
  ASSERT_FALSE(standin.plug("wren").empty());
  WCHAR self[1024];
  DWORD n = GetModuleFileNameW(nullptr, self, 1024);
  wstr dir(self, n);
  std::string linux_dir;
  ASSERT_TRUE(xq::sysroot::to_linux_path(dir.substr(0, dir.find_last_of(WCHAR('\\'))), &linux_dir));
  ASSERT_EQ(run_program(WSTR("xqsim"), {"install", linux_dir}), 0);  // also starts the virtual devices

  xqt::Handle engine(xqt::engine::start_engine());
  ASSERT_TRUE(engine.ok());
  ASSERT_NE(xqt::engine::wait_window(engine), nullptr);
  std::string wav_path = std::filesystem::temp_directory_path() / ("engine-vdev-" + std::to_string(GetCurrentProcessId()) + ".wav");
  ASSERT_EQ(standin.cmd("record start " + wav_path).rfind("ok", 0), 0u);
  EXPECT_EQ(run_program(WSTR("xqsim"), {"vdev", "play", "1", "--counter", "--seconds", "2"}), 0);
  Sleep(500);
  ASSERT_EQ(standin.cmd("record stop").rfind("ok", 0), 0u);
  const std::string wav = read_file(xqt::to_u16(wav_path));
  std::remove(wav_path.c_str());
  ASSERT_GT(wav.size(), 44u);
  uint16_t channels = 0, bits = 0;
  std::memcpy(&channels, wav.data() + 22, 2);
  std::memcpy(&bits, wav.data() + 34, 2);
  ASSERT_EQ(bits, 24);
  ASSERT_EQ(channels, 4);
  // Outputs 1 and 2 carry the counter's halves (frame & 0xFFFF, frame >> 16)
  // x 256: every value a whole step of 256, and the frames follow each other.
  int64_t last = -1, run = 0, best = 0, sounding = 0;
  for (size_t at = 44; at + 12 <= wav.size(); at += 12) {
    const int32_t left = sample24(wav, at), right = sample24(wav, at + 3);
    if (left == 0 && right == 0) continue;
    ++sounding;
    ASSERT_EQ(left % 256, 0) << "at byte " << at;
    ASSERT_EQ(right % 256, 0) << "at byte " << at;
    const int64_t frame = static_cast<int64_t>(static_cast<uint16_t>(static_cast<int16_t>(right / 256))) << 16 |
                          static_cast<uint16_t>(static_cast<int16_t>(left / 256));
    if (last >= 0) {
      EXPECT_GT(frame, last) << "in order, at byte " << at;
    }
    if (last >= 0 && frame == last + 1) best = std::max(best, ++run);
    else run = 0;
    last = frame;
  }
  EXPECT_GT(sounding, 40000) << "most of two seconds at 44.1 kHz came out";
  EXPECT_GT(best, 10000) << "frame after frame, in order";

  // The playback ended: the engine closed the driver again; it still runs.
  EXPECT_EQ(WaitForSingleObject(engine, 0), static_cast<DWORD>(WAIT_TIMEOUT));
  run_program(WSTR("xqsim"), {"close", "xqvmix.exe"});
  EXPECT_EQ(xqt::engine::exit_code(engine), 0);
}

}  // namespace
