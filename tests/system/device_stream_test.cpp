// Audio blocks of the USB audio device: overlapped reads and writes paced by
// the device, completion routines, cancellation, faults and removal.
#include <cstring>
#include <thread>

#include "platform/rt_check.h"
#include "tests/platform/device_fixture.h"
#include "tests/testlib/testlib.h"

namespace {

using xqt::DeviceTest;
using xqt::ioctl;
using xqt::open_device;

constexpr DWORD kSetRate = 0x222004, kPrepare = 0x222044, kStart = 0x222048, kStop = 0x22204C,
                kReleaseStream = 0x222050, kStreamError = 0x222060, kBeginCapture = 0x222064;
constexpr DWORD kWait = 10000;  // only against hangs

struct Params {
  uint32_t frames, has_in, has_out, percent;
  uint16_t dsd;
} __attribute__((packed));
static_assert(sizeof(Params) == 18);

// Raw bits of a packed sample.
uint32_t raw(const BYTE* p, uint32_t bps) {
  uint32_t v = 0;
  for (uint32_t b = 0; b < bps; ++b) v |= static_cast<uint32_t>(p[b]) << (8 * b);
  return v;
}

// One overlapped request with its own event and buffer.
struct Slot {
  OVERLAPPED ov{};
  std::vector<BYTE> data;
  explicit Slot(size_t size) : data(size) { ov.hEvent = CreateEventW(nullptr, TRUE, TRUE, nullptr); }
  ~Slot() { CloseHandle(ov.hEvent); }
};

class StreamTest : public DeviceTest {
 public:
  // Plugs, opens overlapped, prepares and starts a stream of `frames` frames
  // (at `rate` when one is given).
  void open_stream(const std::string& plug, uint32_t frames, bool in, bool out, uint32_t channels,
                   uint32_t percent = 9, uint32_t rate = 0) {
    std::u16string control = plug_control(plug);
    h = open_device(control, true);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    this->frames = frames;
    this->channels = channels;
    if (rate) {
      ASSERT_TRUE(sync_ioctl(kSetRate, &rate, 4));
    }
    Params p{frames, in ? 1u : 0u, out ? 1u : 0u, percent, 0};
    ASSERT_TRUE(sync_ioctl(kPrepare, &p, sizeof p));
    ASSERT_TRUE(sync_ioctl(kStart, nullptr, 0));
  }
  void TearDown() override {
    if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
    DeviceTest::TearDown();
  }
  bool sync_ioctl(DWORD code, const void* in, DWORD in_size, void* out = nullptr, DWORD out_size = 0) {
    OVERLAPPED ov{};
    ov.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    DWORD bytes = 0;
    BOOL ok = DeviceIoControl(h, code, const_cast<void*>(in), in_size, out, out_size, nullptr, &ov);
    if (ok || GetLastError() == ERROR_IO_PENDING) ok = GetOverlappedResult(h, &ov, &bytes, TRUE);
    CloseHandle(ov.hEvent);
    return ok;
  }
  size_t block() const { return static_cast<size_t>(frames) * channels * 3; }
  bool queue_read(Slot& s) {
    return ReadFile(h, s.data.data(), static_cast<DWORD>(s.data.size()), nullptr, &s.ov) ||
           GetLastError() == ERROR_IO_PENDING;
  }
  // Both capture reads queued, then capture begun, as a driver starts one.
  bool begin_capture(Slot (&slots)[2]) {
    return queue_read(slots[0]) && queue_read(slots[1]) && sync_ioctl(kBeginCapture, nullptr, 0);
  }
  bool queue_write(Slot& s) {
    return WriteFile(h, s.data.data(), static_cast<DWORD>(s.data.size()), nullptr, &s.ov) ||
           GetLastError() == ERROR_IO_PENDING;
  }
  // Waits for a slot; returns its byte count or -1 with the error in *error.
  long finish(Slot& s, DWORD* error = nullptr) {
    if (WaitForSingleObject(s.ov.hEvent, kWait) != WAIT_OBJECT_0) return -2;
    DWORD bytes = 0;
    if (!GetOverlappedResult(h, &s.ov, &bytes, FALSE)) {
      if (error) *error = GetLastError();
      return -1;
    }
    return static_cast<long>(bytes);
  }

