// Discovery, the device channel and the facade against scripted devices
// served from the test process: odd answers, refusals, several devices.
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <thread>

#include "device_asio/device_facade.h"
#include "device_asio/device_list.h"
#include "device_asio/reg_util.h"
#include "tests/device_asio/fake_device.h"
#include "tests/device_asio/reg_helpers.h"
#include "xq_build_ids.h"

namespace {

using drvt::FakeBus;
using drvt::FakeDevice;
using drvt::FakeSpec;

std::u16string widen(const char* s) {
  std::u16string out;
  while (*s) out.push_back(static_cast<char16_t>(*s++));
  return out;
}

const std::u16string kLark = widen(XQ_LARK_HARDWARE_ID);
const std::u16string kWren = widen(XQ_WREN_HARDWARE_ID);

FakeSpec spec(const std::u16string& id, const std::u16string& name) {
  FakeSpec s;
  s.instanceId = id;
  s.name = name;
  return s;
}

TEST(DeviceDiscovery, ListsThePackagesDevicesSortedByNameAndSkipsTheRest) {
  FakeBus bus;
  bus.plug(spec(kWren + u"\\7&2", u"Zeta"));
  bus.plug(spec(kLark + u"\\7&1", u"Alpha"));
  FakeSpec other = spec(u"USB\\VID_1111&PID_2222&MI_00\\1", u"Other");
  other.service = u"usbaudio";
  bus.plug(other);
  FakeSpec caseOfService = spec(u"USB\\VID_1111&PID_2222&MI_00\\2", u"Case");
  caseOfService.service = u"sevrin_xq_lark_wren";  // compared exactly
  bus.plug(caseOfService);
  FakeSpec noMarker = spec(kLark + u"\\7&3", u"NoMarker");
  noMarker.reference = u"{11111111-5565-41DA-B101-279CB14B90B1}";
  bus.plug(noMarker);
  FakeSpec mute = spec(kLark + u"\\7&4", u"Mute");
  mute.refuse = {IOCTL_ASIODEV_GET_INFO_DWORD};  // one of the four queries fails: not listed
  bus.plug(mute);
  FakeSpec upperMarker = spec(kLark + u"\\7&5", u"Middle");
  upperMarker.reference = u"{3511542a-5565-41da-b101-279cb14b90b1}";  // any letter case
  upperMarker.description = u"Sevrin Middle";
  upperMarker.rateMin = 32000;
  upperMarker.rateMax = 192000;
  upperMarker.dsd = 1;
  upperMarker.info = 0xABCD;
  bus.plug(upperMarker);

  DeviceList list;
  EnumerateDevices(list);
  ASSERT_EQ(list.Size(), 3u);
  EXPECT_EQ(std::u16string(list.At(0)->name), u"Alpha");
  EXPECT_EQ(std::u16string(list.At(1)->name), u"Middle");
  EXPECT_EQ(std::u16string(list.At(2)->name), u"Zeta");
  const DeviceRecord* middle = list.At(1);
  EXPECT_EQ(std::u16string(middle->instanceId), kLark + u"\\7&5");
  EXPECT_EQ(std::u16string(middle->description), u"Sevrin Middle");
  EXPECT_EQ(std::u16string(middle->controlPath), FakeBus::control_path(kLark + u"\\7&5"));
  EXPECT_EQ(middle->rateMin, 32000u);
  EXPECT_EQ(middle->rateMax, 192000u);
  EXPECT_EQ(middle->dsdSupport, 1u);
  EXPECT_EQ(middle->infoDword, 0xABCDu);
  EXPECT_EQ(list.At(3), nullptr);

  // Refilling frees the old records first.
  EnumerateDevices(list);
  EXPECT_EQ(list.Size(), 3u);
}

TEST(DeviceDiscovery, TheNameIsAskedTwiceAndCappedToItsField) {
  FakeBus bus;
  FakeSpec moreData = spec(kLark + u"\\7&1", u"Answers more data");
  FakeSpec shortOk = spec(kLark + u"\\7&2", u"Answers success");
  shortOk.shortNameOk = true;
  FakeSpec empty = spec(kLark + u"\\7&3", u"");
  FakeSpec huge = spec(kLark + u"\\7&4", std::u16string(300, u'N'));
  FakeSpec liar = spec(kLark + u"\\7&5", u"Short");
  liar.nameCount = 0x7FFFFFFF;  // claims far more than it has
  for (const FakeSpec& s : {moreData, shortOk, empty, huge, liar}) bus.plug(s);

  DeviceList list;
  EnumerateDevices(list);
  ASSERT_EQ(list.Size(), 5u);
  std::map<std::u16string, std::u16string> names;
  for (size_t i = 0; i < list.Size(); ++i) names[list.At(i)->instanceId] = list.At(i)->name;
  EXPECT_EQ(names[moreData.instanceId], u"Answers more data");
  EXPECT_EQ(names[shortOk.instanceId], u"Answers success");
  EXPECT_EQ(names[empty.instanceId], u"");
  EXPECT_EQ(names[huge.instanceId], std::u16string(127, u'N'));
  EXPECT_EQ(names[liar.instanceId], u"Short");
}

class Selection : public ::testing::Test {
 protected:
  void SetUp() override {
    a = bus.plug(spec(kLark + u"\\7&AAAA", u"A device"));
    b = bus.plug(spec(kWren + u"\\7&BBBB", u"B device"));
  }
  std::u16string stored() {
    drvt::RawValue v = drvt::read_raw(HKEY_CURRENT_USER, drvt::kSettingsKey, u"selected");
    return std::u16string(reinterpret_cast<const WCHAR*>(v.data.data()), v.data.size() / 2);
  }
  FakeBus bus;
  std::shared_ptr<FakeDevice> a, b;
  CRegUtil2 store;
  DeviceList list;
  WCHAR selected[XQ_SELECTED_ID_CHARS + 1] = {};
};

TEST_F(Selection, AnEmptySelectionFallsOnTheFirstDeviceAndIsWrittenBack) {
  EXPECT_EQ(SelectDevice(list, store, selected), 0);
  EXPECT_EQ(std::u16string(selected), kLark + u"\\7&AAAA");
  EXPECT_EQ(stored(), kLark + u"\\7&AAAA");  // without terminator
}

TEST_F(Selection, AStoredIdInAnyLetterCaseKeepsItsDevice) {
  std::u16string lower = kWren + u"\\7&bbbb";
  for (auto& c : lower)
    if (c >= u'A' && c <= u'Z') c = static_cast<char16_t>(c - u'A' + u'a');
  ASSERT_TRUE(store.createKey());
  ASSERT_EQ(store.setSelected(lower.c_str()), 0);
  EXPECT_EQ(SelectDevice(list, store, selected), 1);
  EXPECT_EQ(std::u16string(selected), lower);
  EXPECT_EQ(stored(), lower);  // not rewritten
}

TEST_F(Selection, AStaleIdIsReplacedByTheFirstDevice) {
  ASSERT_TRUE(store.createKey());
  ASSERT_EQ(store.setSelected(u"USB\\VID_F5E7&PID_0101&MI_00\\GONE"), 0);
  EXPECT_EQ(SelectDevice(list, store, selected), 0);
  EXPECT_EQ(stored(), kLark + u"\\7&AAAA");
}

TEST_F(Selection, NoDeviceGivesNoSelectionAndLeavesTheStoredValue) {
  bus.unplug(a->spec.instanceId);
  bus.unplug(b->spec.instanceId);
  ASSERT_TRUE(store.createKey());
  ASSERT_EQ(store.setSelected(u"USB\\KEEP"), 0);
  EXPECT_EQ(SelectDevice(list, store, selected), -1);
  EXPECT_EQ(selected[0], 0);
  EXPECT_TRUE(list.Empty());
  EXPECT_EQ(stored(), u"USB\\KEEP");
}

// Channel -----------------------------------------------------------------------------

struct OpenChannel {
  DeviceChannel channel;
  BOOL opened;
  explicit OpenChannel(const FakeSpec& s)
      : opened(channel.Open(FakeBus::control_path(s.instanceId).c_str(), s.instanceId.c_str(), s.description.c_str())) {
  }
};

TEST(Channel, OpenAsksCapabilitiesOnlyForTheModelsRatesInsideTheRange) {
  FakeBus bus;
  FakeSpec s = spec(kLark + u"\\7&1", u"Lark");
  s.rateMin = 32000;
  s.rateMax = 176400;
  s.rates = {32000, 44100, 48000, 96000, 176400};  // 88200 refused
  s.inputBits = 32;
  s.outputBits = 24;
  auto dev = bus.plug(s);
  OpenChannel c(s);
  ASSERT_TRUE(c.opened);
  EXPECT_EQ(dev->capsAsked, (std::vector<UINT>{44100, 48000, 88200, 96000}));
  EXPECT_EQ(c.channel.rateMin, 44100u);
  EXPECT_EQ(c.channel.rateMax, 96000u);
  EXPECT_EQ(c.channel.rateCaps.size(), 3u);
  EXPECT_EQ(c.channel.inputCount, 2u);
  EXPECT_EQ(c.channel.outputCount, 2u);
  EXPECT_EQ(c.channel.sampleBits, 24u);  // the smaller of the two widths
  EXPECT_NE(c.channel.model, nullptr);

  // Without a model every candidate in the range is asked, up to the first above it.
  FakeSpec plain = spec(u"USB\\VID_1111&PID_2222&MI_00\\9", u"Plain");
  plain.rateMin = 32000;
  plain.rateMax = 100000;
  auto plainDev = bus.plug(plain);
  OpenChannel p(plain);
  ASSERT_TRUE(p.opened);
  EXPECT_EQ(plainDev->capsAsked, (std::vector<UINT>{32000, 44100, 48000, 88200, 96000}));
  EXPECT_EQ(p.channel.model, nullptr);
}

TEST(Channel, ARateOfZeroMeans44100AndAnEmptyRangeLeavesNoChannels) {
  FakeBus bus;
  FakeSpec zero = spec(kLark + u"\\7&1", u"Zero");
  zero.currentRate = 0;
  bus.plug(zero);
  OpenChannel z(zero);
  ASSERT_TRUE(z.opened);
  EXPECT_EQ(z.channel.rate, 44100u);
  EXPECT_EQ(z.channel.inputCount, 2u);

  FakeSpec gap = spec(kLark + u"\\7&2", u"Gap");
  gap.rateMin = 50000;
  gap.rateMax = 60000;
  bus.plug(gap);
  OpenChannel g(gap);
  ASSERT_TRUE(g.opened);
  EXPECT_TRUE(g.channel.rateCaps.empty());
  EXPECT_EQ(g.channel.rateMin, 0xFFFFFFFFu);
  EXPECT_EQ(g.channel.rateMax, 0u);
  EXPECT_EQ(g.channel.inputCount, 0u);
  EXPECT_EQ(g.channel.outputCount, 0u);
}

TEST(Channel, TheExtraLatencyCountsOnlyAsAWholeU32) {
  FakeBus bus;
  struct Case {
    UINT bytes;
    UINT value;
    UINT expect;
  } cases[] = {{4, 10, 10}, {2, 10, 0}, {0, 10, 0}, {8, 10, 10}};
  int n = 0;
  for (const Case& k : cases) {
    FakeSpec s = spec(kLark + u"\\7&" + std::u16string(1, static_cast<char16_t>(u'A' + n++)), u"L");
    s.extraLatency = k.value;
    s.extraLatencyBytes = k.bytes;
    bus.plug(s);
    OpenChannel c(s);
    ASSERT_TRUE(c.opened);
    EXPECT_EQ(c.channel.extraLatencyMs, k.expect) << k.bytes;
    UINT in = 0, out = 0;
    ASSERT_TRUE(c.channel.GetLatencies(256, &in, &out));
    EXPECT_EQ(in, 278u + k.expect * 441 / 10);
  }
}

TEST(Channel, AFailingConfigurationQueryFailsTheOpenAndClosesTheHandle) {
  FakeBus bus;
  for (DWORD code : {IOCTL_ASIODEV_GET_SAMPLE_RATE, IOCTL_ASIODEV_GET_RATE_RANGE, IOCTL_ASIODEV_GET_DSD_SUPPORT,
                     IOCTL_ASIODEV_GET_EXTRA_LATENCY}) {
    FakeSpec s = spec(kLark + u"\\7&" + xqt::to_u16(std::to_string(code)), u"L");
    s.refuse = {code};
    bus.plug(s);
    OpenChannel c(s);
    EXPECT_FALSE(c.opened) << std::hex << code;
    EXPECT_FALSE(c.channel.IsOpen());
    EXPECT_EQ(c.channel.inputCount, 0u);
    EXPECT_FALSE(c.channel.Ping());
  }
  DeviceChannel missing;
  EXPECT_FALSE(missing.Open(u"\\\\?\\usb#nothing#{6994ad04-93ef-11d0-a3cc-00a0c9223196}\\asio", u"x", u"y"));
}

TEST(Channel, AWaitEndsWithStopWhileATransferIsPendingAndReleaseCancelsIt) {
  FakeBus bus;
  FakeSpec s = spec(kLark + u"\\7&1", u"L");
  auto dev = bus.plug(s);
  OpenChannel c(s);
  ASSERT_TRUE(c.opened);
  ASSERT_TRUE(c.channel.PrepareStream(64, 4, TRUE, TRUE, 0, FALSE));
  EXPECT_EQ(dev->params.frames, 64u);
  EXPECT_EQ(dev->params.hasInput, 1u);
  EXPECT_EQ(dev->params.hasOutput, 1u);
  EXPECT_EQ(c.channel.slots[SLOT_CAPTURE_0].length, 2u * 64 * 4);
  EXPECT_NE(c.channel.slots[SLOT_CAPTURE_0].overlapped.hEvent, nullptr);  // input paces the stream
  EXPECT_EQ(c.channel.slots[SLOT_PLAYBACK_0].overlapped.hEvent, nullptr);
  EXPECT_FALSE(c.channel.ReadBuffer(0));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_IO_PENDING));
  HANDLE stop = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  std::thread setter([stop] {
    Sleep(50);
    SetEvent(stop);
  });
  EXPECT_EQ(c.channel.WaitBuffer(0, stop), WAIT_PERIOD_STOP);
  setter.join();
  CloseHandle(stop);
  // The read is still in flight: releasing the stream ends it before the block goes.
  EXPECT_TRUE(c.channel.ReleaseStream());
  EXPECT_EQ(c.channel.slots[SLOT_CAPTURE_0].buffer, nullptr);
  EXPECT_EQ(c.channel.CaptureBlock(0), nullptr);
}

