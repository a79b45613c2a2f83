// The device: control requests, the vendor property set, and the stream clock.
#include "sim/usbaudio/usbaudio.h"

#include <pthread.h>
#include <sched.h>
#include <time.h>

#include <cmath>
#include <cstdlib>
#include <cstdio>
#include <cstring>

#include "platform/internal/dev_proto.h"
#include "platform/setupapi.h"
#include "platform/winerror.h"
#include "xq_build_ids.h"

namespace usbaudio {
namespace {

constexpr const char16_t* kAsioFile = u"asio";
constexpr const char16_t* kFilterRef = u"{3511542A-5565-41DA-B101-279CB14B90B1}";
// Kept in ascending order: the first and the fourth entry are reported as the ends of the range.
constexpr uint32_t kRates[] = {44100, 48000, 88200, 96000};

// The product string must be hexadecimal digits, because IOCTL_GET_INFO_DWORD parses it as a
// number.
const ModelInfo kModels[] = {
    {"lark", "XQ-Lark", XQ_LARK_PRODUCT_ID_STR, 2},
    {"wren", "XQ-Wren", XQ_WREN_PRODUCT_ID_STR, 4},
};

// Kernel-streaming records as the filter answers them.
const GUID kPinSet = {0x8C134960, 0x51AD, 0x11CF, {0x87, 0x8A, 0x94, 0xF8, 0x01, 0xC1, 0x00, 0x00}};
const GUID kVendorSet = {0xDF63878C, 0xCBB4, 0x47E1, {0x94, 0xE6, 0x9B, 0xF5, 0x5F, 0x7B, 0xD0, 0xF7}};
const GUID kAudioType = {0x73647561, 0x0000, 0x0010, {0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71}};
const GUID kPcmSubtype = {0x00000001, 0x0000, 0x0010, {0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71}};
const GUID kWaveSpecifier = {0x05589F81, 0xC356, 0x11CE, {0xBF, 0x01, 0x00, 0xAA, 0x00, 0x55, 0x59, 0x5A}};
// ks_locked() compares the whole flags word with these, so a combination of flags is refused.
constexpr uint32_t kGet = 1, kSet = 2, kBasicSupport = 0x200;

// Copied with memcpy because a field in a request need not be aligned. The value is taken in the
// host's byte order.
uint32_t rd32(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}
uint16_t rd16(const uint8_t* p) {
  uint16_t v;
  std::memcpy(&v, p, 2);
  return v;
}
void wr32(uint8_t* p, uint32_t v) { std::memcpy(p, &v, 4); }

// The same clock that clock_nanosleep waits on, so a deadline computed from this value can be
// passed to it directly. Changes to the wall clock do not move it.
int64_t now_ns() {
  timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec;
}

std::string hex(const uint8_t* p, uint32_t n) {
  static const char* d = "0123456789ABCDEF";
  std::string s;
  // At most 256 bytes are written out, so a large buffer cannot fill the log with one line.
  for (uint32_t i = 0; i < n && i < 256; ++i) {
    s += d[p[i] >> 4];
    s += d[p[i] & 15];
  }
  if (n > 256) s += "...";
  return s;
}

// Depends on nothing but the text, so a model and id get the same instance id in every run;
// std::hash makes no such promise. The multiplication is meant to wrap.
uint64_t fnv(const std::string& s) {
  uint64_t h = 1469598103934665603ull;
  for (unsigned char c : s) h = (h ^ c) * 1099511628211ull;
  return h;
}

// Sample packing: little-endian, the top bytes of a 32-bit value.
inline void put_sample(uint8_t* p, uint32_t bps, double v) {
  // Clamped first, because a scaled value outside the 32-bit range could not be converted. With
  // the factor 2^31 - 1, full scale becomes 0x7FFFFFFF and does not overflow.
  if (v > 1.0) v = 1.0;
  if (v < -1.0) v = -1.0;
  int32_t s = static_cast<int32_t>(std::lrint(v * 2147483647.0));
  uint32_t u = static_cast<uint32_t>(s);
  // With two bytes the shifts are 16 and 24, so 0.5, which is 0x40000000, is stored as 00 40.
  for (uint32_t b = 0; b < bps; ++b) p[b] = static_cast<uint8_t>(u >> (8 * (4 - bps + b)));
}
inline double get_sample(const uint8_t* p, uint32_t bps) {
  // The reverse of put_sample(): the missing low bytes are zero, so each width has the same full
  // scale.
  uint32_t u = 0;
  for (uint32_t b = 0; b < bps; ++b) u |= static_cast<uint32_t>(p[b]) << (8 * (4 - bps + b));
  return static_cast<int32_t>(u) / 2147483648.0;
}

}  // namespace

const LatencyRow kLatencyRows[4] = {
    {44100, 22, 64, 448, 2048, 4420},
    {48000, 24, 64, 465, 2048, 4419},
    {88200, 44, 64, 639, 2048, 6636},
    {96000, 48, 64, 662, 2048, 6647},
};

// Draws a straight line through the two measured points of the rate's row. At 48000 and 256
// frames: 3954 * 192 / 1984 is 382, plus 465 makes 847. A rate without a row gives 0.
uint32_t reported_round_trip(uint32_t rate, uint32_t frames) {
  for (auto& r : kLatencyRows) {
    if (r.rate != rate) continue;
    // Input plus output latency as the driver computes it (u32, truncating).
    return (r.round_trip_b - r.round_trip_a) * (frames - r.buffer_a) / (r.buffer_b - r.buffer_a) + r.round_trip_a;
  }
  return 0;
}

// The pointer goes into a static table, so it stays valid for the whole run. The key must match
// exactly, case included.
const ModelInfo* find_model(const std::string& key) {
  for (auto& m : kModels)
    if (key == m.key) return &m;
  return nullptr;
}

// Files ------------------------------------------------------------------------

class UsbAudioDevice::ControlFile : public devkit::File {
 public:
  explicit ControlFile(std::shared_ptr<UsbAudioDevice> d) : dev(std::move(d)) {}
  uint32_t ioctl(uint32_t code, const uint8_t* in, uint32_t in_size, uint8_t* out, uint32_t out_size,
                 uint32_t* returned) override {
    // The file passes itself along because a stream belongs to one handle, and the device has to
    // tell the handles apart.
    return dev->control_ioctl(this, code, in, in_size, out, out_size, returned);
  }
  void read(const devkit::IoRequest& r) override { dev->stream_read(this, r); }
  void write(const devkit::IoRequest& r) override { dev->stream_write(this, r); }
  void cancel(uint32_t id) override { dev->stream_cancel(this, id); }
  bool clocked() const override { return dev->clocked(this); }
  uint32_t power(bool* on) override { return dev->power_state(on); }
  void closed() override { dev->file_closed(this, "asio"); }
  // Keeps the device alive as long as a handle is open, even after it was unplugged.
  std::shared_ptr<UsbAudioDevice> dev;
};

class UsbAudioDevice::FilterFile : public devkit::File {
 public:
  explicit FilterFile(std::shared_ptr<UsbAudioDevice> d) : dev(std::move(d)) {}
  uint32_t ioctl(uint32_t code, const uint8_t* in, uint32_t in_size, uint8_t* out, uint32_t out_size,
                 uint32_t* returned) override {
    *returned = 0;
    if (code != IOCTL_KS_PROPERTY_CODE) return ERROR_INVALID_FUNCTION;
    return dev->ks_property(in, in_size, out, out_size, returned);
  }
  uint32_t power(bool* on) override { return dev->power_state(on); }
  void closed() override { dev->file_closed(this, "filter"); }
  std::shared_ptr<UsbAudioDevice> dev;
};

// Device -----------------------------------------------------------------------

UsbAudioDevice::UsbAudioDevice(PlugOptions options) : options_(std::move(options)) {
  char tail[64];
  // The id is hashed together with the model, so a lark and a wren of the same number differ in
  // this part too.
  uint64_t h = fnv(std::string(options_.model->key) + "/" + std::to_string(options_.id));
  std::snprintf(tail, sizeof tail, "7&%08X&0&%04u", static_cast<unsigned>(h & 0xFFFFFFFFu),
                static_cast<unsigned>(options_.id % 10000));
  std::string id = std::string("USB\\VID_") + XQ_USB_VENDOR_ID_STR + "&PID_" + options_.model->product + "&MI_00\\" + tail;
  // A given instance id replaces the built one as a whole, not just its tail.
  instance_id_ = xq::devtree::widen(options_.instance_id.empty() ? id : options_.instance_id);
  // Filled in here once, because node() publishes this name and open() compares against it.
  if (options_.reference.empty()) options_.reference = xq::devtree::narrow(kFilterRef);
  if (options_.name.empty()) options_.name = options_.model->name;
  peaks_.assign(outputs(), 0.0f);
  phase_.assign(8, 0.0);
}

// A running clock thread has to be joined before the members go, as destroying a joinable
// std::thread ends the process. The lock is released first, since removed() takes it itself.
UsbAudioDevice::~UsbAudioDevice() {
  std::unique_lock lock(mutex_);
  if (running_) {
    lock.unlock();
    removed();
  }
}

xq::devtree::Node UsbAudioDevice::node() const {
  xq::devtree::Node n;
  n.instance_id = instance_id_;
  n.enumerator = u"USB";
  n.setup_class = GUID_DEVCLASS_MEDIA;
  n.service = xq::devtree::widen(options_.service.empty() ? "Sevrin_XQ_Lark_Wren" : options_.service);
  n.description = xq::devtree::widen(options_.description.empty() ? std::string("Sevrin ") + options_.model->name
                                                                  : options_.description);
  n.friendly_name = n.description;
  std::string base = std::string("USB\\VID_") + XQ_USB_VENDOR_ID_STR + "&PID_" + options_.model->product;
  n.hardware_ids = {xq::devtree::widen(base + "&REV_0100&MI_00"), xq::devtree::widen(base + "&MI_00")};
  // Given hardware ids replace both defaults; they are not added to them.
  if (!options_.hardware_ids.empty()) {
    n.hardware_ids.clear();
    for (auto& h : options_.hardware_ids) n.hardware_ids.push_back(xq::devtree::widen(h));
  }
  n.compatible_ids = {u"USB\\Class_01&SubClass_01&Prot_20", u"USB\\Class_01&SubClass_01", u"USB\\Class_01"};
  n.present = true;
  // Each category gets an interface of its own, with the same reference name, so all of them open
  // the same filter.
  auto add = [&](const GUID& g) {
    xq::devtree::Interface i;
    i.class_guid = g;
    i.reference = xq::devtree::widen(options_.reference);
    i.path = xq::devtree::interface_path(instance_id_, g, i.reference);
    n.interfaces.push_back(i);
  };
  add(KSCATEGORY_AUDIO);
  add(KSCATEGORY_RENDER);
  if (inputs()) add(KSCATEGORY_CAPTURE);
  // Windows' audio endpoints of the device: playback always, recording with inputs.
  for (int flow = 0; flow < (inputs() ? 2 : 1); ++flow) {
    xq::devtree::EndpointDecl e;
    e.flow = flow;
    e.name = flow ? u"Line In" : u"Speakers";
    e.adapter = xq::devtree::widen(std::string("Sevrin ") + options_.model->name);
    e.channels = static_cast<uint16_t>(options_.model->channels);
    e.bits = 24;
    e.rates = {44100, 48000, 88200, 96000};
    n.endpoints.push_back(e);
  }
  return n;
}

// The name decides the kind of file, ignoring case: the stream file or the filter. Both hold
// shared_from_this(), so the device must be owned by a shared_ptr. Refused names are logged as
// well.
std::unique_ptr<devkit::File> UsbAudioDevice::open(const std::u16string& name, uint32_t, uint32_t* error) {
  std::lock_guard lock(mutex_);
  if (removed_) {
    *error = ERROR_DEVICE_NOT_CONNECTED;
    return nullptr;
  }
  std::unique_ptr<devkit::File> f;
  if (xq::devtree::equal_nocase(name, kAsioFile)) f = std::make_unique<ControlFile>(shared_from_this());
  else if (xq::devtree::equal_nocase(name, xq::devtree::widen(options_.reference)))
    f = std::make_unique<FilterFile>(shared_from_this());
  if (!f) {
    *error = ERROR_FILE_NOT_FOUND;
    log_locked("open refused \"" + xq::devtree::narrow(name) + "\"");
    return nullptr;
  }
  ++opens_;
  log_locked(std::string("open ") + (dynamic_cast<ControlFile*>(f.get()) ? "asio" : "filter"));
  return f;
}

// The flag is set before anything else, because stop_locked() releases the mutex while it joins
// the clock: a call that slips in there is already refused. After that the queued transfers fail,
// and a recording under way is written out.
void UsbAudioDevice::removed() {
  std::unique_lock lock(mutex_);
  removed_ = true;
  if (running_) stop_locked(ERROR_DEVICE_NOT_CONNECTED);
  fail_pending_locked(ERROR_DEVICE_NOT_CONNECTED);
  if (recording_) {
    // record_stop() takes the mutex itself, so it has to be free here.
    lock.unlock();
    std::string ignored;
    record_stop(&ignored);
  }
}

void UsbAudioDevice::file_closed(devkit::File* f, const char* what) {
  std::unique_lock lock(mutex_);
  ++closes_;
  log_locked(std::string("close ") + what);
  // A filter file owns no stream and queues no transfers, so there is nothing more to undo for it.
  auto* cf = dynamic_cast<ControlFile*>(f);
  if (!cf) return;
  if (acquired_by_ == cf) acquired_by_ = nullptr;
  // A stop on another thread may still be ending the clock: it must be done with this handle.
  if (clocked_.load(std::memory_order_seq_cst) == cf) clocked_.store(nullptr, std::memory_order_seq_cst);
  if (taking_.load(std::memory_order_seq_cst)) {
    // The requests being taken can come back through stream_read() or stream_write(), which need
    // the mutex; waiting with it held could block both threads.
    lock.unlock();
    while (taking_.load(std::memory_order_seq_cst)) sched_yield();
    lock.lock();
  }
  if (stream_owner_ == cf) {
    // The owner's handle closed: the stream ends with it.
    if (running_) stop_locked(ERROR_OPERATION_ABORTED);
    prepared_ = false;
    stream_owner_ = nullptr;
  }
  // After the stop: the clock's last period may have taken requests the handle queued.
  fail_pending_locked(ERROR_OPERATION_ABORTED, cf);
}

void UsbAudioDevice::log_locked(const std::string& line) {
  // A lock of its own, so the log can be read without the device's mutex. Where both are held,
  // mutex_ is taken first. A full log drops the new lines, not the old ones.
  std::lock_guard<std::mutex> lock(log_mutex_);
  if (log_.size() < 100000) log_.push_back(line);
}

// No timer brings the power back: the first call after the time has passed switches it on. A
// power_back_ns_ of 0 means no return is planned, and the device stays off until told otherwise.
bool UsbAudioDevice::powered_locked() {
  if (!powered_ && power_back_ns_ && now_ns() >= power_back_ns_) {
    powered_ = true;
    power_back_ns_ = 0;
  }
  return powered_;
}

uint32_t UsbAudioDevice::power_state(bool* on) {
  std::lock_guard lock(mutex_);
  if (removed_) return ERROR_DEVICE_NOT_CONNECTED;
  *on = powered_locked();
  return 0;
}

bool UsbAudioDevice::rate_supported(uint32_t rate) const {
  for (uint32_t r : kRates)
    if (r == rate) return true;
  return false;
}

uint32_t UsbAudioDevice::set_rate_locked(uint32_t rate) {
  // A refuse_rate_ of 0 means that no rate is singled out.
  if (!rate_supported(rate) || (refuse_rate_ && rate == refuse_rate_)) return ERROR_NOT_SUPPORTED;
  if (rate == rate_) return 0;
  if (running_) {
    // The clock goes on from the current period at the new rate.
    base_ns_ = base_ns_ + static_cast<int64_t>((static_cast<__int128>(period_k_ - base_k_) * frames_ * 1000000000) / rate_);
    base_k_ = period_k_;
    loop_delay_ = 0;
  }
  rate_ = rate;
  if (prepared_) {
    // The round trip depends on the rate, so the loopback delay has to follow it.
    uint32_t rt = reported_round_trip(rate_, frames_);
    loop_delay_ = rt > 2 * frames_ ? rt - 2 * frames_ : 0;
  }
  return 0;
}

uint32_t UsbAudioDevice::control_ioctl(ControlFile* f, uint32_t code, const uint8_t* in, uint32_t in_size,
                                       uint8_t* out, uint32_t out_size, uint32_t* returned) {
  // Stopping a stream inside dispatch_locked() releases this lock for a while, so the state read
  // before such a call may have changed after it.
  std::unique_lock lock(mutex_);
  *returned = 0;
  uint32_t error;
  if (removed_) error = ERROR_DEVICE_NOT_CONNECTED;
  else if (fail_count_ && fail_code_ == code) {
    // An injected failure is used up only by calls with the chosen code, and it takes precedence
    // over the power check. A count of 2 fails two such calls, and the third goes through.
    --fail_count_;
    error = ERROR_GEN_FAILURE;
  } else if (!powered_locked()) error = ERROR_NOT_READY;
  else error = dispatch_locked(f, code, in, in_size, out, out_size, returned);
  char head[96];
  std::snprintf(head, sizeof head, "ioctl 0x%06X in=", code);
  log_locked(std::string(head) + hex(in, in_size) + " out_size=" + std::to_string(out_size) +
             " -> error=" + std::to_string(error) + " bytes=" + std::to_string(*returned) + " out=" +
             hex(out, *returned));
  return error;
}

uint32_t UsbAudioDevice::dispatch_locked(ControlFile* f, uint32_t code, const uint8_t* in, uint32_t in_size,
                                         uint8_t* out, uint32_t out_size, uint32_t* returned) {
  // The reply for all codes that answer one 32-bit value. On a short buffer nothing is written and
  // *returned stays 0.
  auto reply32 = [&](uint32_t v) -> uint32_t {
    if (out_size < 4) return ERROR_INSUFFICIENT_BUFFER;
    wr32(out, v);
    *returned = 4;
    return 0;
  };
  switch (code) {
    case IOCTL_SET_SAMPLE_RATE:
      if (in_size != 4) return ERROR_INVALID_PARAMETER;
      return set_rate_locked(rd32(in));
    case IOCTL_GET_RATE_RANGE:
      if (out_size < 8) return ERROR_INSUFFICIENT_BUFFER;
      wr32(out, kRates[0]);
      wr32(out + 4, kRates[3]);
      *returned = 8;
      return 0;
    case IOCTL_GET_RATE_CAPS: {
      if (in_size != 20) return ERROR_INVALID_PARAMETER;
      if (out_size < 20) return ERROR_INSUFFICIENT_BUFFER;
      uint32_t rate = rd32(in);
      if (!rate_supported(rate)) return ERROR_NOT_SUPPORTED;
      wr32(out, rate);
      wr32(out + 4, outputs());
      wr32(out + 8, options_.bits);
      wr32(out + 12, inputs());
      wr32(out + 16, inputs() ? options_.bits : 0);
      *returned = 20;
      return 0;
    }
    case IOCTL_GET_SAMPLE_RATE: return reply32(rate_);
    case IOCTL_GET_DSD_SUPPORT: return reply32(options_.dsd ? 1 : 0);
    case IOCTL_GET_DEVICE_NAME: {
      // Cut to 127 characters, so that the count, the name and its terminating zero fit the reply:
      // 4 + 254 + 2 bytes.
      std::u16string name = xq::devtree::widen(options_.name).substr(0, 127);
      uint32_t n = static_cast<uint32_t>(name.size());
      uint8_t reply[4 + 2 * 128 + 2] = {};
      wr32(reply, n);
      std::memcpy(reply + 4, name.data(), 2 * n);
      // Four bytes for the count and two for the terminator: "XQ-Lark" has 7 characters and takes
      // 20 bytes.
      uint32_t total = 2 * n + 6;
      if (out_size < 4) return ERROR_INSUFFICIENT_BUFFER;
      if (out_size >= total) {
        std::memcpy(out, reply, total);
        *returned = total;
        return 0;
      }
      // The count and as much of the name as fits.
      std::memcpy(out, reply, out_size);
      *returned = out_size;
      // Six bytes hold the count and one character. With the option set, a call of just that size
      // counts as a success though the name is cut.
      if (out_size == 6 && options_.short_name_ok) return 0;
      return ERROR_MORE_DATA;
    }
    case IOCTL_GET_INFO_DWORD:
      // The product number fills the upper half and the firmware version the lower: version 1.23
      // gives 0x0123 there.
      return reply32((static_cast<uint32_t>(std::stoul(options_.model->product, nullptr, 16)) << 16) |
                     (static_cast<uint32_t>(options_.fw_major) << 8) | options_.fw_minor);
    case IOCTL_ACQUIRE:
      acquired_by_ = f;
      return 0;
    case IOCTL_RELEASE:
      if (acquired_by_ == f) acquired_by_ = nullptr;
      return 0;
    case IOCTL_PREPARE_STREAM: {
      if (in_size != 18) return ERROR_INVALID_PARAMETER;
      uint32_t frames = rd32(in), has_in = rd32(in + 4), has_out = rd32(in + 8), percent = rd32(in + 12);
      uint16_t dsd = rd16(in + 16);
      if (frames < 16 || frames > 8192 || has_in > 1 || has_out > 1 || dsd > 1 || percent > 100)
        return ERROR_INVALID_PARAMETER;
      // A stream needs at least one direction, and can ask only for what this device was plugged
      // with.
      if ((has_in && !inputs()) || (!has_in && !has_out) || (dsd && !options_.dsd)) return ERROR_INVALID_PARAMETER;
      if (stream_owner_ && stream_owner_ != f) return ERROR_BUSY;
      // The owner may prepare again with other values, but not while the clock is using the
      // present ones.
      if (running_) return ERROR_BUSY;
      stream_owner_ = f;
      frames_ = frames;
      has_in_ = has_in;
      has_out_ = has_out;
      percent_ = percent;
      stream_dsd_ = dsd != 0;
      // The size in bytes of one transfer in each direction. stream_read() and stream_write()
      // accept exactly this, so the period code can copy whole blocks without checking again.
      in_block_ = has_in ? inputs() * frames * bytes_per_sample() : 0;
      out_block_ = has_out ? outputs() * frames * bytes_per_sample() : 0;
      if (in_block_ > xq::devproto::kSlotSize || out_block_ > xq::devproto::kSlotSize) {
        stream_owner_ = nullptr;
        return ERROR_INVALID_PARAMETER;
      }
      uint32_t rt = reported_round_trip(rate_, frames_);
      // The reported round trip includes two buffers, so the ring has to add only the rest: at
      // 48000 and 256 frames, 847 - 512 leaves 335. The result is held at 0 where the buffers
      // already exceed the total.
      loop_delay_ = rt > 2 * frames_ ? rt - 2 * frames_ : 0;
      // Rounded up to a power of two, because positions are wrapped with a bit mask: 256 frames
      // ask for 9216 and get 16384. Each sample has a slot of four bytes, whatever its packing.
      ring_frames_ = 1;
      while (ring_frames_ < 4 * frames_ + 8192) ring_frames_ <<= 1;
      ring_.assign(static_cast<size_t>(ring_frames_) * outputs() * 4, 0);
      prepared_ = true;
      return 0;
    }
    case IOCTL_START_STREAM:
      if (!prepared_ || stream_owner_ != f) return ERROR_NOT_READY;
      // Starting twice is no error; the running clock is left as it is.
      if (!running_) start_locked();
      return 0;
    case IOCTL_BEGIN_CAPTURE:
      if (!running_ || stream_owner_ != f) return ERROR_NOT_READY;
      // Only the first call counts. A stream without inputs has been running since its start and
      // needs no signal.
      if (has_in_ && !capturing_) {
        capturing_ = true;
        // The capture clock starts now: the first block is one period away.
        base_ns_ = now_ns();
        base_k_ = period_k_ = 0;
        frame_pos_ = 0;
      }
      return 0;
    case IOCTL_STOP_STREAM:
      if (stream_owner_ != f) return ERROR_NOT_READY;
      if (running_) stop_locked(ERROR_OPERATION_ABORTED);
      return 0;
    case IOCTL_RELEASE_STREAM:
      // Releasing when nothing is prepared succeeds, so a second release does no harm; a stream
      // held by another handle is left alone.
      if (stream_owner_ != f) return prepared_ ? ERROR_BUSY : 0;
      if (running_) stop_locked(ERROR_OPERATION_ABORTED);
      // Transfers may have been queued before any start, and then no stop has ended them.
      fail_pending_locked(ERROR_OPERATION_ABORTED, f);
      prepared_ = false;
      stream_owner_ = nullptr;
      return 0;
    // Unlike the other values, this one is cut to the size of the buffer and still succeeds.
    case IOCTL_GET_EXTRA_LATENCY: {
      uint8_t v[4];
      wr32(v, extra_latency_ms_);
      uint32_t n = out_size < 4 ? out_size : 4;
      std::memcpy(out, v, n);
      *returned = n;
      return 0;
    }
    case IOCTL_PING: return 0;
    case IOCTL_GET_STREAM_ERROR: return reply32(stream_error_);
    case IOCTL_GET_SYNC_POINT: return reply32(sync_point_);
    case IOCTL_SET_SYNC_POINT:
      if (in_size != 4) return ERROR_INVALID_PARAMETER;
      sync_point_ = rd32(in);
      return 0;
    default: return ERROR_INVALID_FUNCTION;
  }
}

// Kernel streaming ---------------------------------------------------------------

uint32_t UsbAudioDevice::ks_property(const uint8_t* in, uint32_t in_size, uint8_t* out, uint32_t out_size,
                                     uint32_t* returned) {
  std::lock_guard lock(mutex_);
  *returned = 0;
  uint32_t error;
  if (removed_) error = ERROR_DEVICE_NOT_CONNECTED;
  else if (fail_count_ && fail_code_ == IOCTL_KS_PROPERTY_CODE) {
    --fail_count_;
    error = ERROR_GEN_FAILURE;
  } else if (!powered_locked()) error = ERROR_NOT_READY;
  else error = ks_locked(in, in_size, out, out_size, returned);
  log_locked("ksproperty in=" + hex(in, in_size) + " out_size=" + std::to_string(out_size) +
             " -> error=" + std::to_string(error) + " bytes=" + std::to_string(*returned) + " out=" + hex(out, *returned));
  return error;
}

uint32_t UsbAudioDevice::ks_locked(const uint8_t* in, uint32_t in_size, uint8_t* out, uint32_t out_size,
                                   uint32_t* returned) {
  // The request starts with 24 bytes: the set's GUID, the item's id and the flags. What follows
  // depends on the item.
  if (in_size < 24) return ERROR_INVALID_PARAMETER;
  GUID set;
  std::memcpy(&set, in, 16);
  uint32_t id = rd32(in + 16), flags = rd32(in + 20);
  const uint8_t* inst = in + 24;
  uint32_t inst_size = in_size - 24;
  bool get = flags == kGet, put = flags == kSet;
  if (flags == kBasicSupport) return ERROR_NOT_SUPPORTED;
  if (!get && !put) return ERROR_INVALID_PARAMETER;
  // An empty buffer asks for the size: the call fails with ERROR_MORE_DATA but reports the bytes
  // needed. A buffer that is merely too small gets no size.
  auto value = [&](const void* data, uint32_t size) -> uint32_t {
    if (out_size == 0) {
      *returned = size;  // size query
      return ERROR_MORE_DATA;
    }
    if (out_size < size) return ERROR_INSUFFICIENT_BUFFER;
    std::memcpy(out, data, size);
    *returned = size;
    return 0;
  };
  // Pin 0 plays and pin 1 captures, so a device without inputs has just the first.
  uint32_t pins = inputs() ? 2 : 1;
  if (xq::devtree::guid_equal(set, kPinSet)) {
    if (!get) return ERROR_NOT_SUPPORTED;
    if (id == 1) return value(&pins, 4);  // pin types
    // Everything below is about one pin, whose number comes first in the data after the header.
    // The pin count above was answered without it.
    if (inst_size < 8) return ERROR_INVALID_PARAMETER;
    uint32_t pin = rd32(inst);
    if (pin >= pins) return ERROR_NOT_FOUND;
    switch (id) {
      case 2: {  // data flow: pin 0 takes data in (render), pin 1 gives data out (capture)
        uint32_t flow = pin == 0 ? 1 : 2;
        return value(&flow, 4);
      }
      case 7: {  // communication: both are sinks
        uint32_t sink = 1;
        return value(&sink, 4);
      }
      case 3:
      case 13: {  // data ranges / constrained data ranges: one PCM range
        // Eight bytes with the total size and the number of entries, then one range of 88 bytes,
        // 96 in all. What is not set below stays zero.
        uint8_t buf[8 + 88] = {};
        wr32(buf, sizeof buf);
        wr32(buf + 4, 1);
        uint8_t* r = buf + 8;
        wr32(r, 88);
        wr32(r + 8, 0);
        std::memcpy(r + 16, &kAudioType, 16);
        std::memcpy(r + 32, &kPcmSubtype, 16);
        std::memcpy(r + 48, &kWaveSpecifier, 16);
        wr32(r + 64, pin == 0 ? outputs() : inputs());
        wr32(r + 68, options_.bits);
        wr32(r + 72, options_.bits);
        wr32(r + 76, kRates[0]);
        wr32(r + 80, kRates[3]);
        return value(buf, sizeof buf);
      }
      default: return ERROR_NOT_FOUND;
    }
  }
  if (!xq::devtree::guid_equal(set, kVendorSet)) return ERROR_NOT_FOUND;
  if (id == 5) {
    if (get) {
      uint8_t info[16];
      wr32(info, rate_);
      wr32(info + 4, kRates[0]);
      wr32(info + 8, kRates[3]);
      wr32(info + 12, options_.dsd ? 1 : 0);
      return value(info, 16);
    }
    if (inst_size < 4) return ERROR_INVALID_PARAMETER;
    // Takes the same path as the control file's request, so a refused rate and a running clock are
    // treated alike.
    return set_rate_locked(rd32(inst));
  }
  if (id != 6) return ERROR_NOT_FOUND;
  if (inst_size < 8) return ERROR_INVALID_PARAMETER;
  uint8_t type = inst[0], request = inst[1];
  uint16_t wvalue = rd16(inst + 2), windex = rd16(inst + 4), wlength = rd16(inst + 6);
  // Odd requests read and even ones write, mostly in pairs on one field: 4 sets what 3 returns.
  bool read = request % 2 == 1;
  if (request < 1 || request > 10) return ERROR_GEN_FAILURE;  // the firmware stalls the request
  // The direction is stated three times, by the flags, by the request's number and by the type
  // byte, and all three have to agree.
  if (read != get || type != (read ? 0xC0 : 0x40)) return ERROR_INVALID_PARAMETER;
  // The version takes two bytes and the other reads one. A write carries no data stage, as its
  // value travels in wvalue.
  uint32_t expect = request == 1 ? 2 : (read ? 1 : 0);
  if (wlength != expect) return ERROR_INVALID_PARAMETER;
  // Has no size query, unlike value(): an empty buffer is simply too small.
  auto reply = [&](uint8_t a, uint8_t b, uint32_t n) -> uint32_t {
    uint8_t d[2] = {a, b};
    if (out_size < n) return ERROR_INSUFFICIENT_BUFFER;
    std::memcpy(out, d, n);
    *returned = n;
    return 0;
  };
  switch (request) {
    case 1: return reply(options_.fw_major, options_.fw_minor, 2);
    case 2: return 0;
    case 3: return reply(auto_power_save_, 0, 1);
    case 4: auto_power_save_ = wvalue ? 1 : 0; return 0;
    // The index is tested before the array is touched; a bad one fails the way a stalled request
    // does.
    case 5: if (windex > 3) return ERROR_GEN_FAILURE; return reply(input_on_[windex], 0, 1);
    case 6: if (windex > 3) return ERROR_GEN_FAILURE; input_on_[windex] = wvalue ? 1 : 0; return 0;
    case 7: if (windex > 1) return ERROR_GEN_FAILURE; return reply(direct_monitor_[windex], 0, 1);
    case 8: if (windex > 1) return ERROR_GEN_FAILURE; direct_monitor_[windex] = wvalue ? 1 : 0; return 0;
    case 9: if (windex > 1) return ERROR_GEN_FAILURE; return reply(line_out_[windex], 0, 1);
    // Keeps the low byte of the value, where the other switches are reduced to 0 or 1.
    case 10: if (windex > 1) return ERROR_GEN_FAILURE; line_out_[windex] = static_cast<uint8_t>(wvalue); return 0;
  }
  return ERROR_GEN_FAILURE;
}

// Streams ----------------------------------------------------------------------

void UsbAudioDevice::stream_read(ControlFile* f, const devkit::IoRequest& r) {
  // An accepted read is not answered here: it waits in the queue until a period fills it. Only an
  // error completes it at once, so each request is completed in one place.
  std::lock_guard lock(mutex_);
  uint32_t error = 0;
  if (removed_) error = ERROR_DEVICE_NOT_CONNECTED;
  else if (!powered_locked()) error = ERROR_NOT_READY;
  else if (!prepared_ || stream_owner_ != f || !has_in_) error = ERROR_NOT_READY;
  else if (r.size != in_block_) error = ERROR_INVALID_PARAMETER;
  else if (!reads_.push({f, r})) error = ERROR_BUSY;
  else ++stream_reads_;
  if (error) f->complete(r.id, error, 0);
}

void UsbAudioDevice::stream_write(ControlFile* f, const devkit::IoRequest& r) {
  // The count recorded is the index of the capture block this one answers: after 3 reads it is 0,
  // the first block. A block written before any read gets -3, hence the signed type, and can never
  // push the answer count forward.
  std::lock_guard lock(mutex_);
  uint32_t error = 0;
  if (removed_) error = ERROR_DEVICE_NOT_CONNECTED;
  else if (!powered_locked()) error = ERROR_NOT_READY;
  else if (!prepared_ || stream_owner_ != f || !has_out_) error = ERROR_NOT_READY;
  else if (r.size != out_block_) error = ERROR_INVALID_PARAMETER;
  // A driver queues a block's next read before it answers the block: with the
  // two reads it queued first, its n-th answer comes after n + 3 reads.
  else if (!writes_.push({f, r, static_cast<int64_t>(stream_reads_) - 3})) error = ERROR_BUSY;
  if (error) f->complete(r.id, error, 0);
}

void UsbAudioDevice::stream_cancel(ControlFile* f, uint32_t id) {
  // The file and the id have to match together. A request that is no longer queued has been
  // completed already, so finding nothing is not an error.
  std::lock_guard lock(mutex_);
  for (auto* q : {&reads_, &writes_}) {
    for (size_t i = 0; i < q->size(); ++i) {
      if (q->at(i).file == f && q->at(i).req.id == id) {
        f->complete(id, ERROR_OPERATION_ABORTED, 0);
        q->erase(i);
        return;
      }
    }
  }
}

void UsbAudioDevice::fail_pending_locked(uint32_t error, ControlFile* only) {
  for (auto* q : {&reads_, &writes_}) {
    // The index moves on only when an entry is kept, because erasing one brings the next into its
    // place. Without a file given, the requests of all handles are failed.
    for (size_t i = 0; i < q->size();) {
      if (only && q->at(i).file != only) {
        ++i;
        continue;
      }
      q->at(i).file->complete(q->at(i).req.id, error, 0);
      q->erase(i);
    }
  }
}

void UsbAudioDevice::start_locked() {
  running_ = true;
  capturing_ = false;
  clock_stop_ = false;
  stream_error_ = 0;
  // The answer count and the delivered count number the blocks of one run; answer_late_locked()
  // compares them, so they start together.
  stream_answered_ = stream_delivered_ = stream_reads_ = 0;
  base_ns_ = now_ns();
  base_k_ = period_k_ = 0;
  frame_pos_ = 0;
  wav_pos_ = 0;
  std::fill(ring_.begin(), ring_.end(), 0);
  // The clock takes the owner's transfers as USB hardware does, at its frames:
  // queueing one wakes no thread here.
  clocked_.store(stream_owner_, std::memory_order_seq_cst);
  // The new thread first waits for the mutex the caller still holds, so it sees all of the state
  // set above.
  clock_ = std::thread([this] { clock_thread(); });
}

// The caller holds mutex_, and it is released during the join: the clock thread needs it to notice
// clock_stop_ and leave its loop. Whatever the caller knew about the state before may have changed
// on return.
void UsbAudioDevice::stop_locked(uint32_t pending_error) {
  clock_stop_ = true;
  running_ = false;
  capturing_ = false;
  clocked_.store(nullptr, std::memory_order_seq_cst);
  // Moved to a local variable, so nobody else can join the same thread while the mutex is free.
  std::thread t = std::move(clock_);
  fail_pending_locked(pending_error);
  if (t.joinable()) {
    mutex_.unlock();
    t.join();
    mutex_.lock();
  }
  // The owner's request thread takes its transfers again.
  if (stream_owner_) stream_owner_->clock_stopped();
}

static bool realtime_allowed() {
  // Only the exact value "0" switches real-time scheduling off; an unset variable or any other
  // text leaves it on.
  const char* env = std::getenv("XQ_REALTIME");
  return !(env && std::strcmp(env, "0") == 0);
}

// Two steps above stream_priority(), so under SCHED_FIFO the clock runs before the threads that
// serve the streams. 0 stands for normal scheduling.
int clock_priority() { return realtime_allowed() ? 90 : 0; }
int stream_priority() { return realtime_allowed() ? 88 : 0; }

void UsbAudioDevice::clock_thread() {
  // Best effort: a real-time slot when the system grants one.
  if (int priority = clock_priority()) {
    sched_param sp{};
    sp.sched_priority = priority;
    pthread_setschedparam(pthread_self(), SCHED_FIFO, &sp);
  }
  std::unique_lock lock(mutex_);
  while (!clock_stop_) {
    // Capture-paced streams wait for their capture to begin.
    bool waiting = has_in_ && !capturing_;
    // Each deadline is counted from the base, not from the last wake-up, so neither lateness nor
    // rounding adds up: at 48000 with 480 frames they fall 10, 20 and 30 ms after it. While
    // waiting for the capture to begin, the loop looks again each millisecond.
    int64_t deadline = waiting ? now_ns() + 1000000
                               : base_ns_ + static_cast<int64_t>((static_cast<__int128>(period_k_ - base_k_ + 1) *
                                                                  frames_ * 1000000000) / rate_);
    // Sleeps without the lock, so that requests and commands are served between periods.
    lock.unlock();
    timespec ts{static_cast<time_t>(deadline / 1000000000), static_cast<long>(deadline % 1000000000)};
    // The deadline is absolute, so a sleep broken off by a signal can be repeated with the same
    // value.
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) == EINTR) {
    }
    // What the host queued since the last period, in before this one runs.
    taking_.fetch_add(1, std::memory_order_seq_cst);
    devkit::File* owner = clocked_.load(std::memory_order_seq_cst);
    uint32_t taken = owner ? owner->take_requests() : 0;
    taking_.fetch_sub(1, std::memory_order_seq_cst);
    lock.lock();
    clock_taken_ += taken;
    // The stop may have come during the sleep, in which case no further period may run.
    if (clock_stop_) break;
    if (waiting) continue;
    if (!powered_locked()) {
      // Power lost: the stream stops with an error the host can read.
      stream_error_ = 1;
      fail_pending_locked(ERROR_NOT_READY);
      continue;
    }
    run_period_locked();
    ++period_k_;
    // Woken more than a period late (the machine stalled us): the periods missed are lost, the clock keeps its grid.
    int64_t next = base_ns_ + static_cast<int64_t>((static_cast<__int128>(period_k_ - base_k_ + 1) * frames_ *
                                                    1000000000) / rate_);
    int64_t period_ns = static_cast<int64_t>(static_cast<uint64_t>(frames_) * 1000000000 / rate_);
    int64_t late = now_ns() - next;
    // With periods of 10 ms and the next deadline 35 ms past, 3 periods are skipped and the one
    // still 5 ms late runs at once. A delay of up to one period is not skipped: the next deadline
    // has then passed and is served without sleeping.
    if (late > period_ns) {
      uint64_t skip = static_cast<uint64_t>(late / period_ns);
      // Counts the periods skipped, not the times it woke late.
      late_wakeups_ += skip;
      capture_lost_ += has_in_ ? skip : 0;
      play_silent_ += has_out_ ? skip : 0;
      period_k_ += skip;
      // The frame position moves along with the period, so the counter signal shows the gap.
      frame_pos_ += skip * frames_;
    }
  }
}

