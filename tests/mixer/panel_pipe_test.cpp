// The settings-panel pipe without a device: every get answers zeros and the
// library is asked for nothing but the device count (always under the panel
// server's lock), the mix switches and faders change, the notice says "no
// device", a short command gets nothing and the next panel connects at once,
// however the one before it left.
#include <gtest/gtest.h>

#include <functional>
#include <vector>

#include "common/sp_cmd.h"
#include "mixer/cvsp.h"
#include "tests/mixer/evr_spy.h"
#include "tests/mixer/panel_client.h"
#include "tests/testlib/handles.h"

namespace {

using xqt::Handle;
using xqt::panel::Bytes;
using xqt::panel::get;
using xqt::panel::send;

HANDLE connect_panel() { return xqt::panel::connect(); }

// Runs `work` on a thread of its own; whether it ended within `ms`. One that
// hangs is freed by stopping the server, so that the test can end.
bool ends_within(std::function<void()> work, DWORD ms, Cvsp& vsp) {
  auto* job = new std::function<void()>(std::move(work));
  HANDLE t = CreateThread(
      nullptr, 0,
      [](LPVOID p) -> DWORD {
        auto* w = static_cast<std::function<void()>*>(p);
        (*w)();
        delete w;
        return 0;
      },
      job, 0, nullptr);
  if (!t) return false;
  const bool ended = WaitForSingleObject(t, ms) == WAIT_OBJECT_0;
  if (!ended) vsp.stop_server(10000);
  WaitForSingleObject(t, INFINITE);
  CloseHandle(t);
  return ended;
}

class PanelPipe : public ::testing::Test {
 protected:
  void SetUp() override {
    xqt::evrspy::install(&vsp_.m_evr, &vsp_.m_lock);
    vsp_.start_server(&switches_, stop_);
  }
  void TearDown() override { vsp_.stop_server(10000); }
  MixSwitches switches_;
  Handle stop_{CreateEventW(nullptr, TRUE, FALSE, nullptr)};
  Cvsp vsp_;
};

TEST_F(PanelPipe, WithoutADeviceGetsAnswerZeroAndTheMixSwitchesChange) {
  ASSERT_NE(vsp_.m_evr.EVR_get_num_of_device, nullptr) << "devparam.dll beside the test";
  Handle panel(connect_panel());
  ASSERT_TRUE(panel.ok());
  EXPECT_EQ(get(panel, GET_FW_VERSION), (Bytes{0, 0}));
  for (uint8_t code : {GET_AUTO_POWER_SAVE_ON, GET_DEVICE_NAME}) EXPECT_EQ(get(panel, code), Bytes{0});
  for (uint16_t ch : {0, 1, 2, 3, 7}) EXPECT_EQ(get(panel, GET_AUDIO_INPUT_ON, ch), Bytes{0}) << ch;
  EXPECT_EQ(get(panel, GET_DIRECT_MONITOR_ON, 1), Bytes{0});
  EXPECT_EQ(get(panel, GET_LINEOUT, 5), Bytes{0});

  struct Set {
    uint8_t code;
    uint16_t value, channel;
  };
  for (Set s : std::vector<Set>{{SET_LOOP_BACK, 1, 0},   {SET_ASIO_EFFECT_ON, 0, 0}, {SET_MONO_STEREO, 0, 0},
                                {STEREO_OUTPUT, 0, 0},   {MIC_OUTPUT, 1, 0},        {SET_MIX_FADER, 10, SP_FADER_IN1},
                                {SET_MIX_FADER, 20, SP_FADER_PLAY}, {SET_MIX_FADER, 99, SP_FADER_REC},
                                {SET_MIX_FADER, 5, 4}, {SET_AUDIO_INPUT_ON, 1, 2}, {SET_ZERO_LATENCY, 1, 0}, {0, 0, 0},
                                {13, 1, 0}, {25, 1, 0}})
    ASSERT_TRUE(send(panel, s.code, s.value, s.channel));
  // A get after the sets: its reply is the first bytes that come, so the sets sent none.
  EXPECT_EQ(get(panel, GET_DEVICE_NAME), Bytes{0});
  EXPECT_EQ(switches_.m_mixer_f_daw, 1);
  EXPECT_EQ(switches_.m_mixer_f_bypass, 0);
  EXPECT_EQ(switches_.m_mixer_f_mono, 0);
  EXPECT_EQ(switches_.m_mixer_f_stereo_output, 0);
  EXPECT_EQ(switches_.m_mixer_f_micmonitoring, 0) << "MIC_OUTPUT 1 turns mic monitoring off";
  EXPECT_EQ(switches_.m_vasio_feder_device_input_0, 10);
  EXPECT_EQ(switches_.m_vasio_feder_device_input_1, 64);
  EXPECT_EQ(switches_.m_mixer_feder_pc_audio_out[0], 20);
  EXPECT_EQ(switches_.m_mixer_feder_pc_audio_out[1], 20);
  EXPECT_EQ(switches_.m_mixer_feder_broadcast_volume[0], 64) << "kept within 0..64";
  EXPECT_EQ(switches_.m_mixer_feder_broadcast_volume[1], 64);
  ASSERT_TRUE(send(panel, MIC_OUTPUT, 0, 0));
  EXPECT_EQ(get(panel, USB_CONNECT_OR_NOT), (Bytes{0x16, 0x7F}));
  EXPECT_EQ(switches_.m_mixer_f_micmonitoring, 1);
  // The timer's notice reaches the connected panel.
  EXPECT_TRUE(vsp_.vsp_send_usb_connect_or_not());
  uint8_t notice[2] = {};
  DWORD n = 0;
  ASSERT_TRUE(ReadFile(panel, notice, 2, &n, nullptr));
  EXPECT_EQ(notice[0], 0x16);
  EXPECT_EQ(notice[1], 0x7F);
}

TEST_F(PanelPipe, WithoutADeviceNoCommandCallsTheLibraryButForTheCountAndThatUnderTheLock) {
  ASSERT_NE(vsp_.m_evr.EVR_get_num_of_device, nullptr) << "devparam.dll beside the test";
  Handle panel(connect_panel());
  ASSERT_TRUE(panel.ok());
  // Every code, those in use with channels in and out of range, and a set's value.
  int commands = 0;
  for (int code = 0; code <= 255; ++code) {
    for (uint16_t channel : {0, 1, 2, 3, 4, 0xFFFF}) {
      if (code > SP_COMMAND_CODE_LAST + 1 && channel != 0) break;
      SCOPED_TRACE(testing::Message() << "code " << code << " channel " << channel);
      const size_t n = sp_reply_size(static_cast<uint8_t>(code));
      ASSERT_TRUE(send(panel, static_cast<uint8_t>(code), 1, channel, n ? SP_DIRECTION_GET : SP_DIRECTION_SET));
      ++commands;
      if (n) {
        EXPECT_EQ(xqt::panel::read(panel, n), code == USB_CONNECT_OR_NOT ? (Bytes{0x16, 0x7F}) : Bytes(n, 0));
      }
    }
  }
  // The sets answered nothing: the next bytes are this get's reply.
  EXPECT_EQ(get(panel, GET_FW_VERSION), (Bytes{0, 0}));
  ++commands;
  EXPECT_EQ(vsp_.vsp_get_sample(), 0);
  vsp_.vsp_set_sample(48000);
  EXPECT_TRUE(vsp_.vsp_send_usb_connect_or_not());
  EXPECT_EQ(xqt::panel::read(panel, 2), (Bytes{0x16, 0x7F}));

  EXPECT_FALSE(xqt::evrspy::beyond_the_count()) << xqt::evrspy::called();
  // At least one count per command (the notice asks for it again), and each under the lock.
  EXPECT_GE(xqt::evrspy::state().calls[0].load(), commands + 3);
  EXPECT_EQ(xqt::evrspy::state().unlocked.load(), 0);
}

TEST_F(PanelPipe, AShortCommandGetsNothingAndTheNextPanelConnectsAtOnce) {
  {
    Handle panel(connect_panel());
    ASSERT_TRUE(panel.ok());
    const uint8_t part[5] = {SP_DIRECTION_GET, GET_FW_VERSION, 0, 0, 0};
    DWORD n = 0;
    ASSERT_TRUE(WriteFile(panel, part, sizeof part, &n, nullptr));
  }
  Handle next(connect_panel());
  ASSERT_TRUE(next.ok());
  EXPECT_EQ(get(next, GET_FW_VERSION), (Bytes{0, 0}));
  next.close();
  // No panel: no notice.
  for (int i = 0; i < 100 && vsp_.vsp_send_usb_connect_or_not(); ++i) Sleep(10);
  EXPECT_FALSE(vsp_.vsp_send_usb_connect_or_not());
}

// A second panel waits while one is served (one instance); however the first
// leaves, the second is let in and served.
TEST_F(PanelPipe, HoweverAPanelLeavesTheWaitingOneIsServedNext) {
  struct Leave {
    const char* how;
    void (*before_close)(HANDLE panel, Cvsp& vsp);
  } ways[] = {
      {"at once", [](HANDLE, Cvsp&) {}},
      {"after a set", [](HANDLE p, Cvsp&) { send(p, SET_LOOP_BACK, 1, 0); }},
      {"without reading a reply", [](HANDLE p, Cvsp&) { send(p, GET_FW_VERSION, 0, 0, SP_DIRECTION_GET); }},
      {"with many replies unread",
       [](HANDLE p, Cvsp&) {
         // Fewer replies than the 256 bytes a Windows pipe holds, so the panel never blocks.
         for (int i = 0; i < 100; ++i) send(p, GET_FW_VERSION, 0, 0, SP_DIRECTION_GET);
       }},
      {"with a notice unread",
       [](HANDLE p, Cvsp& vsp) {
         EXPECT_EQ(get(p, GET_DEVICE_NAME), Bytes{0});  // served: the notice has a panel to go to
         vsp.vsp_send_usb_connect_or_not();
       }},
      {"in the middle of a command",
       [](HANDLE p, Cvsp&) {
         const uint8_t part[3] = {SP_DIRECTION_GET, GET_FW_VERSION, 0};
         DWORD n = 0;
         WriteFile(p, part, sizeof part, &n, nullptr);
       }},
  };
  Handle first(connect_panel());
  ASSERT_TRUE(first.ok());
  for (const Leave& way : ways) {
    SCOPED_TRACE(way.how);
    EXPECT_EQ(get(first, GET_LINEOUT, 1), Bytes{0});
    EXPECT_EQ(CreateFileW(WSTR(SP_PIPE_NAME), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr),
              INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PIPE_BUSY)) << "one panel at a time";
    way.before_close(first, vsp_);
    first.close();
    first.h = connect_panel();
    ASSERT_TRUE(first.ok());
    EXPECT_EQ(get(first, GET_FW_VERSION), (Bytes{0, 0}));
  }
}

