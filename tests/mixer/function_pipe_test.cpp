// The function-pipe server with a test client written from the wire layout:
// each code's answer, bad input dropped or ending the connection, the auto
// exit of a client that leaves without ASIOEXIT and the next client served.
// The device driver is the host tests' fake, registered under the device
// driver's name with 24-bit samples.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "tests/mixer/log_lines.h"
#include "tests/mixer/npa_test_client.h"

namespace {

using namespace xqt::asio;
using xqt::npa::Client;
using xqt::npa::eventually;
using FunctionPipe = xqt::npa::Engine;

// Drives the engine's function pipe from the client's side and checks both the reply and the
// engine state behind it. A test builds a request header, call() sends it with an optional body
// and returns the reply header, and the reply body lands in the same buffer; next_callback() reads
// what the engine sends on its own. The fixture's vasio_ and core_ let a test see what a request
// changed inside. The order of calls matters: ASIOINIT opens the device, START and STOP follow,
// EXIT closes it. init_body() prefills the body with 0x5A, so a zero or a name found there
// afterwards was written by the server.
NPA_DRIVER_INFO init_body() {
  NPA_DRIVER_INFO info;
  std::memset(&info, 0x5A, sizeof info);  // whatever the request holds
  return info;
}

// One connection walks through a whole session, so each step relies on the state the previous ones
// left: the channel count is 4 only because INIT has opened the device.
TEST_F(FunctionPipe, EachCodeAsTheEngineAnswersIt) {
  Client c;
  NPA_DRIVER_INFO info = init_body();
  NPA_HEADER r = c.call(Client::header(NPA_FUNCTIONCODE_ASIOINIT, sizeof info), &info);
  EXPECT_EQ(r.result, ASIOTrue);
  EXPECT_EQ(r.kind, NPA_KIND_FUNCTION_REPLY);
  EXPECT_EQ(reinterpret_cast<unsigned char*>(&r.param)[0], 0) << "no debug console";
  EXPECT_EQ(info.asioVersion, 2);
  EXPECT_EQ(info.driverVersion, 100);
  EXPECT_STREQ(info.name, "XQ-AGENT_NP");
  EXPECT_EQ(info.errorMessage[0], 0);

  r = c.call(Client::header(NPA_FUNCTIONCODE_ASIOGETCHANNELS));
  EXPECT_EQ(r.param.i32[0], 4);
  EXPECT_EQ(r.param.i32[1], 4);
  r = c.call(Client::header(NPA_FUNCTIONCODE_ASIOGETBUFFERSIZE));
  EXPECT_EQ(r.param.i32[0], 256);
  EXPECT_EQ(r.param.i32[2], 256);
  EXPECT_EQ(r.param.i32[3], 0);

  // A rate with a fraction, 44100.9, is accepted like a whole one. Rates the device cannot run at
  // answer ASE_NoClock and leave the session usable for the requests that follow.
  for (auto [rate, answer] : std::vector<std::pair<double, int32_t>>{
           {48000.0, ASE_OK}, {44100.9, ASE_OK}, {96000, ASE_OK}, {32000.0, ASE_NoClock}, {192000.0, ASE_NoClock}}) {
    NPA_HEADER h = Client::header(NPA_FUNCTIONCODE_ASIOCANSAMPLERATE);
    h.param.f64[0] = rate;
    EXPECT_EQ(c.call(h).result, answer) << rate;
  }

  ASIOChannelInfo ci{};
  ci.isInput = 1;
  r = c.call(Client::header(NPA_FUNCTIONCODE_ASIOGetChannelInfo, sizeof ci), &ci);
  EXPECT_EQ(r.result, ASE_OK);
  EXPECT_STREQ(ci.name, "In1");
  EXPECT_EQ(ci.type, ASIOSTInt32LSB);
  EXPECT_EQ(ci.isActive, 0);
  ci = {};
  ci.isInput = 1;
  // Channels count from 0, so with four inputs the last is 3 and 4 is the first one refused. The
  // stale name and type are planted to prove that a refusal clears the record instead of returning
  // what was sent.
  ci.channel = 4;  // the device's input count
  std::strcpy(ci.name, "stale");
  ci.type = 5;
  r = c.call(Client::header(NPA_FUNCTIONCODE_ASIOGetChannelInfo, sizeof ci), &ci);
  EXPECT_EQ(r.result, ASE_NotPresent);
  EXPECT_EQ(ci.type, 0);
  EXPECT_STREQ(ci.name, "");

  // CreateBuffers from a 64-bit client: {input 2} and {output 1} marked active.
  unsigned char entries[2 * 24] = {};
  // An entry starts with two 32-bit numbers, the input flag and the channel. Two 8-byte buffer
  // pointers follow for a 64-bit client, which makes the 24 bytes; they stay zero here.
  int32_t e0[2] = {1, 2}, e1[2] = {0, 1};
  std::memcpy(entries, e0, 8);
  std::memcpy(entries + 24, e1, 8);
  NPA_HEADER h = Client::header(NPA_FUNCTIONCODE_ASIOCreateBuffers, sizeof entries);
  h.param.i32[0] = 2;
  h.param.i32[1] = 256;
  unsigned char sent[sizeof entries];
  std::memcpy(sent, entries, sizeof entries);
  EXPECT_EQ(c.call(h, entries).result, ASE_OK);
  EXPECT_EQ(std::memcmp(sent, entries, sizeof entries), 0) << "the body comes back unchanged";
  // Inputs and outputs share one array, with outputs starting at index 32, so output 1 is entry
  // 33. Input 0 was not asked for and must stay inactive.
  EXPECT_EQ(vasio_->m_channels[2].isActive, 1);
  EXPECT_EQ(vasio_->m_channels[32 + 1].isActive, 1);
  EXPECT_EQ(vasio_->m_channels[0].isActive, 0);
  // The two halves of a channel lie 32 slots apart in the shared view: input 2 has its first half
  // in slot 66 and its second in slot 98.
  EXPECT_EQ(core_->client_slot_table[2][2], vasio_->m_map.view->slot[66]);  // input 2, half 0
  EXPECT_EQ(core_->client_slot_table[2][3], vasio_->m_map.view->slot[98]);  // input 2, half 1
  c.call(Client::header(NPA_FUNCTIONCODE_ASIODisposeBuffers));
  EXPECT_EQ(vasio_->m_channels[2].isActive, 0);

  // Latencies in init: buffers made and disposed around the question.
  r = c.call(Client::header(NPA_FUNCTIONCODE_ASIOGETLATENCIES));
  EXPECT_EQ(r.result, ASE_OK);
  // With 256-sample buffers the input latency is one buffer and the output latency is 256 + 32 +
  // 512 = 800 samples.
  EXPECT_EQ(r.param.i32[0], 256);
  EXPECT_EQ(r.param.i32[1], 256 + 32 + 2 * 256);

  // Room for four records is offered while the device has one clock. The fill pattern shows which
  // records the server wrote.
  ASIOClockSource clocks[4];
  std::memset(clocks, 0x33, sizeof clocks);
  h = Client::header(NPA_FUNCTIONCODE_ASIOGETCLOCKSOURCES, sizeof clocks);
  h.param.i32[0] = 4;
  r = c.call(h, clocks);
  EXPECT_EQ(r.param.i32[0], 1);
  EXPECT_EQ(clocks[0].isCurrentSource, 1);
  EXPECT_STREQ(clocks[0].name, "default_clock");
  EXPECT_EQ(clocks[3].index, 0x33333333) << "records beyond the first as sent";
  h = Client::header(NPA_FUNCTIONCODE_ASIOSetClockSource);
  EXPECT_EQ(c.call(h).result, ASE_OK);
  // There is a single clock source, so index 1 is already out of range.
  h.param.i32[0] = 1;
  EXPECT_EQ(c.call(h).result, ASE_NotPresent);

  // Started: the fake streams; stopped and exited again.
  EXPECT_EQ(c.call(Client::header(NPA_FUNCTIONCODE_ASIOSTART)).result, ASE_OK);
  EXPECT_EQ(vasio_->m_client_started, 1);
  EXPECT_EQ(core_->m_mixer_state, vaudio_start);
  EXPECT_EQ(c.call(Client::header(NPA_FUNCTIONCODE_ASIOSTOP)).result, ASE_OK);
  EXPECT_EQ(vasio_->m_client_started, 0);
  EXPECT_EQ(c.call(Client::header(NPA_FUNCTIONCODE_ASIOEXIT)).result, ASE_OK);
  EXPECT_EQ(core_->m_mixer_state, vaudio_closed);
  // A disconnect has no reply to wait for, so it is sent with send() and its effect is seen as the
  // end of the connection.
  EXPECT_TRUE(c.send(Client::header(NPA_FUNCTIONCODE_DISCONNECT)));
  EXPECT_TRUE(c.ended());
}

// Bad requests fall in two groups. An unknown or unanswerable code is skipped and the connection
// lives on, while a pointer size or body size outside the limits ends it.
TEST_F(FunctionPipe, BadInputIsDroppedOrEndsTheConnectionAndTheEngineServesOn) {
  struct Bad {
    const char* name;
    NPA_HEADER h;
    bool ends;
  };
  // The code stays valid so that the magic alone can be the reason for the drop.
  NPA_HEADER magic = Client::header(NPA_FUNCTIONCODE_ASIOGETCHANNELS);
  magic.magic[0] = 'Y';
  std::vector<Bad> cases = {
      {"wrong magic", magic, false},
      {"no such code", Client::header(0xAF05), false},
      {"beyond the codes", Client::header(0xAF35), false},
      {"output ready gets no reply", Client::header(NPA_FUNCTIONCODE_ASIOOutputReady), false},
      {"ptr_size 5", Client::header(NPA_FUNCTIONCODE_ASIOGETCHANNELS, 0, 5), true},
      {"body_size negative", Client::header(NPA_FUNCTIONCODE_ASIOGetChannelInfo, -1), true},
      {"body_size too large", Client::header(NPA_FUNCTIONCODE_ASIOGetChannelInfo, 2000), true},
      {"CreateBuffers beyond 64 entries", Client::header(NPA_FUNCTIONCODE_ASIOCreateBuffers, 65 * 24), true},
  };
  // Each case gets a new client. This keeps an ended connection from affecting the next case and
  // shows that the server accepts a client again after ending one.
  for (const Bad& b : cases) {
    Client c;
    ASSERT_TRUE(c.send(b.h)) << b.name;
    if (b.ends) {
      EXPECT_TRUE(c.ended()) << b.name;
      continue;
    }
    // Dropped without a reply: the next request is answered.
    NPA_HEADER r = c.call(Client::header(NPA_FUNCTIONCODE_ASIOGETCHANNELS));
    // If the dropped request had been answered, that reply would be read here first, and its
    // different code would show in the cases that sent another code.
    EXPECT_EQ(r.code, NPA_FUNCTIONCODE_ASIOGETCHANNELS) << b.name;
    EXPECT_EQ(r.param.i32[0], 2) << b.name << ": 2 and 2 before the device was opened";
  }
  // Entries the tables cannot hold answer ASE_InvalidParameter and mark nothing.
  Client c;
  unsigned char body[64 * 16] = {};
  // With a pointer size of 4 an entry takes 16 bytes: 8 for flag and channel, 8 for two pointers.
  // The count of 65 is one beyond the 64 entries allowed, although the body itself has a valid
  // size.
  NPA_HEADER h = Client::header(NPA_FUNCTIONCODE_ASIOCreateBuffers, 16, 4);
  h.param.i32[0] = 65;
  EXPECT_EQ(c.call(h, body).result, ASE_InvalidParameter);
  // Channel numbers run from 0 to 31 on each side. Input 32 would fall on the entry of output 0,
  // so it must be refused.
  int32_t entry[2] = {1, 32};
  std::memcpy(body, entry, 8);
  h.param.i32[0] = 1;
  EXPECT_EQ(c.call(h, body).result, ASE_InvalidParameter);
  for (const ASIOChannelInfo& ci : vasio_->m_channels) EXPECT_EQ(ci.isActive, 0);
  // A clock count beyond the body fills what the body holds.
  ASIOClockSource one{};
  // The count claims 16 records but the body has room for one. The server must go by the body
  // size, or it would write past the end of `one`.
  NPA_HEADER clocks = Client::header(NPA_FUNCTIONCODE_ASIOGETCLOCKSOURCES, sizeof one);
  clocks.param.i32[0] = 16;
  EXPECT_EQ(c.call(clocks, &one).result, ASE_OK);
  EXPECT_STREQ(one.name, "default_clock");
}

TEST_F(FunctionPipe, AClientThatLeavesWithoutExitIsExitedAndTheNextIsServed) {
  // Empties the log first, so that the auto exit line found below can only come from this test.
  xqt::enginelog::take();
  {
    Client c;
    NPA_DRIVER_INFO info = init_body();
    EXPECT_EQ(c.call(Client::header(NPA_FUNCTIONCODE_ASIOINIT, sizeof info), &info).result, ASIOTrue);
    EXPECT_EQ(c.call(Client::header(NPA_FUNCTIONCODE_ASIOSTART)).result, ASE_OK);
  }  // gone mid-stream
  Client next;
  NPA_DRIVER_INFO info = init_body();
  // The reply to this INIT means the server is done with the first client, so the log can be read
  // without waiting. The pointer size of 4 also shows that a 32-bit client can follow a 64-bit
  // one.
  EXPECT_EQ(next.call(Client::header(NPA_FUNCTIONCODE_ASIOINIT, sizeof info, 4), &info).result, ASIOTrue);
  EXPECT_GE(xqt::enginelog::find(xqt::enginelog::take(),
                                 "Cvasio::npf_thread_function_svr auto exit because of f_exit_or_not"),
            0);
  EXPECT_EQ(next.call(Client::header(NPA_FUNCTIONCODE_ASIOEXIT)).result, ASE_OK);
}

// The time-info question goes unanswered: given up, the client is told plain
// buffer switches, each message whole; a stop while it waits returns.
TEST_F(FunctionPipe, AnUnansweredTimeInfoQuestionIsGivenUpAndTheStreamGoesOn) {
  // Time-info support is asked as the first callback after START, before any buffer switch.
  Client c;
  NPA_DRIVER_INFO info = init_body();
  ASSERT_EQ(c.call(Client::header(NPA_FUNCTIONCODE_ASIOINIT, sizeof info), &info).result, ASIOTrue);
  ASSERT_EQ(c.call(Client::header(NPA_FUNCTIONCODE_ASIOSTART)).result, ASE_OK);
  NPA_CALLBACK_MSG m{};
  ASSERT_TRUE(c.next_callback(&m));
  EXPECT_EQ(m.header.code, NPA_CALLBACK_asioMessage);
  EXPECT_EQ(m.header.param.i32[0], kAsioSupportsTimeInfo);
  // Not answered; the stop comes while the question may still wait.
  EXPECT_EQ(c.call(Client::header(NPA_FUNCTIONCODE_ASIOSTOP)).result, ASE_OK);
  // The stop has to release the waiting question; a flag still set here would mean the stream
  // thread was left inside the callback.
  EXPECT_EQ(vasio_->m_in_timeinfo_callback, 0);
  EXPECT_EQ(vasio_->m_timeinfo_support, 0) << "no answer is a no";
  ASSERT_EQ(c.call(Client::header(NPA_FUNCTIONCODE_ASIOSTART)).result, ASE_OK);
  // The second start must not ask again, so even message 0 is a buffer switch. Checking the magic
  // of 20 messages in a row would reveal one cut short, because everything after it would be read
  // out of step. The switch index names the buffer half, 0 or 1.
  for (int i = 0; i < 20; ++i) {
    ASSERT_TRUE(c.next_callback(&m)) << i;
    EXPECT_TRUE(npa_is_callback_magic(&m.header)) << i;
    EXPECT_EQ(m.header.code, NPA_CALLBACK_bufferSwitch) << i;
    EXPECT_TRUE(m.header.param.i32[0] == 0 || m.header.param.i32[0] == 1) << i;
  }
  EXPECT_EQ(c.call(Client::header(NPA_FUNCTIONCODE_ASIOSTOP)).result, ASE_OK);
  EXPECT_EQ(vasio_->m_in_timeinfo_callback, 0);
  EXPECT_EQ(c.call(Client::header(NPA_FUNCTIONCODE_ASIOEXIT)).result, ASE_OK);
}

// A client that never reads its callback pipe: its messages are dropped as
// missed periods while the device streams on, and the next client is served.
TEST_F(FunctionPipe, AStalledClientMissesPeriodsAndTheDeviceStreamsOn) {
  ASSERT_TRUE(fake_setting(WSTR("buffer_size"), 64));  // fills the pipe sooner
  {
    Client c;
    NPA_DRIVER_INFO info = init_body();
    ASSERT_EQ(c.call(Client::header(NPA_FUNCTIONCODE_ASIOINIT, sizeof info), &info).result, ASIOTrue);
    ASSERT_EQ(c.call(Client::header(NPA_FUNCTIONCODE_ASIOSTART)).result, ASE_OK);
    // The first missed period marks the moment the callback pipe is full, since this client never
    // reads from it.
    ASSERT_TRUE(eventually([&] { return vasio_->missed_periods() > 0; }));
    // Counting from here measures only periods that ran with the pipe already full.
    const int32_t at = vasio_->buffer_switch_calls();
    EXPECT_TRUE(eventually([&] { return vasio_->buffer_switch_calls() > at + 50; })) << "device periods go on";
    EXPECT_TRUE(eventually([&] { return vasio_->missed_periods() > 50; }));
    EXPECT_EQ(vasio_->m_client_started, 1) << "missed periods do not give the client up";
    EXPECT_EQ(core_->m_mixer_state, vaudio_start);
    // Requests must still be answered with the callback pipe full, so a blocked callback write may
    // not hold up the stop.
    EXPECT_EQ(c.call(Client::header(NPA_FUNCTIONCODE_ASIOSTOP)).result, ASE_OK);
    EXPECT_EQ(vasio_->m_in_timeinfo_callback, 0);
    EXPECT_EQ(c.call(Client::header(NPA_FUNCTIONCODE_ASIOEXIT)).result, ASE_OK);
  }
  Client next;
  NPA_DRIVER_INFO info = init_body();
  ASSERT_EQ(next.call(Client::header(NPA_FUNCTIONCODE_ASIOINIT, sizeof info), &info).result, ASIOTrue);
  // The missed period count belongs to one client's session and starts again from zero.
  EXPECT_EQ(vasio_->missed_periods(), 0u);
  ASSERT_EQ(next.call(Client::header(NPA_FUNCTIONCODE_ASIOSTART)).result, ASE_OK);
  NPA_CALLBACK_MSG m{};
  ASSERT_TRUE(next.next_callback(&m));
  EXPECT_EQ(m.header.code, NPA_CALLBACK_asioMessage) << "the question, asked afresh";
  ASSERT_TRUE(next.next_callback(&m));
  // Only the magic is checked: this test is about a new client getting whole messages, not about
  // which message follows the unanswered question.
  EXPECT_TRUE(npa_is_callback_magic(&m.header));
  EXPECT_EQ(next.call(Client::header(NPA_FUNCTIONCODE_ASIOSTOP)).result, ASE_OK);
  EXPECT_EQ(next.call(Client::header(NPA_FUNCTIONCODE_ASIOEXIT)).result, ASE_OK);
  ASSERT_TRUE(fake_setting(WSTR("buffer_size"), 256));
}

}  // namespace
