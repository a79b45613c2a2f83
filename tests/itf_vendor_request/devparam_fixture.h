// Helpers of the device parameter library's tests with the device stand-in:
// the vendor requests it logged, and a test with its own stand-in (the
// settings key and the library loader are in devparam_lib.h).
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "platform/win32.h"
#include "tests/itf_vendor_request/devparam_lib.h"
#include "tests/platform/device_fixture.h"
#include "tests/testlib/testlib.h"

namespace dpt {

// One vendor-set property request of the stand-in's log.
struct LoggedRequest {
  uint32_t id = 0, flags = 0;
  std::string instance;  // hex of the data after the KSPROPERTY header
  uint32_t error = 0;
  std::string out;  // hex of the reply
};

inline std::vector<LoggedRequest> vendor_requests(const std::string& log) {
  // The set {DF63878C-CBB4-47E1-94E6-9BF55F7BD0F7} as it lies in memory.
  static const std::string kSet = "8C8763DFB4CBE14794E69BF55F7BD0F7";
  std::vector<LoggedRequest> out;
  size_t pos = 0;
  while ((pos = log.find("ksproperty in=", pos)) != std::string::npos) {
    size_t end = log.find('\n', pos);
    std::string line = log.substr(pos, end == std::string::npos ? std::string::npos : end - pos);
    pos = end == std::string::npos ? log.size() : end;
    std::string in = line.substr(14, line.find(' ', 14) - 14);
    if (in.size() < 48 || in.compare(0, 32, kSet) != 0) continue;
    auto le32 = [&](size_t at) {
      uint32_t v = 0;
      for (int b = 3; b >= 0; --b) v = v * 256 + std::stoul(in.substr(at + 2 * b, 2), nullptr, 16);
      return v;
    };
    LoggedRequest r;
    r.id = le32(32);
    r.flags = le32(40);
    r.instance = in.substr(48);
    size_t e = line.find("error=");
    if (e != std::string::npos) r.error = static_cast<uint32_t>(std::stoul(line.substr(e + 6)));
    size_t o = line.find(" out=");
    if (o != std::string::npos) r.out = line.substr(o + 5);
    out.push_back(r);
  }
  return out;
}

// The 8-byte packets of the USB request property, in order, as hex.
inline std::vector<std::string> usb_packets(const std::string& log) {
  std::vector<std::string> out;
  for (auto& r : vendor_requests(log))
    if (r.id == 6) out.push_back(r.instance);
  return out;
}

// The rates sent with a SET of the rate property, in order.
inline std::vector<uint32_t> rate_sets(const std::string& log) {
  std::vector<uint32_t> out;
  for (auto& r : vendor_requests(log)) {
    if (r.id != 5 || r.flags != 2 || r.instance.size() < 8) continue;
    uint32_t v = 0;
    for (int b = 3; b >= 0; --b) v = v * 256 + std::stoul(r.instance.substr(2 * b, 2), nullptr, 16);
    out.push_back(v);
  }
  return out;
}

// The device's rate as the stand-in holds it (the device plugged last, or the
// one of --id N); 0 when unknown.
inline uint32_t device_rate(xqt::StandIn& standin, const std::string& which = "") {
  std::string d = standin.cmd("devices");
  size_t at = which.empty() ? d.rfind(" rate=") : d.find(" rate=", d.find("id=" + which + " "));
  return at == std::string::npos ? 0 : static_cast<uint32_t>(std::stoul(d.substr(at + 6)));
}

// A test with its own stand-in, a clean settings key, and the library to load.
class DevparamTest : public xqt::DeviceTest {
 protected:
  void SetUp() override {
    xqt::DeviceTest::SetUp();
    delete_key();
  }
  void TearDown() override {
    lib.unload();
    xqt::DeviceTest::TearDown();
  }
  // The stand-in's log of the device plugged last (or of --id N), cleared after reading.
  std::string take_log(const std::string& which = "") { return standin.cmd("log --clear" + which); }
  uint32_t device_rate(const std::string& which = "") { return dpt::device_rate(standin, which); }

  Devparam lib;
};

}  // namespace dpt
