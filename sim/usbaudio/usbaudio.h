// The USB audio device stand-in: models, device state, the control and
// kernel-streaming files, and the stream clock.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/internal/pi_mutex.h"
#include "sim/devkit/devkit.h"

namespace usbaudio {

// I/O controls of the control file ("\asio").
enum : uint32_t {
  IOCTL_SET_SAMPLE_RATE = 0x222004,
  IOCTL_GET_RATE_RANGE = 0x222008,
  IOCTL_GET_RATE_CAPS = 0x22200C,
  IOCTL_GET_SAMPLE_RATE = 0x222010,
  IOCTL_GET_DSD_SUPPORT = 0x222014,
  IOCTL_GET_DEVICE_NAME = 0x222018,
  IOCTL_GET_INFO_DWORD = 0x22201C,
  IOCTL_ACQUIRE = 0x222040,
  IOCTL_PREPARE_STREAM = 0x222044,
  IOCTL_START_STREAM = 0x222048,
  IOCTL_STOP_STREAM = 0x22204C,
  IOCTL_RELEASE_STREAM = 0x222050,
  IOCTL_RELEASE = 0x222054,
  IOCTL_GET_EXTRA_LATENCY = 0x222058,
  IOCTL_PING = 0x22205C,
  IOCTL_GET_STREAM_ERROR = 0x222060,
  IOCTL_BEGIN_CAPTURE = 0x222064,
  IOCTL_GET_SYNC_POINT = 0x222068,
  IOCTL_SET_SYNC_POINT = 0x22206C,
  IOCTL_KS_PROPERTY_CODE = 0x2F0003,
};

struct ModelInfo {
  const char* key;       // "lark", "wren"
  const char* name;      // device name of the name query
  const char* product;   // product id, four hex digits
  uint32_t channels;     // inputs and outputs
};
const ModelInfo* find_model(const std::string& key);

// Latency rows shared by both models: rate, inputExtra, bufferA, roundTripA, bufferB, roundTripB.
struct LatencyRow {
  uint32_t rate, input_extra, buffer_a, round_trip_a, buffer_b, round_trip_b;
};
extern const LatencyRow kLatencyRows[4];
// The stand-in plays hardware: its threads run above the host's "Pro Audio" threads
// (SCHED_FIFO up to 80). 0 when XQ_REALTIME=0 keeps every thread normal.
int clock_priority();
int stream_priority();

// Round trip (input + output latency) the driver reports for B frames at a rate; 0 without a row.
uint32_t reported_round_trip(uint32_t rate, uint32_t frames);

// What one input channel carries.
struct Signal {
  // Counter: each sample's raw bits are (device frame * 16 + channel), for sample-exact checks.
  enum Kind { Silence, Sine, Wav, Loopback, Counter } kind = Silence;
  double frequency = 440.0;
  double amplitude = 0.5;
  std::vector<float> wav;  // mono samples of a WAV file (its first channel), looped
};

struct PlugOptions {
  const ModelInfo* model = nullptr;
  int id = 0;
  uint8_t fw_major = 0x01, fw_minor = 0x00;
  uint32_t bits = 24;
  bool dsd = false;
  bool no_inputs = false;
  bool short_name_ok = false;  // answer the 6-byte name query with success instead of ERROR_MORE_DATA
  std::vector<Signal> signals;  // per input; a shorter list repeats its last entry
  bool loopback = false;
  // Overrides for discovery tests (empty: the model's own).
  std::string service, reference, instance_id, name, description;
  std::vector<std::string> hardware_ids;
};

// A queue of fixed room: the stream path never allocates.
template <class T, size_t N>
class FixedQueue {
 public:
  bool push(const T& v) {
    if (count_ == N) return false;
    items_[(head_ + count_++) % N] = v;
    return true;
  }
  bool empty() const { return count_ == 0; }
  size_t size() const { return count_; }
  T& front() { return items_[head_]; }
  void pop() {
    head_ = (head_ + 1) % N;
    --count_;
  }
  T& at(size_t i) { return items_[(head_ + i) % N]; }
  void erase(size_t i) {
    for (size_t k = i; k + 1 < count_; ++k) at(k) = at(k + 1);
    --count_;
  }

 private:
  std::array<T, N> items_{};
  size_t head_ = 0, count_ = 0;
};

class UsbAudioDevice : public devkit::Device, public std::enable_shared_from_this<UsbAudioDevice> {
 public:
  explicit UsbAudioDevice(PlugOptions options);
  ~UsbAudioDevice() override;

  std::unique_ptr<devkit::File> open(const std::u16string& file_name, uint32_t access, uint32_t* error) override;
  void removed() override;

  xq::devtree::Node node() const;
  const PlugOptions& options() const { return options_; }
  std::u16string instance_id() const { return instance_id_; }

  // Control channel (text replies).
  std::string describe();
  std::string stats();
  std::string levels();
  std::string log_text(bool clear);
  std::string firmware_text();
  void power(bool on, uint32_t for_ms);
  void fault_fail(uint32_t code, uint32_t count);
  void fault_refuse_rate(uint32_t rate);
  void fault_stream_error();
  void fault_stall(uint32_t periods);
  void fault_clear();
  void set_signals(std::vector<Signal> signals, bool loopback);
  bool record_start(const std::string& path, std::string* error);
  bool record_stop(std::string* error);