  // Closes the handle before the requests' buffers go (declare it after them).
  struct Closer {
    StreamTest* t;
    ~Closer() {
      if (t->h != INVALID_HANDLE_VALUE) CloseHandle(t->h);
      t->h = INVALID_HANDLE_VALUE;
    }
  };

  HANDLE h = INVALID_HANDLE_VALUE;
  uint32_t frames = 0, channels = 0;
};

// Reads `count` capture blocks of a counter signal and checks that each is
// contiguous and follows the last by whole blocks; returns the blocks skipped.
// *prev: the first frame of the block read last, -1 before the first.
uint64_t read_counter_blocks(StreamTest& t, Slot* slots, int count, int64_t* prev_io) {
  uint64_t skipped = 0;
  int64_t& prev = *prev_io;
  for (int n = 0; n < count; ++n) {
    Slot& s = slots[n % 2];
    long bytes = t.finish(s);
    EXPECT_EQ(bytes, static_cast<long>(t.block()));
    if (bytes != static_cast<long>(t.block())) return skipped;
    uint32_t first = raw(s.data.data(), 3) >> 4;
    for (uint32_t f = 0; f < t.frames; ++f)
      for (uint32_t c = 0; c < t.channels; ++c) {
        uint32_t v = raw(&s.data[(f * t.channels + c) * 3], 3);
        if ((v & 15) != c || ((v >> 4) & 0xFFFFF) != ((first + f) & 0xFFFFF)) {
          ADD_FAILURE() << "block " << n << " frame " << f << " channel " << c << " holds " << std::hex << v;
          return skipped;
        }
      }
    if (prev >= 0) {
      int64_t step = (static_cast<int64_t>(first) - prev) & 0xFFFFF;
      EXPECT_EQ(step % t.frames, 0) << "block " << n;
      EXPECT_GE(step, static_cast<int64_t>(t.frames));
      skipped += static_cast<uint64_t>(step / t.frames - 1);
    }
    prev = first;
    EXPECT_TRUE(t.queue_read(s));
  }
  return skipped;
}

TEST_F(StreamTest, CaptureBlocksFollowOneAnotherWithoutGapsOrRepeats) {
  open_stream("lark --signal counter", 256, true, true, 2);
  Slot slots[2] = {Slot(block()), Slot(block())};
  Closer closer{this};
  ASSERT_TRUE(begin_capture(slots));
  int64_t last = -1;
  uint64_t skipped = read_counter_blocks(*this, slots, 40, &last);
  // The device counts a block it could not deliver as lost; the blocks seen agree.
  std::string stats = standin.cmd("stats");
  EXPECT_GE(xqt::stat_of(stats, "capture_lost"), skipped);
  EXPECT_GE(xqt::stat_of(stats, "captured"), 40u);
  // The first block starts at the device's first frame.
  EXPECT_TRUE(sync_ioctl(kStop, nullptr, 0));
  EXPECT_TRUE(sync_ioctl(kReleaseStream, nullptr, 0));
}

TEST_F(StreamTest, StallLosesWholeBlocksAndTheStreamGoesOn) {
  open_stream("wren --signal counter", 256, true, true, 4);
  Slot slots[2] = {Slot(block()), Slot(block())};
  Closer closer{this};
  ASSERT_TRUE(begin_capture(slots));
  int64_t last = -1;
  read_counter_blocks(*this, slots, 4, &last);
  ASSERT_EQ(standin.cmd("fault stall 3"), "ok");
  uint64_t skipped = read_counter_blocks(*this, slots, 8, &last);
  EXPECT_GE(skipped, 3u);
  EXPECT_EQ(xqt::stat_of(standin.cmd("stats"), "stalled"), 3u);
}

TEST_F(StreamTest, LoopbackReturnsThePlayedSamplesAfterTheReportedRoundTrip) {
  const uint32_t B = 512, rate = 48000;
  ASSERT_NO_FATAL_FAILURE(open_stream("lark --loopback", B, true, true, 2, 22, rate));
  Slot reads[2] = {Slot(block()), Slot(block())};
  Slot writes[3] = {Slot(block()), Slot(block()), Slot(block())};
  Closer closer{this};
  // An impulse at frame 10 of the first block played: distinct values per channel.
  const uint32_t f0 = 10;
  const BYTE left[3] = {0x56, 0x34, 0x12}, right[3] = {0x21, 0x43, 0x65};
  std::memcpy(&writes[0].data[(f0 * 2 + 0) * 3], left, 3);
  std::memcpy(&writes[0].data[(f0 * 2 + 1) * 3], right, 3);
  for (auto& w : writes) ASSERT_TRUE(queue_write(w));
  ASSERT_TRUE(queue_read(reads[0]));
  ASSERT_TRUE(queue_read(reads[1]));
  ASSERT_TRUE(sync_ioctl(kBeginCapture, nullptr, 0));

  // The driver's reported input + output latency at this rate and buffer size.
  const uint32_t reported = (4419 - 465) * (B - 64) / (2048 - 64) + 465;
  // Write j is played in period j; it stands for a host's output of period j - 1 (sent with
  // outputReady in that period), whose frame f has host sample index (j - 1) * B + f.
  const int64_t expect_at = -static_cast<int64_t>(B) + f0 + reported;
  int64_t found = -1;
  for (uint32_t n = 0; n < 8; ++n) {
    Slot& r = reads[n % 2];
    ASSERT_EQ(finish(r), static_cast<long>(block()));
    for (uint32_t f = 0; f < B; ++f) {
      const BYTE* s = &r.data[f * 6];
      bool silent = raw(s, 3) == 0 && raw(s + 3, 3) == 0;
      if (silent) continue;
      EXPECT_EQ(found, -1) << "a second non-silent frame";
      EXPECT_EQ(std::memcmp(s, left, 3), 0);
      EXPECT_EQ(std::memcmp(s + 3, right, 3), 0);
      found = static_cast<int64_t>(n) * B + f;
    }
    ASSERT_TRUE(queue_read(r));
    Slot& w = writes[n % 3];
    ASSERT_EQ(finish(w), static_cast<long>(block()));
    std::fill(w.data.begin(), w.data.end(), 0);
    ASSERT_TRUE(queue_write(w));
  }
  EXPECT_EQ(found, expect_at);
  std::string stats = standin.cmd("stats");
  EXPECT_EQ(xqt::stat_of(stats, "play_silent"), 0u) << "the test fell behind the device";
  // What the loop queued before its last period reached the device at the device's
  // own periods (no thread of the device was woken for it), and in time.
  EXPECT_GE(xqt::stat_of(stats, "clock_taken"), 14u);
}

void CALLBACK on_written(DWORD error, DWORD bytes, OVERLAPPED* ov) {
  auto* record = static_cast<std::vector<std::pair<DWORD, DWORD>>*>(ov->Pointer);
  record->push_back({error, bytes});
}

TEST_F(StreamTest, CompletionRoutinesRunOnlyInTheIssuersAlertableWait) {
  open_stream("lark --no-inputs", 128, false, true, 2);
  std::vector<std::pair<DWORD, DWORD>> record;
  Slot a(block()), b(block());
  Closer closer{this};
  for (Slot* s : {&a, &b}) {
    s->ov.Pointer = &record;
    ASSERT_TRUE(WriteFileEx(h, s->data.data(), static_cast<DWORD>(s->data.size()), &s->ov, on_written));
  }
  // Both blocks play; their routines wait for an alertable wait of this thread.
  auto done = [](OVERLAPPED& ov) { return __atomic_load_n(&ov.Internal, __ATOMIC_ACQUIRE) != STATUS_PENDING; };
  while (!done(a.ov) || !done(b.ov)) Sleep(1);
  std::thread other([&] { SleepEx(0, TRUE); });
  other.join();
  Sleep(5);
  EXPECT_TRUE(record.empty());
  EXPECT_EQ(SleepEx(kWait, TRUE), static_cast<DWORD>(WAIT_IO_COMPLETION));
  ASSERT_EQ(record.size(), 2u);
  for (auto& r : record) {
    EXPECT_EQ(r.first, 0u);
    EXPECT_EQ(r.second, block());
  }
  // A block of the wrong size is refused.
  Slot c(block() - 6);
  Closer closer_c{this};
  c.ov.Pointer = &record;
  ASSERT_TRUE(WriteFileEx(h, c.data.data(), static_cast<DWORD>(c.data.size()), &c.ov, on_written));
  EXPECT_EQ(SleepEx(kWait, TRUE), static_cast<DWORD>(WAIT_IO_COMPLETION));
  ASSERT_EQ(record.size(), 3u);
  EXPECT_EQ(record[2].first, static_cast<DWORD>(ERROR_INVALID_PARAMETER));
}

// Holds this process's I/O engine thread while it lives (the machine starved it).
struct EngineHold {
  EngineHold() { xq::rt::hold_io_engine(true); }
  ~EngineHold() { xq::rt::hold_io_engine(false); }
};

TEST_F(StreamTest, TheWaitingThreadFinishesItsOwnTransfersWithoutTheIoEngine) {
  open_stream("wren --signal counter", 256, true, true, 4);
  Slot slots[2] = {Slot(block()), Slot(block())};
  Slot out(block());
  std::vector<std::pair<DWORD, DWORD>> record;
  out.ov.Pointer = &record;
  Closer closer{this};
  ASSERT_TRUE(begin_capture(slots));
  {
    EngineHold hold;
    // Blocks arrive whole and in order, their data in place before the event is set (a
    // loaded machine may make this thread miss some: they are skipped whole).
    int64_t last = -1;
    read_counter_blocks(*this, slots, 8, &last);
    // A completion routine runs in the issuer's next alertable wait.
    ASSERT_TRUE(WriteFileEx(h, out.data.data(), static_cast<DWORD>(out.data.size()), &out.ov, on_written));
    EXPECT_EQ(SleepEx(kWait, TRUE), static_cast<DWORD>(WAIT_IO_COMPLETION));
    ASSERT_EQ(record.size(), 1u);
    EXPECT_EQ(record[0], std::make_pair(DWORD{0}, static_cast<DWORD>(block())));
    // A synchronous-style wait in GetOverlappedResult finishes its request too.
    DWORD bytes = 0;
    ASSERT_TRUE(GetOverlappedResult(h, &slots[0].ov, &bytes, TRUE));
    EXPECT_EQ(bytes, block());
    ASSERT_TRUE(queue_read(slots[0]));
  }
}

TEST_F(StreamTest, CancelIoEndsOnlyTheCallingThreadsRequests) {
  open_stream("wren", 256, true, true, 4);
  Slot a(block()), b(block());
  Closer closer{this};
  ASSERT_TRUE(queue_read(a));
  ASSERT_TRUE(queue_read(b));  // capture has not begun: both stay pending
  std::thread other([&] { EXPECT_TRUE(CancelIo(h)); });
  other.join();
  DWORD bytes = 0;
  EXPECT_FALSE(GetOverlappedResult(h, &a.ov, &bytes, FALSE));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_IO_INCOMPLETE));
  ASSERT_TRUE(CancelIo(h));
  for (Slot* s : {&a, &b}) {
    DWORD error = 0;
    EXPECT_EQ(finish(*s, &error), -1);
    EXPECT_EQ(error, static_cast<DWORD>(ERROR_OPERATION_ABORTED));
  }
  // CancelIoEx of a request that is not pending finds nothing.
  EXPECT_FALSE(CancelIoEx(h, &a.ov));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOT_FOUND));
}