TEST(Channel, SlotsFollowTheDirectionsAndTheSilenceOfTheFormat) {
  FakeBus bus;
  FakeSpec s = spec(kLark + u"\\7&1", u"L");
  s.inputs = 0;
  s.dsd = 1;
  bus.plug(s);
  OpenChannel c(s);
  ASSERT_TRUE(c.opened);
  ASSERT_EQ(c.channel.inputCount, 0u);
  ASSERT_TRUE(c.channel.PrepareStream(65, 3, FALSE, TRUE, 0, TRUE));
  EXPECT_EQ(c.channel.slots[SLOT_CAPTURE_0].buffer, nullptr);
  EXPECT_EQ(c.channel.slots[SLOT_PLAYBACK_1].length, 2u * 65 * 3);
  // Output paces the stream when there are no inputs.
  EXPECT_NE(c.channel.slots[SLOT_PLAYBACK_0].overlapped.hEvent, nullptr);
  BYTE* block = c.channel.PlaybackBlock(1);
  ASSERT_NE(block, nullptr);
  for (UINT i = 0; i < 2u * 65 * 3; ++i) ASSERT_EQ(block[i], 0x96) << i;
  block[0] = 1;
  c.channel.FillSilence();
  EXPECT_EQ(block[0], 0x96);
  EXPECT_TRUE(c.channel.WriteBuffer(1) || GetLastError() == ERROR_IO_PENDING);
  HANDLE stop = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  EXPECT_EQ(c.channel.WaitBuffer(1, stop), WAIT_PERIOD_DONE);
  CloseHandle(stop);
  EXPECT_EQ(c.channel.slots[SLOT_PLAYBACK_1].transferred, 2u * 65 * 3);
  EXPECT_TRUE(c.channel.ReleaseStream());

  // A refused prepare request frees the slots again.
  s.refuse = {IOCTL_ASIODEV_PREPARE_STREAM};
  s.instanceId = kLark + u"\\7&2";
  bus.plug(s);
  OpenChannel r(s);
  ASSERT_TRUE(r.opened);
  EXPECT_FALSE(r.channel.PrepareStream(64, 4, FALSE, TRUE, 0, FALSE));
  EXPECT_EQ(r.channel.PlaybackBlock(0), nullptr);
}

