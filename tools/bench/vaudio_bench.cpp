// Virtual audio device benchmark, against the stand-in in a system root of its
// own. From a "Pro Audio" thread: the round trip of a 4N-byte read, a 4N-byte
// write, the play-stored query and a KS-state query at N = 64, 256 and 512
// (median, p99, max); what two bridges' calls of one period cost as a share of
// a 64-frame period at 48 kHz; then the playback stream's pacing at 48 kHz
// (drift in ppm from a fit of frames over time, held bytes min/max, the
// stand-in's CPU).
//
//   xq-vaudiobench [--seconds N] [--calls N]   (60 s of pacing, 20000 calls per figure by default)
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "msvad/xqagent_wdm_api.h"
#include "tools/bench/bench_support.h"

namespace {

using bench::mono_ns;
using bench::summarise;

int option(int argc, char** argv, const char* name, int fallback) {
  for (int i = 1; i + 1 < argc; ++i)
    if (std::string(argv[i]) == name) return std::atoi(argv[i + 1]);
  return fallback;
}

void print(const char* what, std::vector<double> us) {
  auto s = summarise(std::move(us));
  std::printf("  %-28s median %8.2f us   p99 %8.2f us   max %9.2f us\n", what, s.median, s.p99, s.max);
}

std::vector<double> time_calls(int calls, const std::function<void()>& call) {
  std::vector<double> us;
  us.reserve(static_cast<size_t>(calls));
  for (int i = 0; i < calls; ++i) {
    int64_t t0 = mono_ns();
    call();
    us.push_back(static_cast<double>(mono_ns() - t0) / 1000.0);
  }
  return us;
}

bool control(const std::string& command) {
  std::string reply;
  return devkit::control("vaudio", command, &reply) && reply == "ok";
}

}  // namespace

int main(int argc, char** argv) {
  double seconds = bench::seconds_option(argc, argv, 60);
  int calls = option(argc, argv, "--calls", 20000);
  // Quiet: the API's notes of the device search would fill the figures.
  bench::StandInMachine machine("xq-vaudiobench", "", "vaudio", "xq-vaudio", "stop");
  if (!machine.ok()) return 1;
  std::fflush(stdout);
  int saved = dup(1);
  int null = open("/dev/null", O_WRONLY);
  dup2(null, 1);
  HANDLE dev[2] = {open_mixing_device_asio(0), open_mixing_device_asio(1)};
  std::fflush(stdout);
  dup2(saved, 1);
  if (dev[0] == INVALID_HANDLE_VALUE || dev[1] == INVALID_HANDLE_VALUE) {
    std::fprintf(stderr, "cannot open the mixing devices\n");
    return 1;
  }
  for (const char* c : {"state 1 play 3", "state 1 rec 3", "state 2 play 3", "state 2 rec 3"})
    if (!control(c)) return 1;
  DWORD task = 0;
  HANDLE mmcss = AvSetMmThreadCharacteristicsW(WSTR("Pro Audio"), &task);
  std::printf("xq-vaudiobench: %d calls per figure, thread %s\n", calls,
              mmcss ? "at \"Pro Audio\" priority" : "at normal priority (no real-time slot granted)");
  std::vector<BYTE> buffer(4 * 512);
  for (DWORD n : {64u, 256u, 512u}) {
    std::printf("N = %u frames\n", n);
    DWORD got = 0, state = 0;
    print("read 4N bytes", time_calls(calls, [&] { ReadFile(dev[0], buffer.data(), 4 * n, &got, nullptr); }));
    print("write 4N bytes", time_calls(calls, [&] { WriteFile(dev[0], buffer.data(), 4 * n, &got, nullptr); }));
    print("GET_PLAY_STORED", time_calls(calls, [&] { vwdm_get_play_stored(dev[0]); }));
    print("GET_PLAY_KSSTATE", time_calls(calls, [&] { vwdm_get_play_ksstate(dev[0], &state); }));
  }
  // What the engine's two bridges do in one buffer switch: each reads and writes one period.
  const double period_us = 64 * 1e6 / 48000;
  std::vector<double> share = time_calls(calls, [&] {
    DWORD got = 0;
    for (HANDLE h : dev) {
      vwdm_get_play_stored(h);
      ReadFile(h, buffer.data(), 256, &got, nullptr);
      WriteFile(h, buffer.data(), 256, &got, nullptr);
    }
  });
  for (double& v : share) v = v * 100 / period_us;
  auto s = summarise(share);
  std::printf("two bridges per 64-frame period at 48 kHz (%.0f us): median %.2f %%   p99 %.2f %%   max %.2f %%\n",
              period_us, s.median, s.p99, s.max);

  // Pacing: the playback stream at 48 kHz, read as it arrives.
  CoInitialize(nullptr);
  std::fflush(stdout);
  dup2(null, 1);
  set_mixing_device_rate(0, 48000);
  std::fflush(stdout);
  dup2(saved, 1);
  CoUninitialize();
  BYTE f[VWDM_STATUS_BYTES] = {};
  int64_t wait_end = mono_ns() + 2000000000;
  while (mono_ns() < wait_end && !(vwdm_get_play_status(dev[0], f) && f[4] == 0x80 && f[5] == 0xBB)) Sleep(5);
  std::vector<BYTE> drain(65536);
  DWORD got = 0;
  while (ReadFile(dev[0], drain.data(), 65536, &got, nullptr) && got) {
  }
  double cpu0 = bench::process_cpu_seconds(machine.pid());
  int64_t t0 = mono_ns(), end = t0 + static_cast<int64_t>(seconds * 1e9);
  double sum_t = 0, sum_f = 0, sum_tt = 0, sum_tf = 0, points = 0;
  uint64_t frames = 0;
  DWORD held_min = ~0u, held_max = 0;
  while (mono_ns() < end) {
    DWORD held = vwdm_get_play_stored(dev[0]);
    if (held < held_min) held_min = held;
    if (held > held_max) held_max = held;
    if (held) {
      int64_t now = mono_ns();
      ReadFile(dev[0], drain.data(), held < 65536 ? held : 65536, &got, nullptr);
      frames += got / 4;
      double t = static_cast<double>(now - t0) / 1e9, fr = static_cast<double>(frames);
      sum_t += t, sum_f += fr, sum_tt += t * t, sum_tf += t * fr, points += 1;
    }
    Sleep(2);
  }
  double elapsed = static_cast<double>(mono_ns() - t0) / 1e9;
  double cpu = bench::process_cpu_seconds(machine.pid()) - cpu0;
  double slope = points > 1 ? (points * sum_tf - sum_t * sum_f) / (points * sum_tt - sum_t * sum_t) : 0;
  std::printf("pacing at 48 kHz for %.1f s: %llu frames, rate fit %.2f Hz, drift %+.1f ppm, held %u..%u bytes, "
              "stand-in CPU %.2f %% of one core\n",
              elapsed, static_cast<unsigned long long>(frames), slope, (slope / 48000 - 1) * 1e6, held_min, held_max,
              cpu * 100 / elapsed);
  if (mmcss) AvRevertMmThreadCharacteristics(mmcss);
  for (HANDLE h : dev) CloseHandle(h);
  close(null);
  close(saved);
  return 0;
}
