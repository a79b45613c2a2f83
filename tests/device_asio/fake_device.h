// A scriptable device of the package's driver, served from the test process
// through the device stand-in framework: every answer of the control path
// can be bent (sizes, counts, refusals) to show how the driver checks what
// arrives from a device.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "device_asio/device_channel.h"
#include "platform/device_tree.h"
#include "platform/win32.h"
#include "sim/devkit/devkit.h"
#include "tests/testlib/testlib.h"

namespace drvt {

struct FakeSpec {
  std::u16string instanceId;
  std::u16string service = u"Sevrin_XQ_Lark_Wren";
  std::u16string description = u"Sevrin Fake";
  std::u16string reference = u"{3511542A-5565-41DA-B101-279CB14B90B1}";
  std::u16string name = u"Fake";
  UINT nameCount = 0xFFFFFFFF;  // the count the name reply gives; default: the name's length
  bool shortNameOk = false;
  UINT rateMin = 44100, rateMax = 96000, currentRate = 44100;
  std::set<UINT> rates = {44100, 48000, 88200, 96000};
  UINT inputs = 2, outputs = 2, inputBits = 24, outputBits = 24;
  UINT dsd = 0;
  UINT extraLatency = 0;
  UINT extraLatencyBytes = 4;
  UINT info = 0x01020304;
  UINT syncPoint = 0;
  UINT streamError = 0;
  std::set<DWORD> refuse;  // control codes answered with ERROR_GEN_FAILURE
};

class FakeDevice : public devkit::Device, public std::enable_shared_from_this<FakeDevice> {
 public:
  explicit FakeDevice(FakeSpec s) : spec(std::move(s)) {}

  class Control : public devkit::File {
   public:
    explicit Control(std::shared_ptr<FakeDevice> d) : dev_(std::move(d)) {}
    uint32_t ioctl(uint32_t code, const uint8_t* in, uint32_t in_size, uint8_t* out, uint32_t out_size,
                   uint32_t* returned) override {
      return dev_->answer(code, in, in_size, out, out_size, returned);
    }
    void read(const devkit::IoRequest& r) override {
      std::lock_guard<std::mutex> l(dev_->mutex);
      pending_.push_back(r.id);
      ++dev_->reads;
    }
    void write(const devkit::IoRequest& r) override {
      ++dev_->writes;
      complete(r.id, 0, r.size);
    }
    void cancel(uint32_t id) override {
      {
        std::lock_guard<std::mutex> l(dev_->mutex);
        auto it = std::find(pending_.begin(), pending_.end(), id);
        if (it == pending_.end()) return;
        pending_.erase(it);
      }
      complete(id, ERROR_OPERATION_ABORTED, 0);
    }
    uint32_t power(bool* on) override {
      *on = dev_->powered.load();
      return 0;
    }
    void closed() override {
      std::lock_guard<std::mutex> l(dev_->mutex);
      pending_.clear();
    }

   private:
    std::shared_ptr<FakeDevice> dev_;
    std::vector<uint32_t> pending_;
  };

  std::unique_ptr<devkit::File> open(const std::u16string& file, uint32_t, uint32_t* error) override {
    if (!xq::devtree::equal_nocase(file, u"asio")) {
      *error = ERROR_FILE_NOT_FOUND;
      return nullptr;
    }
    return std::make_unique<Control>(shared_from_this());
  }