// Facade ------------------------------------------------------------------------------

TEST(Facade, WithoutChannelsEverythingIsEmptyOrFails) {
  DeviceFacade f;
  UINT lo = 1, hi = 1, in = 9, out = 9;
  EXPECT_EQ(f.GetInputCount(), 0u);
  EXPECT_EQ(f.GetOutputCount(), 0u);
  EXPECT_EQ(f.GetSampleBits(), 32u);
  EXPECT_TRUE(f.GetRateRange(&lo, &hi));
  EXPECT_EQ(lo, 0u);
  EXPECT_EQ(hi, 0xFFFFFFFFu);
  EXPECT_FALSE(f.IsDsdCapable());
  EXPECT_FALSE(f.GetLatencies(256, &in, &out));
  EXPECT_EQ(in, 0u);
  EXPECT_EQ(out, 0u);
  EXPECT_FALSE(f.Ping());
  EXPECT_FALSE(f.Acquire());
  EXPECT_FALSE(f.PrepareStream(256, 4, TRUE, TRUE, 10, FALSE));
  EXPECT_FALSE(f.StartStream());
  EXPECT_FALSE(f.BeginCapture());
  EXPECT_FALSE(f.SetSampleRate(48000));
  EXPECT_FALSE(f.SyncStreams());
  EXPECT_FALSE(f.QueueRead(0));
  EXPECT_FALSE(f.QueueWrite(0));
  HANDLE stop = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  EXPECT_EQ(f.WaitPeriod(0, stop), WAIT_PERIOD_DONE);
  CloseHandle(stop);
  BOOL powered = 7;
  EXPECT_FALSE(f.GetPowerState(&powered));
  EXPECT_EQ(powered, 7);
  EXPECT_TRUE(f.StopStream());
  EXPECT_TRUE(f.ReleaseStream());
  EXPECT_TRUE(f.CancelIo());
  char name[32];
  EXPECT_THROW(f.GetChannelName(true, 0, name), std::out_of_range);
}

