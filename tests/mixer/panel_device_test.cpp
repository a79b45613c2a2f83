// Every panel command against the USB audio device stand-in: the reply bytes
// of each get are the device's own values, each set reaches the device's
// firmware as its vendor request, the mix commands change the mix and send
// nothing to the device, and every library call is made under the panel
// server's lock.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "common/dbg_log.h"
#include "mixer/cvsp.h"
#include "tests/itf_vendor_request/devparam_fixture.h"
#include "tests/mixer/evr_spy.h"
#include "tests/mixer/log_lines.h"
#include "tests/mixer/panel_client.h"
#include "tests/testlib/handles.h"

namespace {

using xqt::Handle;
using xqt::panel::Bytes;

using MixCheck = bool (*)(const MixSwitches&);

// A row of the command table. Whether reply has bytes decides if the command goes out as a get or
// a set, and its size is how much is read back. The firmware text need only occur somewhere in the
// device's state, and a null mix means that the switches are not checked.
struct Case {
  const char* name;
  uint8_t code;
  uint16_t value, channel;
  Bytes reply;          // what the engine writes back
  const char* packet;   // the vendor request the device sees ("" none)
  const char* firmware; // what the device holds afterwards (its own view)
  const char* log;      // the command's log text
  MixCheck mix = nullptr;
};

class PanelDevice : public xqt::DeviceTest {
 protected:
  void SetUp() override {
    dpt::delete_key();
    xqt::DeviceTest::SetUp();
    vsp_ = std::make_unique<Cvsp>();
    // Ends the set-up before the spy wraps the table and before the server starts when the library
    // did not load.
    ASSERT_NE(vsp_->m_evr.EVR_get_num_of_device, nullptr) << "devparam.dll beside the test";
    // Has to come before start_server, so that the server's threads meet the wrapped functions
    // from their first call on. The spy gets the server's lock to tell whether it is held during a
    // call.
    xqt::evrspy::install(&vsp_->m_evr, &vsp_->m_lock);
    vsp_->start_server(&switches_, stop_);
  }
  // Takes down in the reverse order of SetUp: the server is stopped and destroyed before the base
  // class does its own clean-up, so no server thread is left to use the device by then.
  void TearDown() override {
    if (vsp_) vsp_->stop_server(10000);
    vsp_.reset();
    xqt::DeviceTest::TearDown();
  }
  std::string firmware() { return standin.cmd("firmware"); }
  std::vector<std::string> packets() { return dpt::usb_packets(standin.cmd("log --clear")); }

  // Sends one command; its reply, read to the length expected.
  Bytes run(HANDLE panel, const Case& c) {
    // A get is recognised by its expected reply. Reading after a set would wait for bytes that
    // never come.
    const bool get = !c.reply.empty();
    EXPECT_TRUE(xqt::panel::send(panel, c.code, c.value, c.channel, get ? SP_DIRECTION_GET : SP_DIRECTION_SET));
    return get ? xqt::panel::read(panel, c.reply.size()) : Bytes{};
  }

