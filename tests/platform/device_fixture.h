// A USB audio device stand-in of the test's own system root, started before a
// test and ended after it on every path, and the device walk the system does.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <cstdint>
#include <string>
#include <vector>

#include "platform/win32.h"
#include "sim/devkit/devkit.h"
#include "tests/testlib/testlib.h"

namespace xqt {

// A counter of the stand-in's "stats" reply; ~0 when it is missing, so that a
// check on it fails loudly.
inline uint64_t stat_of(const std::string& stats, const std::string& key) {
  size_t at = stats.find(key + "=");
  return at == std::string::npos ? ~0ull : std::stoull(stats.substr(at + key.size() + 1));
}

// The stand-in's counters of periods that went wrong for timing reasons: a block
// played as silence, a capture block lost, its own late wake-ups, stalls.
struct StreamFaults {
  uint64_t silent = 0, lost = 0, late = 0, stalled = 0;
  static StreamFaults of(const std::string& stats) {
    return {stat_of(stats, "play_silent"), stat_of(stats, "capture_lost"), stat_of(stats, "late"),
            stat_of(stats, "stalled")};
  }
  // Whether `later` counts a fault that this snapshot did not, beyond the one
  // silent period at a stream's start (before the host's first write arrives).
  bool timing_fault_by(const StreamFaults& later) const {
    return later.lost > lost || later.late > late || later.stalled > stalled || later.silent > silent + 1;
  }
};

// A stand-in of the test's system root: the USB audio device's by default.
class StandIn {
 public:
  explicit StandIn(std::string name = "usbaudio", std::string program = "xq-usbaudio", std::string quit = "quit")
      : name_(std::move(name)), program_(std::move(program)), quit_(std::move(quit)) {}
  ~StandIn() { stop(); }
  bool start(std::string* error, const std::vector<std::string>& args = {}) {
    return devkit::ensure_running(name_, devkit::program_dir() + "/" + program_, args, true, error, &pid_);
  }
  void stop() {
    if (pid_ <= 0) return;
    std::string ignored;
    devkit::control(name_, quit_, &ignored);
    if (!devkit::wait_gone(name_, 5000)) kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }
  // Ends the stand-in as a crash would.
  void kill_hard() {
    if (pid_ <= 0) return;
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }
  std::string cmd(const std::string& command) {
    std::string reply;
    if (!devkit::control(name_, command, &reply)) return "error no stand-in";
    return reply;
  }
  StreamFaults faults() { return StreamFaults::of(cmd("stats")); }
  // Plugs a device and returns its instance id ("" on failure).
  std::u16string plug(const std::string& args) {
    std::string r = cmd("plug " + args);
    if (r.rfind("ok ", 0) != 0) {
      ADD_FAILURE() << "plug " << args << ": " << r;
      return u"";
    }
    return xqt::to_u16(r.substr(3));
  }

 private:
  std::string name_, program_, quit_;
  int pid_ = -1;
};

struct FoundDevice {
  std::u16string instance_id;
  std::u16string path;          // interface path
  std::u16string control_path;  // lower-cased path cut at the marker, plus "\asio"
  std::u16string description;
};

// The KSCATEGORY_AUDIO walk of the device driver: present interfaces of the
// driver's service whose path carries the marker.
inline std::vector<FoundDevice> find_devices() {
  std::vector<FoundDevice> out;
  HDEVINFO set = SetupDiGetClassDevsW(&KSCATEGORY_AUDIO, nullptr, nullptr, DIGCF_DEVICEINTERFACE | DIGCF_PRESENT);
  if (set == INVALID_HANDLE_VALUE) return out;
  for (DWORD i = 0;; ++i) {
    SP_DEVICE_INTERFACE_DATA itf{};
    itf.cbSize = sizeof itf;
    if (!SetupDiEnumDeviceInterfaces(set, nullptr, &KSCATEGORY_AUDIO, i, &itf)) break;
    alignas(8) BYTE buffer[528];
    auto* detail = reinterpret_cast<SP_DEVICE_INTERFACE_DETAIL_DATA_W*>(buffer);
    detail->cbSize = sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_W);
    SP_DEVINFO_DATA dev{};
    dev.cbSize = sizeof dev;
    if (!SetupDiGetDeviceInterfaceDetailW(set, &itf, detail, sizeof buffer, nullptr, &dev)) continue;
    WCHAR service[128] = {}, desc[128] = {}, id[260] = {};
    if (!SetupDiGetDeviceRegistryPropertyW(set, &dev, SPDRP_SERVICE, nullptr, reinterpret_cast<BYTE*>(service),
                                           sizeof service, nullptr) ||
        std::u16string(service) != u"Sevrin_XQ_Lark_Wren")
      continue;
    std::u16string path = detail->DevicePath, lower = path, marker = u"\\{3511542A-5565-41DA-B101-279CB14B90B1}";
    CharLowerBuffW(lower.data(), static_cast<DWORD>(lower.size()));
    CharLowerBuffW(marker.data(), static_cast<DWORD>(marker.size()));
    size_t cut = lower.find(marker);
    if (cut == std::u16string::npos) continue;
    SetupDiGetDeviceRegistryPropertyW(set, &dev, SPDRP_DEVICEDESC, nullptr, reinterpret_cast<BYTE*>(desc),
                                      sizeof desc, nullptr);
    SetupDiGetDeviceInstanceIdW(set, &dev, id, 260, nullptr);
    out.push_back({id, path, lower.substr(0, cut) + u"\\asio", desc});
  }
  SetupDiDestroyDeviceInfoList(set);
  return out;
}

inline HANDLE open_device(const std::u16string& path, bool overlapped) {
  return CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                     OPEN_EXISTING, overlapped ? FILE_FLAG_OVERLAPPED : 0, nullptr);
}

// A fixture with a running stand-in and helpers for synchronous requests.
class DeviceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    ASSERT_TRUE(standin.start(&error)) << error;
  }
  void TearDown() override { standin.stop(); }

  // Plugs a device and returns its control path.
  std::u16string plug_control(const std::string& args, std::u16string* instance = nullptr) {
    std::u16string id = standin.plug(args);
    for (auto& d : find_devices())
      if (d.instance_id == id) {
        if (instance) *instance = id;
        return d.control_path;
      }
    ADD_FAILURE() << "plugged device not listed";
    return u"";
  }

  StandIn standin;
};

struct IoResult {
  BOOL ok;
  DWORD error;
  DWORD bytes;
};

inline IoResult ioctl(HANDLE h, DWORD code, const void* in, DWORD in_size, void* out, DWORD out_size) {
  DWORD bytes = 0xDEADBEEF;
  SetLastError(0);
  BOOL ok = DeviceIoControl(h, code, const_cast<void*>(in), in_size, out, out_size, &bytes, nullptr);
  return {ok, ok ? 0 : GetLastError(), bytes};
}

}  // namespace xqt
