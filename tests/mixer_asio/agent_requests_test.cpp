// The requests the mixer ASIO driver sends for each ASIO call, byte for byte,
// and what it hands back, against a fake engine.
#include <gtest/gtest.h>

#include <cstring>

#include "tests/mixer_asio/agent_fixture.h"

namespace {

using agentt::codes;
using agentt::Driver;
using fake::Answer;
using fake::FakeEngine;
using fake::Request;

// Copies the bytes instead of casting, so the offset need not be aligned. The value is in the
// machine's own byte order.
uint32_t u32_at(const void* p, size_t off) {
  uint32_t v;
  std::memcpy(&v, static_cast<const unsigned char*>(p) + off, 4);
  return v;
}

// Each test begins with a connected driver and the INIT request already recorded, so request
// counts start at 1 and code lists start with 0xAF11.
class AgentRequests : public ::testing::Test {
 protected:
  void SetUp() override {
    agentt::reset_host();
    ASSERT_EQ(d->init(nullptr), ASIOTrue);
    ASSERT_TRUE(engine.callback_open());
  }
  // The last request that came.
  Request last() {
    // Suits calls that wait for their reply. outputReady does not wait, so its test uses
    // wait_requests first.
    auto r = engine.requests();
    return r.empty() ? Request{} : r.back();
  }
  // Declared before the driver, so it is destroyed after it: the driver's closing requests still
  // find an engine.
  FakeEngine engine;
  Driver d;
};

TEST_F(AgentRequests, InitSendsItsHeaderAndZeroDriverInformation) {
  auto reqs = engine.requests();
  ASSERT_EQ(reqs.size(), 1u);
  const auto* b = reinterpret_cast<const unsigned char*>(&reqs[0].header);
  EXPECT_EQ(std::memcmp(b, "XQ-AGENTfunction", 16), 0);
  EXPECT_EQ(u32_at(b, 16), 0xAF11u);
  EXPECT_EQ(b[20], 12);
  EXPECT_EQ(b[21], sizeof(void*));
  // 0xA4 is 164, the length of the body checked at the end.
  EXPECT_EQ(u32_at(b, 24), 0xA4u);
  EXPECT_EQ(u32_at(b, 28), 1u);
  for (size_t i = 32; i < 64; ++i) EXPECT_EQ(b[i], 0) << i;
  EXPECT_EQ(b[22], 0);
  EXPECT_EQ(b[23], 0);
  ASSERT_EQ(reqs[0].body.size(), 164u);
  for (unsigned char c : reqs[0].body) EXPECT_EQ(c, 0);
}

TEST_F(AgentRequests, SimpleCallsForwardAndHandBack) {
  int32_t in = 0, out = 0;
  EXPECT_EQ(d->getChannels(&in, &out), ASE_OK);
  EXPECT_EQ(in, 4);
  EXPECT_EQ(out, 4);
  EXPECT_EQ(d->getLatencies(&in, &out), ASE_OK);
  EXPECT_EQ(in, 88);
  EXPECT_EQ(out, 216);
  int32_t mn, mx, pref, gran;
  EXPECT_EQ(d->getBufferSize(&mn, &mx, &pref, &gran), ASE_OK);
  EXPECT_EQ(pref, 64);
  double rate = 0;
  EXPECT_EQ(d->getSampleRate(&rate), ASE_OK);
  EXPECT_EQ(rate, 48000.0);
  EXPECT_EQ(d->canSampleRate(44100.0), ASE_OK);
  EXPECT_EQ(last().header.code, NPA_FUNCTIONCODE_ASIOCANSAMPLERATE);
  // Rates travel as a double in the header's parameters, the clock source as an integer in the
  // same place.
  EXPECT_EQ(last().header.param.f64[0], 44100.0);
  EXPECT_EQ(d->setSampleRate(96000.0), ASE_OK);
  EXPECT_EQ(last().header.param.f64[0], 96000.0);
  EXPECT_EQ(d->setClockSource(3), ASE_OK);
  EXPECT_EQ(last().header.param.i32[0], 3);
  ASIOSamples pos{};
  ASIOTimeStamp ts{};
  EXPECT_EQ(d->getSamplePosition(&pos, &ts), ASE_OK);
  EXPECT_EQ(pos.lo, 4096u);
  EXPECT_EQ(ts.hi, 1u);
  EXPECT_EQ(ts.lo, 2u);
  ASIOChannelInfo ci{};
  ci.channel = 1;
  ci.isInput = 1;
  EXPECT_EQ(d->getChannelInfo(&ci), ASE_OK);
  EXPECT_STREQ(ci.name, "In2");
  // Five 4-byte fields and a 32-byte name: 20 + 32 = 52.
  EXPECT_EQ(last().body.size(), 52u);
  EXPECT_EQ(d->start(), ASE_OK);
  EXPECT_EQ(d->stop(), ASE_OK);
  EXPECT_EQ(d->disposeBuffers(), ASE_OK);
  EXPECT_EQ(d->controlPanel(), ASE_OK);
  // In the order of the calls above, not of the numbers: getSampleRate (0xAF19) is called before
  // canSampleRate (0xAF18).
  const std::vector<uint32_t> want = {0xAF11, 0xAF15, 0xAF16, 0xAF17, 0xAF19, 0xAF18, 0xAF1A, 0xAF1C,
                                      0xAF1D, 0xAF1E, 0xAF13, 0xAF14, 0xAF21, 0xAF33};
  EXPECT_EQ(codes(engine), want);
}

// The engine's own answer comes back unchanged, error codes included.
TEST_F(AgentRequests, ResultsPassThroughUnchanged) {
  // ASE_NoClock is used because the driver's own answer for a lost connection is ASE_NotPresent,
  // so the two cannot be confused.
  engine.set_script([](const Request&, NPA_HEADER* reply, std::vector<unsigned char>*) {
    reply->result = ASE_NoClock;
    return Answer::Reply;
  });
  EXPECT_EQ(d->canSampleRate(32000.0), ASE_NoClock);
  EXPECT_EQ(d->start(), ASE_NoClock);
}

TEST_F(AgentRequests, CreateBuffersSendsEntriesAndPointsAtTheSlots) {
  ASIOBufferInfo infos[3] = {{0, 3, {}}, {1, 0, {}}, {1, 2, {}}};
  ASSERT_EQ(d->createBuffers(infos, 3, 256, &agentt::g_callbacks), ASE_OK);
  const Request r = last();
  EXPECT_EQ(r.header.code, NPA_FUNCTIONCODE_ASIOCreateBuffers);
  EXPECT_EQ(r.header.param.i32[0], 3);
  EXPECT_EQ(r.header.param.i32[1], 256);
  EXPECT_EQ(r.header.body_size, static_cast<int32_t>(3 * sizeof(ASIOBufferInfo)));
  ASSERT_EQ(r.body.size(), 3 * sizeof(ASIOBufferInfo));
  // Offsets are built from sizeof because an entry holds two pointers and so differs in size
  // between 32-bit and 64-bit builds.
  EXPECT_EQ(u32_at(r.body.data(), sizeof(ASIOBufferInfo) + 4), 0u);       // second entry's channelNum
  EXPECT_EQ(u32_at(r.body.data(), 2 * sizeof(ASIOBufferInfo)), 1u);       // third entry's isInput
  EXPECT_EQ(u32_at(r.body.data(), 2 * sizeof(ASIOBufferInfo) + 4), 2u);   // and channelNum
  // A slot is 0x20000 bytes. Outputs start at slot 0 and inputs at slot 64, and the second buffer
  // lies 32 slots after the first. Output 3 gives slots 3 and 35, so 0x060000 and 0x460000; input
  // 2 gives slots 66 and 98, so 0x840000 and 0xC40000.
  const uintptr_t expect[3][2] = {{0x060000, 0x460000}, {0x800000, 0xC00000}, {0x840000, 0xC40000}};
  // The mapping's address is not known beforehand, so it is worked out from the first entry's
  // known offset, and the other pointers are measured against it.
  const uintptr_t base = reinterpret_cast<uintptr_t>(infos[0].buffers[0]) - 0x060000;
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(reinterpret_cast<uintptr_t>(infos[i].buffers[0]) - base, expect[i][0]) << i;
    EXPECT_EQ(reinterpret_cast<uintptr_t>(infos[i].buffers[1]) - base, expect[i][1]) << i;
  }
  // The buffers are the mapping that the engine sees by name.
  static_cast<int32_t*>(infos[2].buffers[1])[7] = 0x5A5A;
  VASIO_MAP_VIEW other;
  ASSERT_EQ(vasio_map_open(&other), 0u);
  EXPECT_EQ(other.view->slot[98][7], 0x5A5A);
  vasio_map_close(&other);

