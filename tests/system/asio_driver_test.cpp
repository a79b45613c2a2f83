// The device ASIO driver through its IASIO interface, created with
// CoCreateInstance of the registered library, against the USB audio stand-in:
// identity, the state machine, error texts, channels, rates, buffer sizes and
// latencies.
#include <cstring>

#include "common/device_settings.h"
#include "tests/system/asio_driver_fixture.h"

namespace {

using xqt::AsioDriverTest;
using xqt::AsioHost;
using xqt::error_text;

constexpr char kSetRate[] = "ioctl 0x222004";
constexpr char kPrepare[] = "ioctl 0x222044";

// Identity ------------------------------------------------------------------------------------

TEST_F(AsioDriverTest, QueryInterfaceAnswersTheClassIdAndIUnknownOnly) {
  IASIO* drv = driver();
  ASSERT_NE(drv, nullptr);
  void* p = nullptr;
  ASSERT_EQ(drv->QueryInterface(xqt::kDriverClsid, &p), S_OK);
  EXPECT_EQ(p, static_cast<void*>(drv));
  static_cast<IASIO*>(p)->Release();

  IUnknown* unknown = nullptr;
  ASSERT_EQ(drv->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&unknown)), S_OK);
  ASSERT_NE(unknown, nullptr);
  // The same object: its IUnknown hands out the same IASIO.
  void* again = nullptr;
  ASSERT_EQ(unknown->QueryInterface(xqt::kDriverClsid, &again), S_OK);
  EXPECT_EQ(again, static_cast<void*>(drv));
  static_cast<IASIO*>(again)->Release();
  unknown->Release();

  p = reinterpret_cast<void*>(1);
  EXPECT_EQ(drv->QueryInterface(IID_IClassFactory, &p), E_NOINTERFACE);
  EXPECT_EQ(p, nullptr);
}

TEST_F(AsioDriverTest, OneDriverObjectPerProcess) {
  ASSERT_NE(driver(), nullptr);
  HRESULT hr = S_OK;
  EXPECT_EQ(xqt::create_driver(&hr), nullptr);
  EXPECT_EQ(hr, E_OUTOFMEMORY);
  release();
  IASIO* second = xqt::create_driver(&hr);
  ASSERT_NE(second, nullptr) << std::hex << hr;
  second->Release();
}

TEST_F(AsioDriverTest, NameAndVersionInEveryState) {
  char name[32];
  std::memset(name, 'x', sizeof name);
  driver()->getDriverName(name);
  EXPECT_STREQ(name, "XQ-Lark & XQ-Wren");
  EXPECT_EQ(driver()->getDriverVersion(), 1);
  EXPECT_EQ(error_text(driver()), "");
  init_on("lark");
  prepare_all(256);
  ASSERT_EQ(driver()->start(), ASE_OK);
  EXPECT_EQ(driver()->getDriverVersion(), 1);
  driver()->getDriverName(name);
  EXPECT_STREQ(name, "XQ-Lark & XQ-Wren");
  EXPECT_EQ(driver()->controlPanel(), ASE_OK);  // nothing recorded under the setup key
}

// Error texts ------------------------------------------------------------------------------------

TEST_F(AsioDriverTest, InitTwiceKeepsTheFirstInitialisation) {
  init_on("lark");
  EXPECT_EQ(driver()->init(nullptr), ASIOFalse);
  EXPECT_EQ(error_text(driver()), "ASIO driver was initialized before this time.\n");
  int32_t in = 0, out = 0;
  EXPECT_EQ(driver()->getChannels(&in, &out), ASE_OK);
  EXPECT_EQ(in, 2);
  EXPECT_EQ(out, 2);
  EXPECT_EQ(host.create_all(256), ASE_OK);
}

TEST_F(AsioDriverTest, InitWithoutDeviceFailsAndWorksOnceOneIsPlugged) {
  ASSERT_NE(driver(), nullptr);
  EXPECT_EQ(driver()->init(nullptr), ASIOFalse);
  EXPECT_EQ(error_text(driver()), "No device\n");
  int32_t in = 0, out = 0;
  EXPECT_EQ(driver()->getChannels(&in, &out), ASE_NotPresent);  // still LOADED
  standin.plug("wren");
  EXPECT_EQ(driver()->init(nullptr), ASIOTrue);
  EXPECT_EQ(error_text(driver()), "No device\n");  // a successful init leaves the old text
  EXPECT_EQ(driver()->getChannels(&in, &out), ASE_OK);
  EXPECT_EQ(in, 4);
  EXPECT_EQ(out, 4);
}

TEST_F(AsioDriverTest, ErrorMessageIsCutToTheHostsField) {
  ASSERT_NE(driver(), nullptr);
  driver()->init(nullptr);
  char text[124];
  std::memset(text, 'x', sizeof text);
  driver()->getErrorMessage(text);
  EXPECT_EQ(strnlen(text, sizeof text), std::strlen("No device\n"));
}

// The state machine ------------------------------------------------------------------------------

enum class St { Loaded, Initialized, Prepared, Running };

struct Expect {
  St state;
  ASIOError channels, latencies, bufferSize, canRate, getRate, clocks, setClock, position, info, create, dispose,
      start;
  ASIOBool init;
};