// A duplex host answers the n-th capture block it got with its n-th playback
// block, due at the end of the next period. A block written ahead of the
// capture (a test priming the output) has no capture block and plays in turn.
bool UsbAudioDevice::answer_late_locked() const {
  const uint64_t n = stream_answered_;
  if (!has_in_ || n >= stream_delivered_) return false;
  // The table keeps only the periods of the latest blocks, so an answer this far behind cannot be
  // looked up.
  if (stream_delivered_ - n >= delivered_at_.size()) return true;  // answers a block long gone
  // A block delivered in period 10 may still be answered in period 11, as 10 + 1 is not below 11.
  // In period 12 the answer is late.
  return delivered_at_[n % delivered_at_.size()] + 1 < period_k_;
}

void UsbAudioDevice::run_period_locked() {
  ++periods_;
  if (stall_periods_) {
    // A stalled period completes nothing; its blocks are lost, the clock goes on.
    --stall_periods_;
    ++stalled_;
    if (has_in_) ++capture_lost_;
    if (has_out_) ++play_silent_;
    // Silence is written even so, or a loopback would later pick up what the ring held from its
    // last round.
    consume_playback_locked(nullptr);
    frame_pos_ += frames_;
    return;
  }
  if (has_out_) {
    // Playing a block after its period would put the output one block behind
    // the input for good: it is dropped, and that period's output is lost.
    while (!writes_.empty()) {
      // An answer the host never sent (its block was still in flight) leaves the count behind: catch up.
      if (writes_.front().answers > static_cast<int64_t>(stream_answered_))
        stream_answered_ = static_cast<uint64_t>(writes_.front().answers);
      if (!answer_late_locked()) break;
      Pending w = writes_.front();
      writes_.pop();
      ++dropped_;
      ++stream_answered_;
      // The host is told of a normal completion, so its own sequence goes on; only the dropped
      // counter tells the difference.
      w.file->complete(w.req.id, 0, w.req.size);
    }
    if (!writes_.empty()) {
      Pending w = writes_.front();
      writes_.pop();
      // The data is consumed before complete() hands the buffer back to the host.
      consume_playback_locked(w.req.data);
      ++played_;
      ++stream_answered_;
      // With a read to complete in this period too, one wake-up tells the host of both.
      w.file->complete(w.req.id, 0, w.req.size, !(has_in_ && !reads_.empty() && reads_.front().file == w.file));
    } else {
      consume_playback_locked(nullptr);  // the host was late: silence plays
      ++play_silent_;
    }
  }
  if (has_in_) {
    // The injected error stays pending until there is a read it can fail, and is then used up.
    if (raise_stream_error_ && !reads_.empty()) {
      raise_stream_error_ = false;
      stream_error_ = 1;
      Pending r = reads_.front();
      reads_.pop();
      r.file->complete(r.req.id, ERROR_GEN_FAILURE, 0);
      // Nothing is delivered, but the signals still move on by one block and stay in step with the
      // clock.
      render_capture_locked(nullptr, false);
    } else if (!reads_.empty()) {
      Pending r = reads_.front();
      reads_.pop();
      render_capture_locked(r.req.data, true);
      ++captured_;
      // Noted for answer_late_locked(). The slot is chosen by the count before it is raised, which
      // is the block's own index.
      delivered_at_[stream_delivered_ % delivered_at_.size()] = period_k_;
      ++stream_delivered_;
      r.file->complete(r.req.id, 0, r.req.size);
    } else {
      render_capture_locked(nullptr, false);  // nobody read it in time: the block is lost
      ++capture_lost_;
    }
  }
  // Moved last, because playback and capture both compute their places from the same start.
  frame_pos_ += frames_;
}

