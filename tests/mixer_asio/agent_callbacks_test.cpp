// The callback server: which engine messages reach the host, with what, and
// which are answered; bad and split messages; the engine going away.
#include <gtest/gtest.h>

#include <cstring>

#include "tests/mixer_asio/agent_fixture.h"
#include "tests/testlib/handles.h"

namespace {

using agentt::callback;
using agentt::Driver;
using agentt::g_host;
using agentt::wait_for;
using fake::FakeEngine;

class AgentCallbacks : public ::testing::Test {
 protected:
  void SetUp() override {
    agentt::reset_host();
    ASSERT_EQ(d->init(nullptr), ASIOTrue);
    ASSERT_TRUE(engine.callback_open());
  }
  void create_buffers() {
    ASIOBufferInfo infos[2] = {{1, 0, {}}, {0, 0, {}}};
    ASSERT_EQ(d->createBuffers(infos, 2, 64, &agentt::g_callbacks), ASE_OK);
  }
  // A bufferSwitch that must come through: it shows that everything sent before it was handled.
  void expect_served_after() {
    const int before = g_host.buffer_switches.load();
    ASSERT_TRUE(engine.send_callback(callback(NPA_CALLBACK_bufferSwitch, 0, 1)));
    EXPECT_TRUE(wait_for(g_host.buffer_switches, before + 1));
  }
  FakeEngine engine;
  Driver d;
};

TEST_F(AgentCallbacks, BufferSwitchCallsTheHostAndIsNotAnswered) {
  create_buffers();
  ASSERT_TRUE(engine.send_callback(callback(NPA_CALLBACK_bufferSwitch, 1, 0)));
  ASSERT_TRUE(wait_for(g_host.buffer_switches, 1));
  EXPECT_EQ(g_host.last_index, 1);
  EXPECT_EQ(g_host.last_direct, 0);
  NPA_CALLBACK_MSG reply;
  EXPECT_FALSE(engine.read_reply(&reply, 200));
}

// Switches that queued up behind a late host are old: only the newest reaches it,
// so the host keeps writing the half the engine reads next.
TEST_F(AgentCallbacks, SwitchesQueuedBehindALateHostReachItOnlyAsTheNewest) {
  create_buffers();
  NPA_CALLBACK_MSG burst[5];
  for (int i = 0; i < 5; ++i)
    burst[i] = callback(i == 4 ? NPA_CALLBACK_bufferSwitchTimeInfo : NPA_CALLBACK_bufferSwitch, i % 2, 1);
  ASSERT_TRUE(engine.send(burst, sizeof burst));  // one write: all five wait before the first is read
  ASSERT_TRUE(wait_for(g_host.time_infos, 1));
  EXPECT_EQ(g_host.last_index, 0);
  expect_served_after();
  EXPECT_EQ(g_host.buffer_switches, 1);  // the four stale ones never came through
}

TEST_F(AgentCallbacks, TimeInfoPassesTheMessagesTimeRecord) {
  create_buffers();
  NPA_CALLBACK_MSG m = callback(NPA_CALLBACK_bufferSwitchTimeInfo, 0, 1);
  m.time.timeInfo.samplePosition = {0, 12345};
  m.time.timeInfo.sampleRate = 48000.0;
  m.time.timeInfo.flags = kSamplePositionValid | kSampleRateValid;
  ASSERT_TRUE(engine.send_callback(m));
  ASSERT_TRUE(wait_for(g_host.time_infos, 1));
  EXPECT_EQ(g_host.last_index, 0);
  EXPECT_EQ(g_host.last_direct, 1);
  EXPECT_EQ(std::memcmp(&g_host.last_time, &m.time, sizeof(ASIOTime)), 0);
  EXPECT_EQ(g_host.buffer_switches, 0);
}

TEST_F(AgentCallbacks, RateChangeIsAnsweredOnlyAfterTheHostReturned) {
  // Before createBuffers there is no host callback, but the engine still gets its reply.
  NPA_CALLBACK_MSG m = callback(NPA_CALLBACK_sampleRateDidChange);
  m.header.param.f64[1] = 44100.0;
  ASSERT_TRUE(engine.send_callback(m));
  NPA_CALLBACK_MSG reply;
  ASSERT_TRUE(engine.read_reply(&reply));
  EXPECT_EQ(reinterpret_cast<const unsigned char*>(&reply)[20], 0x0B);
  EXPECT_EQ(g_host.rate_changes, 0);

  create_buffers();
  g_host.rate_sleep_ms = 300;
  ASSERT_TRUE(engine.send_callback(m));
  ASSERT_TRUE(engine.read_reply(&reply));
  EXPECT_TRUE(g_host.rate_returned.load());
  EXPECT_EQ(g_host.rate_changes, 1);
  EXPECT_EQ(g_host.last_rate, 44100.0);
  // The whole message comes back, the rate included.
  m.header.kind = NPA_KIND_CALLBACK_REPLY;
  EXPECT_EQ(std::memcmp(&reply, &m, sizeof(m)), 0);
}

TEST_F(AgentCallbacks, AsioMessageReturnsTheHostsAnswer) {
  create_buffers();
  g_host.message_answer = 77;
  NPA_CALLBACK_MSG m = callback(NPA_CALLBACK_asioMessage, kAsioSelectorSupported, kAsioEngineVersion);
  m.header.param.f64[1] = 2.5;
  ASSERT_TRUE(engine.send_callback(m));
  NPA_CALLBACK_MSG reply;
  ASSERT_TRUE(engine.read_reply(&reply));
  EXPECT_EQ(g_host.messages, 1);
  EXPECT_EQ(g_host.last_selector, kAsioSelectorSupported);
  EXPECT_EQ(g_host.last_value, kAsioEngineVersion);
  EXPECT_TRUE(g_host.message_had_ptr.load());
  EXPECT_FALSE(g_host.message_had_opt.load());
  int32_t result;
  std::memcpy(&result, reinterpret_cast<const unsigned char*>(&reply) + 40, 4);
  EXPECT_EQ(result, 77);
  EXPECT_EQ(reply.header.kind, NPA_KIND_CALLBACK_REPLY);
  EXPECT_EQ(reply.header.param.f64[1], 2.5);
}

// Bad messages are dropped without a reply and the next one is served.
TEST_F(AgentCallbacks, BadMessagesAreDropped) {
  create_buffers();
  struct {
    const char* what;
    NPA_CALLBACK_MSG m;
  } cases[] = {
      {"bad magic", callback(NPA_CALLBACK_asioMessage, kAsioEngineVersion)},
      {"unknown code", callback(0xCB15, 0)},
      {"code below", callback(0xCB10, 0)},
      {"index 2", callback(NPA_CALLBACK_bufferSwitch, 2)},
      {"index -1", callback(NPA_CALLBACK_bufferSwitchTimeInfo, -1)},
  };
  cases[0].m.header.magic[0] = 'x';
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(engine.send_callback(c.m));
    expect_served_after();
  }
  NPA_CALLBACK_MSG reply;
  EXPECT_FALSE(engine.read_reply(&reply, 200));
  EXPECT_EQ(g_host.messages, 0);
  EXPECT_EQ(g_host.time_infos, 0);
  EXPECT_EQ(g_host.buffer_switches, static_cast<int>(std::size(cases)));
}