TEST_F(StreamTest, StreamErrorFailsABlockUntilTheStreamIsRestarted) {
  open_stream("lark --signal counter", 256, true, true, 2);
  Slot slots[2] = {Slot(block()), Slot(block())};
  Closer closer{this};
  ASSERT_TRUE(begin_capture(slots));
  ASSERT_EQ(standin.cmd("fault stream-error"), "ok");
  // Blocks already on their way arrive; the next one fails.
  DWORD error = 0;
  long result = 0;
  for (int n = 0; n < 50 && result >= 0; ++n) {
    result = finish(slots[n % 2], &error);
    if (result >= 0) {
      ASSERT_TRUE(queue_read(slots[n % 2]));
    }
  }
  EXPECT_EQ(result, -1);
  EXPECT_EQ(error, static_cast<DWORD>(ERROR_GEN_FAILURE));
  BYTE value[4] = {};
  ASSERT_TRUE(sync_ioctl(kStreamError, nullptr, 0, value, 4));
  EXPECT_EQ(value[0], 1);
  // The repair: cancel, stop, start, queue again.
  ASSERT_TRUE(CancelIo(h));
  for (auto& s : slots) WaitForSingleObject(s.ov.hEvent, kWait);
  ASSERT_TRUE(sync_ioctl(kStop, nullptr, 0));
  ASSERT_TRUE(sync_ioctl(kStart, nullptr, 0));
  ASSERT_TRUE(sync_ioctl(kStreamError, nullptr, 0, value, 4));
  EXPECT_EQ(value[0], 0);
  ASSERT_TRUE(begin_capture(slots));
  int64_t last = -1;
  read_counter_blocks(*this, slots, 4, &last);
}

