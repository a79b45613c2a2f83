// The engine with the virtual audio devices' stand-in and a USB device (effect
// off in the mixer settings file): a Windows program's counter played into
// "Mixing Driver 1" or 2 comes out of device outputs 1 and 2 (x 256, in order)
// with the device inputs one buffer switch late; both virtual devices record
// the broadcast mix; a Play fader command ramps the playback down one step a
// buffer; when the playback ends the engine closes the driver again.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "common/sp_cmd.h"
#include "common/xq_names.h"
#include "platform/sysroot.h"
#include "tests/mixer/engine_install.h"
#include "tests/platform/device_fixture.h"
#include "tests/system/asiotest_run.h"
#include "tests/testlib/processes.h"

namespace {

using namespace xqt::asiotest;

constexpr int kFrames = 64;      // the device's buffer size
constexpr size_t kPattern = 9973;  // the input pattern's length in frames

int32_t sample24(const std::string& wav, size_t at) {
  const auto* b = reinterpret_cast<const unsigned char*>(wav.data() + at);
  return static_cast<int32_t>(static_cast<uint32_t>(b[0] | (b[1] << 8) | (b[2] << 16)) << 8) >> 8;
}
int16_t sample16(const std::string& wav, size_t at) {
  int16_t v;
  std::memcpy(&v, wav.data() + at, 2);
  return v;
}

// The input pattern: pseudo-random values, every one distinct from its neighbours.
std::vector<int32_t> pattern(int32_t low, int32_t high) {
  std::vector<int32_t> p(kPattern);
  uint32_t x = 12345;
  for (size_t i = 0; i < p.size(); ++i) {
    do {
      x = x * 1103515245u + 12345u;
      p[i] = low + static_cast<int32_t>((x >> 8) % static_cast<uint32_t>(high - low + 1));
    } while (p[i] == 0 || (i && p[i] == p[i - 1]));
  }
  return p;
}

void put_le(std::string* s, uint32_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) s->push_back(static_cast<char>(v >> (8 * i)));
}

// A mono 24-bit WAV of the values; the device plays it on every input, looped.
std::string write_wav24(const std::vector<int32_t>& values, const std::string& path) {
  std::string d = "RIFF";
  put_le(&d, static_cast<uint32_t>(36 + values.size() * 3), 4);
  d += "WAVEfmt ";
  put_le(&d, 16, 4);
  put_le(&d, 1, 2);
  put_le(&d, 1, 2);
  put_le(&d, 44100, 4);
  put_le(&d, 44100 * 3, 4);
  put_le(&d, 3, 2);
  put_le(&d, 24, 2);
  d += "data";
  put_le(&d, static_cast<uint32_t>(values.size() * 3), 4);
  for (int32_t v : values) put_le(&d, static_cast<uint32_t>(v), 3);
  FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) return "";
  std::fwrite(d.data(), 1, d.size(), f);
  std::fclose(f);
  return path;
}

bool write_text(const wstr& path, const std::string& text) {
  HANDLE f = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
  if (f == INVALID_HANDLE_VALUE) return false;
  DWORD n = 0;
  BOOL ok = WriteFile(f, text.data(), static_cast<DWORD>(text.size()), &n, nullptr);
  CloseHandle(f);
  return ok && n == text.size();
}

// The mixer settings file the engine reads at start: effect off, inputs and
// outputs in stereo, mic monitoring on, loopback off.
bool write_mixer_settings(int play_fader) {
  PIDLIST_ABSOLUTE location = nullptr;
  WCHAR folder[MAX_PATH + 1];
  if (SHGetSpecialFolderLocation(nullptr, CSIDL_APPDATA, &location) != S_OK) return false;
  BOOL ok = SHGetPathFromIDListW(location, folder);
  CoTaskMemFree(location);
  if (!ok) return false;
  wstr dir = wstr(folder) + WSTR("\\Sevrin");
  CreateDirectoryW(dir.c_str(), nullptr);
  return write_text(wstr(folder) + xq_names::kMixerSettingsFile,
                    "[Interface]\nExtEffect=false\nLoopback=false\nStereoOutput=true\nMonoStereo=true\n"
                    "MicInputToHeadphone=true\n[Mixer]\nMixFader_IN1=64\nMixFader_IN2=64\nMixFader_Play=" +
                        std::to_string(play_fader) + "\nMixFader_Rec=64\n");
}