// A message in three writes is one message.
TEST_F(AgentCallbacks, SplitWritesAreJoined) {
  create_buffers();
  NPA_CALLBACK_MSG m = callback(NPA_CALLBACK_asioMessage, kAsioEngineVersion);
  const auto* b = reinterpret_cast<const unsigned char*>(&m);
  ASSERT_TRUE(engine.send(b, 10));
  Sleep(20);
  ASSERT_TRUE(engine.send(b + 10, 100));
  Sleep(20);
  EXPECT_EQ(g_host.messages, 0);
  ASSERT_TRUE(engine.send(b + 110, sizeof(m) - 110));
  NPA_CALLBACK_MSG reply;
  ASSERT_TRUE(engine.read_reply(&reply));
  EXPECT_EQ(g_host.messages, 1);
  EXPECT_EQ(g_host.last_selector, kAsioEngineVersion);
}

// Half a message and then the end of the pipe: nothing reaches the host, and
// an engine gone with the host's callbacks set gets the host one reset request.
TEST_F(AgentCallbacks, PartOfAMessageThenCloseEndsTheThreadWithOneReset) {
  create_buffers();
  NPA_CALLBACK_MSG m = callback(NPA_CALLBACK_bufferSwitch, 0);
  ASSERT_TRUE(engine.send(&m, 100));
  engine.close_callback();
  ASSERT_TRUE(wait_for(g_host.resets, 1));
  Sleep(100);
  EXPECT_EQ(g_host.resets, 1);
  EXPECT_EQ(g_host.messages, 1);
  EXPECT_FALSE(g_host.message_had_ptr.load());
  EXPECT_EQ(g_host.buffer_switches, 0);
}

