// `xqsim vdev ...`: the virtual audio device stand-in, and two Windows
// programs of the machine: a player that plays into "Mixing Driver N" and a
// recorder that records from it.
#include <signal.h>

#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "platform/device_tree.h"
#include "platform/win32.h"
#include "sim/devkit/devkit.h"
#include "sim/devkit/wav.h"
#include "sim/xqsim/commands.h"

namespace xqsim {
namespace {

constexpr const char* kStandIn = "vaudio";
constexpr DWORD kPinGetRate = 0x222400, kPinGetQueued = 0x222404;

std::atomic<bool> g_stop{false};
void on_stop_signal(int) { g_stop.store(true); }

int usage() {
  std::fprintf(stderr,
               "usage: xqsim vdev start [--only 1|2] | stop | status | log [--clear]\n"
               "       xqsim vdev state 1|2 play|rec STATE   remove 1|2\n"
               "       xqsim vdev fault 1|2 fail CODE [N] | short CODE BYTES | no-signal | clear\n"
               "       xqsim vdev play 1|2 FILE.wav | --tone HZ | --counter  [--seconds S]\n"
               "       xqsim vdev record 1|2 OUT.wav [--seconds S]\n");
  return 2;
}

// Opens a pin ("render" or "capture") of Mixing Driver N.
HANDLE open_pin(const std::string& which, const char* pin, DWORD access, uint32_t* rate) {
  std::u16string desc = u"Mixing Driver " + xq::devtree::widen(which) + u" for XQ-Lark & XQ-Wren";
  for (auto& n : xq::devtree::read_all()) {
    if (!n.present || n.description != desc) continue;
    for (auto& itf : n.interfaces) {
      if (!xq::devtree::guid_equal(itf.class_guid, KSCATEGORY_RENDER)) continue;
      std::u16string path = itf.path.substr(0, itf.path.rfind(u'\\') + 1) + xq::devtree::widen(pin);
      HANDLE h = CreateFileW(path.c_str(), access, 0, nullptr, OPEN_EXISTING, 0, nullptr);
      if (h == INVALID_HANDLE_VALUE) {
        std::fprintf(stderr, "xqsim vdev: cannot open the %s pin of Mixing Driver %s (error %u)\n", pin,
                     which.c_str(), static_cast<unsigned>(GetLastError()));
        return h;
      }
      DWORD got = 0;
      if (!DeviceIoControl(h, kPinGetRate, nullptr, 0, rate, 4, &got, nullptr) || got != 4) *rate = 44100;
      return h;
    }
  }
  std::fprintf(stderr, "xqsim vdev: Mixing Driver %s is not present (xqsim vdev start)\n", which.c_str());
  return INVALID_HANDLE_VALUE;
}

bool parse_seconds(const Args& args, size_t from, double* seconds) {
  for (size_t i = from; i + 1 < args.size(); ++i) {
    if (args[i] == "--seconds") {
      char* end = nullptr;
      *seconds = std::strtod(args[i + 1].c_str(), &end);
      return end && !*end && *seconds > 0;
    }
  }
  return true;
}

int16_t to16(float v) {
  float s = std::nearbyint(v * 32768.0f);
  return static_cast<int16_t>(s > 32767.0f ? 32767.0f : s < -32768.0f ? -32768.0f : s);
}

// The file as the Windows audio engine would hand it to the stream: 2 channels of 16 bits at
// `rate`; sample for sample when the file is in that format already.
std::vector<int16_t> convert(const devkit::WavData& w, uint32_t rate) {
  std::vector<int16_t> out;
  if (w.channels == 2 && w.rate == rate && !w.raw16.empty()) return w.raw16;
  size_t in_frames = w.frames();
  size_t frames = static_cast<size_t>(static_cast<double>(in_frames) * rate / w.rate);
  out.resize(frames * 2);
  for (size_t f = 0; f < frames; ++f) {
    double pos = static_cast<double>(f) * w.rate / rate;
    size_t i = static_cast<size_t>(pos);
    double frac = pos - static_cast<double>(i);
    size_t j = i + 1 < in_frames ? i + 1 : i;
    for (int c = 0; c < 2; ++c) {
      size_t ch = w.channels == 1 ? 0 : static_cast<size_t>(c);
      double a = w.samples[i * w.channels + ch], b = w.samples[j * w.channels + ch];
      out[f * 2 + c] = to16(static_cast<float>(a + (b - a) * frac));
    }
  }
  return out;
}

int play(const Args& args) {
  if (args.size() < 3) return usage();
  const std::string& which = args[1];
  double seconds = 0;
  if ((which != "1" && which != "2") || !parse_seconds(args, 2, &seconds)) return usage();
  enum { File, Tone, Counter } kind = File;
  double hz = 0;
  devkit::WavData wav;
  if (args[2] == "--tone" && args.size() >= 4) {
    kind = Tone;
    hz = std::strtod(args[3].c_str(), nullptr);
    if (hz <= 0) return usage();
  } else if (args[2] == "--counter") {
    kind = Counter;
  } else {
    std::string error;
    if (!devkit::read_wav(args[2], &wav, &error)) {
      std::fprintf(stderr, "xqsim vdev play: %s\n", error.c_str());
      return 2;
    }
  }
  uint32_t rate = 44100;
  HANDLE pin = open_pin(which, "render", GENERIC_WRITE, &rate);
  if (pin == INVALID_HANDLE_VALUE) return 1;
  std::vector<int16_t> file_samples;
  if (kind == File) file_samples = convert(wav, rate);
  uint64_t limit = seconds > 0 ? static_cast<uint64_t>(seconds * rate) : kind == File ? file_samples.size() / 2 : 0;
  std::vector<int16_t> block(rate / 100 * 2);
  uint64_t frame = 0;
  double phase = 0;
  signal(SIGTERM, on_stop_signal);
  signal(SIGINT, on_stop_signal);
  std::printf("playing into Mixing Driver %s at %u Hz\n", which.c_str(), rate);
  std::fflush(stdout);
  while (!g_stop.load() && (!limit || frame < limit)) {
    // A format change moves the stream's rate: the program goes on at the new rate.
    uint32_t now = rate;
    DWORD got = 0;
    if (DeviceIoControl(pin, kPinGetRate, nullptr, 0, &now, 4, &got, nullptr) && got == 4 && now && now != rate) {
      if (kind == File) {
        frame = frame * now / rate;
        file_samples = convert(wav, now);
      }
      if (limit) limit = limit * now / rate;
      rate = now;
      block.assign(rate / 100 * 2, 0);
    }
    size_t n = block.size() / 2;
    if (limit && frame + n > limit) n = static_cast<size_t>(limit - frame);
    for (size_t i = 0; i < n; ++i, ++frame) {
      if (kind == Counter) {
        block[2 * i] = static_cast<int16_t>(frame & 0xFFFF);
        block[2 * i + 1] = static_cast<int16_t>((frame >> 16) & 0xFFFF);
      } else if (kind == Tone) {
        int16_t v = to16(static_cast<float>(0.5 * std::sin(phase)));
        phase += 2 * M_PI * hz / rate;
        if (phase > 2 * M_PI) phase -= 2 * M_PI;
        block[2 * i] = block[2 * i + 1] = v;
      } else {
        size_t at = static_cast<size_t>(frame % (file_samples.size() / 2));
        block[2 * i] = file_samples[2 * at];
        block[2 * i + 1] = file_samples[2 * at + 1];
      }
    }
    DWORD wrote = 0;
    // The device keeps a write until the stream has room: this is the program's pace.
    if (!WriteFile(pin, block.data(), static_cast<DWORD>(n * 4), &wrote, nullptr)) {
      std::fprintf(stderr, "xqsim vdev play: the device refused the stream (error %u)\n",
                   static_cast<unsigned>(GetLastError()));
      CloseHandle(pin);
      return 1;
    }
  }
  // A program that ends lets what it wrote play out first.
  DWORD queued = 1, got = 0;
  while (!g_stop.load() && DeviceIoControl(pin, kPinGetQueued, nullptr, 0, &queued, 4, &got, nullptr) && queued)
    Sleep(5);
  CloseHandle(pin);
  std::printf("played %llu frames\n", static_cast<unsigned long long>(frame));
  return 0;
}

int record(const Args& args) {
  if (args.size() < 3) return usage();
  const std::string& which = args[1];
  double seconds = 0;
  if ((which != "1" && which != "2") || !parse_seconds(args, 3, &seconds)) return usage();
  uint32_t rate = 44100;
  HANDLE pin = open_pin(which, "capture", GENERIC_READ, &rate);
  if (pin == INVALID_HANDLE_VALUE) return 1;
  signal(SIGTERM, on_stop_signal);
  signal(SIGINT, on_stop_signal);
  std::printf("recording Mixing Driver %s at %u Hz\n", which.c_str(), rate);
  std::fflush(stdout);
  std::vector<int16_t> samples;
  std::vector<int16_t> block(rate / 100 * 2 * 8);
  uint64_t limit = seconds > 0 ? static_cast<uint64_t>(seconds * rate) : 0;
  while (!g_stop.load() && (!limit || samples.size() / 2 < limit)) {
    DWORD got = 0;
    size_t want = block.size() * 2;
    if (limit && (limit - samples.size() / 2) * 4 < want) want = static_cast<size_t>(limit - samples.size() / 2) * 4;
    if (!ReadFile(pin, block.data(), static_cast<DWORD>(want), &got, nullptr)) {
      std::fprintf(stderr, "xqsim vdev record: the device ended the stream (error %u)\n",
                   static_cast<unsigned>(GetLastError()));
      break;
    }
    samples.insert(samples.end(), block.begin(), block.begin() + got / 2);
  }
  CloseHandle(pin);
  std::string error;
  if (!devkit::write_wav16(args[2], rate, 2, samples, &error)) {
    std::fprintf(stderr, "xqsim vdev record: %s\n", error.c_str());
    return 1;
  }
  std::printf("recorded %zu frames at %u Hz to %s\n", samples.size() / 2, rate, args[2].c_str());
  return 0;
}

}  // namespace

int cmd_vdev(const Args& args) {
  if (args.empty()) return usage();
  const std::string& c = args[0];
  if (c == "start") {
    std::string error;
    if (!start_vaudio(Args(args.begin() + 1, args.end()), &error)) {
      std::fprintf(stderr, "xqsim vdev start: %s\n", error.c_str());
      return 1;
    }
    return 0;
  }
  if (c == "stop") {
    std::string reply;
    if (!devkit::control(kStandIn, "ping", &reply)) return 0;  // nothing runs
    int rc = send_command(kStandIn, "stop", true);
    if (!devkit::wait_gone(kStandIn, 5000)) {
      std::fprintf(stderr, "xqsim vdev stop: the stand-in does not end\n");
      return 1;
    }
    return rc;
  }
  if (c == "play") return play(args);
  if (c == "record") return record(args);
  if (c == "status" || c == "log" || c == "state" || c == "fault" || c == "remove")
    return send_command(kStandIn, join_command(c.c_str(), Args(args.begin() + 1, args.end())), true);
  return usage();
}

}  // namespace xqsim