// The engine's log so far, from its debug pipe (oldest line first).
std::string engine_log() {
  HANDLE pipe = INVALID_HANDLE_VALUE;
  for (int i = 0; i < 100 && pipe == INVALID_HANDLE_VALUE; ++i) {
    pipe = CreateFileW(xq_names::kDebugPipe, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    if (pipe == INVALID_HANDLE_VALUE) Sleep(20);
  }
  std::string log;
  if (pipe == INVALID_HANDLE_VALUE) return log;
  char buf[65536];
  for (int idle = 0; idle < 25;) {
    DWORD avail = 0, n = 0;
    if (!PeekNamedPipe(pipe, nullptr, 0, nullptr, &avail, nullptr)) break;
    if (!avail) {
      ++idle;
      Sleep(20);
      continue;
    }
    idle = 0;
    if (!ReadFile(pipe, buf, std::min<DWORD>(avail, sizeof buf), &n, nullptr) || !n) break;
    log.append(buf, n);
  }
  CloseHandle(pipe);
  return log;
}

size_t count_of(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

class EngineVdev : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    ASSERT_TRUE(usb_.start(&error)) << error;
    tmp_ = std::filesystem::temp_directory_path() / ("engine-vdev-" + std::to_string(GetCurrentProcessId()));
    std::filesystem::create_directories(tmp_);
  }
  void TearDown() override {
    if (engine_.ok()) {
      run_program(WSTR("xqsim"), {"close", "xqvmix.exe"});
      xqt::engine::exit_code(engine_);
    }
    xqt::end_engine_programs();
    usb_.stop();
    run_program(WSTR("xqsim"), {"vdev", "stop"});
    std::filesystem::remove_all(tmp_);
  }
  // Plugs the XQ-Wren with `input` on every input, installs the package, starts the engine.
  void start(const std::vector<int32_t>& input, int play_fader) {
    ASSERT_FALSE(write_wav24(input, (tmp_ / "input.wav").string()).empty());
    ASSERT_FALSE(usb_.plug("wren --signal wav:" + (tmp_ / "input.wav").string()).empty());
    ASSERT_TRUE(xqt::asio::put_dword(HKEY_CURRENT_USER, WSTR("Software\\Sevrin\\XQ-Lark & XQ-Wren"),
                                     WSTR("buffer_size"), kFrames));
    ASSERT_TRUE(write_mixer_settings(play_fader));
    ASSERT_TRUE(install_this_build());  // also starts the virtual devices
    engine_.h = xqt::engine::start_engine();
    ASSERT_TRUE(engine_.ok());
    ASSERT_NE(xqt::engine::wait_window(engine_), nullptr);
    // The device's own recording runs from before the stream starts: its frame j
    // is the stream's frame j + one buffer (a block plays from the period after it came).
    ASSERT_EQ(usb_.cmd("record start " + (tmp_ / "out.wav").string()).rfind("ok", 0), 0u);
  }
  // Device outputs 1 and 2 of the recording, from its first frame.
  void outputs(std::vector<int32_t>* left, std::vector<int32_t>* right) {
    ASSERT_EQ(usb_.cmd("record stop").rfind("ok", 0), 0u);
    const std::string wav = read_file(xqt::to_u16((tmp_ / "out.wav").string()));
    ASSERT_GT(wav.size(), 44u);
    uint16_t channels = 0, bits = 0;
    std::memcpy(&channels, wav.data() + 22, 2);
    std::memcpy(&bits, wav.data() + 34, 2);
    ASSERT_EQ(bits, 24);
    ASSERT_EQ(channels, 4);
    for (size_t at = 44; at + 12 <= wav.size(); at += 12) {
      left->push_back(sample24(wav, at));
      right->push_back(sample24(wav, at + 3));
    }
  }
  // Blocks the device played as silence or dropped (the one silent block at the stream's start apart),
  // and reads of the bridge that came short: the faults a busy machine may cost.
  struct Counted {
    std::string stats;
    uint64_t device_faults = 0, short_reads = 0;
  };
  Counted counted() {
    Counted c;
    c.stats = usb_.cmd("stats");
    c.device_faults = xqt::stat_of(c.stats, "play_silent") - 1 + xqt::stat_of(c.stats, "dropped") +
                      xqt::stat_of(c.stats, "capture_lost") + xqt::stat_of(c.stats, "late") +
                      xqt::stat_of(c.stats, "stalled");
    const std::string log = engine_log();
    c.short_reads = count_of(log, "Cvwdm::Read() b-s") + count_of(log, "Cvwdm::Read() false");
    return c;
  }
  xqt::StandIn usb_;
  xqt::Handle engine_;
  std::filesystem::path tmp_;
};

struct Playback {
  const char* name;
  int device;
  int play_fader;  // the first device's fader; the second device has none
};
void PrintTo(const Playback& p, std::ostream* os) { *os << p.name; }

