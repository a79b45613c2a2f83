// The agent protocol's records on the wire: request and callback headers byte
// for byte, and which codes are served and answered.
#include <gtest/gtest.h>

#include <cstring>

#include "common/npa_protocol.h"

namespace {

uint32_t u32_at(const void* p, size_t off) {
  const auto* b = static_cast<const unsigned char*>(p) + off;
  return b[0] | b[1] << 8 | b[2] << 16 | static_cast<uint32_t>(b[3]) << 24;
}

// Every byte that the layout does not name stays zero.
void expect_zero_except(const void* p, size_t n, std::initializer_list<std::pair<size_t, size_t>> named) {
  const auto* b = static_cast<const unsigned char*>(p);
  for (size_t i = 0; i < n; ++i) {
    bool skip = false;
    for (auto [off, len] : named) skip = skip || (i >= off && i < off + len);
    if (!skip) {
      EXPECT_EQ(b[i], 0) << "byte " << i;
    }
  }
}

TEST(NpaProtocol, RequestHeaderBytes) {
  for (uint32_t code : {NPA_FUNCTIONCODE_DISCONNECT, NPA_FUNCTIONCODE_ASIOINIT, NPA_FUNCTIONCODE_ASIOOutputReady}) {
    SCOPED_TRACE(code);
    NPA_HEADER h;
    std::memset(&h, 0xEE, sizeof(h));
    npa_init_request(&h, code);
    const auto* b = reinterpret_cast<const unsigned char*>(&h);
    EXPECT_EQ(std::memcmp(b, "XQ-AGENTfunction", 16), 0);
    EXPECT_EQ(u32_at(b, 16), code);
    EXPECT_EQ(b[20], 12);
    EXPECT_EQ(b[21], sizeof(void*));
    EXPECT_EQ(u32_at(b, 28), 1u);
    expect_zero_except(b, sizeof(h), {{0, 22}, {28, 4}});
    EXPECT_TRUE(npa_is_function_magic(&h));
    EXPECT_FALSE(npa_is_callback_magic(&h));
  }
}

TEST(NpaProtocol, CallbackMessageBytes) {
  NPA_CALLBACK_MSG m;
  std::memset(&m, 0xEE, sizeof(m));
  npa_init_callback(&m, NPA_CALLBACK_asioMessage);
  const auto* b = reinterpret_cast<const unsigned char*>(&m);
  EXPECT_EQ(std::memcmp(b, "XQ-AGENTcallback", 16), 0);
  EXPECT_EQ(u32_at(b, 16), 0xCB14u);
  EXPECT_EQ(b[20], 10);
  expect_zero_except(b, sizeof(m), {{0, 21}});
  EXPECT_TRUE(npa_is_callback_magic(&m.header));
  EXPECT_FALSE(npa_is_function_magic(&m.header));

  // A magic that differs in its last character only is not the magic.
  m.header.magic[15] = 'K';
  EXPECT_FALSE(npa_is_callback_magic(&m.header));
}

// Values land where the receiver reads them: param words, the two doubles and the position records.
TEST(NpaProtocol, ParamFieldsAtTheirOffsets) {
  NPA_HEADER h;
  npa_init_request(&h, NPA_FUNCTIONCODE_ASIOGetSamplePosition);
  h.param.pos.samples = {0x01020304, 0x05060708};
  h.param.pos.stamp = {0x11121314, 0x15161718};
  const auto* b = reinterpret_cast<const unsigned char*>(&h);
  EXPECT_EQ(u32_at(b, 48), 0x01020304u);
  EXPECT_EQ(u32_at(b, 52), 0x05060708u);
  EXPECT_EQ(u32_at(b, 56), 0x11121314u);
  EXPECT_EQ(u32_at(b, 60), 0x15161718u);
  h.param.f64[1] = 48000.0;
  double d;
  std::memcpy(&d, b + 56, 8);
  EXPECT_EQ(d, 48000.0);
}

TEST(NpaProtocol, FunctionCodesServedAndAnswered) {
  for (uint32_t code = 0xAE00; code <= 0xAF40; ++code) {
    const bool asio_call = (code >= 0xAF11 && code <= 0xAF1F) || code == 0xAF21 || code == 0xAF33 || code == 0xAF34;
    SCOPED_TRACE(code);
    EXPECT_EQ(npa_function_code_served(code), asio_call || code == 0xAF00);
    EXPECT_EQ(npa_function_code_answered(code), asio_call);
  }
  EXPECT_FALSE(npa_function_code_served(NPA_FUNCTIONCODE_ASIOOutputReady));
}

TEST(NpaProtocol, CallbackCodesAndFutureBodies) {
  struct {
    uint32_t code;
    bool known, answered;
  } const cases[] = {{0xCB10, false, false}, {0xCB11, true, false}, {0xCB12, true, false},
                     {0xCB13, true, true},   {0xCB14, true, true},   {0xCB15, false, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    EXPECT_EQ(npa_callback_code_known(c.code), c.known);
    EXPECT_EQ(npa_callback_code_answered(c.code), c.answered);
  }
  for (int32_t s : {3, 0x23111961, 0x23111983, 0x23112004, 0x25042012}) EXPECT_TRUE(npa_future_has_body(s)) << s;
  for (int32_t s : {0, 1, 2, 4, 10, 0x24042012, 0x26092017}) EXPECT_FALSE(npa_future_has_body(s)) << s;
}

TEST(NpaProtocol, BufferInfoStride) {
  EXPECT_EQ(npa_buffer_info_size(4), 16);
  EXPECT_EQ(npa_buffer_info_size(8), 24);
}

}  // namespace