class StateTable : public AsioDriverTest, public ::testing::WithParamInterface<Expect> {
 protected:
  void reach(St s) {
    if (s == St::Loaded) {
      standin.plug("lark");
      ASSERT_NE(driver(), nullptr);
      return;
    }
    init_on("lark");
    if (s == St::Initialized) return;
    prepare_all(256);
    if (s == St::Prepared) return;
    ASSERT_EQ(driver()->start(), ASE_OK);
  }
};

TEST_P(StateTable, AcceptsWhatItsStateAllows) {
  const Expect& e = GetParam();
  reach(e.state);
  if (HasFatalFailure()) return;
  IASIO* d = driver();
  int32_t a = 0, b = 0, c = 0, g = 0;
  ASIOSampleRate rate = 0;
  ASIOClockSource clocks[2];
  int32_t nclocks = 2;
  ASIOSamples pos;
  ASIOTimeStamp stamp;
  ASIOChannelInfo info = {};
  info.channel = 0;
  info.isInput = ASIOTrue;
  EXPECT_EQ(d->getChannels(&a, &b), e.channels);
  EXPECT_EQ(d->getLatencies(&a, &b), e.latencies);
  EXPECT_EQ(d->getBufferSize(&a, &b, &c, &g), e.bufferSize);
  EXPECT_EQ(d->canSampleRate(44100), e.canRate);
  EXPECT_EQ(d->getSampleRate(&rate), e.getRate);
  EXPECT_EQ(d->getClockSources(clocks, &nclocks), e.clocks);
  EXPECT_EQ(d->setClockSource(0), e.setClock);
  EXPECT_EQ(d->getSamplePosition(&pos, &stamp), e.position);
  EXPECT_EQ(d->getChannelInfo(&info), e.info);
  EXPECT_EQ(d->getDriverVersion(), 1);
  EXPECT_EQ(d->controlPanel(), ASE_OK);
  EXPECT_EQ(d->future(kAsioCanTimeInfo, nullptr), ASE_SUCCESS);
  EXPECT_EQ(d->outputReady(), ASE_OK);
  // Calls that would change the state, in the states that refuse them.
  if (e.state != St::Initialized) {
    AsioHost other;
    other.driver = d;
    EXPECT_EQ(other.create({0}, {}, 256), e.create);
    AsioHost::current().store(&host);
  }
  if (e.dispose != ASE_OK) {
    EXPECT_EQ(d->disposeBuffers(), e.dispose);
  }
  if (e.start != ASE_OK) {
    EXPECT_EQ(d->start(), e.start);
  }
  if (e.state != St::Loaded) {
    EXPECT_EQ(d->init(nullptr), e.init);
  } else {
    EXPECT_EQ(d->stop(), ASE_NotPresent);
  }
}

constexpr ASIOError NP = ASE_NotPresent, OK = ASE_OK;
std::string StateName(const ::testing::TestParamInfo<Expect>& p) {
  static const char* const names[] = {"Loaded", "Initialized", "Prepared", "Running"};
  return names[static_cast<int>(p.param.state)];
}
INSTANTIATE_TEST_SUITE_P(States, StateTable,
                         // chan lat bufs can get clk setc pos info create dispose start init
                         ::testing::Values(Expect{St::Loaded, NP, NP, NP, NP, NP, NP, NP, NP, NP, NP, NP, NP, 0},
                                           Expect{St::Initialized, OK, OK, OK, OK, OK, OK, OK, OK, OK, OK, NP, NP, 0},
                                           Expect{St::Prepared, OK, OK, OK, OK, OK, OK, OK, OK, OK, NP, OK, OK, 0},
                                           Expect{St::Running, OK, OK, OK, OK, OK, OK, OK, OK, OK, NP, NP, NP, 0}),
                         StateName);

TEST_F(AsioDriverTest, TransitionsThroughEveryState) {
  init_on("lark");
  EXPECT_EQ(driver()->stop(), ASE_OK);  // nothing runs: nothing happens
  ASSERT_EQ(host.create_all(256), ASE_OK);
  EXPECT_EQ(driver()->stop(), ASE_OK);
  ASSERT_EQ(driver()->start(), ASE_OK);
  EXPECT_TRUE(host.wait_switches(5));
  EXPECT_EQ(driver()->start(), ASE_NotPresent);  // running already
  ASSERT_EQ(driver()->stop(), ASE_OK);
  long after = host.switches.load();
  Sleep(50);
  EXPECT_EQ(host.switches.load(), after);  // no callback once stopped
  ASSERT_EQ(driver()->start(), ASE_OK);  // PREPARED again
  EXPECT_TRUE(host.wait_switches(5));
  ASSERT_EQ(driver()->stop(), ASE_OK);
  ASSERT_EQ(driver()->disposeBuffers(), ASE_OK);
  EXPECT_EQ(driver()->disposeBuffers(), ASE_NotPresent);
  EXPECT_EQ(driver()->start(), ASE_NotPresent);
  ASSERT_EQ(host.create_all(256), ASE_OK);  // INITIALIZED again
  EXPECT_EQ(host.resetRequests.load(), 0);
}