class TwoDevices : public ::testing::Test {
 protected:
  void open(FakeSpec first, FakeSpec second) {
    one = bus.plug(first);
    two = bus.plug(second);
    ASSERT_TRUE(facade.Open(FakeBus::control_path(first.instanceId).c_str(), first.instanceId.c_str(),
                            first.description.c_str()));
    ASSERT_TRUE(facade.Open(FakeBus::control_path(second.instanceId).c_str(), second.instanceId.c_str(),
                            second.description.c_str()));
    one->take_log();
    two->take_log();
  }
  FakeSpec lark() { return spec(kLark + u"\\7&1", u"One"); }
  FakeSpec other() {
    FakeSpec s = spec(u"USB\\VID_1111&PID_2222&MI_00\\2", u"Two");
    s.inputs = 3;
    s.outputs = 1;
    s.inputBits = 16;
    s.outputBits = 16;
    return s;
  }
  FakeBus bus;
  std::shared_ptr<FakeDevice> one, two;
  DeviceFacade facade;
};

TEST_F(TwoDevices, CountsAndChannelNumbersRunAcrossTheListInOrder) {
  open(lark(), other());
  EXPECT_EQ(facade.ChannelCount(), 2u);
  EXPECT_EQ(facade.GetInputCount(), 5u);
  EXPECT_EQ(facade.GetOutputCount(), 3u);
  EXPECT_EQ(facade.GetSampleBits(), 16u);
  struct Case {
    bool input;
    UINT global, position, local;
    const char* name;
  } cases[] = {{true, 0, 0, 0, "XQ-Lark In 1"},
               {true, 1, 0, 1, "XQ-Lark In 2"},
               {true, 2, 1, 0, "XQ-Lark & XQ-Wren In 03"},
               {true, 4, 1, 2, "XQ-Lark & XQ-Wren In 05"},
               {false, 2, 1, 0, "XQ-Lark & XQ-Wren Out 03"}};
  for (const Case& c : cases) {
    UINT position = 99, local = 99;
    facade.LocateChannel(c.input, c.global, &position, &local);
    EXPECT_EQ(position, c.position) << c.global;
    EXPECT_EQ(local, c.local) << c.global;
    char name[32];
    facade.GetChannelName(c.input, c.global, name);
    EXPECT_STREQ(name, c.name);
  }
  UINT p, l;
  EXPECT_THROW(facade.LocateChannel(true, 5, &p, &l), std::out_of_range);
  EXPECT_THROW(facade.LocateChannel(false, 3, &p, &l), std::out_of_range);
  EXPECT_THROW(facade.GetChannelName(true, 0, nullptr), std::invalid_argument);
  // The lock was released on the error: the next operation goes through.
  EXPECT_TRUE(facade.Ping());
}

