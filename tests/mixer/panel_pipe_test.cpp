// The settings-panel pipe without a device: every get answers zeros, the mix
// switches and faders change, the notice says "no device", a short command
// gets nothing and the next panel connects at once.
#include <gtest/gtest.h>

#include <vector>

#include "common/sp_cmd.h"
#include "mixer/cvsp.h"
#include "tests/testlib/handles.h"

namespace {

using xqt::Handle;

HANDLE connect_panel() {
  for (int i = 0; i < 500; ++i) {
    HANDLE h = CreateFileW(WSTR(SP_PIPE_NAME), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    if (h != INVALID_HANDLE_VALUE) return h;
    Sleep(10);
  }
  return INVALID_HANDLE_VALUE;
}

bool send(HANDLE h, uint8_t code, uint16_t value, uint16_t channel, uint8_t direction = SP_DIRECTION_SET) {
  uint8_t bytes[SP_CMD_SIZE];
  sp_cmd_encode({direction, code, value, channel, static_cast<uint16_t>(sp_reply_size(code))}, bytes);
  DWORD n = 0;
  return WriteFile(h, bytes, sizeof bytes, &n, nullptr) && n == sizeof bytes;
}

std::vector<uint8_t> get(HANDLE h, uint8_t code, uint16_t channel = 0) {
  EXPECT_TRUE(send(h, code, 0, channel, SP_DIRECTION_GET));
  std::vector<uint8_t> reply(sp_reply_size(code));
  for (size_t at = 0; at < reply.size();) {
    DWORD n = 0;
    if (!ReadFile(h, reply.data() + at, static_cast<DWORD>(reply.size() - at), &n, nullptr) || n == 0) break;
    at += n;
  }
  return reply;
}

class PanelPipe : public ::testing::Test {
 protected:
  void SetUp() override { vsp_.start_server(&switches_, stop_); }
  void TearDown() override { vsp_.stop_server(10000); }
  MixSwitches switches_;
  Handle stop_{CreateEventW(nullptr, TRUE, FALSE, nullptr)};
  Cvsp vsp_;
};

TEST_F(PanelPipe, WithoutADeviceGetsAnswerZeroAndTheMixSwitchesChange) {
  ASSERT_NE(vsp_.m_evr.EVR_get_num_of_device, nullptr) << "devparam.dll beside the test";
  Handle panel(connect_panel());
  ASSERT_TRUE(panel.ok());
  EXPECT_EQ(get(panel, GET_FW_VERSION), (std::vector<uint8_t>{0, 0}));
  for (uint8_t code : {GET_AUTO_POWER_SAVE_ON, GET_DEVICE_NAME}) EXPECT_EQ(get(panel, code), std::vector<uint8_t>{0});
  for (uint16_t ch : {0, 1, 2, 3, 7}) EXPECT_EQ(get(panel, GET_AUDIO_INPUT_ON, ch), std::vector<uint8_t>{0}) << ch;
  EXPECT_EQ(get(panel, GET_DIRECT_MONITOR_ON, 1), std::vector<uint8_t>{0});
  EXPECT_EQ(get(panel, GET_LINEOUT, 5), std::vector<uint8_t>{0});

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
  EXPECT_EQ(get(panel, GET_DEVICE_NAME), std::vector<uint8_t>{0});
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
  EXPECT_EQ(get(panel, USB_CONNECT_OR_NOT), (std::vector<uint8_t>{0x16, 0x7F}));
  EXPECT_EQ(switches_.m_mixer_f_micmonitoring, 1);
  // The timer's notice reaches the connected panel.
  EXPECT_TRUE(vsp_.vsp_send_usb_connect_or_not());
  uint8_t notice[2] = {};
  DWORD n = 0;
  ASSERT_TRUE(ReadFile(panel, notice, 2, &n, nullptr));
  EXPECT_EQ(notice[0], 0x16);
  EXPECT_EQ(notice[1], 0x7F);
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
  EXPECT_EQ(get(next, GET_FW_VERSION), (std::vector<uint8_t>{0, 0}));
  next.close();
  // No panel: no notice.
  for (int i = 0; i < 100 && vsp_.vsp_send_usb_connect_or_not(); ++i) Sleep(10);
  EXPECT_FALSE(vsp_.vsp_send_usb_connect_or_not());
}

}  // namespace