TEST_F(AsioDriverTest, FirstCallbackGetsHalfZeroAndOneBufferOfPosition) {
  init_on("wren");
  run_all(256);
  EXPECT_EQ(host.firstIndex.load(), 0);
  EXPECT_EQ(host.firstPositionLo.load(), 256u);
  ASSERT_EQ(driver()->stop(), ASE_OK);
  // A new start begins again at position 0 and half 0.
  host.switches.store(0);
  host.firstIndex.store(-1);
  ASSERT_EQ(driver()->start(), ASE_OK);
  ASSERT_TRUE(host.wait_switches(2));
  EXPECT_EQ(host.firstIndex.load(), 0);
  EXPECT_EQ(host.firstPositionLo.load(), 256u);
}

TEST_F(AsioDriverTest, HalvesAlternateAndThePositionGrowsByOneBufferPerCallback) {
  init_on("lark");
  std::vector<int32_t> halves;
  std::vector<uint32_t> positions;
  halves.reserve(64);
  positions.reserve(64);
  host.onSwitch = [&](int32_t index) {
    if (halves.size() >= 40) return;
    ASIOSamples pos;
    ASIOTimeStamp stamp;
    driver()->getSamplePosition(&pos, &stamp);
    halves.push_back(index);
    positions.push_back(pos.lo);
  };
  run_all(128);
  ASSERT_TRUE(AsioHost::wait_for([&] { return host.switches.load() > 45; }));
  ASSERT_EQ(driver()->stop(), ASE_OK);
  ASSERT_EQ(halves.size(), 40u);
  for (size_t i = 0; i < halves.size(); ++i) {
    EXPECT_EQ(halves[i], static_cast<int32_t>(i % 2)) << i;
    EXPECT_EQ(positions[i], 128u * (i + 1)) << i;
  }
}

TEST_F(AsioDriverTest, TimeInfoHostsGetTheRecordAndTheClockSourceFlagOnce) {
  host.timeInfo = true;
  init_on("lark");
  run_all(256);
  ASSERT_EQ(driver()->setClockSource(0), ASE_OK);
  // Counted in the callback itself: a poll could miss the one period that carries the flag.
  ASSERT_TRUE(AsioHost::wait_for([&] { return host.clockChangedSwitches.load() > 0; }));
  ASSERT_TRUE(host.wait_switches(3));
  EXPECT_EQ(host.clockChangedSwitches.load(), 1);
  EXPECT_EQ(host.lastTimeInfoFlags.load() & kClockSourceChanged, 0u);
  EXPECT_EQ(host.lastTimeInfoFlags.load() & 7u, 7u);
  EXPECT_GT(host.timeInfoSwitches.load(), 0);
  EXPECT_EQ(driver()->setClockSource(1), ASE_NotPresent);
}

// Channels -------------------------------------------------------------------------------------

TEST_F(AsioDriverTest, ChannelNamesTypesAndActivity) {
  init_on("wren");
  for (int input = 0; input < 2; ++input)
    for (int c = 0; c < 4; ++c) {
      ASIOChannelInfo info = {};
      info.channel = c;
      info.isInput = input ? ASIOTrue : ASIOFalse;
      ASSERT_EQ(driver()->getChannelInfo(&info), ASE_OK);
      EXPECT_EQ(std::string(info.name), std::string("XQ-Wren ") + (input ? "In " : "Out ") + std::to_string(c + 1));
      EXPECT_EQ(info.type, ASIOSTInt24LSB);  // the stand-in's 24-bit packed samples
      EXPECT_EQ(info.channelGroup, 0);
      EXPECT_EQ(info.isActive, ASIOFalse);
    }
  ASIOChannelInfo bad = {};
  bad.channel = 4;
  bad.isInput = ASIOTrue;
  EXPECT_EQ(driver()->getChannelInfo(&bad), ASE_InvalidParameter);
  bad.channel = -1;
  EXPECT_EQ(driver()->getChannelInfo(&bad), ASE_InvalidParameter);
  EXPECT_EQ(driver()->getChannelInfo(nullptr), ASE_InvalidParameter);

  ASSERT_EQ(host.create({1}, {}, 256), ASE_OK);
  for (int input = 0; input < 2; ++input)
    for (int c = 0; c < 4; ++c) {
      ASIOChannelInfo info = {};
      info.channel = c;
      info.isInput = input ? ASIOTrue : ASIOFalse;
      ASSERT_EQ(driver()->getChannelInfo(&info), ASE_OK);
      EXPECT_EQ(info.isActive, (input && c == 1) ? ASIOTrue : ASIOFalse) << input << c;
    }
}

TEST_F(AsioDriverTest, CreateBuffersRefusesBadChannelListsAndKeepsNothing) {
  init_on("lark");
  struct Case {
    std::vector<int> in, out;
  } cases[] = {{{0, 0}, {}}, {{2}, {}}, {{}, {5}}, {{-1}, {}}, {{0, 1}, {0, 1, 1}}};
  for (const Case& c : cases) {
    EXPECT_EQ(host.create(c.in, c.out, 256), ASE_InvalidParameter);
    for (const ASIOBufferInfo& bi : host.infos) (void)bi;
  }
  // More channels than the device has, none, and no callbacks.
  EXPECT_EQ(host.create({0, 1, 0}, {0, 1}, 256), ASE_InvalidParameter);
  EXPECT_EQ(driver()->createBuffers(host.infos.data(), 0, 256, &host.callbacks), ASE_InvalidParameter);
  EXPECT_EQ(driver()->createBuffers(host.infos.data(), 1, 256, nullptr), ASE_InvalidParameter);
  EXPECT_EQ(driver()->createBuffers(nullptr, 1, 256, &host.callbacks), ASE_InvalidParameter);
  // Still INITIALIZED, nothing prepared on the device.
  EXPECT_EQ(ioctl_count(kPrepare), 0);
  ASSERT_EQ(host.create({0, 1}, {0, 1}, 256), ASE_OK);
  for (const ASIOBufferInfo& bi : host.infos) {
    EXPECT_NE(bi.buffers[0], nullptr);
    EXPECT_NE(bi.buffers[1], nullptr);
  }
}

