// The virtual audio device stand-in: requests of the control file and the
// pins, and the pacing thread.
#include "sim/vaudio/vaudio.h"

#include <pthread.h>
#include <sched.h>
#include <time.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "platform/setupapi.h"
#include "platform/winerror.h"

namespace vaudio {
namespace {

constexpr uint32_t kGenericRead = 0x80000000u, kGenericWrite = 0x40000000u, kGenericAll = 0x10000000u;
constexpr uint32_t kMaximumAllowed = 0x02000000u, kFileReadData = 1, kFileWriteData = 2;
constexpr size_t kLogLines = 4096;

// One of these bits is enough. The mask is tested as the program passed it to open, so generic
// rights and the file's own read bit are both looked for.
bool may_read(uint32_t access) {
  return access & (kGenericRead | kGenericAll | kMaximumAllowed | kFileReadData);
}
bool may_write(uint32_t access) {
  return access & (kGenericWrite | kGenericAll | kMaximumAllowed | kFileWriteData);
}

// Must read the same clock that pacing_thread sleeps on; a change of the wall time then moves
// neither.
int64_t now_ns() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

// memcpy, as the reply buffer need not be aligned for the value.
void put16(uint8_t* p, uint16_t v) { std::memcpy(p, &v, 2); }
void put32(uint8_t* p, uint32_t v) { std::memcpy(p, &v, 4); }

// The stream format as a 40-byte extensible PCM record: 2 channels, 16 bits, front left and right.
void format_record(uint32_t rate, uint8_t* out) {
  static const uint8_t kPcm[16] = {0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10, 0x00,
                                   0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71};
  std::memset(out, 0, 40);
  put16(out, 0xFFFE);
  put16(out + 2, 2);
  put32(out + 4, rate);
  put32(out + 8, rate * kFrameBytes);
  put16(out + 12, kFrameBytes);
  put16(out + 14, 16);
  // Size of what follows the 18-byte base record: 40 - 18 = 22.
  put16(out + 16, 22);
  put16(out + 18, 16);
  put32(out + 20, 3);
  std::memcpy(out + 24, kPcm, 16);
}

// Stops after 64 bytes, so one buffer adds at most 128 digits to a log line.
std::string hex(const uint8_t* p, uint32_t n) {
  std::string s;
  char b[4];
  for (uint32_t i = 0; i < n && i < 64; ++i) {
    std::snprintf(b, sizeof b, "%02x", p[i]);
    s += b;
  }
  return s;
}

}  // namespace

std::u16string description(int index) {
  return index == 0 ? u"Mixing Driver 1 for XQ-Lark & XQ-Wren" : u"Mixing Driver 2 for XQ-Lark & XQ-Wren";
}

// The key that ties a device to its endpoints: node() declares it, EndpointWatch compares store
// entries with it, and removal from the server uses it, so all must get the same text for an
// index.
std::u16string instance_id(int index) { return index == 0 ? u"ROOT\\MEDIA\\0000" : u"ROOT\\MEDIA\\0001"; }

// Passes the requests of an "asio" handle to the device. The access mask is kept because rights
// are checked on each request, not at open. It needs no cancel: reads and writes are completed
// before the call returns.
class VirtualAudioDevice::ControlFile : public devkit::File {
 public:
  ControlFile(VirtualAudioDevice* d, uint32_t access) : device(d), access(access) {}
  uint32_t ioctl(uint32_t code, const uint8_t* in, uint32_t in_size, uint8_t* out, uint32_t out_size,
                 uint32_t* returned) override {
    return device->control_ioctl(this, code, in, in_size, out, out_size, returned);
  }
  void read(const devkit::IoRequest& r) override { device->control_read(this, r); }
  void write(const devkit::IoRequest& r) override { device->control_write(this, r); }
  void closed() override { device->control_closed(this); }
  VirtualAudioDevice* device;
  uint32_t access;
};

// Passes the requests of a "render" or "capture" handle to the device. Reads and writes may wait
// in the device's lists, which hold this pointer until they complete, are cancelled or the handle
// closes.
class VirtualAudioDevice::PinFile : public devkit::File {
 public:
  PinFile(VirtualAudioDevice* d, bool render) : device(d), render(render) {}
  uint32_t ioctl(uint32_t code, const uint8_t*, uint32_t, uint8_t* out, uint32_t out_size,
                 uint32_t* returned) override {
    return device->pin_ioctl(this, code, out, out_size, returned);
  }
  void read(const devkit::IoRequest& r) override { device->pin_read(this, r); }
  void write(const devkit::IoRequest& r) override { device->pin_write(this, r); }
  void cancel(uint32_t id) override { device->pin_cancel(this, id); }
  void closed() override { device->pin_closed(this); }
  VirtualAudioDevice* device;
  bool render;
};

VirtualAudioDevice::VirtualAudioDevice(int index) : index_(index) {
  // Room for one period at kRates[3]. run_period_locked fills it without checking the size, so no
  // stream may run at a higher rate than that.
  period_.resize(kRates[3] / kPeriodsPerSecond * kFrameBytes);
  // Up to 64 waiting requests are queued without allocating under the lock.
  player_writes_.reserve(64);
  recorder_reads_.reserve(64);
  // Started last: the thread uses the buffers set up above.
  pacing_ = std::thread([this] { pacing_thread(); });
}

// The thread tests stop_ once per wake-up, so the join takes about a period. It also needs mutex_
// to finish its turn, so the caller must not hold it.
VirtualAudioDevice::~VirtualAudioDevice() {
  stop_.store(true);
  if (pacing_.joinable()) pacing_.join();
}

xq::devtree::Node VirtualAudioDevice::node() const {
  xq::devtree::Node n;
  n.instance_id = instance_id(index_);
  n.enumerator = u"ROOT";
  n.setup_class = GUID_DEVCLASS_MEDIA;
  n.service = u"xqmixer_svc";
  n.description = description(index_);
  n.friendly_name = description(index_);
  n.hardware_ids = {u"ROOT\\XQMIXER_WDM"};
  for (const GUID& g : {KSCATEGORY_AUDIO, KSCATEGORY_RENDER, KSCATEGORY_CAPTURE}) {
    xq::devtree::Interface itf;
    itf.class_guid = g;
    itf.reference = u"wave";
    itf.path = xq::devtree::interface_path(n.instance_id, g, itf.reference);
    n.interfaces.push_back(itf);
  }
  // Flow 0 is playback and flow 1 recording; EndpointWatch relies on this when it passes flow == 0
  // as the play argument of request_rate.
  for (int flow = 0; flow < 2; ++flow) {
    xq::devtree::EndpointDecl e;
    e.flow = flow;
    e.name = flow == 0 ? u"Speakers" : u"Microphone";
    e.adapter = description(index_);
    e.channels = 2;
    e.bits = 16;
    e.rates.assign(std::begin(kRates), std::end(kRates));
    n.endpoints.push_back(e);
  }
  return n;
}

std::unique_ptr<devkit::File> VirtualAudioDevice::open(const std::u16string& file_name, uint32_t access,
                                                       uint32_t* error) {
  std::lock_guard lock(mutex_);
  if (removed_) {
    *error = ERROR_DEVICE_NOT_CONNECTED;
    return nullptr;
  }
  // Counts attempts on a present device, including those refused below as busy or unknown.
  ++opens_;
  if (xq::devtree::equal_nocase(file_name, u"asio")) return std::make_unique<ControlFile>(this, access);
  bool render = xq::devtree::equal_nocase(file_name, u"render");
  if (render || xq::devtree::equal_nocase(file_name, u"capture")) {
    // One program per pin, as a pin in exclusive use.
    PinFile*& holder = render ? player_ : recorder_;
    if (holder) {
      *error = ERROR_BUSY;
      return nullptr;
    }
    auto pin = std::make_unique<PinFile>(this, render);
    // Borrowed: the caller owns the pin, and pin_closed must reset the holder or the pin would
    // stay busy for good.
    holder = pin.get();
    if (render) {
      source_.clear();  // the stream runs from the program's first write
    } else {
      // Frames left over from an earlier recording must not reach the new program. Recording
      // starts here, while playback waits for the first write.
      captured_.clear();
      set_state_locked(rec_, kStateRun);
    }
    return pin;
  }
  *error = ERROR_FILE_NOT_FOUND;
  return nullptr;
}

// Ends the waiting pin requests, since no period will run to complete them. Handles may stay open
// after this, so each request path tests removed_ itself.
void VirtualAudioDevice::removed() {
  std::lock_guard lock(mutex_);
  removed_ = true;
  fail_pins_locked(ERROR_DEVICE_NOT_CONNECTED);
  events_.clear();
}

void VirtualAudioDevice::log_locked(const std::string& line) {
  // Drops the older half at once, 2048 of 4096 lines, so that the costly shift is rare and the
  // newest lines stay.
  if (log_.size() >= kLogLines) log_.erase(log_.begin(), log_.begin() + kLogLines / 2);
  log_.push_back(line);
}

void VirtualAudioDevice::signal_locked() {
  // Counted before the fault test, so the status shows changes that no_signal_ kept from the
  // programs.
  ++signals_;
  if (no_signal_) return;
  for (auto& [file, ref] : events_) file->link_->signal_event(ref);
}

void VirtualAudioDevice::set_state_locked(Stream& s, uint32_t state) {
  // Setting the same state again neither empties a queue nor signals.
  if (s.state == state) return;
  s.state = state;
  // Nothing arrives after stop (what is held stays readable until the next run); nothing is consumed.
  if (&s == &play_ && state == kStateRun) held_.clear();
  // Leaving the run state discards what was written but not yet recorded, so the next run does not
  // begin with old sound.
  if (&s == &rec_ && state != kStateRun) record_.clear();
  signal_locked();
}

// Takes states 0 to 3; with 4 nothing changes and the control command answers with its usage line.
bool VirtualAudioDevice::set_state(bool play, uint32_t state) {
  if (state > 3) return false;
  std::lock_guard lock(mutex_);
  set_state_locked(play ? play_ : rec_, state);
  return true;
}

// Goes through set_state_locked, so programs with a registered event are told of each stream that
// was not already stopped.
void VirtualAudioDevice::stop_streams() {
  std::lock_guard lock(mutex_);
  set_state_locked(play_, kStateStop);
  set_state_locked(rec_, kStateStop);
}

// Takes no lock: the rate is left in an atomic for run_period_locked to pick up at its next
// period. A second request before then replaces the first, and 0 counts as no request.
void VirtualAudioDevice::request_rate(bool play, uint32_t rate) {
  (play ? play_ : rec_).requested_rate.store(rate, std::memory_order_release);
}

// Control file -------------------------------------------------------------------

uint32_t VirtualAudioDevice::control_ioctl(ControlFile* f, uint32_t code, const uint8_t* in, uint32_t in_size,
                                           uint8_t* out, uint32_t out_size, uint32_t* returned) {
  *returned = 0;
  uint32_t error;
  // Bits 14 and 15 of a control code name the access it needs, 1 for read and 2 for write. For
  // example 0x226004 >> 14 is 0x89, and 0x89 & 3 is 1, so the handle needs read access; 0 lets any
  // handle through.
  uint32_t access_bits = (code >> 14) & 3;
  bool scripted_failure = false;
  {
    // A request scripted to fail does nothing (a failed registration registers no event).
    std::lock_guard lock(mutex_);
    // Each match uses up one failure: with a count of 2 the next two requests of this code fail
    // and the third is served. A removed device uses up none.
    if (!removed_ && fail_count_ && fail_code_ == code) {
      --fail_count_;
      scripted_failure = true;
    }
  }
  if (scripted_failure) {
    error = fail_error_;
  } else if ((access_bits & 1 && !may_read(f->access)) || (access_bits & 2 && !may_write(f->access))) {
    error = ERROR_ACCESS_DENIED;
  } else if (code == IOCTL_VWDM_REGISTER_EVENT) {
    // Called without the lock, which register_event takes itself once the event is resolved.
    error = in_size == 4 || in_size == 8 ? register_event(f, in, in_size) : ERROR_INVALID_PARAMETER;
  } else {
    std::lock_guard lock(mutex_);
    error = dispatch_locked(f, code, out, out_size, returned);
  }
  // The lock was free for a while, so the device may have been removed since the request was
  // served; that result then replaces even a success.
  std::lock_guard lock(mutex_);
  if (removed_) {
    *returned = 0;
    error = ERROR_DEVICE_NOT_CONNECTED;
  } else if (scripted_failure) {
    *returned = 0;
  } else if (short_code_ == code && !error && *returned > short_bytes_) {
    *returned = short_bytes_;
  }
  char head[64];
  std::snprintf(head, sizeof head, "ioctl 0x%06X in=", code);
  // Logged last, so that the line shows the error and byte count the program really gets, after
  // the faults have been applied.
  log_locked(std::string(head) + hex(in, in_size) + " out_size=" + std::to_string(out_size) +
             " -> error=" + std::to_string(error) + " bytes=" + std::to_string(*returned) + " out=" +
             hex(out, *returned));
  return error;
}

uint32_t VirtualAudioDevice::register_event(ControlFile* f, const uint8_t* in, uint32_t in_size) {
  uint64_t value = 0;
  // A 4-byte value fills the low half on a little-endian machine, and the upper half stays 0.
  std::memcpy(&value, in, in_size);
  // Resolved in the caller's process, without the device lock: the pacing goes on meanwhile.
  uint32_t ref = 0;
  uint32_t error = f->link_->resolve_event(value, &ref);
  // On failure an event registered earlier on this handle stays in place.
  if (error) return error;
  std::lock_guard lock(mutex_);
  auto it = events_.find(f);
  if (it != events_.end()) {
    f->link_->release_event(it->second);  // one event per handle: the new one replaces it
    it->second = ref;
  } else {
    events_[f] = ref;
  }
  return 0;
}

uint32_t VirtualAudioDevice::dispatch_locked(ControlFile* f, uint32_t code, uint8_t* out, uint32_t out_size,
                                             uint32_t* returned) {
  // Answers with one 32-bit value. With a buffer under 4 bytes nothing is written and the returned
  // count stays 0, as control_ioctl set it.
  auto reply32 = [&](uint32_t v) {
    if (out_size < 4) return static_cast<uint32_t>(ERROR_INSUFFICIENT_BUFFER);
    put32(out, v);
    *returned = 4;
    return 0u;
  };
  switch (code) {
    case IOCTL_VWDM_GET_REC_STATUS:
    case IOCTL_VWDM_GET_PLAY_STATUS:
      if (out_size < 40) return ERROR_INSUFFICIENT_BUFFER;
      format_record(code == IOCTL_VWDM_GET_PLAY_STATUS ? play_.rate : rec_.rate, out);
      *returned = 40;
      return 0;
    case IOCTL_VWDM_GET_REC_STORED:
      // Both stored counts are in bytes: here what programs wrote and the stream has not yet
      // taken, below what was played and not yet read.
      return reply32(static_cast<uint32_t>(record_.size()));
    case IOCTL_VWDM_GET_PLAY_STORED:
      return reply32(static_cast<uint32_t>(held_.size()));
    case IOCTL_VWDM_GET_REC_KSSTATE:
      return reply32(rec_.state);
    case IOCTL_VWDM_GET_PLAY_KSSTATE:
      return reply32(play_.state);
    case IOCTL_VWDM_UNREGISTER_EVENT: {
      auto it = events_.find(f);
      if (it != events_.end()) {
        f->link_->release_event(it->second);
        events_.erase(it);
      }
      // Succeeds without a registration too, so a program may unregister twice.
      return 0;
    }
    default:
      return ERROR_INVALID_FUNCTION;
  }
}

// Never waits: it completes with what is held, which may be 0 bytes without an error. The size is
// cut to whole frames, so with 4-byte frames a request for 10 bytes takes at most 8 and the
// channels stay in step.
void VirtualAudioDevice::control_read(ControlFile* f, const devkit::IoRequest& r) {
  uint32_t error = 0, bytes = 0;
  {
    std::lock_guard lock(mutex_);
    if (removed_) error = ERROR_DEVICE_NOT_CONNECTED;
    else if (!may_read(f->access)) error = ERROR_ACCESS_DENIED;
    else bytes = static_cast<uint32_t>(held_.pop(r.data, r.size / kFrameBytes * kFrameBytes));
    ++reads_;
    read_bytes_ += bytes;
  }
  // Completed after the lock is given back, so the reply does not hold up the pacing.
  f->complete(r.id, error, bytes);
}

void VirtualAudioDevice::control_write(ControlFile* f, const devkit::IoRequest& r) {
  uint32_t error = 0, kept = 0;
  {
    std::lock_guard lock(mutex_);
    if (removed_) {
      error = ERROR_DEVICE_NOT_CONNECTED;
    } else if (!may_write(f->access)) {
      error = ERROR_ACCESS_DENIED;
    } else {
      // A full queue refuses the newest bytes, unlike held_, which gives up its oldest. If 600 of
      // 1000 bytes fit, kept is 600 and rec_dropped_ grows by 400. While recording is not running
      // everything is dropped, yet the write still succeeds with 0 bytes.
      if (rec_.state == kStateRun) kept = static_cast<uint32_t>(record_.push(r.data, r.size / kFrameBytes * kFrameBytes));
      rec_dropped_ += r.size - kept;
    }
    ++writes_;
    write_bytes_ += kept;
  }
  f->complete(r.id, error, kept);
}

void VirtualAudioDevice::control_closed(ControlFile* f) {
  std::lock_guard lock(mutex_);
  // signal_locked calls through the file pointers in this map, so a closed file must not stay in
  // it.
  events_.erase(f);
}

// Pins -----------------------------------------------------------------------------

uint32_t VirtualAudioDevice::pin_ioctl(PinFile* f, uint32_t code, uint8_t* out, uint32_t out_size,
                                       uint32_t* returned) {
  *returned = 0;
  if (code != IOCTL_PIN_GET_RATE && code != IOCTL_PIN_GET_QUEUED) return ERROR_INVALID_FUNCTION;
  if (out_size < 4) return ERROR_INSUFFICIENT_BUFFER;
  std::lock_guard lock(mutex_);
  if (removed_) return ERROR_DEVICE_NOT_CONNECTED;
  uint32_t queued = static_cast<uint32_t>(source_.size());
  // The part of a write already moved is in source_, so only the rest is added: 400 bytes queued
  // and a 1000-byte write with 300 done give 400 + 700 = 1100.
  for (auto& p : player_writes_) queued += p.req.size - p.done;
  put32(out, code == IOCTL_PIN_GET_QUEUED ? queued : f->render ? play_.rate : rec_.rate);
  *returned = 4;
  return 0;
}

void VirtualAudioDevice::pin_write(PinFile* f, const devkit::IoRequest& r) {
  std::lock_guard lock(mutex_);
  if (removed_ || !f->render) {
    f->complete(r.id, removed_ ? ERROR_DEVICE_NOT_CONNECTED : ERROR_INVALID_FUNCTION, 0);
    return;
  }
  // Kept until the stream has room for it: a program plays at the stream's pace.
  player_writes_.push_back(PinRequest{f, r, 0});
  // Only the first write starts the stream. Later ones leave the state alone, so a pause set
  // through set_state lasts while the program keeps writing.
  if (!player_started_) {
    player_started_ = true;
    set_state_locked(play_, kStateRun);
  }
  // Tried at once, so a write that fits completes without waiting for a period. Otherwise its data
  // is read in later periods and must stay valid until it completes.
  feed_player_locked();
}

void VirtualAudioDevice::pin_read(PinFile* f, const devkit::IoRequest& r) {
  std::lock_guard lock(mutex_);
  if (removed_ || f->render) {
    f->complete(r.id, removed_ ? ERROR_DEVICE_NOT_CONNECTED : ERROR_INVALID_FUNCTION, 0);
    return;
  }
  recorder_reads_.push_back(PinRequest{f, r, 0});
  // Completes the read now if frames are already waiting; otherwise a later period does.
  deliver_capture_locked();
}

void VirtualAudioDevice::pin_cancel(PinFile* f, uint32_t id) {
  std::lock_guard lock(mutex_);
  for (auto* list : {&player_writes_, &recorder_reads_}) {
    for (size_t i = 0; i < list->size(); ++i) {
      // An id alone is not enough, as the lists are searched for this file's requests only. If
      // nothing matches, the request has already completed and there is nothing to do.
      if ((*list)[i].file == f && (*list)[i].req.id == id) {
        // Reports the bytes moved so far; those of a write are already in source_ and will still
        // play. This must come before the erase, which destroys the entry.
        f->complete(id, ERROR_OPERATION_ABORTED, (*list)[i].done);
        list->erase(list->begin() + static_cast<long>(i));
        return;
      }
    }
  }
}

// Forgets the file's requests without completing them. No entry may keep the pointer, since the
// pacing thread would later complete a request through it.
void VirtualAudioDevice::pin_closed(PinFile* f) {
  std::lock_guard lock(mutex_);
  auto drop = [f](std::vector<PinRequest>& list) {
    list.erase(std::remove_if(list.begin(), list.end(), [f](const PinRequest& p) { return p.file == f; }),
               list.end());
  };
  drop(player_writes_);
  drop(recorder_reads_);
  // The program ended (or was killed): its stream stops.
  if (player_ == f) {
    player_ = nullptr;
    player_started_ = false;
    // What the program left unplayed must not be heard at the start of the next one.
    source_.clear();
    set_state_locked(play_, kStateStop);
  }
  if (recorder_ == f) {
    recorder_ = nullptr;
    set_state_locked(rec_, kStateStop);
  }
}

void VirtualAudioDevice::fail_pins_locked(uint32_t error) {
  for (auto* list : {&player_writes_, &recorder_reads_}) {
    // A request that was partly served reports those bytes along with the error.
    for (auto& p : *list) p.file->complete(p.req.id, error, p.done);
    list->clear();
  }
}

// Moves what the playing program wrote into the source queue, completing writes that fit.
void VirtualAudioDevice::feed_player_locked() {
  // As the system's audio engine buffers a program: a few periods ahead of the stream.
  size_t limit = play_.rate / kPeriodsPerSecond * kFrameBytes * kSourcePeriods;
  while (!player_writes_.empty()) {
    PinRequest& p = player_writes_.front();
    // After a drop in rate the queue can hold more than the new limit; the test keeps the unsigned
    // subtraction from wrapping to a huge room.
    size_t room = source_.size() < limit ? limit - source_.size() : 0;
    size_t n = std::min<size_t>(room, p.req.size - p.done);
    p.done += static_cast<uint32_t>(source_.push(p.req.data + p.done, n));
    // A write that did not fit stays in front with its progress kept, so later writes cannot
    // overtake it. An empty write passes this test and completes at once, even when there is no
    // room.
    if (p.done < p.req.size) return;
    p.file->complete(p.req.id, 0, p.done);
    player_writes_.erase(player_writes_.begin());
  }
}

// Hands recorded frames to the recording program's oldest read.
void VirtualAudioDevice::deliver_capture_locked() {
  while (!recorder_reads_.empty() && captured_.size() >= kFrameBytes) {
    PinRequest& p = recorder_reads_.front();
    // A read gets what is there and does not wait to be filled: with 400 bytes captured, a read of
    // 1000 completes with 400. One smaller than a frame completes with 0.
    uint32_t n = static_cast<uint32_t>(captured_.pop(p.req.data, p.req.size / kFrameBytes * kFrameBytes));
    p.file->complete(p.req.id, 0, n);
    recorder_reads_.erase(recorder_reads_.begin());
  }
}

// Pacing ---------------------------------------------------------------------------

void VirtualAudioDevice::run_period_locked() {
  ++periods_;
  for (Stream* s : {&play_, &rec_}) {
    // Taking the value and putting 0 back in one step means each request is applied once and one
    // stored meanwhile is not lost.
    uint32_t want = s->requested_rate.exchange(0, std::memory_order_acq_rel);
    if (want && want != s->rate) {
      s->rate = want;  // in place: the stream keeps its state
      signal_locked();
    }
  }
  if (play_.state == kStateRun) {
    size_t n = play_.rate / kPeriodsPerSecond * kFrameBytes;
    size_t got = source_.pop(period_.data(), n);
    // The stream does not wait for the program: whatever is missing from the period plays as
    // silence.
    if (got < n) {
      std::memset(period_.data() + got, 0, n - got);
      // Silence counts as a shortfall only while a program holds the render pin; a stream run by
      // command alone has nothing to play.
      if (player_) play_silent_ += (n - got) / kFrameBytes;
    }
    // If nobody reads fast enough the oldest sound goes, so held_ stays close to the present.
    play_dropped_ += held_.push_over(period_.data(), n);
    // The pop above made room, so waiting writes can go on; this is what paces a playing program.
    feed_player_locked();
  }
  if (rec_.state == kStateRun) {
    size_t n = rec_.rate / kPeriodsPerSecond * kFrameBytes;
    // period_ can be used again, as the playback half has already copied it into held_.
    size_t got = record_.pop(period_.data(), n);
    if (got < n) {
      std::memset(period_.data() + got, 0, n - got);
      rec_gap_ += (n - got) / kFrameBytes;
    }
    // Without a recording program the period is still taken from record_ and thrown away, so its
    // writers keep the same pace.
    if (recorder_) {
      capture_lost_ += captured_.push_over(period_.data(), n) / kFrameBytes;
      deliver_capture_locked();
    }
  }
}

void VirtualAudioDevice::pacing_thread() {
  // The device is hardware to the system: its clock runs above the programs' threads when permitted.
  sched_param sp{};
  sp.sched_priority = 12;
  // The result is not checked: without the permission the thread goes on at its normal priority.
  pthread_setschedparam(pthread_self(), SCHED_FIFO, &sp);
  const int64_t period_ns = 1000000000 / kPeriodsPerSecond;
  int64_t base = now_ns();
  uint64_t k = 0;
  while (!stop_.load(std::memory_order_acquire)) {
    // Counted from base and not from the last wake-up, so delays do not add up. With a period of
    // 10 ms, k = 4 waits until base + 50 ms.
    int64_t deadline = base + static_cast<int64_t>(k + 1) * period_ns;
    timespec ts{static_cast<time_t>(deadline / 1000000000), static_cast<long>(deadline % 1000000000)};
    // The deadline is absolute, so a sleep broken by a signal is simply started again with the
    // same value. The call returns the error itself and does not set errno.
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) == EINTR) {
    }
    // A late wake-up plays the periods it missed: the stream keeps real time.
    uint64_t due = static_cast<uint64_t>((now_ns() - base) / period_ns);
    std::lock_guard lock(mutex_);
    // With 10 ms periods and k = 4, waking at 73 ms gives due = 7: two periods are late, and the
    // loop below runs three, the expected one and the two missed.
    if (due > k + 1) late_periods_ += due - k - 1;
    while (k < due) {
      // A removed device still advances k, so the thread keeps sleeping between periods instead of
      // spinning on deadlines long past.
      if (!removed_) run_period_locked();
      ++k;
    }
  }
}