// A panel that reads nothing holds neither the server nor the notice (whose
// sender, the engine's window thread, waits for the same lock): the engine
// ends its session and serves the next panel. Without that, the notices sent
// meanwhile would wait for good.
TEST_F(PanelPipe, APanelThatReadsNothingIsLetGo) {
  auto notices_until_let_go = [this] {
    for (int i = 0; i < 1000000 && vsp_.vsp_send_usb_connect_or_not(); ++i) {
    }
  };
  {
    // Gets sent by the thousand, their replies never read.
    Handle flood(connect_panel());
    ASSERT_TRUE(flood.ok());
    std::vector<uint8_t> commands;
    for (int i = 0; i < 20000; ++i) {
      uint8_t c[SP_CMD_SIZE];
      sp_cmd_encode({SP_DIRECTION_GET, GET_FW_VERSION, 0, 0, 2}, c);
      commands.insert(commands.end(), c, c + SP_CMD_SIZE);
    }
    HANDLE h = flood;
    auto send_all = [h, &commands] {
      DWORD n = 0;
      WriteFile(h, commands.data(), static_cast<DWORD>(commands.size()), &n, nullptr);
    };
    EXPECT_TRUE(ends_within(send_all, 30000, vsp_)) << "the server still takes the panel's commands";
    EXPECT_TRUE(ends_within(notices_until_let_go, 30000, vsp_)) << "a notice waits for the panel";
  }
  {
    // Nothing sent, nothing read.
    Handle deaf(connect_panel());
    ASSERT_TRUE(deaf.ok());
    EXPECT_EQ(get(deaf, GET_DEVICE_NAME), Bytes{0});
    EXPECT_TRUE(ends_within(notices_until_let_go, 30000, vsp_)) << "a notice waits for the panel";
  }
  Handle next(connect_panel());
  ASSERT_TRUE(next.ok());
  EXPECT_EQ(get(next, GET_FW_VERSION), (Bytes{0, 0}));
}

}  // namespace
