// Streaming benchmark of the device ASIO driver: a host streams every channel
// of an XQ-Wren (stand-in) through the registered driver at 48 kHz with 64,
// 128 and 256 frames. Prints, per size, the interval between buffer-switch
// callbacks (median, p99, max and the largest deviation from the period),
// the streaming thread's CPU time per period outside the host's callback (one period
// in eight sampled: median, p99, max), the CPU time per period of every thread of this host
// process together and of each one, the periods the device missed, and the
// stand-in's own CPU time per period.
//
//   xq-asiostreambench [--seconds N]   (10 s per size by default)
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "platform/asio/asio.h"
#include "platform/win32.h"
#include "tools/bench/bench_support.h"

namespace {

const CLSID kDriverClsid = {0xB6E6B5B9, 0x9825, 0x444E, {0x84, 0x36, 0x5A, 0xBF, 0xB4, 0x8B, 0x82, 0x8E}};

// The host: stamps each callback, writes its outputs, calls outputReady.
struct Host {
  IASIO* driver = nullptr;
  std::vector<ASIOBufferInfo> infos;
  uint32_t bytes = 0;
  std::vector<int64_t> entry, cpuEntry, cpuInCallback;
  std::atomic<size_t> count{0};
  size_t capacity = 0;
  std::atomic<int> resets{0};
  std::atomic<int> streamTid{0};
};
Host* g_host = nullptr;

// The thread's CPU clock is a system call: it is read in one pair of callbacks
// out of kCpuEvery (entry and exit of the first, entry of the second), so the
// measuring costs the host little.
constexpr size_t kCpuEvery = 8;

void OnSwitch(int32_t index, ASIOBool) {
  Host& h = *g_host;
  int64_t now = bench::mono_ns();
  size_t n = h.count.load(std::memory_order_relaxed);
  const bool stamp = n % kCpuEvery < 2;
  int64_t cpu = stamp ? bench::thread_cpu_ns() : 0;
  if (n == 0) h.streamTid.store(static_cast<int>(syscall(SYS_gettid)), std::memory_order_relaxed);
  for (const ASIOBufferInfo& bi : h.infos)
    if (!bi.isInput) std::memset(bi.buffers[index], static_cast<int>(n & 0x7F), h.bytes);
  h.driver->outputReady();
  if (n < h.capacity) {
    h.entry[n] = now;
    h.cpuEntry[n] = cpu;
    h.cpuInCallback[n] = n % kCpuEvery == 0 ? bench::thread_cpu_ns() - cpu : 0;
    h.count.store(n + 1, std::memory_order_release);
  }
}
void OnRate(ASIOSampleRate) {}
int32_t OnMessage(int32_t selector, int32_t value, void*, double*) {
  switch (selector) {
    case kAsioSelectorSupported: return value == kAsioEngineVersion || value == kAsioResetRequest;
    case kAsioEngineVersion: return 2;
    case kAsioResetRequest: g_host->resets.fetch_add(1); return 1;
    default: return 0;
  }
}
ASIOTime* OnTimeInfo(ASIOTime* t, int32_t index, ASIOBool direct) {
  OnSwitch(index, direct);
  return t;
}

IASIO* create_driver() {
  IASIO* d = nullptr;
  if (FAILED(CoCreateInstance(kDriverClsid, nullptr, CLSCTX_INPROC_SERVER, kDriverClsid, reinterpret_cast<void**>(&d))))
    return nullptr;
  return d;
}

int run(uint32_t frames, double seconds, int standinPid) {
  const double rate = 48000;
  if (!bench::store_buffer_size(frames)) return 1;
  Host host;
  g_host = &host;
  host.driver = create_driver();
  if (!host.driver || host.driver->init(nullptr) != ASIOTrue) {
    std::fprintf(stderr, "driver init failed\n");
    return 1;
  }
  ASIOCallbacks callbacks = {OnSwitch, OnRate, OnMessage, OnTimeInfo};
  int32_t inputs = 0, outputs = 0;
  host.driver->getChannels(&inputs, &outputs);
  for (int32_t c = 0; c < inputs; ++c) host.infos.push_back({ASIOTrue, c, {nullptr, nullptr}});
  for (int32_t c = 0; c < outputs; ++c) host.infos.push_back({ASIOFalse, c, {nullptr, nullptr}});
  ASIOChannelInfo info = {};
  info.isInput = ASIOTrue;
  host.driver->getChannelInfo(&info);
  host.bytes = frames * (info.type == ASIOSTInt24LSB ? 3 : info.type == ASIOSTInt16LSB ? 2 : 4);
  host.capacity = static_cast<size_t>(seconds * rate / frames) + 16;
  host.entry.assign(host.capacity, 0);
  host.cpuEntry.assign(host.capacity, 0);
  host.cpuInCallback.assign(host.capacity, 0);
  if (host.driver->setSampleRate(rate) != ASE_OK ||
      host.driver->createBuffers(host.infos.data(), static_cast<int32_t>(host.infos.size()),
                                 static_cast<int32_t>(frames), &callbacks) != ASE_OK) {
    std::fprintf(stderr, "createBuffers failed\n");
    host.driver->Release();
    return 1;
  }
  bench::StandInWindow window(standinPid);
  window.begin();
  host.driver->start();
  const size_t periods = static_cast<size_t>(seconds * rate / frames);
  // The host's threads are measured over the running stream, from its tenth callback.
  DWORD begin = GetTickCount();
  while (host.count.load() < 10 && GetTickCount() - begin < 10000) Sleep(5);
  bench::ThreadTimes t0 = bench::thread_times();
  size_t c0 = host.count.load();
  // Most of the run in one sleep: a host's idle main thread costs next to nothing.
  Sleep(static_cast<DWORD>(seconds * 1000 * 0.95));
  while (host.count.load() < periods && GetTickCount() - begin < static_cast<DWORD>(seconds * 3000 + 5000)) Sleep(20);
  bench::ThreadTimes t1 = bench::thread_times();
  size_t c1 = host.count.load();
  host.driver->stop();
  window.end();
  host.driver->disposeBuffers();
  host.driver->Release();

  size_t n = std::min(host.count.load(), host.capacity);
  const double nominal = frames * 1e6 / rate;
  std::vector<double> intervals, driverCpu;
  double worst = 0;
  for (size_t i = 1; i < n; ++i) {
    double us = (host.entry[i] - host.entry[i - 1]) / 1e3;
    intervals.push_back(us);
    worst = std::max(worst, std::abs(us - nominal));
    // The streaming thread's CPU from one callback's entry to the next, less the host's own work.
    if ((i - 1) % kCpuEvery == 0)
      driverCpu.push_back((host.cpuEntry[i] - host.cpuEntry[i - 1] - host.cpuInCallback[i - 1]) / 1e3);
  }
  bench::Summary iv = bench::summarise(intervals), cpu = bench::summarise(driverCpu);
  std::printf("%4u frames  period %7.1f us | callback interval median %7.1f  p99 %7.1f  max %7.1f  "
              "max deviation %7.1f us | driver CPU/period median %5.1f  p99 %5.1f  max %6.1f us | "
              "%zu callbacks, missed %llu capture / %llu playback, resets %d | stand-in CPU %.1f us/period\n",
              frames, nominal, iv.median, iv.p99, iv.max, worst, cpu.median, cpu.p99, cpu.max, n,
              static_cast<unsigned long long>(window.delta("capture_lost")),
              static_cast<unsigned long long>(window.delta("play_silent")), host.resets.load(),
              window.cpu_us_per_period());
  // Every thread of this process per period: the streaming thread, the I/O engine and the rest.
  double measured = c1 > c0 ? static_cast<double>(c1 - c0) : 1;
  std::printf("           host CPU/period, all threads %6.1f us:", (t1.process_ns - t0.process_ns) / 1e3 / measured);
  for (const auto& [tid, th] : t1.threads) {
    auto before = t0.threads.find(tid);
    int64_t ns = th.ns - (before == t0.threads.end() ? 0 : before->second.ns);
    if (ns <= 0) continue;
    std::string label = tid == host.streamTid.load() ? "streaming" : tid == getpid() ? "main" : th.name;
    std::printf("  %s %.1f", label.c_str(), ns / 1e3 / measured);
  }
  std::printf("\n");
  g_host = nullptr;
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  double seconds = bench::seconds_option(argc, argv, 10);
  bench::StandInMachine machine("xq-asiobench", "wren");
  if (!machine.ok()) return 1;

  HMODULE lib = bench::register_device_driver();
  int rc = lib ? 0 : 1;
  CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
  std::printf("asio stream bench: XQ-Wren (4 in, 4 out) through the driver, 48000 Hz, outputReady host, %.0f s per "
              "size\n",
              seconds);
  for (uint32_t frames : {64u, 128u, 256u})
    if (!rc) rc = run(frames, seconds, machine.pid());
  CoUninitialize();
  if (lib) FreeLibrary(lib);
  return rc;
}
