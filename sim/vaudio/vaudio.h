// The virtual audio device stand-in: two root-enumerated mixing devices, each
// with a control file ("\asio") that the mixer reads and writes, and two pins
// ("\render", "\capture") through which a Windows program plays into the
// device or records from it. A pacing thread per device moves the streams in
// real time.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/internal/pi_mutex.h"
#include "sim/devkit/devkit.h"
#include "sim/vaudio/byte_ring.h"

namespace vaudio {

enum : uint32_t {
  IOCTL_VWDM_GET_REC_STATUS = 0x226000,
  IOCTL_VWDM_GET_PLAY_STATUS = 0x226004,
  IOCTL_VWDM_GET_REC_STORED = 0x226008,
  IOCTL_VWDM_GET_PLAY_STORED = 0x22600C,
  IOCTL_VWDM_GET_REC_KSSTATE = 0x226010,
  IOCTL_VWDM_GET_PLAY_KSSTATE = 0x226014,
  IOCTL_VWDM_REGISTER_EVENT = 0x22A018,
  IOCTL_VWDM_UNREGISTER_EVENT = 0x22601C,
  // The pins' own request: the stream rate (u32) a program plays or records at.
  IOCTL_PIN_GET_RATE = 0x222400,
  // The bytes a program wrote that the stream has not played yet (u32).
  IOCTL_PIN_GET_QUEUED = 0x222404,
};

constexpr uint32_t kStateStop = 0, kStateRun = 3;
constexpr uint32_t kFrameBytes = 4;          // 2 channels of 16 bits
constexpr uint32_t kPeriodsPerSecond = 100;  // 10 ms periods
constexpr size_t kHeldBytes = 256 * 1024;    // playback held for the mixer, record data held for the stream
constexpr uint32_t kSourcePeriods = 20;      // what a playing program may be ahead of the stream
const uint32_t kRates[4] = {44100, 48000, 88200, 96000};

// The description of device 0 or 1.
std::u16string description(int index);
// Root-enumerated instance id of device 0 or 1 (stable across restarts).
std::u16string instance_id(int index);

class VirtualAudioDevice : public devkit::Device {
 public:
  explicit VirtualAudioDevice(int index);
  ~VirtualAudioDevice() override;

  std::unique_ptr<devkit::File> open(const std::u16string& file_name, uint32_t access, uint32_t* error) override;
  void removed() override;
  xq::devtree::Node node() const;
  int index() const { return index_; }

  // Control channel.
  std::string status_text();
  std::string log_text(bool clear);
  bool set_state(bool play, uint32_t state);
  void fault_fail(uint32_t code, uint32_t error, uint32_t count);
  void fault_short(uint32_t code, uint32_t bytes);
  void fault_no_signal();
  void fault_clear();
  // Stops both streams (signalled), as before the device goes.
  void stop_streams();
  // A stream's endpoint format changed: its rate moves at the next period.
  void request_rate(bool play, uint32_t rate);

  class ControlFile;
  class PinFile;
  uint32_t control_ioctl(ControlFile* f, uint32_t code, const uint8_t* in, uint32_t in_size, uint8_t* out,
                         uint32_t out_size, uint32_t* returned);
  void control_read(ControlFile* f, const devkit::IoRequest& r);
  void control_write(ControlFile* f, const devkit::IoRequest& r);
  void control_closed(ControlFile* f);
  uint32_t pin_ioctl(PinFile* f, uint32_t code, uint8_t* out, uint32_t out_size, uint32_t* returned);
  void pin_write(PinFile* f, const devkit::IoRequest& r);
  void pin_read(PinFile* f, const devkit::IoRequest& r);
  void pin_cancel(PinFile* f, uint32_t id);
  void pin_closed(PinFile* f);

 private:
  struct Stream {
    uint32_t state = kStateStop;
    uint32_t rate = 44100;
    std::atomic<uint32_t> requested_rate{0};
  };
  struct PinRequest {
    PinFile* file = nullptr;
    devkit::IoRequest req;
    uint32_t done = 0;
  };
  uint32_t dispatch_locked(ControlFile* f, uint32_t code, uint8_t* out, uint32_t out_size, uint32_t* returned);
  uint32_t register_event(ControlFile* f, const uint8_t* in, uint32_t in_size);
  void signal_locked();
  void set_state_locked(Stream& s, uint32_t state);
  void log_locked(const std::string& line);
  void pacing_thread();
  void run_period_locked();
  void feed_player_locked();
  void deliver_capture_locked();
  void fail_pins_locked(uint32_t error);

  int index_;
  // Its pacing thread and the request threads take it: the holder is lifted.
  xq::k::PiMutex mutex_;
  bool removed_ = false;
  Stream play_, rec_;
  ByteRing held_{kHeldBytes};        // playback the mixer has not read
  ByteRing source_{kHeldBytes};      // what the playing program wrote, not yet played
  ByteRing record_{kHeldBytes};      // what the mixer wrote, not yet recorded
  ByteRing captured_{kHeldBytes};    // recorded, not yet read by the recording program
  std::vector<uint8_t> period_;      // one period of frames at the highest rate
  PinFile* player_ = nullptr;
  bool player_started_ = false;
  PinFile* recorder_ = nullptr;
  std::vector<PinRequest> player_writes_, recorder_reads_;
  std::map<ControlFile*, uint32_t> events_;  // registered event per handle

  // Counters.
  uint64_t periods_ = 0, late_periods_ = 0;
  uint64_t play_dropped_ = 0, play_silent_ = 0, rec_dropped_ = 0, rec_gap_ = 0, capture_lost_ = 0;
  uint64_t signals_ = 0, reads_ = 0, read_bytes_ = 0, writes_ = 0, write_bytes_ = 0, opens_ = 0;

  // Faults.
  uint32_t fail_code_ = 0, fail_error_ = 0, fail_count_ = 0;
  uint32_t short_code_ = 0, short_bytes_ = 0;
  bool no_signal_ = false;

  std::vector<std::string> log_;
  std::thread pacing_;
  std::atomic<bool> stop_{false};
};

}  // namespace vaudio
