// Streaming benchmark of the device ASIO driver: a host streams every channel
// of an XQ-Wren (stand-in) through the registered driver at 48 kHz with 64,
// 128 and 256 frames. Prints, per size, the interval between buffer-switch
// callbacks (median, p99, max and the largest deviation from the period),
// the streaming thread's CPU time per period outside the host's callback
// (median, p99, max), the periods the device missed, and the stand-in's own
// CPU time per period.
//
//   xq-asiostreambench [--seconds N]   (10 s per size by default)
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/asio/asio.h"
#include "platform/win32.h"
#include "sim/devkit/devkit.h"

namespace {

const CLSID kDriverClsid = {0xB6E6B5B9, 0x9825, 0x444E, {0x84, 0x36, 0x5A, 0xBF, 0xB4, 0x8B, 0x82, 0x8E}};

int64_t mono_ns() {
  timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec;
}
int64_t thread_cpu_ns() {
  timespec t;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec;
}

double process_cpu_seconds(int pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string s((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  size_t close = s.rfind(')');
  if (close == std::string::npos) return 0;
  std::vector<std::string> fields;
  for (size_t pos = close + 2; pos < s.size();) {
    size_t sp = s.find(' ', pos);
    fields.push_back(s.substr(pos, sp - pos));
    if (sp == std::string::npos) break;
    pos = sp + 1;
  }
  if (fields.size() < 13) return 0;
  return (std::stod(fields[11]) + std::stod(fields[12])) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

uint64_t stat_value(const std::string& stats, const std::string& key) {
  size_t at = stats.find(key + "=");
  return at == std::string::npos ? 0 : std::stoull(stats.substr(at + key.size() + 1));
}

// The host: stamps each callback, writes its outputs, calls outputReady.
struct Host {
  IASIO* driver = nullptr;
  std::vector<ASIOBufferInfo> infos;
  uint32_t bytes = 0;
  std::vector<int64_t> entry, cpuEntry, cpuInCallback;
  std::atomic<size_t> count{0};
  size_t capacity = 0;
  std::atomic<int> resets{0};
};
Host* g_host = nullptr;

void OnSwitch(int32_t index, ASIOBool) {
  Host& h = *g_host;
  int64_t now = mono_ns(), cpu = thread_cpu_ns();
  size_t n = h.count.load(std::memory_order_relaxed);
  for (const ASIOBufferInfo& bi : h.infos)
    if (!bi.isInput) std::memset(bi.buffers[index], static_cast<int>(n & 0x7F), h.bytes);
  h.driver->outputReady();
  if (n < h.capacity) {
    h.entry[n] = now;
    h.cpuEntry[n] = cpu;
    h.cpuInCallback[n] = thread_cpu_ns() - cpu;
    h.count.store(n + 1, std::memory_order_relaxed);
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

struct Stats {
  double median, p99, max;
};
Stats summarise(std::vector<double> v) {
  if (v.empty()) return {0, 0, 0};
  std::sort(v.begin(), v.end());
  return {v[v.size() / 2], v[std::min(v.size() - 1, v.size() * 99 / 100)], v.back()};
}

bool store_buffer_size(DWORD frames) {
  HKEY key;
  if (RegCreateKeyExW(HKEY_CURRENT_USER, u"SOFTWARE\\Sevrin\\XQ-Lark & XQ-Wren", 0, nullptr, 0,
                      KEY_WRITE | KEY_WOW64_64KEY, nullptr, &key, nullptr) != ERROR_SUCCESS)
    return false;
  LSTATUS r = RegSetValueExW(key, u"buffer_size", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&frames), 4);
  RegCloseKey(key);
  return r == ERROR_SUCCESS;
}

IASIO* create_driver() {
  IASIO* d = nullptr;
  if (FAILED(CoCreateInstance(kDriverClsid, nullptr, CLSCTX_INPROC_SERVER, kDriverClsid, reinterpret_cast<void**>(&d))))
    return nullptr;
  return d;
}

int run(uint32_t frames, double seconds, int standinPid) {
  const double rate = 48000;
  if (!store_buffer_size(frames)) return 1;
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
  std::string before, after;
  devkit::control("usbaudio", "stats", &before);
  double cpu0 = process_cpu_seconds(standinPid);
  host.driver->start();
  const size_t periods = static_cast<size_t>(seconds * rate / frames);
  DWORD begin = GetTickCount();
  while (host.count.load() < periods && GetTickCount() - begin < static_cast<DWORD>(seconds * 3000 + 5000)) Sleep(20);
  host.driver->stop();
  double cpu1 = process_cpu_seconds(standinPid);
  devkit::control("usbaudio", "stats", &after);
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
    driverCpu.push_back((host.cpuEntry[i] - host.cpuEntry[i - 1] - host.cpuInCallback[i - 1]) / 1e3);
  }
  Stats iv = summarise(intervals), cpu = summarise(driverCpu);
  uint64_t lost = stat_value(after, "capture_lost") - stat_value(before, "capture_lost");
  uint64_t silent = stat_value(after, "play_silent") - stat_value(before, "play_silent");
  uint64_t devicePeriods = stat_value(after, "periods") - stat_value(before, "periods");
  double standinUs = devicePeriods ? (cpu1 - cpu0) * 1e6 / static_cast<double>(devicePeriods) : 0;
  std::printf("%4u frames  period %7.1f us | callback interval median %7.1f  p99 %7.1f  max %7.1f  "
              "max deviation %7.1f us | driver CPU/period median %5.1f  p99 %5.1f  max %6.1f us | "
              "%zu callbacks, missed %llu capture / %llu playback, resets %d | stand-in CPU %.1f us/period\n",
              frames, nominal, iv.median, iv.p99, iv.max, worst, cpu.median, cpu.p99, cpu.max, n,
              static_cast<unsigned long long>(lost), static_cast<unsigned long long>(silent), host.resets.load(),
              standinUs);
  g_host = nullptr;
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  double seconds = 10;
  for (int i = 1; i + 1 < argc; ++i)
    if (std::strcmp(argv[i], "--seconds") == 0) seconds = std::atof(argv[i + 1]);
  // A system root of its own, removed at the end.
  std::string root = (std::filesystem::temp_directory_path() / "xq-asiobench-XXXXXX").string();
  if (!mkdtemp(root.data())) return 1;
  setenv("XQ_SYSTEM_ROOT", root.c_str(), 1);
  std::string error;
  int pid = -1;
  if (!devkit::ensure_running("usbaudio", devkit::program_dir() + "/xq-usbaudio", {}, true, &error, &pid)) {
    std::fprintf(stderr, "%s\n", error.c_str());
    return 1;
  }
  std::string reply;
  devkit::control("usbaudio", "plug wren", &reply);

  // Register the driver that sits beside this program, as the installer would.
  WCHAR self[MAX_PATH * 2];
  DWORD len = GetModuleFileNameW(nullptr, self, MAX_PATH * 2);
  std::u16string dir(self, len);
  dir = dir.substr(0, dir.find_last_of(u'\\') + 1);
  HMODULE lib = LoadLibraryW((dir + u"XQ-Lark_XQ-Wren.dll").c_str());
  using Register = HRESULT(WINAPI*)();
  auto reg = lib ? reinterpret_cast<Register>(reinterpret_cast<void*>(GetProcAddress(lib, "DllRegisterServer")))
                 : nullptr;
  int rc = (reg && reg() == S_OK) ? 0 : 1;
  if (rc) std::fprintf(stderr, "cannot register XQ-Lark_XQ-Wren.dll\n");
  CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
  std::printf("asio stream bench: XQ-Wren (4 in, 4 out) through the driver, 48000 Hz, outputReady host, %.0f s per "
              "size\n",
              seconds);
  for (uint32_t frames : {64u, 128u, 256u})
    if (!rc) rc = run(frames, seconds, pid);
  CoUninitialize();
  if (lib) FreeLibrary(lib);
  devkit::control("usbaudio", "quit", &reply);
  devkit::wait_gone("usbaudio", 5000);
  waitpid(pid, nullptr, 0);
  std::filesystem::remove_all(root);
  return rc;
}