  // Requests of the files (the device lock is taken inside).
  class ControlFile;
  class FilterFile;
  uint32_t control_ioctl(ControlFile* f, uint32_t code, const uint8_t* in, uint32_t in_size, uint8_t* out,
                         uint32_t out_size, uint32_t* returned);
  uint32_t ks_property(const uint8_t* in, uint32_t in_size, uint8_t* out, uint32_t out_size, uint32_t* returned);
  void stream_read(ControlFile* f, const devkit::IoRequest& r);
  void stream_write(ControlFile* f, const devkit::IoRequest& r);
  void stream_cancel(ControlFile* f, uint32_t id);
  bool clocked(const devkit::File* f) const { return clocked_.load(std::memory_order_seq_cst) == f; }
  void file_closed(devkit::File* f, const char* what);
  uint32_t power_state(bool* on);

 private:
  struct Pending {
    ControlFile* file;
    devkit::IoRequest req;
    int64_t answers = -1;  // a write: the capture block it answers at the latest, by the reads queued before it
  };
  uint32_t dispatch_locked(ControlFile* f, uint32_t code, const uint8_t* in, uint32_t in_size, uint8_t* out,
                           uint32_t out_size, uint32_t* returned);
  uint32_t ks_locked(const uint8_t* in, uint32_t in_size, uint8_t* out, uint32_t out_size, uint32_t* returned);
  bool rate_supported(uint32_t rate) const;
  uint32_t set_rate_locked(uint32_t rate);
  bool powered_locked();
  uint32_t inputs() const { return options_.no_inputs ? 0 : options_.model->channels; }
  uint32_t outputs() const { return options_.model->channels; }
  uint32_t bytes_per_sample() const { return stream_dsd_ ? 4 : options_.bits / 8; }
  void log_locked(const std::string& line);
  void start_locked();
  void stop_locked(uint32_t pending_error);  // ends the clock thread; takes and gives back the lock
  void fail_pending_locked(uint32_t error, ControlFile* only = nullptr);
  void clock_thread();
  void run_period_locked();
  bool answer_late_locked() const;
  void render_capture_locked(uint8_t* dst, bool deliver);
  void consume_playback_locked(const uint8_t* src);

  PlugOptions options_;
  std::u16string instance_id_;
  // The clock thread (real-time) and request threads take it: the holder is lifted.
  xq::k::PiMutex mutex_;
  bool removed_ = false;
  bool powered_ = true;
  int64_t power_back_ns_ = 0;  // 0: stays as it is

  uint32_t rate_ = 44100;
  uint32_t extra_latency_ms_ = 0;
  uint32_t sync_point_ = 0;
  uint32_t stream_error_ = 0;
  ControlFile* acquired_by_ = nullptr;

  // Firmware state.
  uint8_t auto_power_save_ = 0;
  std::array<uint8_t, 4> input_on_{};
  std::array<uint8_t, 2> direct_monitor_{};
  std::array<uint8_t, 2> line_out_{};

  // Faults.
  uint32_t fail_code_ = 0, fail_count_ = 0;
  uint32_t refuse_rate_ = 0;
  bool raise_stream_error_ = false;
  uint32_t stall_periods_ = 0;

  // Stream.
  ControlFile* stream_owner_ = nullptr;
  bool prepared_ = false, running_ = false, capturing_ = false;
  // Since the stream started: capture blocks delivered (and the period of each
  // recent one), playback blocks played or dropped.
  uint64_t stream_delivered_ = 0, stream_answered_ = 0, stream_reads_ = 0;
  std::array<uint64_t, 64> delivered_at_{};
  uint32_t frames_ = 0, has_in_ = 0, has_out_ = 0, percent_ = 0;
  bool stream_dsd_ = false;
  uint32_t in_block_ = 0, out_block_ = 0;
  FixedQueue<Pending, 16> reads_, writes_;
  std::thread clock_;
  bool clock_stop_ = false;
  // The stream owner's handle while the clock takes its requests each period, and
  // whether the clock is taking them now (a closing handle waits for it to end).
  std::atomic<devkit::File*> clocked_{nullptr};
  std::atomic<int> taking_{0};
  int64_t base_ns_ = 0;    // the clock's origin at the current rate
  uint64_t base_k_ = 0;    // the period index at base_ns_
  uint64_t period_k_ = 0;  // periods elapsed since start
  uint64_t frame_pos_ = 0; // device frames since the stream started (capture timeline)
  uint32_t loop_delay_ = 0;
  std::vector<uint8_t> ring_;  // played output, by device frame, for the loopback
  uint32_t ring_frames_ = 0;
  std::vector<double> phase_;
  uint64_t wav_pos_ = 0;
  std::vector<float> peaks_;

  // Counters.
  uint64_t periods_ = 0, captured_ = 0, capture_lost_ = 0, played_ = 0, play_silent_ = 0, stalled_ = 0;
  uint64_t late_wakeups_ = 0, dropped_ = 0;
  uint64_t clock_taken_ = 0;  // transfers the clock took from the owner's ring
  uint64_t opens_ = 0, closes_ = 0;

  // Recording of the outputs (preallocated; written out when stopped).
  std::vector<uint8_t> record_;
  size_t record_used_ = 0;
  std::string record_path_;
  bool recording_ = false;

  std::mutex log_mutex_;
  std::vector<std::string> log_;
};

}  // namespace usbaudio