TEST_F(AsioDriverTest, StartWithoutHostCallbacksOrChannelsIsRefused) {
  init_on("lark");
  EXPECT_EQ(driver()->start(), ASE_NotPresent);
}

// Rates --------------------------------------------------------------------------------------------

TEST_F(AsioDriverTest, CanSampleRateFollowsTheDeviceAndTheTable) {
  init_on("lark");
  struct {
    double rate;
    ASIOError expected;
  } cases[] = {{44100, ASE_OK},      {48000, ASE_OK},      {88200, ASE_OK},      {96000, ASE_OK},
               {32000, ASE_NoClock}, {176400, ASE_NoClock}, {22050, ASE_NoClock}, {44100.5, ASE_NoClock},
               {2822400, ASE_NoClock}};
  for (auto& c : cases) EXPECT_EQ(driver()->canSampleRate(c.rate), c.expected) << c.rate;
}

TEST_F(AsioDriverTest, SetSampleRateBeforeBuffersStoresTheRate) {
  init_on("lark");
  ASIOSampleRate rate = 0;
  ASSERT_EQ(driver()->getSampleRate(&rate), ASE_OK);
  EXPECT_EQ(rate, 44100);
  EXPECT_EQ(driver()->setSampleRate(0), ASE_InvalidMode);
  EXPECT_EQ(driver()->setSampleRate(22050), ASE_NoClock);
  standin.cmd("log --clear");
  EXPECT_EQ(driver()->setSampleRate(44100), ASE_OK);
  EXPECT_EQ(ioctl_count(kSetRate), 0);  // the current rate: no device traffic
  EXPECT_EQ(driver()->setSampleRate(48000), ASE_OK);
  EXPECT_EQ(ioctl_count(kSetRate), 1);
  ASSERT_EQ(driver()->getSampleRate(&rate), ASE_OK);
  EXPECT_EQ(rate, 48000);
  EXPECT_EQ(stored_dword(u"sampling_rate"), 48000u);
  EXPECT_NE(standin.cmd("devices").find("rate=48000"), std::string::npos) << standin.cmd("devices");
}

TEST_F(AsioDriverTest, SetSampleRateWithBuffersAsksForAResetAndBuffersCanBeMadeAgain) {
  init_on("lark");
  prepare_all(256);
  EXPECT_EQ(driver()->setSampleRate(48000), ASE_OK);
  EXPECT_EQ(host.resetRequests.load(), 1);
  EXPECT_EQ(stored_dword(u"sampling_rate"), 48000u);
  ASSERT_EQ(driver()->disposeBuffers(), ASE_OK);
  ASSERT_EQ(host.create_all(256), ASE_OK);
  int32_t in = 0, out = 0;
  ASSERT_EQ(driver()->getLatencies(&in, &out), ASE_OK);
  EXPECT_EQ(in, 256 + 24);  // the 48000 row
  ASSERT_EQ(driver()->start(), ASE_OK);
  EXPECT_TRUE(host.wait_switches(3));
}

TEST_F(AsioDriverTest, SetSampleRateWhileRunningRestartsTheStream) {
  host.timeInfo = true;
  init_on("lark");
  run_all(256);
  ASSERT_EQ(driver()->setSampleRate(48000), ASE_OK);
  EXPECT_TRUE(host.wait_switches(5));
  EXPECT_EQ(host.resetRequests.load(), 0);
  ASIOSampleRate rate = 0;
  ASSERT_EQ(driver()->getSampleRate(&rate), ASE_OK);
  EXPECT_EQ(rate, 48000);
  EXPECT_EQ(stored_dword(u"sampling_rate"), 48000u);
  EXPECT_NE(standin.cmd("devices").find("rate=48000"), std::string::npos);
}

TEST_F(AsioDriverTest, SetSampleRateWhileRunningRefusedByTheDeviceRestoresTheStoredRate) {
  init_on("lark");
  run_all(256);
  standin.cmd("fault refuse-rate 48000");
  EXPECT_EQ(driver()->setSampleRate(48000), ASE_NotPresent);
  EXPECT_EQ(host.resetRequests.load(), 1);
  EXPECT_EQ(stored_dword(u"sampling_rate"), 44100u);
  ASIOSampleRate rate = 0;
  ASSERT_EQ(driver()->getSampleRate(&rate), ASE_OK);
  EXPECT_EQ(rate, 44100);
  // The stream stays stopped; the host resets.
  EXPECT_EQ(driver()->start(), ASE_NotPresent);
  EXPECT_EQ(driver()->stop(), ASE_OK);
  EXPECT_EQ(driver()->disposeBuffers(), ASE_OK);
}