// Callbacks without createBuffers, or an orderly exit: no reset request.
TEST_F(AgentCallbacks, NoResetWithoutHostCallbacksOrAfterExit) {
  engine.close_callback();
  Sleep(200);
  EXPECT_EQ(g_host.messages, 0);
  d.release();
  Driver second;
  ASSERT_EQ(second->init(nullptr), ASIOTrue);
  ASIOBufferInfo infos[1] = {{0, 0, {}}};
  ASSERT_EQ(second->createBuffers(infos, 1, 64, &agentt::g_callbacks), ASE_OK);
  second.release();  // EXIT closes the engine's end: that is no loss of the engine
  Sleep(100);
  EXPECT_EQ(g_host.messages, 0);
}

// The callbacks stay on the thread's own object: a second object's birth and death change nothing.
TEST_F(AgentCallbacks, AnotherObjectDoesNotTakeTheCallbacks) {
  create_buffers();
  {
    Driver other;
    ASIOBufferInfo infos[1] = {{0, 0, {}}};
    EXPECT_EQ(other->createBuffers(infos, 1, 64, &agentt::g_callbacks), ASE_NotPresent);
    expect_served_after();
  }
  expect_served_after();
}

IASIO* g_streaming = nullptr;
std::atomic<int> g_ready_calls{0};
void ready_bufferSwitch(int32_t, ASIOBool) {
  g_streaming->outputReady();
  ++g_ready_calls;
}

// outputReady from the callback thread while the host's own thread is in a
// round trip: every message reaches the engine whole, none waits for a reply.
TEST_F(AgentCallbacks, OutputReadyBesideHostCallsKeepsEveryMessageWhole) {
  ASIOCallbacks cb = agentt::g_callbacks;
  cb.bufferSwitch = ready_bufferSwitch;
  ASIOBufferInfo infos[1] = {{0, 0, {}}};
  ASSERT_EQ(d->createBuffers(infos, 1, 64, &cb), ASE_OK);
  g_streaming = d.operator->();
  g_ready_calls = 0;
  constexpr int kSwitches = 300;
  xqt::Thread sender([&] {
    // Each switch once the host took the last, as a device paces them: none is left stale.
    for (int i = 0; i < kSwitches && wait_for(g_ready_calls, i); ++i)
      engine.send_callback(callback(NPA_CALLBACK_bufferSwitch, i & 1));
  });
  ASIOSamples pos;
  ASIOTimeStamp ts;
  int answered = 0;
  while (g_ready_calls.load() < kSwitches && answered < 100000) {
    ASSERT_EQ(d->getSamplePosition(&pos, &ts), ASE_OK);
    ++answered;
  }
  sender.join();
  ASSERT_TRUE(wait_for(g_ready_calls, kSwitches));
  ASSERT_TRUE(engine.wait_requests(2 + static_cast<size_t>(answered) + kSwitches));
  int ready = 0, positions = 0;
  for (const fake::Request& r : engine.requests()) {
    ASSERT_TRUE(npa_is_function_magic(&r.header));
    if (r.header.code == NPA_FUNCTIONCODE_ASIOOutputReady) ++ready;
    if (r.header.code == NPA_FUNCTIONCODE_ASIOGetSamplePosition) ++positions;
  }
  EXPECT_EQ(ready, kSwitches);
  EXPECT_EQ(positions, answered);
  g_streaming = nullptr;
}

}  // namespace