// The block played from the next period on lands in the ring at frames [pos + B, pos + 2B).
void UsbAudioDevice::consume_playback_locked(const uint8_t* src) {
  uint32_t bps = bytes_per_sample(), ch = outputs();
  uint64_t start = frame_pos_ + frames_;
  for (uint32_t f = 0; f < frames_; ++f) {
    // The mask wraps the position: in a ring of 16384 frames, frame 16390 uses slot 6.
    uint8_t* dst = &ring_[((start + f) & (ring_frames_ - 1)) * ch * 4];
    for (uint32_t c = 0; c < ch; ++c) {
      if (!src) {
        std::memset(dst + c * 4, 0, 4);
        continue;
      }
      const uint8_t* s = src + (static_cast<size_t>(f) * ch + c) * bps;
      // The whole slot is cleared first, so a sample shorter than four bytes leaves nothing old
      // behind it.
      std::memset(dst + c * 4, 0, 4);
      std::memcpy(dst + c * 4, s, bps);  // kept in the device's own packing
      // The peak holds until levels() reads and resets it.
      float v = static_cast<float>(std::fabs(get_sample(s, bps)));
      if (v > peaks_[c]) peaks_[c] = v;
    }
    // The recording follows the device's clock: silence where nothing was played.
    if (recording_ && record_used_ + ch * bps <= record_.size()) {
      if (src) std::memcpy(&record_[record_used_], src + static_cast<size_t>(f) * ch * bps, ch * bps);
      else std::memset(&record_[record_used_], 0, ch * bps);
      record_used_ += ch * bps;
    }
  }
}