TEST_F(AsioDriverTest, SetSampleRateWhileRunningWithAFailedRestartAsksForAReset) {
  init_on("lark");
  run_all(256);
  standin.cmd("fault fail 0x222048 1");  // the next start request fails
  EXPECT_EQ(driver()->setSampleRate(48000), ASE_HWMalfunction);
  EXPECT_EQ(host.resetRequests.load(), 1);
  EXPECT_EQ(driver()->stop(), ASE_OK);
  EXPECT_EQ(driver()->disposeBuffers(), ASE_OK);
}

TEST_F(AsioDriverTest, ClockSources) {
  init_on("lark");
  ASIOClockSource clocks[3];
  std::memset(clocks, 0x55, sizeof clocks);
  int32_t n = 3;
  ASSERT_EQ(driver()->getClockSources(clocks, &n), ASE_OK);
  EXPECT_EQ(n, 1);
  EXPECT_EQ(clocks[0].index, 0);
  EXPECT_EQ(clocks[0].associatedChannel, -1);
  EXPECT_EQ(clocks[0].associatedGroup, -1);
  EXPECT_EQ(clocks[0].isCurrentSource, ASIOTrue);
  EXPECT_STREQ(clocks[0].name, "Internal");
  n = 0;
  EXPECT_EQ(driver()->getClockSources(clocks, &n), ASE_InvalidParameter);
  n = 1;
  EXPECT_EQ(driver()->getClockSources(nullptr, &n), ASE_InvalidParameter);
  EXPECT_EQ(driver()->getClockSources(clocks, nullptr), ASE_InvalidParameter);
}

// Buffer sizes and latencies --------------------------------------------------------------------------

TEST_F(AsioDriverTest, BufferSizeFollowsTheStoredSize) {
  struct {
    DWORD stored;
    int32_t reported;
  } cases[] = {{512, 512}, {1024, 1024}, {32, 64}, {3000, 2048}, {64, 64}, {100, 256}};
  standin.plug("lark");
  for (auto& c : cases) {
    ASSERT_EQ(store_dword(u"buffer_size", c.stored), ERROR_SUCCESS);
    IASIO* d = driver();
    ASSERT_NE(d, nullptr);
    ASSERT_EQ(d->init(nullptr), ASIOTrue);
    int32_t mn = 0, mx = 0, pref = 0, gran = -1;
    ASSERT_EQ(d->getBufferSize(&mn, &mx, &pref, &gran), ASE_OK);
    EXPECT_EQ(mn, c.reported) << c.stored;
    EXPECT_EQ(mx, c.reported) << c.stored;
    EXPECT_EQ(pref, c.reported) << c.stored;
    EXPECT_EQ(gran, 0);
    release();
  }
}

TEST_F(AsioDriverTest, DeviceFramesOutsideTheRangeAreRefusedBeforeAnythingIsSent) {
  init_on("lark");
  standin.cmd("log --clear");
  for (int32_t size : {32, 63, 2049, 4096, 0, -64}) {
    ASIOError r = host.create_all(size);
    EXPECT_TRUE(r == ASE_InvalidMode || (size <= 0 && r == ASE_InvalidParameter)) << size << " " << r;
  }
  EXPECT_EQ(ioctl_count(kPrepare), 0);
  EXPECT_EQ(ioctl_count(kSetRate), 0);
  EXPECT_EQ(host.create_all(2048), ASE_OK);
}

TEST_F(AsioDriverTest, StartWithABufferSizeOtherThanTheStoredOneAsksForAReset) {
  init_on("lark");  // stored 256
  prepare_all(512);
  ASSERT_EQ(driver()->start(), ASE_OK);
  EXPECT_EQ(host.resetRequests.load(), 1);
  EXPECT_TRUE(host.wait_switches(3));  // the start goes on
  ASSERT_EQ(driver()->stop(), ASE_OK);
  ASSERT_EQ(driver()->start(), ASE_OK);  // reason 0 does not refuse a start
  EXPECT_EQ(host.resetRequests.load(), 2);
}

TEST_F(AsioDriverTest, LatenciesOfTheModelRows) {
  struct {
    const char* plug;
    DWORD rate;
    int32_t frames;  // 0: before buffers, at the stored 256
    int32_t in, out;
  } cases[] = {
      {"lark", 44100, 0, 278, 554},
      {"lark", 44100, 64, 64 + 22, 448 - 86},
      {"wren", 48000, 64, 64 + 24, 465 - 88},
      {"wren", 96000, 2048, 2048 + 48, 6647 - 2096},
      {"lark --no-inputs", 44100, 0, 0, static_cast<int32_t>(44100 / 1000.0 * 6.132 + 256)},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(std::string(c.plug) + " " + std::to_string(c.rate) + " " + std::to_string(c.frames));
    std::u16string id = standin.plug(c.plug);
    ASSERT_EQ(store_dword(u"sampling_rate", c.rate), ERROR_SUCCESS);
    ASSERT_EQ(store_dword(u"buffer_size", 256), ERROR_SUCCESS);
    ASSERT_NE(driver(), nullptr);
    ASSERT_EQ(driver()->init(nullptr), ASIOTrue) << error_text(driver());
    if (c.frames) {
      ASSERT_EQ(host.create_all(c.frames), ASE_OK);
    }
    int32_t in = -1, out = -1;
    ASSERT_EQ(driver()->getLatencies(&in, &out), ASE_OK);
    EXPECT_EQ(in, c.in);
    EXPECT_EQ(out, c.out);
    release();
    standin.cmd("unplug");
  }
}

