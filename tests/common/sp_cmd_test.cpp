// The panel pipe's wire records: byte layout both ways and the reply sizes.
#include "common/sp_cmd.h"

#include <gtest/gtest.h>

#include <array>
#include <utility>

namespace {

using Bytes = std::array<uint8_t, SP_CMD_SIZE>;

Bytes encode(const SP_CMD& cmd) {
  Bytes b{};
  sp_cmd_encode(cmd, b.data());
  return b;
}

TEST(SpCmd, EncodesLittleEndianAndDecodesBack) {
  struct Case {
    SP_CMD cmd;
    Bytes wire;
  };
  const Case cases[] = {
      {{SP_DIRECTION_GET, GET_FW_VERSION, 0, 0, 2}, {0xC0, 0x01, 0x00, 0x00, 0x00, 0x00, 0x02, 0x00}},
      {{SP_DIRECTION_GET, GET_AUDIO_INPUT_ON, 0, 2, 1}, {0xC0, 0x05, 0x00, 0x00, 0x02, 0x00, 0x01, 0x00}},
      {{SP_DIRECTION_SET, SET_MIX_FADER, 64, SP_FADER_PLAY, 0}, {0x40, 0x11, 0x40, 0x00, 0x02, 0x00, 0x00, 0x00}},
      // High bytes land second: a value that only a wrong byte order would swap.
      {{SP_DIRECTION_SET, SET_LINEOUT, 0x1234, 0xBEEF, 0xFF01}, {0x40, 0x0A, 0x34, 0x12, 0xEF, 0xBE, 0x01, 0xFF}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(int(c.cmd.command));
    EXPECT_EQ(encode(c.cmd), c.wire);
    const SP_CMD back = sp_cmd_decode(c.wire.data());
    EXPECT_EQ(back.direction, c.cmd.direction);
    EXPECT_EQ(back.command, c.cmd.command);
    EXPECT_EQ(back.value, c.cmd.value);
    EXPECT_EQ(back.channel, c.cmd.channel);
    EXPECT_EQ(back.length, c.cmd.length);
  }
}

TEST(SpCmd, ReplySizes) {
  // Gets answer one byte, the firmware version and the notice two; sets and
  // unknown codes nothing.
  const std::pair<uint8_t, size_t> cases[] = {
      {0, 0},  {1, 2},  {2, 0},  {3, 1},  {4, 0},  {5, 1},  {6, 0},  {7, 1},   {8, 0},
      {9, 1},  {10, 0}, {11, 0}, {15, 0}, {16, 0}, {17, 0}, {18, 0}, {19, 1},  {20, 0},
      {21, 0}, {22, 2}, {23, 0}, {24, 0}, {25, 0}, {0x80, 0}, {0xFF, 0},
  };
  for (const auto& [code, size] : cases) {
    EXPECT_EQ(sp_reply_size(code), size) << "code " << int(code);
  }
}

}  // namespace