  // The server works on this object and on stop_ through what start_server was given, so both are
  // declared before vsp_ and outlive it.
  MixSwitches switches_;
  Handle stop_{CreateEventW(nullptr, TRUE, FALSE, nullptr)};
  std::unique_ptr<Cvsp> vsp_;
};

// Rebuilds the command bytes as the log should show them. The panel client fills the length field
// from sp_reply_size(code), this function from the size of the expected reply, so a row whose
// reply has another length than its code gives fails on the log line.
std::string hex_of(uint8_t code, uint16_t value, uint16_t channel, size_t reply) {
  uint8_t bytes[SP_CMD_SIZE];
  sp_cmd_encode({reply ? SP_DIRECTION_GET : SP_DIRECTION_SET, code, value, channel, static_cast<uint16_t>(reply)},
                bytes);
  // Three characters for each byte and one for the terminating zero.
  char text[3 * SP_CMD_SIZE + 1];
  hex_dump(bytes, SP_CMD_SIZE, text, sizeof text);
  return text;
}

// The rows share one device, one connection and one set of switches, so each starts from what the
// rows before it left. Moving or adding a row can change what later rows must expect.
TEST_F(PanelDevice, EveryCommandCodeAgainstTheDevice) {
  standin.plug("wren --fw 2.15");
  Handle panel(xqt::panel::connect());
  ASSERT_TRUE(panel.ok());
  // Drops the requests made while the device was plugged in and the panel connected; the first row
  // would otherwise find them in its own list. The log lines are emptied next for the same reason.
  packets();
  xqt::enginelog::take();
  // In order: the sets leave a firmware state with a different value wherever
  // one can differ, then the gets read it back.
  const Case cases[] = {
      {"power save on", SET_AUTO_POWER_SAVE_ON, 1, 0, {}, "4004010000000000", "power_save=1 ", "SET_AUTO_POWER_SAVE_ON "},
      {"input 1 on", SET_AUDIO_INPUT_ON, 1, 0, {}, "4006010000000000", "inputs=1,0,0,0 ",
       "SET_AUDIO_INPUT_ON INPUT1 EVR_set_audio_input_onoff_1:1"},
      {"input 3 on", SET_AUDIO_INPUT_ON, 1, 2, {}, "4006010002000000", "inputs=1,0,1,0 ",
       "SET_AUDIO_INPUT_ON INPUT3 EVR_set_audio_input_onoff_3:1"},
      {"input 4 on", SET_AUDIO_INPUT_ON, 1, 3, {}, "4006010003000000", "inputs=1,0,1,1 ",
       "SET_AUDIO_INPUT_ON INPUT4 EVR_set_audio_input_onoff_4:1"},
      {"input 4 off", SET_AUDIO_INPUT_ON, 0, 3, {}, "4006000003000000", "inputs=1,0,1,0 ",
       "SET_AUDIO_INPUT_ON INPUT4 EVR_set_audio_input_onoff_4:0"},
      {"input 5: nothing", SET_AUDIO_INPUT_ON, 1, 4, {}, "", "inputs=1,0,1,0 ", ""},
      {"direct monitor 3-4 stereo", SET_DIRECT_MONITOR_ON, 1, 1, {}, "4008010001000000", "monitor=0,1 ",
       "SET_DIRECT_MONITOR_ON INPUT3_4 EVR_set_stereo_mono_34:1"},
      {"direct monitor pair 3: nothing", SET_DIRECT_MONITOR_ON, 1, 2, {}, "", "monitor=0,1 ", ""},
      {"line out 1-2 from computer 3-4", SET_LINEOUT, 2, 0, {}, "400A020000000000", "lineout=2,0",
       "SET_LINEOUT LINEOUT1_2 EVR_set_output_12:2"},
      {"line out 3-4 from computer 1-2", SET_LINEOUT, 1, 1, {}, "400A010001000000", "lineout=2,1",
       "SET_LINEOUT LINEOUT3_4 EVR_set_output_34:1"},
      {"line out pair 3: nothing", SET_LINEOUT, 1, 2, {}, "", "lineout=2,1", ""},

      {"firmware version", GET_FW_VERSION, 0, 0, {0x02, 0x0F}, "C001000000000200", "fw=02.15 ", "GET_FW_VERSION "},
      {"power save", GET_AUTO_POWER_SAVE_ON, 0, 0, {1}, "C003000000000100", "power_save=1 ", "GET_AUTO_POWER_SAVE_ON "},
      {"input 1", GET_AUDIO_INPUT_ON, 0, 0, {1}, "C005000000000100", "inputs=1,", "GET_AUDIO_INPUT_ON INPUT1 EVR_get_audio_input_onoff_1:0"},
      {"input 2", GET_AUDIO_INPUT_ON, 0, 1, {0}, "C005000001000100", "inputs=1,0,", "GET_AUDIO_INPUT_ON INPUT2 EVR_get_audio_input_onoff_2:0"},
      {"input 3", GET_AUDIO_INPUT_ON, 0, 2, {1}, "C005000002000100", "inputs=1,0,1,", "GET_AUDIO_INPUT_ON INPUT3 EVR_get_audio_input_onoff_3:0"},
      {"input 4", GET_AUDIO_INPUT_ON, 0, 3, {0}, "C005000003000100", "inputs=1,0,1,0 ", "GET_AUDIO_INPUT_ON INPUT4 EVR_get_audio_input_onoff_4:0"},
      {"input 5", GET_AUDIO_INPUT_ON, 0, 4, {0}, "", "", ""},
      {"direct monitor 1-2", GET_DIRECT_MONITOR_ON, 0, 0, {0}, "C007000000000100", "monitor=0,",
       "GET_DIRECT_MONITOR_ON INPUT1_2 EVR_get_stereo_mono_12:0"},
      {"direct monitor 3-4", GET_DIRECT_MONITOR_ON, 0, 1, {1}, "C007000001000100", "monitor=0,1 ",
       "GET_DIRECT_MONITOR_ON INPUT3_4 EVR_get_stereo_mono_34:0"},
      {"direct monitor pair 3", GET_DIRECT_MONITOR_ON, 0, 2, {0}, "", "", ""},
      {"line out 1-2", GET_LINEOUT, 0, 0, {2}, "C009000000000100", "lineout=2,", "GET_LINEOUT LINEOUT1_2 EVR_get_output_12:0"},
      {"line out 3-4", GET_LINEOUT, 0, 1, {1}, "C009000001000100", "lineout=2,1", "GET_LINEOUT LINEOUT3_4 EVR_get_output_34:0"},
      {"line out pair 3", GET_LINEOUT, 0, 2, {0}, "", "", ""},
      {"device name", GET_DEVICE_NAME, 0, 0, {SP_DEVICE_WREN}, "", "", "GET_DEVICE_NAME "},
      {"device notice", USB_CONNECT_OR_NOT, 0, 0, {0x16, 0x80}, "", "", "USB_CONNECT_OR_NOT "},

      {"effect on", SET_ASIO_EFFECT_ON, 1, 0, {}, "", "", "SET_ASIO_EFFECT_ON m_mixer_f_bypass:1",
       [](const MixSwitches& m) { return m.m_mixer_f_bypass == 1; }},
      {"effect off", SET_ASIO_EFFECT_ON, 0, 0, {}, "", "", "SET_ASIO_EFFECT_ON m_mixer_f_bypass:0",
       [](const MixSwitches& m) { return m.m_mixer_f_bypass == 0; }},
      {"fader in 1", SET_MIX_FADER, 0, SP_FADER_IN1, {}, "", "", "SET_MONO_STEREO FADER_IN1 m_vasio_feder_device_input_0:0",
       [](const MixSwitches& m) { return m.m_vasio_feder_device_input_0 == 0 && m.m_vasio_feder_device_input_1 == 64; }},
      {"fader in 2 above unity", SET_MIX_FADER, 65, SP_FADER_IN2, {}, "", "", "SET_MONO_STEREO FADER_IN2 m_vasio_feder_device_input_1:65",
       [](const MixSwitches& m) { return m.m_vasio_feder_device_input_1 == 64 && m.m_vasio_feder_device_input_0 == 0; }},
      {"fader in 2", SET_MIX_FADER, 7, SP_FADER_IN2, {}, "", "", "SET_MONO_STEREO FADER_IN2 m_vasio_feder_device_input_1:7",
       [](const MixSwitches& m) { return m.m_vasio_feder_device_input_1 == 7; }},
      {"fader play, both", SET_MIX_FADER, 33, SP_FADER_PLAY, {}, "", "",
       "SET_MONO_STEREO FADER_PLAY m_mixer_feder_pc_audio_out[0-1]:33",
       [](const MixSwitches& m) {
         // Both playback channels follow the one fader, while the recording volume keeps its 64,
         // which shows that the two faders are not mixed up.
         return m.m_mixer_feder_pc_audio_out[0] == 33 && m.m_mixer_feder_pc_audio_out[1] == 33 &&
                m.m_mixer_feder_broadcast_volume[0] == 64;
       }},
      {"fader rec at most unity", SET_MIX_FADER, 0xFFFF, SP_FADER_REC, {}, "", "",
       "SET_MONO_STEREO FADER_REC m_mixer_feder_broadcast_volume[0-1]:65535",
       [](const MixSwitches& m) {
         // The log prints the value as it was sent, 65535, but the switches hold no more than 64.
         return m.m_mixer_feder_broadcast_volume[0] == 64 && m.m_mixer_feder_broadcast_volume[1] == 64;
       }},
      {"fader rec", SET_MIX_FADER, 12, SP_FADER_REC, {}, "", "", "SET_MONO_STEREO FADER_REC m_mixer_feder_broadcast_volume[0-1]:12",
       [](const MixSwitches& m) {
         // The row before left 64 here, so 12 proves that a value below the limit is stored in
         // both channels.
         return m.m_mixer_feder_broadcast_volume[0] == 12 && m.m_mixer_feder_broadcast_volume[1] == 12;
       }},
      {"fader 4: nothing", SET_MIX_FADER, 1, 4, {}, "", "", "",
       [](const MixSwitches& m) {
         // Fader number 4 does not exist, so the values of the earlier rows must still stand: 0
         // and 7 for the inputs, 33 for playback and 12 for recording.
         return m.m_vasio_feder_device_input_0 == 0 && m.m_vasio_feder_device_input_1 == 7 &&
                m.m_mixer_feder_pc_audio_out[0] == 33 && m.m_mixer_feder_broadcast_volume[1] == 12;
       }},
      {"inputs summed", SET_MONO_STEREO, 0, 0, {}, "", "", "SET_MONO_STEREO m_mixer_f_mono:0",
       [](const MixSwitches& m) { return m.m_mixer_f_mono == 0; }},
      {"loop back", SET_LOOP_BACK, 1, 0, {}, "", "", "SET_LOOP_BACK m_mixer_f_daw:1",
       [](const MixSwitches& m) { return m.m_mixer_f_daw == 1; }},
      {"stereo output off", STEREO_OUTPUT, 0, 0, {}, "", "", "STEREO_OUTPUT m_mixer_f_stereo_output:0",
       [](const MixSwitches& m) { return m.m_mixer_f_stereo_output == 0; }},
      {"mic output 1: monitoring off", MIC_OUTPUT, 1, 0, {}, "", "", "MIC_OUTPUT m_mixer_f_micmonitoring:1",
       [](const MixSwitches& m) { return m.m_mixer_f_micmonitoring == 0; }},
      {"mic output 0: monitoring on", MIC_OUTPUT, 0, 0, {}, "", "", "MIC_OUTPUT m_mixer_f_micmonitoring:0",
       [](const MixSwitches& m) { return m.m_mixer_f_micmonitoring == 1; }},
      {"zero latency: logged only", SET_ZERO_LATENCY, 1, 0, {}, "", "", "SET_ZERO_LATENCY "},
      // Codes without a function: no reply, no request, the device as it was.
      {"code 0", 0, 1, 0, {}, "", "power_save=1 inputs=1,0,1,0 monitor=0,1 lineout=2,1", ""},
      {"code 2", 2, 1, 0, {}, "", "power_save=1 inputs=1,0,1,0 monitor=0,1 lineout=2,1", ""},
      {"code 11", 11, 1, 0, {}, "", "", ""},
      {"code 12", 12, 1, 1, {}, "", "", ""},
      {"code 13", 13, 1, 0, {}, "", "", ""},
      {"code 14", 14, 1, 0, {}, "", "", ""},
      {"code 15", 15, 1, 0, {}, "", "", ""},
      {"code 25", 25, 1, 0, {}, "", "power_save=1 inputs=1,0,1,0 monitor=0,1 lineout=2,1", ""},
  };
  // One entry for each code from 0 to 25. A row with a higher code would write past the end, so
  // the size has to grow with the table, as does the loop that checks it.
  std::vector<bool> seen(26, false);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    seen[c.code] = true;
    EXPECT_EQ(run(panel, c), c.reply);
    // A notice request after each command: its reply is the next bytes, so the
    // command wrote nothing more, and it is served after the command was done.
    EXPECT_EQ(xqt::panel::get(panel, USB_CONNECT_OR_NOT), (Bytes{0x16, 0x80}));
    // The text is a USB setup packet in hex: request type, request, then value, index and length
    // with the low byte first. For input 3 on, 4006010002000000 reads as type 40 (to the device),
    // request 06, value 1, index 2, length 0. A get has type C0 and its reply size as the length.
    std::vector<std::string> want;
    if (*c.packet) want.push_back(c.packet);
    // The list covers the notice request above as well, so this also shows that answering a notice
    // sends nothing to the device.
    EXPECT_EQ(packets(), want);
    const std::string fw = firmware();
    EXPECT_NE(fw.find(c.firmware), std::string::npos) << fw;
    if (c.mix) {
      // The server's thread writes the switches, and they can be read here because the notice
      // reply has already arrived. MIC_OUTPUT is inverted on its way: 1 is logged as 1 but leaves
      // m_mixer_f_micmonitoring at 0.
      EXPECT_TRUE(c.mix(switches_));
    }
    // The notice request may have logged lines too, so the command's line is searched for and the
    // list is not compared as a whole.
    const auto lines = xqt::enginelog::take();
    const std::string logged = "SP_CMD: " + hex_of(c.code, c.value, c.channel, c.reply.size()) + c.log;
    EXPECT_GE(xqt::enginelog::find(lines, logged), 0) << logged;
  }
  // Fails when a code loses its last row, so the table cannot shrink unnoticed.
  for (int code = 0; code <= 25; ++code) EXPECT_TRUE(seen[code]) << "code " << code << " not tried";
  // The codes above: nothing either.
  const std::string before = firmware();
  // Sends 230 commands without reading in between. A single byte written in answer to one of them
  // would stand before the notice reply and spoil the comparison that follows.
  for (int code = 26; code <= 255; ++code) ASSERT_TRUE(xqt::panel::send(panel, static_cast<uint8_t>(code), 1, 1));
  EXPECT_EQ(xqt::panel::get(panel, USB_CONNECT_OR_NOT), (Bytes{0x16, 0x80}));
  EXPECT_EQ(packets(), std::vector<std::string>{});
  EXPECT_EQ(firmware(), before);
  // Checked once at the end, since the spy keeps counting through all the rows.
  EXPECT_EQ(xqt::evrspy::state().unlocked.load(), 0) << "a library call outside the panel server's lock";
}

