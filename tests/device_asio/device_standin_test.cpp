// The device side of the driver against the USB audio device stand-in (its
// own process in the test's system root): discovery and selection, the
// model's rates, widths, latencies and names, a stream through the facade,
// and power, faults and removal.
#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "device_asio/device_facade.h"
#include "device_asio/device_list.h"
#include "device_asio/reg_util.h"
#include "tests/device_asio/reg_helpers.h"
#include "tests/platform/device_fixture.h"

namespace {

// The driver's way to a device: select, then open the selected record through the facade.
class DriverSide : public xqt::DeviceTest {
 protected:
  bool open_selected() {
    int index = SelectDevice(list, store, selected);
    if (index < 0) return false;
    const DeviceRecord* r = list.At(static_cast<size_t>(index));
    return facade.Open(r->controlPath, r->instanceId, r->description) != FALSE;
  }
  std::string name(bool input, UINT index) {
    char text[32];
    facade.GetChannelName(input, index, text);
    return text;
  }
  std::u16string stored_selected() {
    drvt::RawValue v = drvt::read_raw(HKEY_CURRENT_USER, drvt::kSettingsKey, u"selected");
    return std::u16string(reinterpret_cast<const WCHAR*>(v.data.data()), v.data.size() / 2);
  }

  CRegUtil2 store;
  DeviceList list;
  DeviceFacade facade;
  WCHAR selected[XQ_SELECTED_ID_CHARS + 1] = {};
};

TEST_F(DriverSide, ALarkAt44100HzWith256FramesReports278InAnd554Out) {
  std::u16string id = standin.plug("lark --fw 2.15");
  ASSERT_TRUE(open_selected());
  ASSERT_EQ(list.Size(), 1u);
  const DeviceRecord* r = list.At(0);
  EXPECT_EQ(std::u16string(r->instanceId), id);
  EXPECT_EQ(std::u16string(r->name), u"XQ-Lark");
  EXPECT_EQ(std::u16string(r->description), u"Sevrin XQ-Lark");
  EXPECT_EQ(r->rateMin, 44100u);
  EXPECT_EQ(r->rateMax, 96000u);
  EXPECT_EQ(r->dsdSupport, 0u);
  EXPECT_EQ(r->infoDword & 0xFFFF, 0x0215u);  // firmware 2.15
  EXPECT_EQ(std::u16string(selected), id);
  EXPECT_EQ(stored_selected(), id);

  UINT lo = 0, hi = 0;
  EXPECT_TRUE(facade.GetRateRange(&lo, &hi));
  EXPECT_EQ(lo, 44100u);
  EXPECT_EQ(hi, 96000u);
  EXPECT_EQ(facade.GetInputCount(), 2u);
  EXPECT_EQ(facade.GetOutputCount(), 2u);
  EXPECT_EQ(facade.GetSampleBits(), 24u);
  EXPECT_FALSE(facade.IsDsdCapable());
  ASSERT_TRUE(facade.Acquire());

  UINT in = 0, out = 0;
  ASSERT_TRUE(facade.GetLatencies(256, &in, &out));
  EXPECT_EQ(in, 278u);
  EXPECT_EQ(out, 554u);
  ASSERT_TRUE(facade.GetLatencies(64, &in, &out));
  EXPECT_EQ(in, 86u);
  EXPECT_EQ(out, 362u);

  EXPECT_EQ(name(true, 0), "XQ-Lark In 1");
  EXPECT_EQ(name(true, 1), "XQ-Lark In 2");
  EXPECT_EQ(name(false, 0), "XQ-Lark Out 1");
  EXPECT_EQ(name(false, 1), "XQ-Lark Out 2");
  char text[32];
  EXPECT_THROW(facade.GetChannelName(true, 2, text), std::out_of_range);
}

TEST_F(DriverSide, RatesOfTheModelCanBeSetAndChangeTheLatencies) {
  standin.plug("wren");
  ASSERT_TRUE(open_selected());
  EXPECT_EQ(facade.GetInputCount(), 4u);
  EXPECT_EQ(name(false, 3), "XQ-Wren Out 4");
  struct Case {
    UINT rate;
    BOOL ok;
    UINT in, out;
  } cases[] = {{48000, TRUE, 280, 567}, {88200, TRUE, 300, 919}, {96000, TRUE, 304, 937}, {32000, FALSE, 0, 0}};
  for (const Case& c : cases) {
    EXPECT_EQ(facade.SetSampleRate(c.rate), c.ok) << c.rate;
    if (!c.ok) continue;
    UINT device = 0;
    EXPECT_TRUE(facade.ChannelAt(0)->GetSampleRate(&device));
    EXPECT_EQ(device, c.rate);
    UINT in = 0, out = 0;
    ASSERT_TRUE(facade.GetLatencies(256, &in, &out));
    EXPECT_EQ(in, c.in) << c.rate;
    EXPECT_EQ(out, c.out) << c.rate;
  }
}

TEST_F(DriverSide, TwoDevicesAreOrderedByNameAndTheStoredChoiceIsKept) {
  std::u16string wren = standin.plug("wren --id 2");
  std::u16string lark = standin.plug("lark --id 1 --short-name-ok");
  EXPECT_EQ(SelectDevice(list, store, selected), 0);
  ASSERT_EQ(list.Size(), 2u);
  EXPECT_EQ(std::u16string(list.At(0)->name), u"XQ-Lark");  // the 6-byte query answered with success
  EXPECT_EQ(std::u16string(list.At(1)->name), u"XQ-Wren");  // ... and with ERROR_MORE_DATA
  EXPECT_EQ(stored_selected(), lark);

  std::u16string lower = wren;
  CharLowerBuffW(lower.data(), static_cast<DWORD>(lower.size()));
  ASSERT_EQ(store.setSelected(lower.c_str()), 0);
  EXPECT_EQ(SelectDevice(list, store, selected), 1);
  EXPECT_EQ(stored_selected(), lower);

  // The chosen device leaves: the first one present is taken and stored.
  EXPECT_EQ(standin.cmd("unplug --id 2").rfind("ok", 0), 0u);
  EXPECT_EQ(SelectDevice(list, store, selected), 0);
  EXPECT_EQ(list.Size(), 1u);
  EXPECT_EQ(stored_selected(), lark);
}

TEST_F(DriverSide, VariantsOfTheDeviceShowInWidthsDsdAndLatencies) {
  standin.plug("lark --no-inputs --bits 16 --dsd");
  ASSERT_TRUE(open_selected());
  EXPECT_EQ(facade.GetInputCount(), 0u);
  EXPECT_EQ(facade.GetOutputCount(), 2u);
  EXPECT_EQ(facade.GetSampleBits(), 16u);
  EXPECT_TRUE(facade.IsDsdCapable());
  UINT in = 9, out = 0;
  ASSERT_TRUE(facade.GetLatencies(256, &in, &out));
  EXPECT_EQ(in, 0u);
  EXPECT_EQ(out, 526u);  // 44100 / 1000 x 6.132 + 256
}

TEST_F(DriverSide, ACapturedBlockHoldsTheFramesOfAllInputsInChannelOrder) {
  standin.plug("lark --signal counter");
  ASSERT_TRUE(open_selected());
  ASSERT_TRUE(facade.Acquire());
  const UINT frames = 64, bps = 3;
  ASSERT_TRUE(facade.PrepareStream(frames, bps, TRUE, TRUE, 0, FALSE));
  ASSERT_TRUE(facade.StartStream());
  // Both reads are queued before capture begins.
  ASSERT_TRUE(facade.QueueRead(0));
  ASSERT_TRUE(facade.QueueRead(1));
  HANDLE stop = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  ASSERT_TRUE(facade.BeginCapture());
  ASSERT_EQ(facade.WaitPeriod(0, stop), WAIT_PERIOD_DONE);
  EXPECT_TRUE(facade.SyncStreams());
  const BYTE* block = facade.CaptureBlock(0, 0);
  ASSERT_NE(block, nullptr);
  auto raw = [&](UINT frame, UINT channel) {
    const BYTE* p = block + (frame * 2 + channel) * bps;
    return static_cast<UINT>(p[0]) | static_cast<UINT>(p[1]) << 8 | static_cast<UINT>(p[2]) << 16;
  };
  const UINT first = raw(0, 0) >> 4;
  for (UINT f = 0; f < frames; ++f)
    for (UINT c = 0; c < 2; ++c) ASSERT_EQ(raw(f, c), (((first + f) & 0xFFFFF) << 4) | c) << f << " " << c;
  EXPECT_EQ(facade.ChannelAt(0)->slots[SLOT_CAPTURE_0].transferred, frames * 2 * bps);

  // A write of the playback block is accepted; the stop event ends a wait at once.
  EXPECT_TRUE(facade.QueueWrite(0));
  SetEvent(stop);
  EXPECT_EQ(facade.WaitPeriod(1, stop), WAIT_PERIOD_STOP);
  EXPECT_TRUE(facade.CancelIo());
  EXPECT_TRUE(facade.StopStream());
  EXPECT_TRUE(facade.ReleaseStream());
  EXPECT_EQ(facade.CaptureBlock(0, 0), nullptr);
  CloseHandle(stop);
}

TEST_F(DriverSide, ARefusedStartAndAStreamErrorReachTheCallers) {
  standin.plug("lark");
  ASSERT_TRUE(open_selected());
  ASSERT_TRUE(facade.Acquire());
  ASSERT_TRUE(facade.PrepareStream(128, 3, TRUE, TRUE, 3, FALSE));
  EXPECT_EQ(standin.cmd("fault fail 0x222048 1").rfind("ok", 0), 0u);
  EXPECT_FALSE(facade.StartStream());
  ASSERT_TRUE(facade.StartStream());
  ASSERT_TRUE(facade.QueueRead(0));
  ASSERT_TRUE(facade.QueueRead(1));
  ASSERT_TRUE(facade.BeginCapture());
  EXPECT_FALSE(facade.GetStreamError());
  // The device fails the pending read and reports the error; the repair restarts cleanly.
  EXPECT_EQ(standin.cmd("fault stream-error").rfind("ok", 0), 0u);
  HANDLE stop = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  // The failed block is the first one pending when the fault arrives.
  int result = WAIT_PERIOD_DONE;
  for (int period = 0, slot = 0; period < 200 && result == WAIT_PERIOD_DONE; ++period, slot ^= 1) {
    result = facade.WaitPeriod(slot, stop);
    if (result == WAIT_PERIOD_DONE) {
      ASSERT_TRUE(facade.QueueRead(slot));
    }
  }
  EXPECT_EQ(result, WAIT_PERIOD_ERROR);
  EXPECT_TRUE(facade.GetStreamError());
  EXPECT_TRUE(facade.CancelIo());
  facade.FillSilence();
  EXPECT_TRUE(facade.StopStream());
  EXPECT_TRUE(facade.StartStream());
  EXPECT_FALSE(facade.GetStreamError());
  ASSERT_TRUE(facade.QueueRead(0));
  ASSERT_TRUE(facade.QueueRead(1));
  ASSERT_TRUE(facade.BeginCapture());
  EXPECT_EQ(facade.WaitPeriod(0, stop), WAIT_PERIOD_DONE);
  EXPECT_TRUE(facade.CancelIo());
  EXPECT_TRUE(facade.StopStream());
  EXPECT_TRUE(facade.ReleaseStream());
  CloseHandle(stop);
}

TEST_F(DriverSide, PowerAndRemovalAreSeenByTheFacade) {
  std::u16string id = standin.plug("lark --id 5");
  ASSERT_TRUE(open_selected());
  BOOL powered = FALSE;
  EXPECT_TRUE(facade.GetPowerState(&powered));
  EXPECT_TRUE(powered);
  EXPECT_TRUE(facade.Ping());

  EXPECT_EQ(standin.cmd("power off").rfind("ok", 0), 0u);
  EXPECT_TRUE(facade.GetPowerState(&powered));
  EXPECT_FALSE(powered);
  EXPECT_FALSE(facade.Ping());
  EXPECT_EQ(standin.cmd("power on").rfind("ok", 0), 0u);
  EXPECT_TRUE(facade.GetPowerState(&powered));
  EXPECT_TRUE(powered);

  EXPECT_EQ(standin.cmd("unplug").rfind("ok", 0), 0u);
  EXPECT_FALSE(facade.Ping());
  powered = 7;
  EXPECT_FALSE(facade.GetPowerState(&powered));
  EXPECT_EQ(powered, 7);
  EXPECT_EQ(SelectDevice(list, store, selected), -1);

  // Plugged again: a fresh open works.
  EXPECT_EQ(standin.plug("lark --id 5"), id);
  facade.CloseAll();
  ASSERT_TRUE(open_selected());
  EXPECT_TRUE(facade.Ping());
}

}  // namespace