// Control channel ------------------------------------------------------------------

std::string VirtualAudioDevice::status_text() {
  std::lock_guard lock(mutex_);
  char b[640];
  // Units differ: held and both dropped values are bytes, while silent_frames, gap_frames and
  // capture_lost are frames.
  std::snprintf(b, sizeof b,
                "device %d %s\n"
                "  play state=%u rate=%u held=%zu dropped=%llu silent_frames=%llu player=%s\n"
                "  rec state=%u rate=%u held=%zu dropped=%llu gap_frames=%llu recorder=%s capture_lost=%llu\n"
                "  events=%zu signals=%llu periods=%llu late_periods=%llu reads=%llu read_bytes=%llu writes=%llu "
                "write_bytes=%llu opens=%llu",
                index_ + 1, xq::devtree::narrow(description(index_)).c_str(), play_.state, play_.rate, held_.size(),
                static_cast<unsigned long long>(play_dropped_), static_cast<unsigned long long>(play_silent_),
                player_ ? "yes" : "no", rec_.state, rec_.rate, record_.size(),
                static_cast<unsigned long long>(rec_dropped_), static_cast<unsigned long long>(rec_gap_),
                recorder_ ? "yes" : "no", static_cast<unsigned long long>(capture_lost_), events_.size(),
                static_cast<unsigned long long>(signals_), static_cast<unsigned long long>(periods_),
                static_cast<unsigned long long>(late_periods_), static_cast<unsigned long long>(reads_),
                static_cast<unsigned long long>(read_bytes_), static_cast<unsigned long long>(writes_),
                static_cast<unsigned long long>(write_bytes_), static_cast<unsigned long long>(opens_));
  return b;
}