class EngineVdevPlayback : public EngineVdev, public ::testing::WithParamInterface<Playback> {};

// Outputs 1 and 2 = input (0..255, below the counter's lowest bit) + counter x 256.
TEST_P(EngineVdevPlayback, TheCounterComesOutWithTheInputsOneSwitchLate) {
  const Playback& p = GetParam();
  const std::vector<int32_t> input = pattern(1, 255);
  start(input, p.play_fader);
  EXPECT_EQ(run_program(WSTR("xqsim"), {"vdev", "play", std::to_string(p.device), "--counter", "--seconds", "2"}), 0);
  Sleep(500);
  const Counted c = counted();
  const std::string& stats = c.stats;
  const uint64_t device_faults = c.device_faults, short_reads = c.short_reads;
  std::vector<int32_t> left, right;
  outputs(&left, &right);
  ASSERT_GT(left.size(), 60000u);
  SCOPED_TRACE(stats + "\nshort reads of the bridge: " + std::to_string(short_reads));

  // The inputs: the stream's input frame t comes out at stream frame t + 3
  // buffers (two through the device, one the mix stages), which is recorded
  // frame t + 2 buffers. A period the busy machine cost (counted by the device)
  // may move them by whole buffers; they go on in order, sample-exact.
  auto matches = [&](size_t j, int64_t offset, size_t n) {
    for (size_t q = j; q < j + n && q < left.size(); ++q) {
      const int64_t n = static_cast<int64_t>(kPattern);
      const int32_t want = input[static_cast<size_t>(((static_cast<int64_t>(q) - offset) % n + n) % n)];
      if ((left[q] & 0xFF) != want || (right[q] & 0xFF) != want) return false;
    }
    return true;
  };
  // The offset, in whole buffers around `near`, at which the next 256 frames from j follow the input.
  auto find_offset = [&](size_t j, int64_t near) -> int64_t {
    for (int64_t m = 0; m <= 16; ++m)
      for (int64_t o : {near + m * kFrames, near - m * kFrames})
        if (o >= 0 && matches(j, o, 256)) return o;
    return -1;
  };
  size_t begin = 2 * kFrames;
  while (begin < left.size() && (left[begin] & 0xFF) == 0) ++begin;  // the stream's first, silent blocks
  ASSERT_LT(begin + 256, left.size());
  // A period lost near the start may leave the first buffers out of step: the
  // inputs are found from the first buffer on which they follow.
  int64_t offset = -1;
  size_t found_at = begin;
  for (; found_at + 256 < left.size(); found_at += kFrames)
    if ((offset = find_offset(found_at, 2 * kFrames)) >= 0) break;
  ASSERT_GE(offset, 0) << "the inputs come out";
  if (device_faults == 0) {
    EXPECT_EQ(offset, 2 * kFrames) << "one buffer switch late";
    EXPECT_EQ(found_at, begin);
  }
  size_t unmatched = found_at - begin, moves = 0;
  for (size_t j = found_at; j < left.size(); ++j) {
    if (matches(j, offset, 1)) continue;
    ++unmatched;
    const int64_t again = find_offset(j + 1, offset);
    if (again >= 0 && again != offset) {
      ++moves;
      offset = again;
    }
  }
  EXPECT_LE(moves, device_faults);
  EXPECT_LE(unmatched, device_faults * 3 * kFrames);

  // The counter: whole steps of 256 above the input, frames in order; where the
  // bridge's read came short a buffer is silent and fewer than a buffer lost,
  // where the device lost a block a buffer is lost.
  int64_t last = -1, run = 0, best = 0, sounding = 0, jumps = 0, lost = 0;
  for (size_t j = 0; j < left.size(); ++j) {
    const int32_t lo = (left[j] - (left[j] & 0xFF)) / 256, hi = (right[j] - (right[j] & 0xFF)) / 256;
    if (p.play_fader == 0 && p.device == 1) {
      ASSERT_EQ(lo, 0) << "a fader at 0 silences the first device, at frame " << j;
      ASSERT_EQ(hi, 0) << "at frame " << j;
      continue;
    }
    if (lo == 0 && hi == 0) continue;
    ++sounding;
    const int64_t frame = static_cast<int64_t>(static_cast<uint16_t>(hi)) << 16 | static_cast<uint16_t>(lo);
    if (last >= 0) {
      ASSERT_GT(frame, last) << "in order, at frame " << j;
      if (frame != last + 1) {
        ++jumps;
        lost += frame - last - 1;
      }
    }
    run = last >= 0 && frame == last + 1 ? run + 1 : 0;
    best = std::max(best, run);
    last = frame;
  }
  if (p.play_fader == 0 && p.device == 1) return;
  // The device ran from the playback's first status to its last (a busy machine may start it late):
  // all but its first few blocks carried the counter.
  const int64_t streamed = static_cast<int64_t>(xqt::stat_of(stats, "periods")) * kFrames;
  EXPECT_GE(sounding + kFrames * static_cast<int64_t>(8 + device_faults + short_reads), streamed);
  // Every jump is a counted fault (below); without one the counter runs on unbroken.
  if (device_faults + short_reads == 0) {
    EXPECT_GT(best, 20000) << "frame after frame, sample-exact";
  }
  EXPECT_LE(static_cast<uint64_t>(jumps), short_reads + device_faults);
  EXPECT_LE(static_cast<uint64_t>(lost), (kFrames - 1) * short_reads + kFrames * device_faults);

  // The playback ended: the engine closed the driver again; it still runs.
  EXPECT_EQ(WaitForSingleObject(engine_, 0), static_cast<DWORD>(WAIT_TIMEOUT));
  EXPECT_NE(usb_.cmd("devices").find("stream=idle"), std::string::npos) << usb_.cmd("devices");
}