// Fills one capture block, or with deliver off only moves the signals on, so that a lost block
// leaves a gap in them and not a delay. dst may be null in that case.
void UsbAudioDevice::render_capture_locked(uint8_t* dst, bool deliver) {
  uint32_t bps = bytes_per_sample(), ch = inputs(), och = outputs();
  double step = 2.0 * M_PI / rate_;
  for (uint32_t f = 0; f < frames_; ++f) {
    uint64_t t = frame_pos_ + f;
    for (uint32_t c = 0; c < ch; ++c) {
      static const Signal kSilence;
      // The last signal serves all further inputs: with two entries the third and fourth input use
      // the second. An empty list means silence.
      const Signal& s = options_.signals.empty()
                            ? kSilence
                            : options_.signals[c < options_.signals.size() ? c : options_.signals.size() - 1];
      bool loop = options_.loopback || s.kind == Signal::Loopback;
      double v = 0.0;
      uint8_t* out = deliver ? dst + (static_cast<size_t>(f) * ch + c) * bps : nullptr;
      if (loop) {
        if (out) {
          // An input without an output of the same number is silent, and so are the first
          // loop_delay_ frames, which have no source yet. With a delay of 335, frame 1000 takes
          // ring frame 665.
          if (c < och && t >= loop_delay_) {
            const uint8_t* src = &ring_[((t - loop_delay_) & (ring_frames_ - 1)) * och * 4 + c * 4];
            std::memcpy(out, src, bps);
          } else {
            std::memset(out, 0, bps);
          }
        }
        continue;
      }
      if (s.kind == Signal::Counter) {
        if (out) {
          // The low four bits hold the input and the rest the frame: frame 5 on the third input is
          // 5 * 16 + 2 = 82. The bytes are written as an integer, not scaled, so in 16 bits the
          // pattern repeats after 4096 frames.
          uint64_t raw = t * 16 + c;
          for (uint32_t b = 0; b < bps; ++b) out[b] = static_cast<uint8_t>(raw >> (8 * b));
        }
        continue;
      }
      if (s.kind == Signal::Sine) {
        v = s.amplitude * std::sin(phase_[c]);
        phase_[c] += step * s.frequency;
        // Brought back by a full turn, so the phase stays small and keeps its precision on long
        // runs.
        if (phase_[c] > 2.0 * M_PI) phase_[c] -= 2.0 * M_PI;
      } else if (s.kind == Signal::Wav && !s.wav.empty()) {
        // The file repeats from its start when it ends. An empty one stays at 0, which is silence.
        v = s.wav[(wav_pos_ + f) % s.wav.size()];
      }
      if (out) put_sample(out, bps, v);
    }
  }
  // Moved once per block, since all inputs share this position.
  wav_pos_ += frames_;
}