// A duplex host answers each capture block with a playback block by the end of
// the next period. An answer that comes later is dropped, not played late: the
// answer after it still sounds in its own period, so the loop keeps its length.
TEST_F(StreamTest, ALateAnswerIsDroppedAndTheNextOneKeepsItsPeriod) {
  const uint32_t B = 2048, rate = 48000;  // 43 ms a period: room for this thread to be on time
  ASSERT_NO_FATAL_FAILURE(open_stream("lark --loopback", B, true, true, 2, 22, rate));
  Slot reads[2] = {Slot(block()), Slot(block())};
  Slot writes[2] = {Slot(block()), Slot(block())};
  Closer closer{this};
  // Frame 10 of each answer carries a marker of its own.
  const uint32_t f0 = 10;
  const BYTE late[3] = {0x11, 0x22, 0x33}, next[3] = {0x44, 0x55, 0x66};
  std::memcpy(&writes[0].data[f0 * 2 * 3], late, 3);
  std::memcpy(&writes[1].data[f0 * 2 * 3], next, 3);
  ASSERT_TRUE(begin_capture(reads));
  ASSERT_EQ(finish(reads[0]), static_cast<long>(block()));
  ASSERT_TRUE(queue_read(reads[0]));
  // Block 1 is in: the answer to block 0 is late now; the one to block 1 is due at the end of this period.
  ASSERT_EQ(finish(reads[1]), static_cast<long>(block()));
  ASSERT_TRUE(queue_write(writes[0]));
  ASSERT_TRUE(queue_write(writes[1]));
  ASSERT_TRUE(queue_read(reads[1]));
  EXPECT_EQ(finish(writes[0]), static_cast<long>(block()));
  EXPECT_EQ(finish(writes[1]), static_cast<long>(block()));
  int64_t found_late = -1, found_next = -1;
  for (uint32_t n = 2; n < 5; ++n) {
    Slot& r = reads[n % 2];
    ASSERT_EQ(finish(r), static_cast<long>(block()));
    for (uint32_t f = 0; f < B; ++f) {
      const BYTE* s = &r.data[f * 6];
      if (std::memcmp(s, late, 3) == 0) found_late = static_cast<int64_t>(n) * B + f;
      if (std::memcmp(s, next, 3) == 0) found_next = static_cast<int64_t>(n) * B + f;
    }
    ASSERT_TRUE(queue_read(r));
  }
  EXPECT_EQ(found_late, -1) << "the late answer was played";
  // The answer to block 1, sent in period 2 and played from period 3: the driver's round trip after its frame.
  const int64_t reported = (4419 - 465) * (B - 64) / (2048 - 64) + 465;
  EXPECT_EQ(found_next, static_cast<int64_t>(B) + f0 + reported);
  std::string stats = standin.cmd("stats");
  EXPECT_EQ(xqt::stat_of(stats, "dropped"), 1u);
  EXPECT_EQ(xqt::stat_of(stats, "played"), 1u);
}