TEST_F(TwoDevices, RangesAreIntersectedAndDisjointRangesGiveNone) {
  FakeSpec a = lark(), b = other();
  b.rateMin = 48000;
  b.rates = {48000, 88200};
  b.rateMax = 88200;
  open(a, b);
  UINT lo = 0, hi = 0;
  EXPECT_TRUE(facade.GetRateRange(&lo, &hi));
  EXPECT_EQ(lo, 48000u);
  EXPECT_EQ(hi, 88200u);
  facade.CloseAll();
  EXPECT_EQ(facade.ChannelCount(), 0u);

  FakeBus bus2;
  FakeSpec low = spec(kLark + u"\\7&L", u"Low"), high = spec(kLark + u"\\7&H", u"High");
  low.rates = {44100, 48000};
  low.rateMax = 48000;
  high.rateMin = 88200;
  high.rates = {88200, 96000};
  bus2.plug(low);
  bus2.plug(high);
  ASSERT_TRUE(facade.Open(FakeBus::control_path(low.instanceId).c_str(), low.instanceId.c_str(), u"d"));
  ASSERT_TRUE(facade.Open(FakeBus::control_path(high.instanceId).c_str(), high.instanceId.c_str(), u"d"));
  EXPECT_TRUE(facade.GetRateRange(&lo, &hi));
  EXPECT_EQ(lo, 0u);
  EXPECT_EQ(hi, 0u);
}