// Control channel ----------------------------------------------------------------

std::string UsbAudioDevice::describe() {
  std::lock_guard lock(mutex_);
  char buf[256];
  std::snprintf(buf, sizeof buf, "model=%s id=%d rate=%u power=%s stream=%s frames=%u",
                options_.model->key, options_.id, rate_, powered_locked() ? "on" : "off",
                running_ ? "running" : prepared_ ? "prepared" : "idle", frames_);
  return xq::devtree::narrow(instance_id_) + " " + buf;
}

std::string UsbAudioDevice::stats() {
  std::lock_guard lock(mutex_);
  char buf[512];
  std::snprintf(buf, sizeof buf,
                "periods=%llu captured=%llu capture_lost=%llu played=%llu play_silent=%llu stalled=%llu late=%llu "
                "dropped=%llu rate=%u frames=%u loop_delay=%u opens=%llu closes=%llu stream_error=%u clock_taken=%llu",
                (unsigned long long)periods_, (unsigned long long)captured_, (unsigned long long)capture_lost_,
                (unsigned long long)played_, (unsigned long long)play_silent_, (unsigned long long)stalled_,
                (unsigned long long)late_wakeups_, (unsigned long long)dropped_, rate_, frames_, loop_delay_, (unsigned long long)opens_,
                (unsigned long long)closes_, stream_error_, (unsigned long long)clock_taken_);
  return buf;
}

