// What the benchmarks share: clocks, order statistics, CPU time of a process,
// and a USB audio stand-in in a system root of the benchmark's own.
#pragma once

#include <fcntl.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <dirent.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "platform/win32.h"
#include "sim/devkit/devkit.h"

namespace bench {

inline int64_t mono_ns() {
  timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec;
}

struct Summary {
  double median = 0, p99 = 0, max = 0;
};
inline Summary summarise(std::vector<double> v) {
  if (v.empty()) return {};
  std::sort(v.begin(), v.end());
  return {v[v.size() / 2], v[std::min(v.size() - 1, v.size() * 99 / 100)], v.back()};
}

// CPU time of the calling thread.
inline int64_t thread_cpu_ns() {
  timespec t;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec;
}

// The device ASIO driver's buffer size in the device settings key.
inline bool store_buffer_size(DWORD frames) {
  HKEY key;
  if (RegCreateKeyExW(HKEY_CURRENT_USER, u"SOFTWARE\\Sevrin\\XQ-Lark & XQ-Wren", 0, nullptr, 0,
                      KEY_WRITE | KEY_WOW64_64KEY, nullptr, &key, nullptr) != ERROR_SUCCESS)
    return false;
  LSTATUS r = RegSetValueExW(key, u"buffer_size", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&frames), 4);
  RegCloseKey(key);
  return r == ERROR_SUCCESS;
}

// Registers the device ASIO driver that sits beside this program, as the
// installer would; its module stays loaded (null: it failed, and said so).
inline HMODULE register_device_driver() {
  WCHAR self[MAX_PATH * 2];
  DWORD len = GetModuleFileNameW(nullptr, self, MAX_PATH * 2);
  std::u16string dir(self, len);
  dir = dir.substr(0, dir.find_last_of(u'\\') + 1);
  HMODULE lib = LoadLibraryW((dir + u"XQ-Lark_XQ-Wren.dll").c_str());
  using Register = HRESULT(WINAPI*)();
  auto reg = lib ? reinterpret_cast<Register>(reinterpret_cast<void*>(GetProcAddress(lib, "DllRegisterServer")))
                 : nullptr;
  if (reg && reg() == S_OK) return lib;
  std::fprintf(stderr, "cannot register XQ-Lark_XQ-Wren.dll\n");
  if (lib) FreeLibrary(lib);
  return nullptr;
}

// utime + stime of a process, in seconds.
inline double process_cpu_seconds(int pid) {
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

// CPU time of every thread of this process, by thread id, from the scheduler's
// own account (ns), and of the whole process (threads that ended included).
struct ThreadTimes {
  struct Thread {
    std::string name;
    int64_t ns = 0;
  };
  std::map<int, Thread> threads;
  int64_t process_ns = 0;
};
inline ThreadTimes thread_times() {
  ThreadTimes t;
  timespec p;
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &p);
  t.process_ns = static_cast<int64_t>(p.tv_sec) * 1000000000 + p.tv_nsec;
  DIR* dir = opendir("/proc/self/task");
  if (!dir) return t;
  while (dirent* e = readdir(dir)) {
    if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
    std::string base = std::string("/proc/self/task/") + e->d_name;
    std::ifstream sched(base + "/schedstat"), comm(base + "/comm");
    ThreadTimes::Thread th;
    if (!(sched >> th.ns)) continue;
    std::getline(comm, th.name);
    t.threads[std::atoi(e->d_name)] = th;
  }
  closedir(dir);
  return t;
}

// The stand-in's counters over a measured stretch, and its CPU time per device period.
class StandInWindow {
 public:
  explicit StandInWindow(int pid) : pid_(pid) {}
  void begin() {
    devkit::control("usbaudio", "stats", &before_);
    cpu0_ = process_cpu_seconds(pid_);
  }
  void end() {
    cpu1_ = process_cpu_seconds(pid_);
    devkit::control("usbaudio", "stats", &after_);
  }
  uint64_t delta(const std::string& key) const { return value(after_, key) - value(before_, key); }
  double cpu_us_per_period() const {
    uint64_t periods = delta("periods");
    return periods ? (cpu1_ - cpu0_) * 1e6 / static_cast<double>(periods) : 0;
  }

 private:
  static uint64_t value(const std::string& stats, const std::string& key) {
    size_t at = stats.find(key + "=");
    return at == std::string::npos ? 0 : std::stoull(stats.substr(at + key.size() + 1));
  }
  int pid_;
  std::string before_, after_;
  double cpu0_ = 0, cpu1_ = 0;
};

// A system root made for the run and a stand-in serving it (the USB audio one,
// with one device plugged, unless another is named); both go at the end.
class StandInMachine {
 public:
  StandInMachine(const char* tag, const std::string& plug, std::string name = "usbaudio",
                 std::string program = "xq-usbaudio", std::string quit = "quit")
      : name_(std::move(name)), quit_(std::move(quit)) {
    root_ = (std::filesystem::temp_directory_path() / (std::string(tag) + "-XXXXXX")).string();
    if (!mkdtemp(root_.data())) {
      std::fprintf(stderr, "cannot make a system root in %s\n", root_.c_str());
      root_.clear();
      return;
    }
    setenv("XQ_SYSTEM_ROOT", root_.c_str(), 1);
    std::string error, reply;
    if (!devkit::ensure_running(name_, devkit::program_dir() + "/" + program, {}, true, &error, &pid_)) {
      std::fprintf(stderr, "%s\n", error.c_str());
      pid_ = -1;
      return;
    }
    if (!plug.empty() && (!devkit::control(name_, "plug " + plug, &reply) || reply.rfind("ok", 0) != 0)) {
      std::fprintf(stderr, "plug %s: %s\n", plug.c_str(), reply.c_str());
      return;
    }
    ok_ = true;
  }
  ~StandInMachine() {
    if (pid_ > 0) {
      std::string reply;
      devkit::control(name_, quit_, &reply);
      devkit::wait_gone(name_, 5000);
      waitpid(pid_, nullptr, 0);
    }
    if (!root_.empty()) std::filesystem::remove_all(root_);
  }
  StandInMachine(const StandInMachine&) = delete;
  StandInMachine& operator=(const StandInMachine&) = delete;

  bool ok() const { return ok_; }
  int pid() const { return pid_; }

 private:
  std::string name_, quit_;
  std::string root_;
  int pid_ = -1;
  bool ok_ = false;
};

inline double seconds_option(int argc, char** argv, double fallback) {
  for (int i = 1; i + 1 < argc; ++i)
    if (std::string(argv[i]) == "--seconds") return std::atof(argv[i + 1]);
  return fallback;
}

}  // namespace bench