// Destruction -------------------------------------------------------------------------------------------

TEST_F(AsioDriverTest, DestructionNormalisesTheStoredRate) {
  struct {
    DWORD stored, after;
  } cases[] = {{2822400, 88200}, {12345, 44100}, {96000, 96000}, {24576000, 768000}, {45158400, 44100}};
  standin.plug("lark");
  for (auto& c : cases) {
    ASSERT_NE(driver(), nullptr);
    ASSERT_EQ(driver()->init(nullptr), ASIOTrue);
    ASSERT_EQ(store_dword(u"sampling_rate", c.stored), ERROR_SUCCESS);
    release();
    EXPECT_EQ(stored_dword(u"sampling_rate"), c.after) << c.stored;
  }
}

TEST_F(AsioDriverTest, ReleaseWhileRunningEndsTheStreamAndFreesTheDevice) {
  init_on("wren");
  run_all(256);
  release();
  long after = host.switches.load();
  Sleep(30);
  EXPECT_EQ(host.switches.load(), after);
  std::string stats = standin.cmd("devices");
  // A new object takes the device at once: ownership, stream and acquisition are gone.
  ASSERT_NE(driver(), nullptr);
  ASSERT_EQ(driver()->init(nullptr), ASIOTrue) << error_text(driver());
  prepare_all(256);
  ASSERT_EQ(driver()->start(), ASE_OK);
  EXPECT_TRUE(host.wait_switches(3));
}

// A host process asked to close (taskkill without /F posts WM_CLOSE to every
// top-level window it has): the driver's hidden window is not the host's to
// close, the stream runs on and the host's release later ends at once.
TEST_F(AsioDriverTest, ACloseOfTheHostsWindowsLeavesTheOwnerWindowAndTheReleaseEnds) {
  init_on("wren");
  run_all(256);
  HWND owner = FindWindowW(u"Sevrin_XQ_Lark_Wren", nullptr);  // the driver's window class
  ASSERT_NE(owner, nullptr);
  ASSERT_TRUE(PostMessageW(owner, WM_CLOSE, 0, 0));
  Sleep(200);
  EXPECT_TRUE(IsWindow(owner));
  EXPECT_TRUE(host.wait_switches(3));
  IASIO* d = driver();
  host.driver = nullptr;
  HANDLE t = CreateThread(
      nullptr, 0, [](LPVOID p) -> DWORD {
        static_cast<IASIO*>(p)->Release();
        return 0;
      },
      d, 0, nullptr);
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(WaitForSingleObject(t, 10000), WAIT_OBJECT_0) << "the release waits for a window that is gone";
  CloseHandle(t);
}

// Host ownership across processes ---------------------------------------------------------------------

// A second host process; its exit code tells how its init went.
int second_host_init() { return xqt::wait_child(xqt::spawn_child(u"asio_host_init")); }

// A host process that owns the driver until told to release it.
struct OwningHost {
  std::u16string ready = xqt::unique_name("asio-ready"), done = xqt::unique_name("asio-release");
  HANDLE readyEvent = CreateEventW(nullptr, TRUE, FALSE, ready.c_str());
  HANDLE releaseEvent = CreateEventW(nullptr, TRUE, FALSE, done.c_str());
  HANDLE child = xqt::spawn_child(u"asio_host_init " + ready + u" " + done);
  ~OwningHost() {
    if (child) {
      SetEvent(releaseEvent);
      xqt::wait_child(child);
    }
    CloseHandle(readyEvent);
    CloseHandle(releaseEvent);
  }
  // Started, and its init has gone through.
  bool owns() const { return child && WaitForSingleObject(readyEvent, 20000) == WAIT_OBJECT_0; }
  // Its exit code once told to release the driver.
  int release() {
    SetEvent(releaseEvent);
    int code = xqt::wait_child(child);
    child = nullptr;
    return code;
  }
};

TEST_F(AsioDriverTest, SecondHostProcessIsRefusedUntilTheFirstReleases) {
  init_on("lark");
  EXPECT_EQ(second_host_init(), 10);
  // A refused init in the other process changes nothing here.
  prepare_all(256);
  ASSERT_EQ(driver()->start(), ASE_OK);
  EXPECT_TRUE(host.wait_switches(3));
  EXPECT_EQ(second_host_init(), 10);
  release();
  EXPECT_EQ(second_host_init(), 0);
}

TEST_F(AsioDriverTest, HostIsAcceptedOnceTheOwningProcessWasKilled) {
  standin.plug("lark");
  OwningHost other;
  ASSERT_TRUE(other.owns());
  ASSERT_NE(driver(), nullptr);
  EXPECT_EQ(driver()->init(nullptr), ASIOFalse);
  EXPECT_EQ(error_text(driver()), "Used by another ASIO host\n");
  ASSERT_TRUE(TerminateProcess(other.child, 9));
  ASSERT_EQ(WaitForSingleObject(other.child, 10000), WAIT_OBJECT_0);
  CloseHandle(other.child);
  other.child = nullptr;
  // The failed init left the object LOADED: it may try again, and succeeds now:
  // the dead owner's objects were closed before its process was signalled.
  EXPECT_EQ(driver()->init(nullptr), ASIOTrue) << error_text(driver());
  EXPECT_EQ(host.create_all(256), ASE_OK);
}