std::string UsbAudioDevice::levels() {
  std::lock_guard lock(mutex_);
  std::string s;
  // Reading a peak also resets it, so each call reports the loudest sample since the call before.
  for (size_t c = 0; c < peaks_.size(); ++c) {
    char buf[48];
    std::snprintf(buf, sizeof buf, "%sout%zu=%.6f", c ? " " : "", c + 1, peaks_[c]);
    s += buf;
    peaks_[c] = 0.0f;
  }
  return s;
}

std::string UsbAudioDevice::log_text(bool clear) {
  // Text and clearing share one lock, so no line can arrive between them and be lost. The clock
  // thread is not held up, as the device's mutex is not taken.
  std::lock_guard<std::mutex> lock(log_mutex_);
  std::string s;
  for (auto& l : log_) s += l + "\n";
  if (clear) log_.clear();
  return s;
}

std::string UsbAudioDevice::firmware_text() {
  std::lock_guard lock(mutex_);
  char buf[160];
  std::snprintf(buf, sizeof buf, "fw=%02X.%02X power_save=%u inputs=%u,%u,%u,%u monitor=%u,%u lineout=%u,%u",
                options_.fw_major, options_.fw_minor, auto_power_save_, input_on_[0], input_on_[1], input_on_[2],
                input_on_[3], direct_monitor_[0], direct_monitor_[1], line_out_[0], line_out_[1]);
  return buf;
}