  // A null array is accepted when the count is 0; with a count of 1 it is refused, as the next
  // test shows.
  ASSERT_EQ(d->createBuffers(nullptr, 0, 64, &agentt::g_callbacks), ASE_OK);
  EXPECT_EQ(last().header.body_size, 0);
  EXPECT_TRUE(last().body.empty());
}

// Bad arguments are refused before anything goes to the engine.
TEST_F(AgentRequests, CreateBuffersRefusesWhatTheMappingCannotHold) {
  ASIOBufferInfo one[1] = {{0, 0, {}}};
  // One entry more than the 32 outputs and 32 inputs that the mapping has slots for.
  ASIOBufferInfo many[65] = {};
  ASIOBufferInfo ch32[1] = {{1, 32, {}}};
  ASIOBufferInfo neg[1] = {{0, -1, {}}};
  struct {
    const char* what;
    ASIOBufferInfo* infos;
    int32_t n, size;
    ASIOCallbacks* cb;
  } const cases[] = {
      {"N -1", one, -1, 64, &agentt::g_callbacks},     {"N 65", many, 65, 64, &agentt::g_callbacks},
      {"channel 32", ch32, 1, 64, &agentt::g_callbacks}, {"channel -1", neg, 1, 64, &agentt::g_callbacks},
      {"size 0", one, 1, 0, &agentt::g_callbacks},     {"size 32769", one, 1, 32769, &agentt::g_callbacks},
      {"null array", nullptr, 1, 64, &agentt::g_callbacks}, {"null callbacks", one, 1, 64, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(d->createBuffers(c.infos, c.n, c.size, c.cb), ASE_InvalidParameter);
  }
  // The one request is INIT from SetUp, so no refused call reached the engine.
  EXPECT_EQ(engine.request_count(), 1u);
  EXPECT_EQ(one[0].buffers[0], nullptr);
  // The largest values that fit: input 31 uses slots 95 and 127, the last of each half, and 32768
  // samples of 4 bytes fill a slot's 0x20000 bytes exactly. One sample more would run into the
  // next slot.
  ASIOBufferInfo edge[1] = {{1, 31, {}}};
  EXPECT_EQ(d->createBuffers(edge, 1, 32768, &agentt::g_callbacks), ASE_OK);
}

// The echoed body means nothing: the caller's own entries choose the slots,
// and a refused creation leaves buffers[] as they were.
TEST_F(AgentRequests, CreateBuffersIgnoresTheEcho) {
  engine.set_script([](const Request& req, NPA_HEADER* reply, std::vector<unsigned char>* body) {
    if (req.header.code != NPA_FUNCTIONCODE_ASIOCreateBuffers) return Answer::Reply;
    // Byte 4 of an entry is the low byte of its channelNum, so each echoed entry now names channel
    // 31.
    for (size_t off = 4; off < body->size(); off += sizeof(ASIOBufferInfo)) (*body)[off] = 31;
    // The buffer size serves as the switch: a creation with 128 is refused, others succeed.
    if (req.header.param.i32[1] == 128) reply->result = ASE_NoMemory;
    return Answer::Reply;
  });
  ASIOBufferInfo infos[1] = {{0, 1, {}}};
  ASSERT_EQ(d->createBuffers(infos, 1, 64, &agentt::g_callbacks), ASE_OK);
  VASIO_MAP_VIEW v;
  ASSERT_EQ(vasio_map_open(&v), 0u);
  // Output 1's first buffer is slot 1, so one slot size back is the start of the mapping. Its
  // second buffer is slot 1 + 32 = 33.
  vasio_audio_map* base = reinterpret_cast<vasio_audio_map*>(static_cast<char*>(infos[0].buffers[0]) - VASIO_SLOT_SIZE);
  EXPECT_EQ(infos[0].buffers[1], base->slot[33]);
  vasio_map_close(&v);
  ASIOBufferInfo refused[1] = {{0, 2, {}}};
  EXPECT_EQ(d->createBuffers(refused, 1, 128, &agentt::g_callbacks), ASE_NoMemory);
  EXPECT_EQ(refused[0].buffers[0], nullptr);
  EXPECT_EQ(refused[0].buffers[1], nullptr);
}

// A capacity from 1 to 16 is sent as it is; anything outside becomes a request for one record, so
// 17 sends 1, not 16. The count handed back is limited to what was copied into the caller's array:
// 0 for a capacity of 0 or -3, though the engine reports 1. With a null array nothing is copied
// and the engine's count is passed on.
TEST_F(AgentRequests, GetClockSourcesCountsOnlyWhatItCopies) {
  struct {
    int capacity;
    bool null_array;
    int32_t sent;        // records in the request
    int32_t count_back;  // what the caller gets
  } const cases[] = {{1, true, 1, 1}, {0, false, 1, 0}, {-3, false, 1, 0}, {5, false, 5, 1},
                     {16, false, 16, 1}, {17, false, 1, 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.capacity << (c.null_array ? " null" : ""));
    ASIOClockSource clocks[17];
    // The fill pattern lets the check below tell an untouched record from one that was written.
    std::memset(clocks, 0x77, sizeof(clocks));
    int32_t n = c.capacity;
    ASSERT_EQ(d->getClockSources(c.null_array ? nullptr : clocks, &n), ASE_OK);
    const Request r = last();
    EXPECT_EQ(r.header.param.i32[0], c.sent);
    // A record is 48 bytes: four 4-byte fields and a 32-byte name.
    EXPECT_EQ(r.header.body_size, c.sent * 48);
    EXPECT_EQ(n, c.count_back);
    if (!c.null_array && c.count_back > 0) {
      EXPECT_STREQ(clocks[0].name, "default_clock");
      EXPECT_EQ(clocks[0].isCurrentSource, 1);
    }
    if (!c.null_array && c.capacity <= 0) {
      EXPECT_EQ(clocks[0].index, 0x77777777);  // nothing copied
    }
  }
  // The engine's count is capped by the records copied; null array: the engine's count.
  engine.set_script([](const Request&, NPA_HEADER* reply, std::vector<unsigned char>*) {
    reply->param.i32[0] = 9;
    return Answer::Reply;
  });
  ASIOClockSource two[2];
  int32_t n = 2;
  ASSERT_EQ(d->getClockSources(two, &n), ASE_OK);
  EXPECT_EQ(n, 2);
  n = 0;
  ASSERT_EQ(d->getClockSources(nullptr, &n), ASE_OK);
  EXPECT_EQ(n, 9);
}

// 32 name bytes without a terminator from the engine still reach the host terminated.
TEST_F(AgentRequests, EngineNamesAreTerminated) {
  engine.set_script([](const Request& req, NPA_HEADER*, std::vector<unsigned char>* body) {
    // The name starts at byte 16 of a clock record and at byte 20 of a channel record. Filling 32
    // bytes leaves no zero within either, so the driver has to give up the last character, and 31
    // remain.
    if (req.header.code == NPA_FUNCTIONCODE_ASIOGETCLOCKSOURCES) std::memset(body->data() + 16, 'c', 32);
    if (req.header.code == NPA_FUNCTIONCODE_ASIOGetChannelInfo) std::memset(body->data() + 20, 'n', 32);
    return Answer::Reply;
  });
  ASIOClockSource clock[1];
  int32_t n = 1;
  ASSERT_EQ(d->getClockSources(clock, &n), ASE_OK);
  EXPECT_EQ(std::strlen(clock[0].name), 31u);
  ASIOChannelInfo ci{};
  ASSERT_EQ(d->getChannelInfo(&ci), ASE_OK);
  EXPECT_EQ(std::strlen(ci.name), 31u);
}

TEST_F(AgentRequests, OutputReadyIsOneUnansweredHeader) {
  for (int i = 0; i < 3; ++i) EXPECT_EQ(d->outputReady(), ASE_OK);
  // INIT and the three calls. Since outputReady returns without a reply, the engine may not have
  // read the last header yet, and the list must not be taken before it has.
  ASSERT_TRUE(engine.wait_requests(4));
  auto reqs = engine.requests();
  for (size_t i = 1; i < reqs.size(); ++i) {
    EXPECT_EQ(reqs[i].header.code, NPA_FUNCTIONCODE_ASIOOutputReady);
    EXPECT_EQ(reqs[i].header.body_size, 0);
    EXPECT_TRUE(reqs[i].body.empty());
  }
  // Nothing was left unread: the next answered call gets its own reply.
  int32_t in = 0, out = 0;
  EXPECT_EQ(d->getChannels(&in, &out), ASE_OK);
  EXPECT_EQ(in, 4);
}

TEST_F(AgentRequests, ReleaseSendsExitThenDisconnect) {
  // Releases early so that the closing requests can be examined while the engine is still there.
  // The driver pointer is null afterwards, so the fixture's destructor sends nothing more.
  d.release();
  const std::vector<uint32_t> want = {0xAF11, 0xAF12, 0xAF00};
  EXPECT_EQ(codes(engine), want);
}

TEST_F(AgentRequests, AnsweredByTheDriverItself) {
  char name[32];
  // Filled with 'x' so that the string comparison holds only if the driver writes the terminator
  // itself.
  std::memset(name, 'x', sizeof(name));
  d->getDriverName(name);
  EXPECT_STREQ(name, "xqvasiodriver");
  EXPECT_EQ(d->getDriverVersion(), 2);
  for (int32_t selector : {int32_t{kAsioCanTimeInfo}, int32_t{kAsioSetIoFormat}, int32_t{kAsioEnableTimeCodeRead}, 0}) {
    ASIOIoFormat f{};
    EXPECT_EQ(d->future(selector, &f), ASE_NotPresent) << selector;
  }
  EXPECT_EQ(engine.request_count(), 1u);
  char text[124];
  std::memset(text, 'x', sizeof(text));
  d->getErrorMessage(text);
  // The ASE_NotPresent answers from future leave no error text behind, unlike those of a forwarded
  // call without a connection.
  EXPECT_STREQ(text, "");
}

}  // namespace
