// The settings panel's pipe to the mixing engine: 8-byte commands in the
// layout of a USB setup packet (panel to engine), raw one- or two-byte replies
// to gets, and the engine's unsolicited two-byte device notice.
//
// Plain C++: no Windows or Qt header, so the engine's Windows code and the
// Qt panel share one definition.
#pragma once

#include <cstddef>
#include <cstdint>

// The pipe name (narrow literal; WSTR(SP_PIPE_NAME) gives the wide form).
#define SP_PIPE_NAME "\\\\.\\pipe\\PipeOfSettingsPanel_XQ-Lark-Wren"

// Engine side of the pipe: one instance, 256-byte buffers each way, 1000 ms default time-out.
inline constexpr uint32_t SP_PIPE_BUFFER_SIZE = 256;
inline constexpr uint32_t SP_PIPE_DEFAULT_TIMEOUT_MS = 1000;

// Byte 0 of a command. The engine does not look at it.
enum SP_DIRECTION : uint8_t {
  SP_DIRECTION_SET = 0x40,
  SP_DIRECTION_GET = 0xC0,
};

// Byte 1 of a command. Codes 0, 2, 11 to 15 and above 24 do nothing and get no reply.
enum SP_COMMAND_CODE : uint8_t {
  GET_FW_VERSION = 1,           // reply 2 bytes: major, minor
  GET_AUTO_POWER_SAVE_ON = 3,   // reply 1 byte: 0 off, 1 on
  SET_AUTO_POWER_SAVE_ON = 4,
  GET_AUDIO_INPUT_ON = 5,       // channel 0..3; reply 1 byte
  SET_AUDIO_INPUT_ON = 6,       // channel 0..3
  GET_DIRECT_MONITOR_ON = 7,    // channel SP_INPUT1_2 / SP_INPUT3_4; reply 1 byte: 0 mono, 1 stereo
  SET_DIRECT_MONITOR_ON = 8,
  GET_LINEOUT = 9,              // channel SP_LINEOUT1_2 / SP_LINEOUT3_4; reply 1 byte: SP_LINEOUT_*
  SET_LINEOUT = 10,
  SET_ASIO_EFFECT_ON = 16,
  SET_MIX_FADER = 17,           // channel SP_FADER_*; value 0..64
  SET_MONO_STEREO = 18,
  GET_DEVICE_NAME = 19,         // reply 1 byte: SP_DEVICE_*
  SET_LOOP_BACK = 20,
  SET_ZERO_LATENCY = 21,
  USB_CONNECT_OR_NOT = 22,      // answered with the device notice
  STEREO_OUTPUT = 23,
  MIC_OUTPUT = 24,              // value 0 turns mic monitoring on
};

inline constexpr uint8_t SP_COMMAND_CODE_LAST = MIC_OUTPUT;

// Channels of the direct-monitor, line-output and fader commands.
enum SP_CHANNEL : uint16_t {
  SP_INPUT1_2 = 0,
  SP_INPUT3_4 = 1,
  SP_LINEOUT1_2 = 0,
  SP_LINEOUT3_4 = 1,
  SP_FADER_IN1 = 0,
  SP_FADER_IN2 = 1,
  SP_FADER_PLAY = 2,
  SP_FADER_REC = 3,
};

// Line-output sources (value of SET_LINEOUT, reply of GET_LINEOUT).
enum SP_LINEOUT_SOURCE : uint8_t {
  SP_LINEOUT_MONITOR_MIX = 0,
  SP_LINEOUT_COMPUTER_OUT_1_2 = 1,
  SP_LINEOUT_COMPUTER_OUT_3_4 = 2,
};

// Reply of GET_DEVICE_NAME.
enum SP_DEVICE_MODEL : uint8_t {
  SP_DEVICE_NONE = 0,
  SP_DEVICE_LARK = 1,
  SP_DEVICE_WREN = 2,
};

inline constexpr uint16_t SP_FADER_MAX = 64;  // unity gain

// One command; 16-bit fields are little-endian on the wire.
struct SP_CMD {
  uint8_t direction;  // SP_DIRECTION_*
  uint8_t command;    // SP_COMMAND_CODE
  uint16_t value;     // value of a set; 0 in gets
  uint16_t channel;   // input, pair or fader index
  uint16_t length;    // expected reply length of a get; 0 in sets
};

inline constexpr size_t SP_CMD_SIZE = 8;
static_assert(sizeof(SP_CMD) == SP_CMD_SIZE);
static_assert(offsetof(SP_CMD, direction) == 0);
static_assert(offsetof(SP_CMD, command) == 1);
static_assert(offsetof(SP_CMD, value) == 2);
static_assert(offsetof(SP_CMD, channel) == 4);
static_assert(offsetof(SP_CMD, length) == 6);

// The device notice, engine to panel, unsolicited.
enum SP_NOTICE_VALUE : uint8_t {
  SP_NOTICE_DEVICE_PRESENT = 0x80,  // the library reports exactly one device
  SP_NOTICE_DEVICE_ABSENT = 0x7F,
};

struct SpNotification {
  uint8_t code;   // USB_CONNECT_OR_NOT
  uint8_t value;  // SP_NOTICE_*
};

inline constexpr size_t SP_NOTIFICATION_SIZE = 2;
static_assert(sizeof(SpNotification) == SP_NOTIFICATION_SIZE);
static_assert(offsetof(SpNotification, code) == 0);
static_assert(offsetof(SpNotification, value) == 1);

// Wire form of a command, independent of the host's byte order.
inline constexpr void sp_cmd_encode(const SP_CMD& cmd, uint8_t out[SP_CMD_SIZE]) {
  out[0] = cmd.direction;
  out[1] = cmd.command;
  out[2] = static_cast<uint8_t>(cmd.value & 0xFF);
  out[3] = static_cast<uint8_t>(cmd.value >> 8);
  out[4] = static_cast<uint8_t>(cmd.channel & 0xFF);
  out[5] = static_cast<uint8_t>(cmd.channel >> 8);
  out[6] = static_cast<uint8_t>(cmd.length & 0xFF);
  out[7] = static_cast<uint8_t>(cmd.length >> 8);
}

inline constexpr SP_CMD sp_cmd_decode(const uint8_t in[SP_CMD_SIZE]) {
  SP_CMD cmd{};
  cmd.direction = in[0];
  cmd.command = in[1];
  cmd.value = static_cast<uint16_t>(in[2] | (in[3] << 8));
  cmd.channel = static_cast<uint16_t>(in[4] | (in[5] << 8));
  cmd.length = static_cast<uint16_t>(in[6] | (in[7] << 8));
  return cmd;
}

// Bytes the engine writes back for a command code: 2 for the firmware
// version and for the device notice, 1 for the other gets, 0 for the rest.
inline constexpr size_t sp_reply_size(uint8_t command) {
  switch (command) {
    case GET_FW_VERSION:
    case USB_CONNECT_OR_NOT:
      return 2;
    case GET_AUTO_POWER_SAVE_ON:
    case GET_AUDIO_INPUT_ON:
    case GET_DIRECT_MONITOR_ON:
    case GET_LINEOUT:
    case GET_DEVICE_NAME:
      return 1;
    default:
      return 0;
  }
}