void UsbAudioDevice::power(bool on, uint32_t for_ms) {
  std::lock_guard lock(mutex_);
  powered_ = on;
  // A time is kept only for switching off: 500 ms puts the return 500,000,000 ns ahead, and
  // powered_locked() acts on it. Anything else clears an earlier plan.
  power_back_ns_ = (!on && for_ms) ? now_ns() + static_cast<int64_t>(for_ms) * 1000000 : 0;
  if (!on) {
    if (running_) stream_error_ = 1;
    // The queued transfers fail at once; they do not wait for the next period.
    fail_pending_locked(ERROR_NOT_READY);
  }
  log_locked(on ? "power on" : "power off " + std::to_string(for_ms));
}

void UsbAudioDevice::fault_fail(uint32_t code, uint32_t count) {
  // One code at a time: a new fault replaces the earlier one, and a count of 0 switches it off.
  std::lock_guard lock(mutex_);
  fail_code_ = code;
  fail_count_ = count;
}
void UsbAudioDevice::fault_refuse_rate(uint32_t rate) {
  std::lock_guard lock(mutex_);
  refuse_rate_ = rate;
}
void UsbAudioDevice::fault_stream_error() {
  // Only marks the error; the next period that has a read queued raises it.
  std::lock_guard lock(mutex_);
  raise_stream_error_ = true;
}
void UsbAudioDevice::fault_stall(uint32_t periods) {
  std::lock_guard lock(mutex_);
  stall_periods_ = periods;
}
void UsbAudioDevice::fault_clear() {
  // Takes back the faults still to come. A stream error already raised and the state of the power
  // stay as they are.
  std::lock_guard lock(mutex_);
  fail_code_ = fail_count_ = refuse_rate_ = stall_periods_ = 0;
  raise_stream_error_ = false;
}
void UsbAudioDevice::set_signals(std::vector<Signal> signals, bool loopback) {
  // Takes effect from the next block. The phases and the file position are not reset.
  std::lock_guard lock(mutex_);
  options_.signals = std::move(signals);
  options_.loopback = loopback;
}