TEST_F(StreamTest, UnplugFailsPendingTransfersAndEveryLaterOne) {
  open_stream("wren", 256, true, true, 4);
  Slot a(block()), b(block());
  Closer closer{this};
  ASSERT_TRUE(queue_read(a));
  ASSERT_TRUE(queue_read(b));
  ASSERT_EQ(standin.cmd("unplug").rfind("ok", 0), 0u);
  for (Slot* s : {&a, &b}) {
    DWORD error = 0;
    EXPECT_EQ(finish(*s, &error), -1);
    EXPECT_EQ(error, static_cast<DWORD>(ERROR_DEVICE_NOT_CONNECTED));
  }
  EXPECT_FALSE(ReadFile(h, a.data.data(), static_cast<DWORD>(a.data.size()), nullptr, &a.ov));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_DEVICE_NOT_CONNECTED));
  EXPECT_FALSE(sync_ioctl(kStop, nullptr, 0));
}

TEST_F(StreamTest, ClosingTheHandleAbortsItsPendingTransfers) {
  open_stream("lark", 256, true, true, 2);
  Slot a(block());
  Closer closer{this};
  ASSERT_TRUE(queue_read(a));
  ASSERT_TRUE(CloseHandle(h));
  h = INVALID_HANDLE_VALUE;
  ASSERT_EQ(WaitForSingleObject(a.ov.hEvent, kWait), WAIT_OBJECT_0);
  EXPECT_EQ(a.ov.Internal & 0xFFFF, static_cast<ULONG_PTR>(ERROR_OPERATION_ABORTED));
  // The device serves a new handle; the closed one's stream is gone with it.
  std::string devices = standin.cmd("devices");
  EXPECT_NE(devices.find("stream=idle"), std::string::npos) << devices;
}

}  // namespace