  uint32_t answer(uint32_t code, const uint8_t* in, uint32_t in_size, uint8_t* out, uint32_t out_size,
                  uint32_t* returned) {
    std::lock_guard<std::mutex> l(mutex);
    *returned = 0;
    log.push_back(code);
    if (code == IOCTL_ASIODEV_GET_RATE_CAPS && in_size >= 4) {
      UINT r;
      std::memcpy(&r, in, 4);
      capsAsked.push_back(r);
    }
    if (spec.refuse.count(code)) return ERROR_GEN_FAILURE;
    auto u32 = [&](UINT v) -> uint32_t {
      if (out_size < 4) return ERROR_INSUFFICIENT_BUFFER;
      std::memcpy(out, &v, 4);
      *returned = 4;
      return 0;
    };
    switch (code) {
      case IOCTL_ASIODEV_GET_RATE_RANGE: {
        if (out_size < 8) return ERROR_INSUFFICIENT_BUFFER;
        UINT r[2] = {spec.rateMin, spec.rateMax};
        std::memcpy(out, r, 8);
        *returned = 8;
        return 0;
      }
      case IOCTL_ASIODEV_GET_SAMPLE_RATE:
        return u32(spec.currentRate);
      case IOCTL_ASIODEV_SET_SAMPLE_RATE:
        if (in_size != 4) return ERROR_INVALID_PARAMETER;
        std::memcpy(&spec.currentRate, in, 4);
        return 0;
      case IOCTL_ASIODEV_GET_DSD_SUPPORT:
        return u32(spec.dsd);
      case IOCTL_ASIODEV_GET_INFO_DWORD:
        return u32(spec.info);
      case IOCTL_ASIODEV_GET_STREAM_ERROR:
        return u32(spec.streamError);
      case IOCTL_ASIODEV_GET_SYNC_POINT:
        return u32(spec.syncPoint);
      case IOCTL_ASIODEV_SET_SYNC_POINT:
        if (in_size != 4) return ERROR_INVALID_PARAMETER;
        std::memcpy(&syncSet, in, 4);
        return 0;
      case IOCTL_ASIODEV_GET_EXTRA_LATENCY: {
        UINT n = spec.extraLatencyBytes < out_size ? spec.extraLatencyBytes : out_size;
        std::memcpy(out, &spec.extraLatency, n < 4 ? n : 4);
        *returned = n;
        return 0;
      }
      case IOCTL_ASIODEV_GET_RATE_CAPS: {
        if (in_size != 20 || out_size < 20) return ERROR_INVALID_PARAMETER;
        UINT rate;
        std::memcpy(&rate, in, 4);
        if (!spec.rates.count(rate)) return ERROR_NOT_SUPPORTED;
        UINT caps[5] = {rate, spec.outputs, spec.outputBits, spec.inputs, spec.inputBits};
        std::memcpy(out, caps, 20);
        *returned = 20;
        return 0;
      }
      case IOCTL_ASIODEV_GET_DEVICE_NAME: {
        UINT count = spec.nameCount == 0xFFFFFFFF ? static_cast<UINT>(spec.name.size()) : spec.nameCount;
        std::vector<uint8_t> reply(4 + 2 * spec.name.size() + 2, 0);
        std::memcpy(reply.data(), &count, 4);
        std::memcpy(reply.data() + 4, spec.name.data(), 2 * spec.name.size());
        // As long as the count says: the name, then zeros.
        size_t total = 2 * static_cast<size_t>(count) + 6;
        if (out_size < 4) return ERROR_INSUFFICIENT_BUFFER;
        size_t n = out_size < total ? out_size : total;
        std::memset(out, 0, n);
        std::memcpy(out, reply.data(), n < reply.size() ? n : reply.size());
        *returned = static_cast<uint32_t>(n);
        if (n == total) return 0;
        if (out_size == 6 && spec.shortNameOk) return 0;
        return ERROR_MORE_DATA;
      }
      case IOCTL_ASIODEV_PREPARE_STREAM:
        if (in_size != 18) return ERROR_INVALID_PARAMETER;
        std::memcpy(&params, in, 18);
        return 0;
      case IOCTL_ASIODEV_ACQUIRE:
      case IOCTL_ASIODEV_RELEASE:
      case IOCTL_ASIODEV_START_STREAM:
      case IOCTL_ASIODEV_STOP_STREAM:
      case IOCTL_ASIODEV_RELEASE_STREAM:
      case IOCTL_ASIODEV_BEGIN_CAPTURE:
      case IOCTL_ASIODEV_PING:
        return 0;
      default:
        return ERROR_INVALID_FUNCTION;
    }
  }

  std::vector<uint32_t> take_log() {
    std::lock_guard<std::mutex> l(mutex);
    std::vector<uint32_t> out;
    out.swap(log);
    return out;
  }
  size_t count(uint32_t code) {
    std::lock_guard<std::mutex> l(mutex);
    return static_cast<size_t>(std::count(log.begin(), log.end(), code));
  }

  FakeSpec spec;
  std::mutex mutex;
  std::vector<uint32_t> log;
  std::vector<UINT> capsAsked;
  StreamParams params{};
  UINT syncSet = 0xFFFFFFFF;
  std::atomic<bool> powered{true};
  std::atomic<int> reads{0}, writes{0};
};

// The test's own device server; devices are removed and the server stopped on every path.
class FakeBus {
 public:
  FakeBus() {
    std::string error;
    name_ = xqt::to_utf8(xqt::unique_name("fakeaudio"));
    started_ = server_.start(name_, &error);
    EXPECT_TRUE(started_) << error;
  }
  ~FakeBus() { server_.stop(); }

  std::shared_ptr<FakeDevice> plug(FakeSpec spec) {
    auto dev = std::make_shared<FakeDevice>(spec);
    xq::devtree::Node node;
    node.instance_id = spec.instanceId;
    node.enumerator = u"USB";
    node.service = spec.service;
    node.description = spec.description;
    node.friendly_name = spec.description;
    node.present = true;
    xq::devtree::Interface itf;
    itf.class_guid = KSCATEGORY_AUDIO;
    itf.reference = spec.reference;
    itf.path = xq::devtree::interface_path(spec.instanceId, KSCATEGORY_AUDIO, spec.reference);
    node.interfaces.push_back(itf);
    std::string error;
    EXPECT_TRUE(server_.add_device(dev, node, &error)) << error;
    return dev;
  }
  void unplug(const std::u16string& id) { server_.remove_device(id); }
  // The control path the driver derives from the interface path.
  static std::u16string control_path(const std::u16string& instanceId) {
    std::u16string p = xq::devtree::interface_path(instanceId, KSCATEGORY_AUDIO, u"");
    return p + u"\\asio";
  }

 private:
  devkit::Server server_;
  std::string name_;
  bool started_ = false;
};

}  // namespace drvt