TEST_F(AsioDriverTest, HostIsAcceptedOnceTheOtherProcessReleasedItsDriver) {
  standin.plug("wren");
  OwningHost other;
  ASSERT_TRUE(other.owns());
  ASSERT_NE(driver(), nullptr);
  EXPECT_EQ(driver()->init(nullptr), ASIOFalse);
  EXPECT_EQ(other.release(), 0);
  EXPECT_EQ(driver()->init(nullptr), ASIOTrue) << error_text(driver());
}

// DSD format ------------------------------------------------------------------------------------------------

ASIOError set_format(IASIO* d, ASIOIoFormatType type) {
  ASIOIoFormat f = {};
  f.FormatType = type;
  return d->future(kAsioSetIoFormat, &f);
}

TEST_F(AsioDriverTest, DsdFormatIsOfferedOnlyByDsdDevices) {
  init_on("lark");
  ASIOIoFormat f = {};
  f.FormatType = kASIODSDFormat;
  EXPECT_EQ(driver()->future(kAsioCanDoIoFormat, &f), ASE_InvalidParameter);
  EXPECT_EQ(set_format(driver(), kASIODSDFormat), ASE_InvalidParameter);
  f.FormatType = kASIOPCMFormat;
  EXPECT_EQ(driver()->future(kAsioCanDoIoFormat, &f), ASE_SUCCESS);
  EXPECT_EQ(driver()->future(kAsioCanDoIoFormat, nullptr), ASE_InvalidParameter);
  EXPECT_EQ(driver()->future(kAsioGetIoFormat, nullptr), ASE_InvalidParameter);
  std::memset(&f, 0x55, sizeof f);
  ASSERT_EQ(driver()->future(kAsioGetIoFormat, &f), ASE_SUCCESS);
  EXPECT_EQ(f.FormatType, kASIOPCMFormat);
}

TEST_F(AsioDriverTest, DsdFormatUsesDsdRatesSizesAndSampleType) {
  ASSERT_EQ(store_dword(u"sampling_rate", 88200), ERROR_SUCCESS);
  ASSERT_EQ(store_dword(u"buffer_size", 256), ERROR_SUCCESS);
  init_on("lark --dsd --bits 32");
  ASSERT_EQ(set_format(driver(), kASIODSDFormat), ASE_SUCCESS);
  EXPECT_EQ(host.resetRequests.load(), 0);  // no buffers yet
  ASIOSampleRate rate = 0;
  ASSERT_EQ(driver()->getSampleRate(&rate), ASE_OK);
  EXPECT_EQ(rate, 2822400);  // the device's 88200 in DSD units
  EXPECT_EQ(driver()->canSampleRate(2822400), ASE_OK);
  EXPECT_EQ(driver()->canSampleRate(3072000), ASE_OK);
  EXPECT_EQ(driver()->canSampleRate(5644800), ASE_NoClock);  // 176400 on the device
  EXPECT_EQ(driver()->canSampleRate(88200), ASE_NoClock);    // PCM rates do not count in DSD
  EXPECT_EQ(driver()->canSampleRate(44100), ASE_NoClock);
  int32_t mn = 0, mx = 0, pref = 0, gran = -1;
  ASSERT_EQ(driver()->getBufferSize(&mn, &mx, &pref, &gran), ASE_OK);
  EXPECT_EQ(pref, 8192);
  ASIOChannelInfo info = {};
  info.isInput = ASIOTrue;
  ASSERT_EQ(driver()->getChannelInfo(&info), ASE_OK);
  EXPECT_EQ(info.type, ASIOSTDSDInt8MSB1);
  EXPECT_EQ(host.create_all(1000), ASE_InvalidParameter);  // not a multiple of 32
  ASSERT_EQ(host.create_all(8192), ASE_OK);
  for (const ASIOBufferInfo& bi : host.infos) EXPECT_EQ(static_cast<uint8_t*>(bi.buffers[0])[0], 0x96);
  int32_t in = 0, out = 0;
  ASSERT_EQ(driver()->getLatencies(&in, &out), ASE_OK);
  EXPECT_EQ(in, 256 + 44);  // 256 device frames at 88200
  EXPECT_NE(standin.cmd("devices").find("frames=256"), std::string::npos);
  ASSERT_EQ(driver()->start(), ASE_OK);
  EXPECT_TRUE(host.wait_switches(3));
  // setSampleRate sends the 32nd part to the device.
  ASSERT_EQ(driver()->setSampleRate(3072000), ASE_OK);
  EXPECT_NE(standin.cmd("devices").find("rate=96000"), std::string::npos);
  EXPECT_TRUE(host.wait_switches(3));
}