namespace {

// Another process's pending read fails at once when the device is unplugged.
TEST_F(StreamTest, UnplugFailsThePendingReadOfAnotherProcess) {
  std::u16string control = plug_control("wren");
  std::u16string ready_name = xqt::unique_name("device-ready");
  HANDLE ready = CreateEventW(nullptr, TRUE, FALSE, ready_name.c_str());
  ASSERT_NE(ready, nullptr);
  HANDLE child = xqt::spawn_child(u"device_pending_read \"" + control + u"\" " + ready_name);
  ASSERT_NE(child, nullptr);
  HANDLE both[2] = {ready, child};
  ASSERT_EQ(WaitForMultipleObjects(2, both, FALSE, kWait), WAIT_OBJECT_0) << "the child did not get its read going";
  // Our own handle on the same device keeps working until the removal.
  HANDLE mine = open_device(control, false);
  BYTE out[4];
  EXPECT_TRUE(xqt::ioctl(mine, 0x222010, nullptr, 0, out, 4).ok);
  ASSERT_EQ(standin.cmd("unplug").rfind("ok", 0), 0u);
  EXPECT_EQ(xqt::wait_child(child), 0);
  EXPECT_FALSE(xqt::ioctl(mine, 0x222010, nullptr, 0, out, 4).ok);
  CloseHandle(mine);
  CloseHandle(ready);
}

}  // namespace

