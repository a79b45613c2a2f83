// The model table and what a channel computes from it: latencies in samples
// and ASIO channel names, with and without a model.
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "device_asio/device_channel.h"
#include "device_asio/device_model.h"
#include "xq_build_ids.h"

namespace {

std::u16string widen(const char* s) {
  std::u16string out;
  while (*s) out.push_back(static_cast<char16_t>(*s++));
  return out;
}

const std::u16string kLarkId = widen(XQ_LARK_HARDWARE_ID) + u"\\7&1F2E3D4C&0&0001";
const std::u16string kWrenId = widen(XQ_WREN_HARDWARE_ID) + u"\\7&1F2E3D4C&0&0002";

TEST(ModelTable, FoundByACaseSensitiveHardwareIdSubstring) {
  const ModelDescriptor* lark = FindModelByHardwareId(kLarkId.c_str());
  const ModelDescriptor* wren = FindModelByHardwareId(kWrenId.c_str());
  ASSERT_NE(lark, nullptr);
  ASSERT_NE(wren, nullptr);
  EXPECT_EQ(lark->inputCount, 2u);
  EXPECT_EQ(lark->outputCount, 2u);
  EXPECT_EQ(wren->inputCount, 4u);
  EXPECT_EQ(wren->outputCount, 4u);
  std::u16string lower = kLarkId;
  for (auto& c : lower)
    if (c >= u'A' && c <= u'Z') c = static_cast<char16_t>(c - u'A' + u'a');
  EXPECT_EQ(FindModelByHardwareId(lower.c_str()), nullptr);
  EXPECT_EQ(FindModelByHardwareId(u"USB\\VID_1234&PID_5678&MI_00\\1"), nullptr);
  EXPECT_EQ(FindModelByHardwareId(nullptr), nullptr);
  // Both models list the same four rates.
  for (const ModelDescriptor* m : {lark, wren}) {
    ASSERT_EQ(m->rateRowCount, 4u);
    EXPECT_EQ(m->rateRows[0].rate, 44100u);
    EXPECT_EQ(m->rateRows[3].rate, 96000u);
  }
}

// A channel as Open leaves it, without a device behind it.
struct Configured {
  DeviceChannel channel;
  Configured(const ModelDescriptor* model, UINT rate, UINT inputs, UINT outputs, UINT extraMs = 0) {
    channel.model = model;
    channel.rate = rate;
    channel.inputCount = inputs;
    channel.outputCount = outputs;
    channel.extraLatencyMs = extraMs;
  }
};

TEST(ChannelLatencies, FollowTheModelsRowsWithoutWrapAround) {
  const ModelDescriptor* lark = FindModelByHardwareId(kLarkId.c_str());
  struct Case {
    const ModelDescriptor* model;
    UINT rate, inputs, outputs, extraMs, frames;
    BOOL ok;
    UINT input, output;
  } cases[] = {
      {lark, 44100, 2, 2, 0, 256, TRUE, 278, 554},  // the reference point
      {lark, 44100, 2, 2, 0, 64, TRUE, 86, 362},
      {lark, 44100, 2, 2, 0, 2048, TRUE, 2070, 2350},
      {lark, 48000, 2, 2, 0, 256, TRUE, 280, 567},
      {lark, 96000, 2, 2, 0, 128, TRUE, 176, 679},
      {lark, 48000, 2, 2, 10, 256, TRUE, 760, 87},  // extra latency: 480 samples more input
      {lark, 44100, 2, 2, 0, 32, TRUE, 54, 330},    // below the row's first size: no unsigned wrap
      {lark, 44100, 2, 2, 100, 64, TRUE, 4496, 0},  // input beyond the round trip: output 0, not negative
      {lark, 44100, 2, 2, 0xFFFFFFFF, 256, TRUE, 0x7FFFFFFF, 0},
      {lark, 44100, 2, 0, 0, 256, TRUE, 278, 0},
      {lark, 44100, 0, 2, 0, 256, TRUE, 0, 526},  // outputs only: rate / 1000 x 6.132 + B
      {lark, 44100, 0, 0, 0, 256, FALSE, 0, 0},
      {lark, 32000, 2, 2, 0, 256, FALSE, 0, 0},  // no row for the rate
      {nullptr, 44100, 2, 2, 0, 256, TRUE, 256, 526},
      {nullptr, 96000, 0, 2, 0, 64, TRUE, 0, 652},
      {nullptr, 48000, 0, 0, 0, 64, TRUE, 0, 0},
  };
  for (const Case& c : cases) {
    Configured f(c.model, c.rate, c.inputs, c.outputs, c.extraMs);
    UINT in = 0xDEAD, out = 0xDEAD;
    BOOL ok = f.channel.GetLatencies(c.frames, &in, &out);
    SCOPED_TRACE(testing::Message() << c.rate << " Hz, " << c.frames << " frames, " << c.inputs << "/" << c.outputs
                                    << ", extra " << c.extraMs << ", model " << (c.model != nullptr));
    EXPECT_EQ(ok, c.ok);
    if (!c.ok) continue;
    EXPECT_EQ(in, c.input);
    EXPECT_EQ(out, c.output);
  }
}

std::string name_of(DeviceChannel& channel, bool input, UINT index, UINT base = 0) {
  char name[32];
  memset(name, 'x', sizeof name);
  channel.GetChannelName(input, index, name, base);
  EXPECT_NE(memchr(name, 0, sizeof name), nullptr);
  return name;
}

TEST(ChannelNames, TheModelsNamesOrABuiltNameNumberedAcrossDevices) {
  const ModelDescriptor* lark = FindModelByHardwareId(kLarkId.c_str());
  const ModelDescriptor* wren = FindModelByHardwareId(kWrenId.c_str());
  Configured l(lark, 44100, 2, 2), w(wren, 44100, 4, 4);
  EXPECT_EQ(name_of(l.channel, true, 0), "XQ-Lark In 1");
  EXPECT_EQ(name_of(l.channel, false, 1), "XQ-Lark Out 2");
  EXPECT_EQ(name_of(w.channel, true, 3), "XQ-Wren In 4");
  EXPECT_EQ(name_of(w.channel, false, 0, 2), "XQ-Wren Out 1");  // model names ignore the base

  // Beyond the model's names, or without a model: product name, direction, two-digit number.
  Configured more(lark, 44100, 3, 3), none(nullptr, 44100, 12, 12);
  EXPECT_EQ(name_of(more.channel, true, 2), "XQ-Lark & XQ-Wren In 03");
  EXPECT_EQ(name_of(none.channel, false, 0), "XQ-Lark & XQ-Wren Out 01");
  EXPECT_EQ(name_of(none.channel, true, 1, 10), "XQ-Lark & XQ-Wren In 12");
  EXPECT_EQ(name_of(none.channel, false, 11, 100), "XQ-Lark & XQ-Wren Out 112");
}

TEST(ChannelNames, AnIndexAtTheCountOrAMissingFieldRaisesAnError) {
  Configured l(FindModelByHardwareId(kLarkId.c_str()), 44100, 2, 1);
  char name[32];
  EXPECT_THROW(l.channel.GetChannelName(true, 2, name, 0), std::out_of_range);
  EXPECT_THROW(l.channel.GetChannelName(false, 1, name, 0), std::out_of_range);
  EXPECT_THROW(l.channel.GetChannelName(true, 0, nullptr, 0), std::invalid_argument);
  DeviceChannel closed;
  EXPECT_THROW(closed.GetChannelName(true, 0, name, 0), std::out_of_range);
}

TEST(ChannelRates, TheModelsRowsAreItsRateList) {
  Configured l(FindModelByHardwareId(kLarkId.c_str()), 44100, 2, 2), none(nullptr, 44100, 2, 2);
  for (UINT rate : g_CandidateRates) {
    bool listed = rate == 44100 || rate == 48000 || rate == 88200 || rate == 96000;
    EXPECT_EQ(l.channel.IsRateInModel(rate), listed) << rate;
    EXPECT_TRUE(none.channel.IsRateInModel(rate)) << rate;
  }
  ModelDescriptor empty = *FindModelByHardwareId(kLarkId.c_str());
  empty.rateRowCount = 0;
  empty.rateRows = nullptr;
  Configured e(&empty, 44100, 2, 2);
  EXPECT_FALSE(e.channel.IsRateInModel(44100));
}

}  // namespace
