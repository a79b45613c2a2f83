// The virtual-device bridges against the virtual audio device stand-in, with
// the host tests' fake ASIO driver as the device driver: the wait after a
// short read (per bridge), the users and rates the status handling makes, and
// a device that is absent or goes while streaming.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>

#include "asio_host/xqvasiohost.h"
#include "mixer/cvwdm.h"
#include "mixer/mixer_core.h"
#include "platform/rt_check.h"
#include "tests/asio_host/asio_test_util.h"
#include "tests/asio_host/fake_asio.h"
#include "tests/mixer/log_lines.h"
#include "tests/msvad/vaudio_fixture.h"

namespace {

using namespace xqt::asio;
namespace fake = xqt::fake;
namespace elog = xqt::enginelog;

// The client's buffer switch counts the device's switches and takes the
// switch thread's counts at two of them.
std::atomic<long> g_switches{0};
std::atomic<long> g_mark_from{-1}, g_mark_to{-1};
xq::rt::Counts g_from, g_to;
// The other bridge's short reads at the two marks (a busy machine may cost one, and its log line).
Cvwdm* g_other = nullptr;
uint32_t g_other_from = 0, g_other_to = 0;
void client_switch(int32_t, ASIOBool) {
  const long n = ++g_switches;
  if (n == g_mark_from.load()) {
    g_from = xq::rt::this_thread_counts();
    if (g_other) g_other_from = g_other->short_reads();
  }
  if (n == g_mark_to.load()) {
    g_to = xq::rt::this_thread_counts();
    if (g_other) g_other_to = g_other->short_reads();
  }
}
void client_rate(ASIOSampleRate) {}
int32_t client_message(int32_t, int32_t, void*, double*) { return 0; }
ASIOTime* client_switch_time(ASIOTime*, int32_t index, ASIOBool direct) {
  client_switch(index, direct);
  return nullptr;
}
ASIOCallbacks g_client = {client_switch, client_rate, client_message, client_switch_time};

// A counter frame as the player plays it: left = frame & 0xFFFF, right = frame >> 16.
uint32_t frame_at(Cvwdm& b, int j) {
  return static_cast<uint16_t>(b.play_slot(0)[j]) | static_cast<uint32_t>(static_cast<uint16_t>(b.play_slot(1)[j])) << 16;
}
bool slots_silent(Cvwdm& b, int n) {
  for (int j = 0; j < n; ++j)
    if (b.play_slot(0)[j] || b.play_slot(1)[j]) return false;
  return true;
}

class Bridge : public ::testing::Test {
 protected:
  void SetUp() override {
    xqt::forget_endpoint_state();
    NAH_unload();
    clear_drivers();
    ASSERT_TRUE(add_driver(WSTR("XQ-Lark & XQ-Wren"), fake::kClsidText, WSTR("XQ-Lark & XQ-Wren"),
                           beside_program(fake::kFileName)));
    ASSERT_TRUE(fake_setting(WSTR("sample_type"), ASIOSTInt24LSB));
    ASSERT_TRUE(fake_setting(WSTR("buffer_size"), 512));
    ASSERT_TRUE(fake_setting(WSTR("rate"), 44100));
    g_switches = 0;
    g_mark_from = g_mark_to = -1;
    g_other = nullptr;
    stop_ = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  }
  void start_devices(const std::vector<std::string>& args = {}) {
    std::string error;
    ASSERT_TRUE(vaudio_.start(&error, args)) << error;
    core_ = std::make_unique<CMixerCore>();
  }
  Cvwdm& bridge(int index) {
    bridges_[index] = std::make_unique<Cvwdm>(index);
    bridges_[index]->Attach(core_.get(), nullptr, stop_);
    return *bridges_[index];
  }
  void TearDown() override {
    players_.clear();
    if (stop_) SetEvent(stop_);
    for (auto& b : bridges_)
      if (b) b->Detach(5000);
    if (core_) core_->VH_close_in_order();
    for (auto& b : bridges_) b.reset();
    core_.reset();
    NAH_unload();
    vaudio_.stop();
    if (stop_) CloseHandle(stop_);
  }
  std::string vdev(const std::string& command) { return vaudio_.cmd(command); }
  void play(int device) {
    players_.push_back(std::make_unique<xqt::Xqsim>(
        std::vector<std::string>{"vdev", "play", std::to_string(device), "--counter", "--seconds", "120"},
        std::string(std::getenv("XQ_SYSTEM_ROOT")) + "/player-" + std::to_string(device) + ".txt"));
    // Its first write starts the stream: nothing before it is held.
    EXPECT_TRUE(xqt::wait_for([&] { return stat(device, "state") == 3; }));
  }
  // A counter of the stand-in's status for device 1 or 2 ("reads", "read_bytes", "silent_frames", ...).
  uint64_t stat(int device, const std::string& name) {
    const std::string s = vdev("status");
    const size_t at = s.find("device " + std::to_string(device) + " ");
    return at == std::string::npos ? 0 : xqt::stat_of(s.substr(at), " " + name);
  }
  // Plays the counter into `device` until the bridge's device holds `bytes`, then pauses the
  // stream: what it holds stays put.
  DWORD hold(Cvwdm& b, int device, DWORD bytes) {
    EXPECT_EQ(vdev("state " + std::to_string(device) + " play 3"), "ok");
    EXPECT_TRUE(xqt::wait_for([&] { return b.stored_play() >= bytes; }));
    EXPECT_EQ(vdev("state " + std::to_string(device) + " play 2"), "ok");
    return b.stored_play();
  }
  long wait_switches(long more) {
    const long target = g_switches + more;
    EXPECT_TRUE(xqt::wait_for([&] { return g_switches >= target; }, 20000));
    return g_switches;
  }