bool UsbAudioDevice::record_start(const std::string& path, std::string* error) {
  std::lock_guard lock(mutex_);
  if (recording_) {
    *error = "already recording";
    return false;
  }
  // Room for 60 s at the largest rate, allocated before the stream path writes into it.
  record_.resize(static_cast<size_t>(96000) * 60 * outputs() * 4);
  record_used_ = 0;
  // The file is not opened until the recording stops, so a bad path shows up only there.
  record_path_ = path;
  recording_ = true;
  return true;
}

// Copies the samples and the format under the lock and writes the file after releasing it, so that
// a slow disk cannot delay the clock thread.
bool UsbAudioDevice::record_stop(std::string* error) {
  std::vector<uint8_t> data;
  std::string path;
  uint32_t rate, ch, bps;
  {
    std::lock_guard lock(mutex_);
    if (!recording_) {
      *error = "not recording";
      return false;
    }
    recording_ = false;
    data.assign(record_.begin(), record_.begin() + static_cast<ptrdiff_t>(record_used_));
    record_.clear();
    // clear() alone would keep the memory, which is 46,080,000 bytes with two outputs.
    record_.shrink_to_fit();
    path = record_path_;
    rate = rate_;
    ch = outputs();
    bps = bytes_per_sample();
  }
  FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) {
    *error = "cannot write " + path;
    return false;
  }
  auto w32 = [&](uint32_t v) { std::fwrite(&v, 4, 1, f); };
  auto w16 = [&](uint16_t v) { std::fwrite(&v, 2, 1, f); };
  std::fwrite("RIFF", 1, 4, f);
  // The size counts what follows it: 36 bytes of header and then the samples.
  w32(static_cast<uint32_t>(36 + data.size()));
  std::fwrite("WAVEfmt ", 1, 8, f);
  w32(16);
  w16(1);
  w16(static_cast<uint16_t>(ch));
  w32(rate);
  w32(rate * ch * bps);
  w16(static_cast<uint16_t>(ch * bps));
  w16(static_cast<uint16_t>(bps * 8));
  std::fwrite("data", 1, 4, f);
  w32(static_cast<uint32_t>(data.size()));
  std::fwrite(data.data(), 1, data.size(), f);
  std::fclose(f);
  return true;
}

}  // namespace usbaudio