std::string VirtualAudioDevice::log_text(bool clear) {
  std::lock_guard lock(mutex_);
  std::string s;
  for (auto& l : log_) s += l + "\n";
  char b[160];
  std::snprintf(b, sizeof b, "reads %llu (%llu bytes), writes %llu (%llu bytes kept)\n",
                static_cast<unsigned long long>(reads_), static_cast<unsigned long long>(read_bytes_),
                static_cast<unsigned long long>(writes_), static_cast<unsigned long long>(write_bytes_));
  s += b;
  // Clears the lines only after they are copied. The totals above run on from the device's
  // creation.
  if (clear) log_.clear();
  return s;
}

// Arms one code at a time: a new call replaces the earlier one, and a count of 0 turns the fault
// off. Only requests on control files are tested against it.
void VirtualAudioDevice::fault_fail(uint32_t code, uint32_t error, uint32_t count) {
  std::lock_guard lock(mutex_);
  fail_code_ = code;
  fail_error_ = error;
  fail_count_ = count;
}

// Cuts the byte count of successful replies to this code until it is cleared or replaced. With 12,
// a 40-byte format record reports 12 bytes, while a 4-byte reply is unchanged.
void VirtualAudioDevice::fault_short(uint32_t code, uint32_t bytes) {
  std::lock_guard lock(mutex_);
  short_code_ = code;
  short_bytes_ = bytes;
}

// States and rates still change, so a program that polls sees what its event no longer tells.
void VirtualAudioDevice::fault_no_signal() {
  std::lock_guard lock(mutex_);
  no_signal_ = true;
}

// Signals held back in the meantime are not sent afterwards; programs hear of the next change
// only.
void VirtualAudioDevice::fault_clear() {
  std::lock_guard lock(mutex_);
  fail_code_ = fail_error_ = fail_count_ = short_code_ = short_bytes_ = 0;
  no_signal_ = false;
}

}  // namespace vaudio