  xqt::StandIn vaudio_{"vaudio", "xq-vaudio", "stop"};
  std::unique_ptr<CMixerCore> core_;
  std::unique_ptr<Cvwdm> bridges_[2];
  std::vector<std::unique_ptr<xqt::Xqsim>> players_;
  HANDLE stop_ = nullptr;
};

// With 512 frames a read asks for 2048 bytes. A short read gives silence (what
// it got is dropped); then no read is made, only the held bytes asked, and
// silence given until 4096 bytes are held; the call that finds them gives
// silence too, and the next one reads.
TEST_F(Bridge, AShortReadWaitsSilentlyUntilTwiceTheReadSizeIsHeld) {
  start_devices();
  Cvwdm& b = bridge(0);
  core_->m_buffer_size = 512;
  constexpr DWORD kRead = 2048;
  play(1);
  const DWORD held = hold(b, 1, 6 * kRead);
  ASSERT_GE(held, 6 * kRead);

  // Full reads deliver the held frames in order (silence only where the stand-in counted some).
  int64_t last = -1;
  uint64_t zeros = 0;
  for (DWORD i = 0; i < held / kRead; ++i) {
    b.Read(0);
    ASSERT_FALSE(b.waiting());
    for (int j = 0; j < 512; ++j) {
      const uint32_t f = frame_at(b, j);
      if (f == 0) {
        ++zeros;
        continue;
      }
      if (last >= 0) {
        ASSERT_EQ(f, static_cast<uint32_t>(last + 1)) << "read " << i << " frame " << j;
      }
      last = f;
    }
  }
  EXPECT_EQ(b.full_reads_in_a_row(), static_cast<int32_t>(held / kRead));
  EXPECT_LE(zeros, 1 + stat(1, "silent_frames"));

  // The rest is short: it is read, and dropped.
  const uint64_t reads = stat(1, "reads"), bytes = stat(1, "read_bytes");
  ASSERT_GT(b.stored_play(), 0u);
  ASSERT_LT(b.stored_play(), kRead);
  b.Read(0);
  EXPECT_TRUE(b.waiting());
  EXPECT_TRUE(slots_silent(b, 512));
  EXPECT_EQ(stat(1, "reads"), reads + 1);
  EXPECT_EQ(stat(1, "read_bytes"), bytes + held % kRead);
  EXPECT_EQ(b.full_reads_in_a_row(), 0);

  // Waiting: below twice the read size nothing is read, whatever is held.
  for (DWORD want : {DWORD(0), kRead, 2 * kRead}) {
    SCOPED_TRACE(want);
    const DWORD now = want ? hold(b, 1, want) : b.stored_play();
    ASSERT_TRUE(b.waiting());
    b.play_slot(0)[0] = 77;
    b.Read(0);
    EXPECT_TRUE(slots_silent(b, 512));
    EXPECT_EQ(stat(1, "reads"), reads + 1) << "no read while waiting";
    EXPECT_EQ(b.waiting(), now < 2 * kRead) << now << " bytes held";
    if (!b.waiting()) break;
  }
  ASSERT_FALSE(b.waiting());
  b.Read(0);
  EXPECT_EQ(stat(1, "reads"), reads + 2);
  EXPECT_FALSE(slots_silent(b, 512));
  EXPECT_EQ(b.full_reads_in_a_row(), 1);
}

// The wait belongs to the bridge whose device came short: the other bridge
// reads on, in the same buffer switch, either way round.
TEST_F(Bridge, EachBridgeWaitsOnItsOwn) {
  start_devices();
  Cvwdm* b[2] = {&bridge(0), &bridge(1)};
  core_->m_buffer_size = 512;
  play(1);
  play(2);
  for (int d = 0; d < 2; ++d) hold(*b[d], d + 1, 8 * 2048);
  struct Case {
    int short_one;
  };
  for (Case c : {Case{0}, Case{1}}) {
    SCOPED_TRACE(c.short_one);
    Cvwdm& starved = *b[c.short_one];
    Cvwdm& fed = *b[1 - c.short_one];
    const uint32_t fed_short = fed.short_reads();
    // Drain the starved device: its next read comes short.
    while (starved.stored_play() >= 2048) starved.Read(0);
    starved.Read(0);
    ASSERT_TRUE(starved.waiting());
    for (int round = 0; round < 3; ++round) {
      // Bridge 0 first, as the buffer switch calls them.
      const uint64_t fed_reads = stat(2 - c.short_one, "reads");
      b[0]->Read(0);
      b[1]->Read(0);
      EXPECT_TRUE(starved.waiting());
      EXPECT_FALSE(fed.waiting());
      EXPECT_EQ(stat(2 - c.short_one, "reads"), fed_reads + 1) << "the other bridge read its device";
      EXPECT_FALSE(slots_silent(fed, 512));
    }
    EXPECT_EQ(fed.short_reads(), fed_short);
    // Let the starved one recover for the next case.
    hold(starved, c.short_one + 1, 8 * 2048);
    starved.Read(0);
    ASSERT_FALSE(starved.waiting());
  }
}

// A playback that starts while the engine is closed opens the device driver
// at the stream's rate and makes the bridge a user at start; a pause clears
// the playback half and keeps the user; only both streams at stop release it,
// drain the device and clear the store.
TEST_F(Bridge, PlaybackOpensTheDriverAtItsRateAndOnlyBothStopsReleaseIt) {
  start_devices();
  Cvwdm& b = bridge(0);
  core_->m_vasio_callbacks = &g_client;
  ASSERT_EQ(xqt::run_xqsim({"endpoint", "format", "Mixing Driver 1", "48000", "render"}), 0);
  HANDLE probe = open_mixing_device_asio(0);
  ASSERT_NE(probe, INVALID_HANDLE_VALUE);
  BYTE format[VWDM_STATUS_BYTES];
  ASSERT_TRUE(xqt::wait_for([&] { return vwdm_get_play_status(probe, format) && xqt::u32_at(format, 4) == 48000; }));
  EXPECT_EQ(core_->m_mixer_state, vaudio_closed);

  play(1);
  ASSERT_TRUE(xqt::wait_for([&] { return b.GetPlayKsState() == 3; }));
  b.GetVwdmStatus();  // what the window thread does on the bridge's message
  EXPECT_EQ(core_->m_mixer_state, vaudio_start);
  EXPECT_EQ(core_->m_vwdm[0].m_vwdm_state, vaudio_start);
  EXPECT_EQ(core_->m_rate_hz, 48000);
  EXPECT_EQ(core_->m_vwdm[0].play_running, 1);
  EXPECT_EQ(b.m_device_rate, 0) << "the record stream is still at 44100";
  const uint64_t reads = stat(1, "reads");
  EXPECT_TRUE(xqt::wait_for([&] { return stat(1, "reads") > reads + 10; })) << "the buffer switch reads";

  // Paused: the playback half is cleared, the bridge stays a user.
  ASSERT_EQ(vdev("state 1 play 2"), "ok");
  b.GetVwdmStatus();
  EXPECT_EQ(core_->m_vwdm[0].play_running, 0);
  EXPECT_EQ(core_->m_vwdm[0].m_vwdm_state, vaudio_start);
  EXPECT_EQ(core_->m_mixer_state, vaudio_start);
  EXPECT_GT(b.stored_play(), 0u) << "held playback stays until both stop";
  b.play_slot(1)[3] = 5;
  b.ClearBuffer(0);
  EXPECT_EQ(b.play_slot(1)[3], 0);

  // Recording runs, then both stop: released, drained, cleared.
  ASSERT_EQ(vdev("state 1 rec 3"), "ok");
  b.GetVwdmStatus();
  EXPECT_EQ(core_->m_vwdm[0].m_vwdm_state, vaudio_start);
  ASSERT_EQ(vdev("state 1 play 0"), "ok");
  ASSERT_EQ(vdev("state 1 rec 0"), "ok");
  elog::take();
  b.GetVwdmStatus();
  EXPECT_EQ(core_->m_vwdm[0].m_vwdm_state, vaudio_closed);
  EXPECT_EQ(core_->m_mixer_state, vaudio_closed);
  EXPECT_EQ(core_->phase(), vhstatus_closed);
  EXPECT_GE(elog::find(elog::take(), "Cvwdm::QZ_ReadBufferReset"), 0);
  EXPECT_EQ(b.stored_play(), 0u) << "drained";
  EXPECT_TRUE(slots_silent(b, 4096));
  CloseHandle(probe);
}

// The endpoints get a rate only when it differs from the one the bridge
// holds; streams at two rates hold none, so the next rate always goes out.
TEST_F(Bridge, SetRateReachesTheEndpointsOnlyForANewRate) {
  start_devices();
  Cvwdm& b = bridge(0);
  HANDLE probe = open_mixing_device_asio(0);
  ASSERT_NE(probe, INVALID_HANDLE_VALUE);
  BYTE format[VWDM_STATUS_BYTES];
  auto rates = [&] {
    int play = vwdm_get_play_status(probe, format) ? static_cast<int>(xqt::u32_at(format, 4)) : -1;
    int rec = vwdm_get_rec_status(probe, format) ? static_cast<int>(xqt::u32_at(format, 4)) : -1;
    return std::make_pair(play, rec);
  };
  ASSERT_EQ(xqt::run_xqsim({"endpoint", "format", "Mixing Driver 1", "48000", "capture"}), 0);
  ASSERT_TRUE(xqt::wait_for([&] { return rates() == std::make_pair(44100, 48000); }));
  b.GetVwdmStatus();
  EXPECT_EQ(b.m_device_rate, 0);
  EXPECT_EQ(core_->m_mixer_state, vaudio_closed) << "stopped streams start nothing";

  b.SetRate(44100);
  EXPECT_TRUE(xqt::wait_for([&] { return rates() == std::make_pair(44100, 44100); })) << "both endpoints set";
  EXPECT_EQ(b.m_device_rate, 44100);

  // Moved behind the bridge's back: the same rate again makes no endpoint call.
  ASSERT_EQ(xqt::run_xqsim({"endpoint", "format", "Mixing Driver 1", "96000"}), 0);
  ASSERT_TRUE(xqt::wait_for([&] { return rates() == std::make_pair(96000, 96000); }));
  b.SetRate(44100);
  Sleep(300);  // the stand-in applies a format at its next period and its watch's next look
  EXPECT_EQ(rates(), std::make_pair(96000, 96000));
  b.SetRate(88200);
  EXPECT_TRUE(xqt::wait_for([&] { return rates() == std::make_pair(88200, 88200); }));
  CloseHandle(probe);
}

// A stream that asks to start while its state cannot be read, or while the
// driver does not start: the bridge stays no user (the old statuses kept), and
// the next status handling, once the fault is gone, starts it.
struct StartFault {
  const char* name;
  const char* standin_fault;  // a fault of the stand-in's device 1, or null
  const char* driver_answers;  // the fake driver's scripted answers, or null
};
void PrintTo(const StartFault& c, std::ostream* os) { *os << c.name; }

class BridgeStartFault : public Bridge, public ::testing::WithParamInterface<StartFault> {};

TEST_P(BridgeStartFault, TheNextStatusHandlingStartsTheStream) {
  const StartFault& c = GetParam();
  start_devices();
  Cvwdm& b = bridge(0);
  play(1);
  if (c.standin_fault) {
    ASSERT_EQ(vdev(c.standin_fault), "ok");
  }
  if (c.driver_answers) {
    ASSERT_TRUE(fake_setting(WSTR("answers"), c.driver_answers));
  }
  b.GetVwdmStatus();
  EXPECT_EQ(core_->m_vwdm[0].m_vwdm_state, vaudio_closed);
  EXPECT_EQ(core_->m_mixer_state, vaudio_closed);
  EXPECT_EQ(core_->phase(), vhstatus_closed) << "a driver that did not start is not kept";

  ASSERT_EQ(vdev("fault 1 clear"), "ok");
  ASSERT_TRUE(fake_setting(WSTR("answers"), ""));
  b.GetVwdmStatus();
  EXPECT_EQ(core_->m_vwdm[0].m_vwdm_state, vaudio_start);
  EXPECT_EQ(core_->m_mixer_state, vaudio_start);
  EXPECT_EQ(core_->m_vwdm[0].play_running, 1);
}

INSTANTIATE_TEST_SUITE_P(
    Faults, BridgeStartFault,
    ::testing::Values(StartFault{"StateQueriesFail", "fault 1 fail 0x226014 1000", nullptr},
                      StartFault{"DriverDoesNotStart", nullptr, "start=-999"}),
    [](const ::testing::TestParamInfo<StartFault>& i) { return std::string(i.param.name); });

// An event that cannot be registered ends the event thread: stream changes
// reach the bridge no more (a registered one is signalled at each).
TEST_F(Bridge, WithoutItsEventTheBridgeHearsOfNoStreamChange) {
  start_devices();
  ASSERT_EQ(vdev("fault 1 fail 0x22A018 1"), "ok");
  std::string printed;
  {
    xqt::StdoutCapture out;
    bridge(0);
    bridge(1);
    xqt::wait_for([&] { return stat(2, "events") == 1; });
    Sleep(100);  // bridge 0's thread prints the system's text and ends
    printed = out.text();
  }
  EXPECT_EQ(stat(2, "events"), 1u);
  EXPECT_EQ(stat(1, "events"), 0u);
  EXPECT_NE(printed.find(xqt::error_line(kStepRegisterEvent)), std::string::npos) << printed;
  // Each device signals its registered events once per stream change: only bridge 1 hears it.
  const uint64_t signals1 = stat(1, "signals"), signals2 = stat(2, "signals");
  elog::take();
  play(1);
  play(2);
  EXPECT_GT(stat(1, "signals"), signals1);
  EXPECT_GT(stat(2, "signals"), signals2);
  ASSERT_TRUE(xqt::wait_for([&] { return elog::find(elog::take(), "event-happen!") >= 0; }));
  Sleep(100);
  int heard = 0;
  for (const std::string& l : elog::take()) heard += l.find("event-happen!") != std::string::npos;
  EXPECT_LE(heard, 1) << "one stream change, one bridge that hears it";
  elog::take();
  bridges_[0]->Detach(0);
  EXPECT_LT(elog::find(elog::take(), "still runs"), 0) << "bridge 0's event thread has ended";
}

// One bridge's device absent from the start, or gone while it streams: the
// other bridge plays on, and the buffer switch takes no lock, allocates
// nothing and prints nothing for it (one log line for the whole run of
// failures, into the ring).
struct LostDevice {
  const char* name;
  std::vector<std::string> standin_args;
  bool goes_mid_stream;
};

void PrintTo(const LostDevice& c, std::ostream* os) { *os << c.name; }

class BridgeLost : public Bridge, public ::testing::WithParamInterface<LostDevice> {};

TEST_P(BridgeLost, TheOtherBridgeAndTheBufferSwitchGoOn) {
  const LostDevice& c = GetParam();
  start_devices(c.standin_args);
  Cvwdm* b[2] = {&bridge(0), &bridge(1)};
  EXPECT_EQ(b[0]->has_device(), c.goes_mid_stream);
  core_->m_vasio_callbacks = &g_client;
  ASSERT_EQ(core_->vasio_init(), ASIOTrue);
  ASSERT_EQ(core_->vasio_start(), ASE_OK);
  if (c.goes_mid_stream) play(1);
  play(2);
  for (int d = c.goes_mid_stream ? 0 : 1; d < 2; ++d) {
    ASSERT_TRUE(xqt::wait_for([&] { return b[d]->GetPlayKsState() == 3; }));
    b[d]->GetVwdmStatus();
    EXPECT_EQ(core_->m_vwdm[d].play_running, 1);
  }
  if (!c.goes_mid_stream) {
    b[0]->GetVwdmStatus();
    EXPECT_EQ(core_->m_vwdm[0].m_vwdm_state, vaudio_closed) << "an absent device is never a user";
  }
  wait_switches(20);

  xqt::StdoutCapture out;
  const uint32_t runs = b[0]->failure_runs(), other_reads = static_cast<uint32_t>(stat(2, "reads"));
  elog::take();
  g_other = b[1];
  if (c.goes_mid_stream) {
    ASSERT_EQ(vdev("remove 1"), "ok");
  }
  const long from = wait_switches(5) + 5;
  g_mark_from = from;
  g_mark_to = from + 200;
  wait_switches(215);
  const std::string printed = out.text();
  out.restore();

  EXPECT_EQ(printed.find("ERROR"), std::string::npos) << printed;
  EXPECT_EQ(g_to.heap - g_from.heap, 0u);
  if (g_other_to == g_other_from) {
    EXPECT_EQ(g_to.locks - g_from.locks, 0u);
    EXPECT_EQ(g_to.critical_sections - g_from.critical_sections, 0u);
  } else {
    std::printf("the other bridge came short %u times in the window: its log lines took the log lock\n",
                g_other_to - g_other_from);
  }
  const auto lines = elog::take();
  int lost_lines = 0;
  for (const std::string& l : lines) lost_lines += l.find("<0> GLE:") != std::string::npos;
  EXPECT_EQ(lost_lines, c.goes_mid_stream ? 1 : 0);
  EXPECT_EQ(b[0]->failure_runs(), runs + (c.goes_mid_stream ? 1 : 0));
  // The other device is read in the same switches, and the driver still runs.
  EXPECT_GE(stat(2, "reads"), other_reads + 150u);
  EXPECT_EQ(core_->m_vwdm[1].play_running, 1);
  EXPECT_EQ(core_->m_mixer_state, vaudio_start);

  if (!c.goes_mid_stream) {
    // Installed later, it is never looked for again.
    vaudio_.stop();
    std::string error;
    ASSERT_TRUE(vaudio_.start(&error)) << error;
    b[0]->GetVwdmStatus();
    EXPECT_FALSE(b[0]->has_device());
    EXPECT_EQ(core_->m_vwdm[0].m_vwdm_state, vaudio_closed);
  }
}

INSTANTIATE_TEST_SUITE_P(Devices, BridgeLost,
                         ::testing::Values(LostDevice{"AbsentAtStart", {"--only", "2"}, false},
                                           LostDevice{"GoneMidStream", {}, true}),
                         [](const ::testing::TestParamInfo<LostDevice>& i) { return std::string(i.param.name); });

}  // namespace