INSTANTIATE_TEST_SUITE_P(Devices, EngineVdevPlayback,
                         ::testing::Values(Playback{"MixingDriver1", 1, 64}, Playback{"MixingDriver2WithoutFader", 2, 0},
                                           Playback{"MixingDriver1FaderAtZero", 1, 0}),
                         [](const ::testing::TestParamInfo<Playback>& i) { return std::string(i.param.name); });

// Both virtual devices record the broadcast mix: the device inputs, 16 bits, in order.
TEST_F(EngineVdev, BothVirtualDevicesRecordTheDeviceInputs) {
  // Within half of full scale: the device stand-in renders such WAV samples bit for bit.
  std::vector<int32_t> input16 = pattern(-16000, 16000);
  std::vector<int32_t> input(input16.size());
  for (size_t i = 0; i < input.size(); ++i) input[i] = input16[i] * 256;
  start(input, 64);
  HANDLE rec[2];
  for (int d = 0; d < 2; ++d) {
    rec[d] = start_program(WSTR("xqsim"), {"vdev", "record", std::to_string(d + 1),
                                           (tmp_ / ("rec" + std::to_string(d + 1) + ".wav")).string(), "--seconds",
                                           "2"});
    ASSERT_NE(rec[d], nullptr);
  }
  for (HANDLE h : rec) EXPECT_EQ(xqt::wait_child(h, 60000), 0);
  Sleep(300);
  // What may cost samples on a busy machine: the device's lost periods, a record
  // stream's writes beyond its room, a recording program that read late.
  const std::string status = xqt::StandIn("vaudio", "xq-vaudio", "stop").cmd("status");
  const std::string stats = usb_.cmd("stats");
  const uint64_t device_faults =
      xqt::stat_of(stats, "capture_lost") + xqt::stat_of(stats, "late") + xqt::stat_of(stats, "stalled");
  for (int d = 0; d < 2; ++d) {
    SCOPED_TRACE(d + 1);
    const std::string rec_line = status.substr(status.find("  rec ", status.find("device " + std::to_string(d + 1))));
    // A gap (the stream had nothing for the recorder) counts by the buffers it spans.
    const uint64_t faults = device_faults + xqt::stat_of(rec_line, "dropped") + xqt::stat_of(rec_line, "capture_lost") +
                            (xqt::stat_of(rec_line, "gap_frames") + kFrames - 1) / kFrames;
    const std::string wav = read_file(xqt::to_u16((tmp_ / ("rec" + std::to_string(d + 1) + ".wav")).string()));
    ASSERT_GT(wav.size(), 44u + 4 * 60000);
    // Left = right = the input pattern; silence only where the record stream had
    // nothing (the stream's gaps); the pattern never skips a sample.
    size_t at_pattern = SIZE_MAX, sounding = 0, resyncs = 0;
    for (size_t at = 44; at + 4 <= wav.size(); at += 4) {
      const int16_t l = sample16(wav, at), r = sample16(wav, at + 2);
      ASSERT_EQ(l, r) << "at byte " << at;
      if (l == 0) continue;
      ++sounding;
      if (at_pattern != SIZE_MAX && input16[(at_pattern + 1) % kPattern] == l) {
        at_pattern = (at_pattern + 1) % kPattern;
        continue;
      }
      // Find the place in the pattern from this sample and the next three.
      ++resyncs;
      at_pattern = SIZE_MAX;
      for (size_t k = 0; k < kPattern && at + 16 <= wav.size(); ++k) {
        bool all = true;
        for (size_t q = 0; q < 4 && all; ++q) all = input16[(k + q) % kPattern] == sample16(wav, at + 4 * q);
        if (all) {
          at_pattern = k;
          break;
        }
      }
      ASSERT_NE(at_pattern, SIZE_MAX) << "a sample that is not the input, at byte " << at << ": " << l;
    }
    EXPECT_GT(sounding, 60000u);
    EXPECT_LE(resyncs, 1 + faults) << status << stats;
  }
}