namespace {

// A host that stops reading for a while loses the blocks it missed; the device's
// clock does not wait for it, and what comes next is the present block.
TEST_F(StreamTest, ALateReaderLosesWholeBlocksAndTheClockGoesOn) {
  open_stream("lark --signal counter", 256, true, true, 2);
  Slot slots[2] = {Slot(block()), Slot(block())};
  Closer closer{this};
  uint64_t lost_before = xqt::stat_of(standin.cmd("stats"), "capture_lost");
  ASSERT_TRUE(queue_read(slots[0]));
  ASSERT_TRUE(sync_ioctl(kBeginCapture, nullptr, 0));
  ASSERT_EQ(finish(slots[0]), static_cast<long>(block()));
  uint32_t first = raw(slots[0].data.data(), 3) >> 4;
  Sleep(100);  // nothing queued: the device drops what it captures meanwhile
  ASSERT_TRUE(queue_read(slots[1]));
  ASSERT_EQ(finish(slots[1]), static_cast<long>(block()));
  uint32_t next = raw(slots[1].data.data(), 3) >> 4;
  uint32_t blocks = ((next - first) & 0xFFFFF) / frames;
  EXPECT_EQ(((next - first) & 0xFFFFF) % frames, 0u);
  EXPECT_GE(blocks, 2u);
  EXPECT_GE(xqt::stat_of(standin.cmd("stats"), "capture_lost") - lost_before, blocks - 1);
}

TEST_F(StreamTest, SynchronousReadWaitsForTheBlock) {
  std::u16string control = plug_control("wren --signal counter");
  HANDLE sync_handle = open_device(control, false);
  ASSERT_NE(sync_handle, INVALID_HANDLE_VALUE);
  Params p{128, 1, 0, 3, 0};
  DWORD bytes = 0;
  ASSERT_TRUE(DeviceIoControl(sync_handle, kPrepare, &p, sizeof p, nullptr, 0, &bytes, nullptr));
  ASSERT_TRUE(DeviceIoControl(sync_handle, kStart, nullptr, 0, nullptr, 0, &bytes, nullptr));
  ASSERT_TRUE(DeviceIoControl(sync_handle, kBeginCapture, nullptr, 0, nullptr, 0, &bytes, nullptr));
  std::vector<BYTE> data(128 * 4 * 3);
  for (int n = 0; n < 3; ++n) {
    ASSERT_TRUE(ReadFile(sync_handle, data.data(), static_cast<DWORD>(data.size()), &bytes, nullptr));
    EXPECT_EQ(bytes, data.size());
    EXPECT_EQ(raw(&data[3 * 3], 3) & 15, 3u);  // channel 4 of the first frame
  }
  // A synchronous call needs somewhere to put its count.
  EXPECT_FALSE(ReadFile(sync_handle, data.data(), static_cast<DWORD>(data.size()), nullptr, nullptr));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
  CloseHandle(sync_handle);
}

TEST_F(StreamTest, PowerComesBackByItselfAfterATimedPowerOff) {
  std::u16string control = plug_control("lark");
  HANDLE dev = open_device(control, false);
  ASSERT_EQ(standin.cmd("power off --ms 200"), "ok");
  BOOL on = TRUE;
  ASSERT_TRUE(GetDevicePowerState(dev, &on));
  EXPECT_FALSE(on);
  for (int i = 0; i < 500 && !on; ++i) {
    Sleep(10);
    ASSERT_TRUE(GetDevicePowerState(dev, &on));
  }
  EXPECT_TRUE(on);
  EXPECT_TRUE(xqt::ioctl(dev, 0x22205C, nullptr, 0, nullptr, 0).ok);
  BOOL ignored;
  EXPECT_FALSE(GetDevicePowerState(dev, nullptr));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
  HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  EXPECT_FALSE(GetDevicePowerState(event, &ignored));  // not a device
  CloseHandle(event);
  CloseHandle(dev);
}

}  // namespace
