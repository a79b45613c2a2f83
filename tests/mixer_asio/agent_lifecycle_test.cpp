// The driver object's life against a fake engine: no engine, an engine that
// goes or hangs mid-call, a busy engine, two objects in one process, and a
// mapping that cannot be had.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "common/xq_names.h"
#include "tests/mixer_asio/agent_fixture.h"

namespace {

using agentt::codes;
using agentt::Driver;
using agentt::g_host;
using agentt::wait_for;
using fake::Answer;
using fake::FakeEngine;
using fake::Request;

std::string error_message(const Driver& d) {
  char text[124];
  std::memset(text, 'x', sizeof(text));
  d->getErrorMessage(text);
  EXPECT_TRUE(std::memchr(text, 0, sizeof(text)) != nullptr);
  return text;
}

// Every forwarded call answers ASE_NotPresent and leaves its outputs alone.
void expect_not_present(const Driver& d) {
  int32_t a = -7, b = -7, c = -7, g = -7;
  EXPECT_EQ(d->getChannels(&a, &b), ASE_NotPresent);
  EXPECT_EQ(d->getLatencies(&a, &b), ASE_NotPresent);
  EXPECT_EQ(d->getBufferSize(&a, &b, &c, &g), ASE_NotPresent);
  EXPECT_EQ(a + b + c + g, -28);
  double rate = -1;
  EXPECT_EQ(d->getSampleRate(&rate), ASE_NotPresent);
  EXPECT_EQ(rate, -1);
  EXPECT_EQ(d->canSampleRate(48000), ASE_NotPresent);
  EXPECT_EQ(d->setSampleRate(48000), ASE_NotPresent);
  ASIOClockSource clock[1];
  std::memset(clock, 0x55, sizeof(clock));
  int32_t n = 1;
  EXPECT_EQ(d->getClockSources(clock, &n), ASE_NotPresent);
  EXPECT_EQ(n, 1);
  EXPECT_EQ(clock[0].index, 0x55555555);
  ASIOChannelInfo ci{};
  ci.channel = 5;
  EXPECT_EQ(d->getChannelInfo(&ci), ASE_NotPresent);
  EXPECT_EQ(ci.name[0], 0);
  ASIOBufferInfo infos[1] = {{0, 0, {}}};
  EXPECT_EQ(d->createBuffers(infos, 1, 64, &agentt::g_callbacks), ASE_NotPresent);
  EXPECT_EQ(infos[0].buffers[0], nullptr);
  EXPECT_EQ(d->start(), ASE_NotPresent);
  EXPECT_EQ(d->stop(), ASE_NotPresent);
  EXPECT_EQ(d->outputReady(), ASE_OK);
}

TEST(AgentLifecycle, NothingForwardedBeforeInit) {
  FakeEngine engine;
  Driver d;
  EXPECT_EQ(error_message(d), "");
  expect_not_present(d);
  EXPECT_NE(error_message(d), "");
  d.release();
  EXPECT_EQ(engine.request_count(), 0u);
}

// The engine ends the connection in the middle of calls: every answer is
// ASE_NotPresent, and init finds a connection again.
TEST(AgentLifecycle, EngineGoneMidCall) {
  agentt::reset_host();
  FakeEngine engine;
  Driver d;
  ASSERT_EQ(d->init(nullptr), ASIOTrue);
  for (Answer how : {Answer::Close, Answer::ShortReplyThenClose}) {
    SCOPED_TRACE(static_cast<int>(how));
    engine.set_script([how](const Request& r, NPA_HEADER*, std::vector<unsigned char>*) {
      return r.header.code == NPA_FUNCTIONCODE_ASIOCreateBuffers ? how : Answer::Reply;
    });
    ASIOBufferInfo infos[1] = {{1, 1, {}}};
    EXPECT_EQ(d->createBuffers(infos, 1, 64, &agentt::g_callbacks), ASE_NotPresent);
    EXPECT_EQ(infos[0].buffers[0], nullptr);
    EXPECT_EQ(infos[0].buffers[1], nullptr);
    EXPECT_NE(error_message(d).find("lost"), std::string::npos) << error_message(d);
    expect_not_present(d);
    engine.set_script(nullptr);
    ASSERT_EQ(d->init(nullptr), ASIOTrue);
    EXPECT_EQ(error_message(d), "");
  }
}

// A live engine that never answers: the call gives up after the reply time
// limit and the connection is over.
TEST(AgentLifecycle, HungEngineEndsTheCall) {
  FakeEngine engine;
  Driver d;
  ASSERT_EQ(d->init(nullptr), ASIOTrue);
  engine.set_script([](const Request& r, NPA_HEADER*, std::vector<unsigned char>*) {
    return r.header.code == NPA_FUNCTIONCODE_ASIOSTART ? Answer::Hang : Answer::Reply;
  });
  EXPECT_EQ(d->start(), ASE_NotPresent);
  EXPECT_EQ(d->stop(), ASE_NotPresent);
}

// While one object holds the engine's one connection, another's init fails
// after its tries, and the first streams on: its callbacks and its buffer
// contents survive the second object's birth and death.
TEST(AgentLifecycle, SecondObjectIsRefusedAndChangesNothing) {
  agentt::reset_host();
  FakeEngine engine;
  Driver first;
  ASSERT_EQ(first->init(nullptr), ASIOTrue);
  ASIOBufferInfo infos[1] = {{0, 4, {}}};
  ASSERT_EQ(first->createBuffers(infos, 1, 64, &agentt::g_callbacks), ASE_OK);
  auto* samples = static_cast<int32_t*>(infos[0].buffers[1]);
  for (int i = 0; i < 64; ++i) samples[i] = i * 1000 + 1;
  {
    Driver second;
    EXPECT_EQ(second->init(nullptr), ASIOFalse);
    EXPECT_NE(error_message(second).find("in use"), std::string::npos) << error_message(second);
    ASSERT_TRUE(engine.send_callback(agentt::callback(NPA_CALLBACK_bufferSwitch, 1)));
    EXPECT_TRUE(wait_for(g_host.buffer_switches, 1));
  }
  ASSERT_TRUE(engine.send_callback(agentt::callback(NPA_CALLBACK_bufferSwitch, 0)));
  EXPECT_TRUE(wait_for(g_host.buffer_switches, 2));
  for (int i = 0; i < 64; ++i) ASSERT_EQ(samples[i], i * 1000 + 1) << i;
  int32_t in = 0, out = 0;
  EXPECT_EQ(first->getChannels(&in, &out), ASE_OK);
  EXPECT_EQ(error_message(first), "");
  // Only the first object's requests reached the engine.
  const std::vector<uint32_t> want = {0xAF11, 0xAF1F, 0xAF15};
  EXPECT_EQ(codes(engine), want);
}

// An engine mutex but no pipe: init fails after its tries, and the object
// goes at once, though its callback thread still waits for the engine.
TEST(AgentLifecycle, NoPipeAtAll) {
  HANDLE mutex = CreateMutexW(nullptr, FALSE, xq_names::kEngineMutex);
  Driver d;
  EXPECT_EQ(d->init(nullptr), ASIOFalse);
  EXPECT_NE(error_message(d).find("could not be reached"), std::string::npos) << error_message(d);
  expect_not_present(d);
  d.release();
  CloseHandle(mutex);
}

// Someone else holds the callback pipe's one instance: init sends no INIT and
// lets the engine's pipe go, so that the next init, once the name is free, works.
TEST(AgentLifecycle, NoCallbackPipeNoInit) {
  FakeEngine engine;
  HANDLE squatter = CreateNamedPipeW(xq_names::kCallbackPipe, PIPE_ACCESS_DUPLEX, PIPE_TYPE_BYTE | PIPE_WAIT, 1, 512,
                                     512, 1000, nullptr);
  ASSERT_NE(squatter, INVALID_HANDLE_VALUE);
  Driver d;
  EXPECT_EQ(d->init(nullptr), ASIOFalse);
  EXPECT_NE(error_message(d).find("callback pipe"), std::string::npos) << error_message(d);
  EXPECT_EQ(engine.request_count(), 0u);
  CloseHandle(squatter);
  EXPECT_EQ(d->init(nullptr), ASIOTrue);
  EXPECT_EQ(codes(engine), std::vector<uint32_t>{0xAF11});
}

// A mapping of that name too small for the slots: init fails with that reason and sends nothing.
TEST(AgentLifecycle, TooSmallMapping) {
  FakeEngine engine;
  HANDLE small = CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 4096, xq_names::kAudioMapping);
  ASSERT_NE(small, nullptr);
  Driver d;
  EXPECT_EQ(d->init(nullptr), ASIOFalse);
  EXPECT_NE(error_message(d).find("shared audio memory"), std::string::npos) << error_message(d);
  d.release();
  EXPECT_EQ(engine.request_count(), 0u);
  CloseHandle(small);
}

}  // namespace