// A Play fader command (panel pipe, SET_MIX_FADER 2 0) on a constant positive
// signal: no zero crossing comes, so each buffer keeps the gain it began with
// and the gain falls by one a buffer, 64 to 0.
TEST_F(EngineVdev, APlayFaderCommandRampsOneStepABuffer) {
  start(std::vector<int32_t>(16, 0), 64);
  HANDLE player = start_program(WSTR("xqsim"), {"vdev", "play", "1", "--counter", "--seconds", "4"});
  ASSERT_NE(player, nullptr);
  // Right = frame >> 16: 1 from 1.49 s of playback on.
  Sleep(2200);
  HANDLE pipe = INVALID_HANDLE_VALUE;
  for (int i = 0; i < 200 && pipe == INVALID_HANDLE_VALUE; ++i) {
    pipe = CreateFileW(xq_names::kPanelPipe, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    if (pipe == INVALID_HANDLE_VALUE) Sleep(20);
  }
  ASSERT_NE(pipe, INVALID_HANDLE_VALUE);
  const SP_CMD cmd{SP_DIRECTION_SET, SET_MIX_FADER, 0, SP_FADER_PLAY, 0};
  DWORD n = 0;
  ASSERT_TRUE(WriteFile(pipe, &cmd, sizeof cmd, &n, nullptr));
  EXPECT_EQ(xqt::wait_child(player, 60000), 0);
  CloseHandle(pipe);
  const Counted c = counted();
  SCOPED_TRACE(c.stats + "\nshort reads of the bridge: " + std::to_string(c.short_reads));
  std::vector<int32_t> left, right;
  outputs(&left, &right);

  // The last buffer at full gain, then one buffer per gain down to silence.
  // The first sample below the full-gain value before it (frame >> 16, x 256).
  size_t first = SIZE_MAX;
  int32_t full = 0;
  for (size_t j = 0; j < right.size() && first == SIZE_MAX; ++j) {
    if (right[j] > 0 && full && right[j] < full) first = j;
    else if (right[j] > 0 && right[j] % 256 == 0) full = right[j];
  }
  ASSERT_NE(first, SIZE_MAX) << "the ramp";
  ASSERT_EQ(first % kFrames, 0u) << "a gain holds for a whole buffer";
  const int32_t h = full / 256;  // the constant input
  ASSERT_GE(h, 1);
  // Buffer by buffer: each sounding one at one gain, below the one before. A
  // buffer the bridge found short is silent and its step is taken all the same;
  // a period the device lost is silent too, with the step taken or not (the mix
  // ran or not). Gains skipped beyond the silent buffers are counted faults too.
  int32_t last = 64, silent_run = 0;
  uint64_t silent = 0, skipped = 0;
  size_t at = first;
  for (; at + kFrames <= right.size() && last > 1; at += kFrames) {
    const auto block = right.begin() + static_cast<long>(at);
    if (std::all_of(block, block + kFrames, [](int32_t v) { return v == 0; })) {
      ++silent, ++silent_run;
      continue;
    }
    const int32_t g = right[at] / (4 * h);
    for (int j = 0; j < kFrames; ++j)
      ASSERT_EQ(right[at + static_cast<size_t>(j)], (h * 256 * g) >> 6) << "one gain a buffer; gain " << g;
    ASSERT_LT(g, last) << "at frame " << at;
    ASSERT_GT(g, 0);
    skipped += static_cast<uint64_t>(std::max(0, last - 1 - g - silent_run));
    last = g, silent_run = 0;
  }
  ASSERT_EQ(last, 1) << "the ramp ends";
  EXPECT_LE(silent, c.short_reads + c.device_faults);
  EXPECT_LE(skipped, c.device_faults + c.short_reads);
  for (; at < right.size(); ++at) {
    ASSERT_EQ(right[at], 0) << at;
    ASSERT_EQ(left[at], 0) << at;
  }
}

}  // namespace