TEST_F(AsioDriverTest, FormatChangeWithBuffersAsksForAResetAndRescalesTheRate) {
  init_on("lark --dsd --bits 32");
  prepare_all(256);
  ASSERT_EQ(set_format(driver(), kASIODSDFormat), ASE_SUCCESS);
  EXPECT_EQ(host.resetRequests.load(), 1);
  ASIOSampleRate rate = 0;
  ASSERT_EQ(driver()->getSampleRate(&rate), ASE_OK);
  EXPECT_EQ(rate, 44100.0 * 32);
  ASSERT_EQ(set_format(driver(), kASIODSDFormat), ASE_SUCCESS);  // no change: no request
  EXPECT_EQ(host.resetRequests.load(), 1);
  ASSERT_EQ(driver()->disposeBuffers(), ASE_OK);
  ASSERT_EQ(set_format(driver(), kASIOPCMFormat), ASE_SUCCESS);
  ASSERT_EQ(driver()->getSampleRate(&rate), ASE_OK);
  EXPECT_EQ(rate, 44100);
  ASSERT_EQ(host.create_all(256), ASE_OK);
  ASSERT_EQ(driver()->start(), ASE_OK);
  ASSERT_EQ(set_format(driver(), kASIODSDFormat), ASE_SUCCESS);  // while running
  EXPECT_EQ(host.resetRequests.load(), 2);
}

TEST_F(AsioDriverTest, RefusedFormatKeepsThePreviousFormatAndSampleType) {
  init_on("lark --dsd");  // DSD offered, but 24-bit samples have no DSD sample type
  EXPECT_EQ(set_format(driver(), kASIODSDFormat), ASE_InvalidParameter);
  ASIOIoFormat f = {};
  ASSERT_EQ(driver()->future(kAsioGetIoFormat, &f), ASE_SUCCESS);
  EXPECT_EQ(f.FormatType, kASIOPCMFormat);
  ASIOChannelInfo info = {};
  info.isInput = ASIOTrue;
  ASSERT_EQ(driver()->getChannelInfo(&info), ASE_OK);
  EXPECT_EQ(info.type, ASIOSTInt24LSB);
  EXPECT_EQ(host.create_all(256), ASE_OK);
  EXPECT_EQ(set_format(driver(), 7), ASE_InvalidParameter);
}

TEST_F(AsioDriverTest, FutureSelectors) {
  ASSERT_NE(driver(), nullptr);
  // No state check: these answer in LOADED as well.
  EXPECT_EQ(driver()->future(kAsioEnableTimeCodeRead, nullptr), ASE_SUCCESS);
  EXPECT_EQ(driver()->future(kAsioDisableTimeCodeRead, nullptr), ASE_SUCCESS);
  EXPECT_EQ(driver()->future(kAsioSetInputMonitor, nullptr), ASE_NotPresent);
  EXPECT_EQ(driver()->future(kAsioCanInputMonitor, nullptr), ASE_NotPresent);
  EXPECT_EQ(driver()->future(kAsioCanTimeInfo, nullptr), ASE_SUCCESS);
  EXPECT_EQ(driver()->future(kAsioCanTimeCode, nullptr), ASE_SUCCESS);
  EXPECT_EQ(driver()->future(kAsioCanTransport, nullptr), ASE_InvalidParameter);
  EXPECT_EQ(driver()->future(12345, nullptr), ASE_InvalidParameter);
}

// Settings changes signalled by another writer ---------------------------------------------------------

// A writer's change, as the device parameter library signals it; the driver's watch runs.
void signal_change() {
  HANDLE alive = OpenEventW(SYNCHRONIZE, FALSE, SETTINGS_WATCH_ALIVE_EVENT_NAME);
  ASSERT_NE(alive, nullptr);
  CloseHandle(alive);
  ASSERT_EQ(signal_settings_changed(), static_cast<DWORD>(ERROR_SUCCESS));
}

TEST_F(AsioDriverTest, SignalledRateChangeWithBuffersAsksTheHostToReset) {
  init_on("lark");
  prepare_all(256);
  ASSERT_EQ(store_dword(u"sampling_rate", 48000), ERROR_SUCCESS);
  signal_change();
  ASSERT_TRUE(AsioHost::wait_for([&] { return host.resetRequests.load() >= 1; }));
  // The host's reset: the new rate is the one the driver's buffers now get.
  ASSERT_EQ(driver()->disposeBuffers(), ASE_OK);
  ASSERT_EQ(host.create_all(256), ASE_OK);
  ASIOSampleRate rate = 0;
  ASSERT_EQ(driver()->getSampleRate(&rate), ASE_OK);
  EXPECT_EQ(rate, 44100);  // the host's rate is set on the device again
  EXPECT_EQ(stored_dword(u"sampling_rate"), 44100u);
  EXPECT_NE(standin.cmd("devices").find("rate=44100"), std::string::npos);
}

TEST_F(AsioDriverTest, SignalledRateChangeWithoutBuffersConfiguresTheDeviceAnew) {
  init_on("lark");
  ASSERT_EQ(store_dword(u"sampling_rate", 48000), ERROR_SUCCESS);
  signal_change();
  ASIOSampleRate rate = 0;
  ASSERT_TRUE(AsioHost::wait_for([&] { return driver()->getSampleRate(&rate) == ASE_OK && rate == 48000; }));
  EXPECT_NE(standin.cmd("devices").find("rate=48000"), std::string::npos);
  EXPECT_EQ(host.resetRequests.load(), 0);
}

}  // namespace