TEST_F(TwoDevices, AFailureOfTheSecondUndoesTheFirstInReverse) {
  struct Case {
    DWORD refused, undo;
  } cases[] = {{IOCTL_ASIODEV_START_STREAM, IOCTL_ASIODEV_STOP_STREAM},
               {IOCTL_ASIODEV_ACQUIRE, IOCTL_ASIODEV_RELEASE},
               {IOCTL_ASIODEV_PREPARE_STREAM, IOCTL_ASIODEV_RELEASE_STREAM}};
  open(lark(), other());
  for (const Case& c : cases) {
    two->spec.refuse = {c.refused};
    one->take_log();
    two->take_log();
    BOOL ok = FALSE;
    if (c.refused == IOCTL_ASIODEV_START_STREAM) ok = facade.StartStream();
    if (c.refused == IOCTL_ASIODEV_ACQUIRE) ok = facade.Acquire();
    if (c.refused == IOCTL_ASIODEV_PREPARE_STREAM) ok = facade.PrepareStream(64, 4, TRUE, TRUE, 0, FALSE);
    EXPECT_FALSE(ok) << std::hex << c.refused;
    EXPECT_EQ(one->take_log(), (std::vector<uint32_t>{c.refused, c.undo})) << std::hex << c.refused;
    EXPECT_EQ(two->take_log(), (std::vector<uint32_t>{c.refused}));
  }
  // A failed prepare left the first channel without blocks.
  EXPECT_EQ(facade.CaptureBlock(0, 0), nullptr);
}