// The model byte of each model, and the notice says "present" only for exactly one device.
TEST_F(PanelDevice, TheModelAndTheDeviceCount) {
  // The panel connects before a device is plugged in and keeps this connection throughout, so
  // devices that come and go must show in the replies without a reconnect.
  Handle panel(xqt::panel::connect());
  ASSERT_TRUE(panel.ok());
  EXPECT_EQ(xqt::panel::get(panel, GET_DEVICE_NAME), Bytes{SP_DEVICE_NONE});
  standin.plug("lark --id 1 --fw 1.05");
  EXPECT_EQ(xqt::panel::get(panel, GET_DEVICE_NAME), Bytes{SP_DEVICE_LARK});
  EXPECT_EQ(xqt::panel::get(panel, GET_FW_VERSION), (Bytes{1, 5}));
  EXPECT_EQ(xqt::panel::get(panel, USB_CONNECT_OR_NOT), (Bytes{0x16, 0x80}));
  // With a second device the notice changes from 0x80 to 0x7F, although both devices are present
  // and working.
  standin.plug("wren --id 2 --fw 2.15");
  EXPECT_EQ(xqt::panel::get(panel, USB_CONNECT_OR_NOT), (Bytes{0x16, 0x7F}));
  // Here the server sends the notice unasked. Its two bytes must be read at once, or they would be
  // taken for the start of the next reply.
  EXPECT_TRUE(vsp_->vsp_send_usb_connect_or_not());
  EXPECT_EQ(xqt::panel::read(panel, 2), (Bytes{0x16, 0x7F}));
  // Leaves the wren as the only device: the model and the version must now come from it, and the
  // notice returns to 0x80.
  standin.cmd("unplug --id 1");
  EXPECT_EQ(xqt::panel::get(panel, GET_DEVICE_NAME), Bytes{SP_DEVICE_WREN});
  EXPECT_EQ(xqt::panel::get(panel, GET_FW_VERSION), (Bytes{2, 15}));
  EXPECT_TRUE(vsp_->vsp_send_usb_connect_or_not());
  EXPECT_EQ(xqt::panel::read(panel, 2), (Bytes{0x16, 0x80}));
  // Also covers the library calls made on the test's own thread by the two direct notice calls
  // above.
  EXPECT_EQ(xqt::evrspy::state().unlocked.load(), 0);
}

}  // namespace
