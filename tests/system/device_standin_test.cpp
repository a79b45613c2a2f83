// What the device stand-in offers tests: input signals, output levels and
// recordings, checked through the device's own blocks.
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>

#include "tests/platform/device_fixture.h"
#include "tests/testlib/testlib.h"

namespace {

using xqt::DeviceTest;
using xqt::open_device;

struct Params {
  uint32_t frames, has_in, has_out, percent;
  uint16_t dsd;
} __attribute__((packed));

int32_t sample24(const BYTE* p) {
  int32_t v = p[0] | p[1] << 8 | p[2] << 16;
  return v & 0x800000 ? v - 0x1000000 : v;
}

class StandInTest : public DeviceTest {
 protected:
  void TearDown() override {
    if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
    DeviceTest::TearDown();
  }
  bool request(DWORD code, const void* in, DWORD n) {
    OVERLAPPED ov{};
    DWORD bytes;
    BOOL ok = DeviceIoControl(h, code, const_cast<void*>(in), n, nullptr, 0, nullptr, &ov);
    return (ok || GetLastError() == ERROR_IO_PENDING) && GetOverlappedResult(h, &ov, &bytes, TRUE);
  }
  // Opens, prepares and starts; with inputs, capture begins too.
  void start(const std::string& plug, uint32_t frames, bool in, bool out) {
    h = open_device(plug_control(plug), true);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    Params p{frames, in, out, 9, 0};
    ASSERT_TRUE(request(0x222044, &p, 18));
    ASSERT_TRUE(request(0x222048, nullptr, 0));
  }
  std::vector<BYTE> capture(size_t block) {
    std::vector<BYTE> data(block);
    OVERLAPPED ov{};
    DWORD bytes = 0;
    if (!ReadFile(h, data.data(), static_cast<DWORD>(block), nullptr, &ov) && GetLastError() != ERROR_IO_PENDING)
      return {};
    if (!request(0x222064, nullptr, 0) || !GetOverlappedResult(h, &ov, &bytes, TRUE) || bytes != block) return {};
    return data;
  }
  HANDLE h = INVALID_HANDLE_VALUE;
};

TEST_F(StandInTest, SineInputsCarryTheirFrequencies) {
  start("lark --signal sine:1000,3000", 2048, true, false);
  auto block = capture(2048 * 2 * 3);
  ASSERT_FALSE(block.empty());
  for (int c = 0; c < 2; ++c) {
    int crossings = 0;
    for (int f = 1; f < 2048; ++f)
      if ((sample24(&block[(f - 1) * 6 + c * 3]) < 0) != (sample24(&block[f * 6 + c * 3]) < 0)) ++crossings;
    double cycles = (c ? 3000.0 : 1000.0) * 2048 / 44100;
    EXPECT_NEAR(crossings, 2 * cycles, 2) << "channel " << c;
  }
}

TEST_F(StandInTest, WavInputPlaysTheFilesSamples) {
  std::string path = std::string(std::getenv("XQ_SYSTEM_ROOT")) + "/ramp.wav";
  {
    std::ofstream f(path, std::ios::binary);
    auto w32 = [&](uint32_t v) { f.write(reinterpret_cast<char*>(&v), 4); };
    auto w16 = [&](uint16_t v) { f.write(reinterpret_cast<char*>(&v), 2); };
    f.write("RIFF", 4);
    w32(36 + 200);
    f.write("WAVEfmt ", 8);
    w32(16);
    w16(1);
    w16(1);
    w32(44100);
    w32(88200);
    w16(2);
    w16(16);
    f.write("data", 4);
    w32(200);
    for (int i = 0; i < 100; ++i) w16(static_cast<uint16_t>(i * 300 - 15000));
  }
  start("lark --signal wav:" + path, 256, true, false);
  auto block = capture(256 * 2 * 3);
  ASSERT_FALSE(block.empty());
  for (int f = 0; f < 256; ++f) {
    int32_t expect = ((f % 100) * 300 - 15000) * 256;  // 16-bit samples in the top of 24 bits
    ASSERT_EQ(sample24(&block[f * 6]), expect) << f;
    ASSERT_EQ(sample24(&block[f * 6 + 3]), expect) << f;
  }
}

TEST_F(StandInTest, PlayedBlocksShowInTheLevelsAndTheRecording) {
  std::string path = std::string(std::getenv("XQ_SYSTEM_ROOT")) + "/played.wav";
  h = open_device(plug_control("wren --no-inputs"), true);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  Params p{128, 0, 1, 3, 0};
  ASSERT_TRUE(request(0x222044, &p, 18));
  ASSERT_EQ(standin.cmd("record start " + path), "ok");
  std::vector<BYTE> block(128 * 4 * 3, 0);
  const BYTE half[3] = {0x00, 0x00, 0x40}, quarter[3] = {0x00, 0x00, 0xE0};  // +0.5 and -0.25
  for (int f = 0; f < 128; ++f) {
    std::memcpy(&block[(f * 4 + 0) * 3], half, 3);
    std::memcpy(&block[(f * 4 + 3) * 3], quarter, 3);
  }
  // Queued before the stream starts, the three blocks play in the first three periods.
  OVERLAPPED ov[3] = {};
  for (auto& o : ov)
    ASSERT_TRUE(WriteFile(h, block.data(), static_cast<DWORD>(block.size()), nullptr, &o) ||
                GetLastError() == ERROR_IO_PENDING);
  ASSERT_TRUE(request(0x222048, nullptr, 0));
  for (auto& o : ov) {
    DWORD bytes = 0;
    ASSERT_TRUE(GetOverlappedResult(h, &o, &bytes, TRUE));
    EXPECT_EQ(bytes, block.size());
  }
  EXPECT_EQ(standin.cmd("levels"), "out1=0.500000 out2=0.000000 out3=0.000000 out4=0.250000");
  EXPECT_EQ(standin.cmd("levels"), "out1=0.000000 out2=0.000000 out3=0.000000 out4=0.000000");
  ASSERT_EQ(standin.cmd("record stop"), "ok");
  std::ifstream f(path, std::ios::binary);
  std::vector<char> wav((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  ASSERT_GE(wav.size(), 44 + 3 * block.size());
  uint16_t channels, bits;
  uint32_t rate, data_size;
  std::memcpy(&channels, &wav[22], 2);
  std::memcpy(&rate, &wav[24], 4);
  std::memcpy(&bits, &wav[34], 2);
  std::memcpy(&data_size, &wav[40], 4);
  EXPECT_EQ(channels, 4);
  EXPECT_EQ(rate, 44100u);
  EXPECT_EQ(bits, 24);
  EXPECT_EQ(data_size, wav.size() - 44);
  EXPECT_EQ(data_size % block.size(), 0u);
  for (int n = 0; n < 3; ++n) EXPECT_EQ(std::memcmp(&wav[44 + n * block.size()], block.data(), block.size()), 0);
  // Then silence, as the device's clock went on.
  for (size_t i = 44 + 3 * block.size(); i < wav.size(); ++i) ASSERT_EQ(wav[i], 0) << i;
}

}  // namespace