TEST_F(TwoDevices, StopAndReleaseGoToEveryChannelAndNeverFail) {
  open(lark(), other());
  one->spec.refuse = {IOCTL_ASIODEV_STOP_STREAM, IOCTL_ASIODEV_RELEASE_STREAM};
  EXPECT_TRUE(facade.StopStream());
  EXPECT_TRUE(facade.ReleaseStream());
  EXPECT_EQ(two->count(IOCTL_ASIODEV_STOP_STREAM), 1u);
  EXPECT_EQ(two->count(IOCTL_ASIODEV_RELEASE_STREAM), 1u);
}

TEST_F(TwoDevices, SyncPointsMeetAtTheSmallestAndStreamErrorsAreCombined) {
  FakeSpec a = lark(), b = other();
  a.syncPoint = 900;
  b.syncPoint = 300;
  open(a, b);
  EXPECT_TRUE(facade.SyncStreams());
  EXPECT_EQ(one->syncSet, 300u);
  EXPECT_EQ(two->syncSet, 300u);
  EXPECT_FALSE(facade.GetStreamError());
  two->spec.streamError = 1;
  EXPECT_TRUE(facade.GetStreamError());
  one->spec.refuse = {IOCTL_ASIODEV_GET_STREAM_ERROR};
  EXPECT_FALSE(facade.GetStreamError());  // a failed request answers 0 at once
  one->spec.refuse = {IOCTL_ASIODEV_GET_SYNC_POINT};
  EXPECT_FALSE(facade.SyncStreams());
}

TEST_F(TwoDevices, DsdNeedsEveryChannelAndPowerStopsAtTheFirstUnpoweredOne) {
  FakeSpec a = lark(), b = other();
  a.dsd = 1;
  open(a, b);
  EXPECT_FALSE(facade.IsDsdCapable());
  BOOL powered = FALSE;
  EXPECT_TRUE(facade.GetPowerState(&powered));
  EXPECT_TRUE(powered);
  two->powered = false;
  EXPECT_TRUE(facade.GetPowerState(&powered));
  EXPECT_FALSE(powered);
  bus.unplug(one->spec.instanceId);
  powered = 5;
  EXPECT_FALSE(facade.GetPowerState(&powered));
  EXPECT_FALSE(facade.Ping());
}

TEST_F(TwoDevices, LatenciesAreTheLargestOfTheChannels) {
  FakeSpec a = lark(), b = other();
  b.extraLatency = 5;  // no model: input = B, output = rate / 1000 x 6.132 + B
  open(a, b);
  UINT in = 0, out = 0;
  EXPECT_TRUE(facade.GetLatencies(256, &in, &out));
  EXPECT_EQ(in, 278u);
  EXPECT_EQ(out, 554u);
  // A channel without a row for its rate fails the whole call, keeping the earlier maxima.
  ASSERT_TRUE(facade.ChannelAt(0) != nullptr);
  facade.ChannelAt(0)->rate = 32000;
  EXPECT_FALSE(facade.GetLatencies(256, &in, &out));
}

TEST_F(TwoDevices, ASetRateReachesEveryChannelAndAppliesItsCapabilities) {
  FakeSpec a = lark(), b = other();
  b.rates = {44100, 48000};
  b.rateMax = 48000;
  open(a, b);
  EXPECT_TRUE(facade.SetSampleRate(48000));
  EXPECT_EQ(facade.ChannelAt(0)->rate, 48000u);
  EXPECT_EQ(facade.ChannelAt(1)->rate, 48000u);
  EXPECT_EQ(facade.GetInputCount(), 5u);
  // A rate the second does not list: its counts become 0.
  EXPECT_TRUE(facade.SetSampleRate(96000));
  EXPECT_EQ(facade.GetInputCount(), 2u);
  // The first refuses: the walk stops there.
  one->spec.refuse = {IOCTL_ASIODEV_SET_SAMPLE_RATE};
  two->take_log();
  EXPECT_FALSE(facade.SetSampleRate(44100));
  EXPECT_EQ(two->count(IOCTL_ASIODEV_SET_SAMPLE_RATE), 0u);
}

}  // namespace
