// The callback-pipe client against a test client serving the callback pipe:
// the time-info question once per client and the plain fallback, the
// in-callback flag on every way out of the time-info sender, one abort however
// often the pipe fails, nothing without a pipe, and a client that sits on the
// answer to another thread's message while the stream runs.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "tests/mixer/log_lines.h"
#include "tests/mixer/npa_test_client.h"

namespace {

using xqt::npa::Client;
using xqt::npa::eventually;
using CallbackPipe = xqt::npa::Engine;

int count_lines(const std::vector<std::string>& lines, const std::string& text) {
  int n = 0;
  for (const std::string& l : lines) n += l.find(text) != std::string::npos ? 1 : 0;
  return n;
}

bool is_question(const NPA_CALLBACK_MSG& m) {
  return m.header.code == NPA_CALLBACK_asioMessage && m.header.param.i32[0] == kAsioSupportsTimeInfo;
}

// Reads `n` buffer-switch messages; each must have `code`, be whole and name a half.
void expect_switches(Client& c, uint32_t code, int n, const char* where) {
  for (int i = 0; i < n; ++i) {
    NPA_CALLBACK_MSG m{};
    ASSERT_TRUE(c.next_callback(&m)) << where << " " << i;
    ASSERT_TRUE(npa_is_callback_magic(&m.header)) << where << " " << i;
    EXPECT_EQ(m.header.code, code) << where << " " << i;
    EXPECT_TRUE(m.header.param.i32[0] == 0 || m.header.param.i32[0] == 1) << where << " " << i;
  }
}

// The question is the first message after a start that follows ASIOINIT or
// CreateBuffers; it is asked from inside the time-info sender. Answered, and
// the messages that follow carry the answer.
void answer_question(Client& c, Cvasio& v, int32_t answer) {
  NPA_CALLBACK_MSG m{};
  ASSERT_TRUE(c.next_callback(&m));
  ASSERT_TRUE(is_question(m)) << std::hex << m.header.code;
  EXPECT_EQ(m.header.param.i32[1], 0);
  EXPECT_EQ(m.header.param.f64[1], 0.0) << "no opt: eight zero bytes at 56";
  EXPECT_EQ(v.m_in_timeinfo_callback, 1) << "asked from inside the time-info sender";
  ASSERT_TRUE(c.answer(m, answer));
}

void stop_between_runs(Client& c, Cvasio& v) {
  EXPECT_EQ(c.call_result(NPA_FUNCTIONCODE_ASIOSTOP), ASE_OK);
  EXPECT_EQ(v.m_in_timeinfo_callback, 0);
}

// Yes: time-info messages; no: plain buffer switches. Either way the client is
// asked once, not at each start, and again only after CreateBuffers or a new
// ASIOINIT.
TEST_F(CallbackPipe, TheTimeInfoQuestionIsAskedOncePerClientAndItsAnswerHolds) {
  struct Case {
    int32_t answer;
    uint32_t code;
  };
  for (const Case& k : {Case{1, NPA_CALLBACK_bufferSwitchTimeInfo}, Case{0, NPA_CALLBACK_bufferSwitch}}) {
    SCOPED_TRACE(k.answer);
    Client c;
    ASSERT_EQ(c.init(), ASIOTrue);
    ASSERT_EQ(c.call_result(NPA_FUNCTIONCODE_ASIOSTART), ASE_OK);
    answer_question(c, *vasio_, k.answer);
    expect_switches(c, k.code, 20, "first start");
    EXPECT_EQ(vasio_->m_timeinfo_support, k.answer);
    stop_between_runs(c, *vasio_);
    // Another start of the same client: no question.
    ASSERT_EQ(c.call_result(NPA_FUNCTIONCODE_ASIOSTART), ASE_OK);
    expect_switches(c, k.code, 20, "second start");
    stop_between_runs(c, *vasio_);
    // CreateBuffers (N = 0, no body) makes it ask again, once.
    NPA_HEADER h = Client::header(NPA_FUNCTIONCODE_ASIOCreateBuffers);
    ASSERT_EQ(c.call(h).result, ASE_OK);
    EXPECT_EQ(vasio_->m_timeinfo_support, 2);
    ASSERT_EQ(c.call_result(NPA_FUNCTIONCODE_ASIOSTART), ASE_OK);
    answer_question(c, *vasio_, k.answer);
    expect_switches(c, k.code, 20, "after CreateBuffers");
    stop_between_runs(c, *vasio_);
    EXPECT_EQ(c.call_result(NPA_FUNCTIONCODE_ASIOEXIT), ASE_OK);
    EXPECT_TRUE(c.send(Client::header(NPA_FUNCTIONCODE_DISCONNECT)));
    EXPECT_TRUE(c.ended());
  }
}

// Every way out of the time-info sender leaves the flag clear; the sender is
// called as the buffer-switch thread would, with no stream running, and a
// marker message after each call delimits what the call sent.
TEST_F(CallbackPipe, TheInCallbackFlagIsClearOnEveryReturnOfTheTimeInfoSender) {
  enum class Mode { yes, no, silent, none, gone };
  struct Path {
    const char* name;
    int32_t support;
    uint8_t started;
    Mode client;
    std::vector<uint32_t> sent;  // after the question, if asked
    bool record;                 // returns the time record as sent
  };
  const std::vector<Path> paths = {
      {"asked, yes: time info", 2, 1, Mode::yes, {NPA_CALLBACK_bufferSwitchTimeInfo}, true},
      {"asked, no: plain switch", 2, 1, Mode::no, {NPA_CALLBACK_bufferSwitch}, false},
      {"asked, no answer in time: plain switch", 2, 1, Mode::silent, {NPA_CALLBACK_bufferSwitch}, false},
      {"asked after a late answer: it is skipped", 2, 1, Mode::yes, {NPA_CALLBACK_bufferSwitchTimeInfo}, true},
      {"known yes, not started: nothing", 1, 0, Mode::none, {}, false},
      {"known no, started: plain switch", 0, 1, Mode::none, {NPA_CALLBACK_bufferSwitch}, false},
      {"known yes, pipe gone: failure path", 1, 1, Mode::gone, {}, true},
  };
  Client c;
  ASSERT_EQ(c.init(), ASIOTrue);
  ASIOTime t{};
  t.timeInfo.samplePosition = {0, 12345};
  t.timeInfo.flags = kSystemTimeValid | kSamplePositionValid;
  for (const Path& p : paths) {
    SCOPED_TRACE(p.name);
    vasio_->m_timeinfo_support = p.support;
    vasio_->m_client_started = p.started;
    std::vector<uint32_t> seen;
    std::atomic<int> flag_at_question{-1};
    NPA_CALLBACK_MSG late{};
    std::thread reader;
    if (p.client == Mode::gone) {
      c.end_callback_pipe();
    } else {
      reader = std::thread([&] {
        for (NPA_CALLBACK_MSG m{}; c.next_callback(&m);) {
          if (m.header.code == NPA_CALLBACK_bufferSwitch && m.header.param.i32[0] == 9) break;  // the marker
          if (is_question(m)) {
            flag_at_question = vasio_->m_in_timeinfo_callback.load();
            if (p.client == Mode::silent) late = m;
            else c.answer(m, p.client == Mode::yes ? 1 : 0);
            continue;
          }
          seen.push_back(m.header.code);
          if (m.header.code == NPA_CALLBACK_bufferSwitchTimeInfo) {
            ASIOTime got;
            std::memcpy(&got, &m.time, sizeof got);
            EXPECT_EQ(got.timeInfo.samplePosition.lo, 12345u);
          }
        }
      });
    }
    ASIOTime* r = vasio_->m_client_callbacks.bufferSwitchTimeInfo(&t, 1, ASIOTrue);
    EXPECT_EQ(vasio_->m_in_timeinfo_callback, 0);
    EXPECT_EQ(r != nullptr, p.record);
    if (r) {
      EXPECT_EQ(r->timeInfo.samplePosition.lo, 12345u);
    }
    if (p.client == Mode::gone) {
      EXPECT_TRUE(eventually([&] { return vasio_->abort_running == 0 && core_->m_vasio_state == vaudio_closed; }));
      continue;
    }
    vasio_->m_client_started = 1;
    vasio_->m_timeinfo_support = 0;
    vasio_->m_client_callbacks.bufferSwitch(9, ASIOTrue);
    reader.join();
    EXPECT_EQ(seen, p.sent);
    EXPECT_EQ(flag_at_question, p.support == 2 ? 1 : -1);
    if (p.client == Mode::silent) {
      EXPECT_EQ(vasio_->m_timeinfo_support, 0) << "given up: a no";
      ASSERT_TRUE(c.answer(late, 1));  // too late; the next question skips it
    }
  }
}

// The client's pipe fails while the abort of the first failure is still held
// up: the later failing writes start no second abort and no second reset
// request; once the abort ends the client's use is exited once.
TEST_F(CallbackPipe, RepeatedFailuresAbortTheClientOnce) {
  for (int32_t answer : {1, 0}) {
    SCOPED_TRACE(answer);
    Client c;
    ASSERT_EQ(c.init(), ASIOTrue);
    ASSERT_EQ(c.call_result(NPA_FUNCTIONCODE_ASIOSTART), ASE_OK);
    answer_question(c, *vasio_, answer);
    expect_switches(c, answer ? NPA_CALLBACK_bufferSwitchTimeInfo : NPA_CALLBACK_bufferSwitch, 5, "before");
    xqt::enginelog::take();
    {
      CCSLock hold(core_->m_wdm_lock);  // the abort's stop waits here
      c.end_callback_pipe();
      ASSERT_TRUE(eventually([&] { return vasio_->abort_running == 1; }));
      EXPECT_EQ(vasio_->m_client_started, 0) << "the first failure gives the client up";
      // The device streams on; every period's write fails again.
      vasio_->m_client_started = 1;
      ASIOSamples s0{}, s{};
      ASIOTimeStamp ts{};
      ASSERT_EQ(core_->get_relative_sample_position(&s0, &ts), ASE_OK);
      EXPECT_TRUE(eventually([&] {
        core_->get_relative_sample_position(&s, &ts);
        return s.lo >= s0.lo + 10 * 256;
      }));
      EXPECT_EQ(vasio_->abort_running, 1);
    }
    EXPECT_TRUE(eventually([&] { return vasio_->abort_running == 0; }));
    EXPECT_EQ(core_->m_vasio_state, vaudio_closed);
    EXPECT_EQ(vasio_->m_in_timeinfo_callback, 0);
    const auto lines = xqt::enginelog::take();
    EXPECT_EQ(count_lines(lines, "cbc_asioMessage () index:3 value:0"), 1) << "one reset request";
    EXPECT_EQ(count_lines(lines, "CMixerCore::vasio_stop->"), 1);
    EXPECT_EQ(count_lines(lines, "CMixerCore::vasio_exit->"), 1);
    vasio_->m_client_started = 0;
    // Already exited by the abort; the exit is still answered.
    EXPECT_EQ(c.call(Client::header(NPA_FUNCTIONCODE_ASIOEXIT)).code, NPA_FUNCTIONCODE_ASIOEXIT);
  }
}

// Without a callback pipe every sender returns at once: the answered ones
// with 0, the buffer switches without sending, and nothing is aborted.
TEST_F(CallbackPipe, WithoutACallbackPipeEverySenderReturnsAndNothingIsAborted) {
  struct State {
    const char* name;
    bool client;        // a function-pipe client came
    bool serves;        // it serves a callback pipe
    bool exited;        // and left with ASIOEXIT
  };
  for (const State& s : {State{"never opened", false, false, false}, State{"open failed", true, false, false},
                         State{"closed at ASIOEXIT", true, true, true}}) {
    SCOPED_TRACE(s.name);
    std::unique_ptr<Client> c;
    if (s.client) {
      c = std::make_unique<Client>(s.serves);
      EXPECT_EQ(c->init(), s.serves ? ASIOTrue : ASIOFalse);
      if (s.exited) {
        EXPECT_EQ(c->call_result(NPA_FUNCTIONCODE_ASIOEXIT), ASE_OK);
      }
    }
    vasio_->m_client_started = 1;  // as if a start had come: still nothing to send to
    double rate = 2.5;
    EXPECT_EQ(vasio_->m_client_callbacks.asioMessage(kAsioResetRequest, 0, nullptr, &rate), 0);
    EXPECT_EQ(vasio_->m_client_callbacks.asioMessage(kAsioSupportsTimeInfo, 0, nullptr, nullptr), 0);
    vasio_->m_client_callbacks.sampleRateDidChange(48000.0);
    vasio_->m_client_callbacks.bufferSwitch(0, ASIOTrue);
    ASIOTime t{};
    for (int32_t support : {2, 1, 0}) {
      vasio_->m_timeinfo_support = support;
      EXPECT_EQ(vasio_->m_client_callbacks.bufferSwitchTimeInfo(&t, 1, ASIOTrue), nullptr) << support;
      EXPECT_EQ(vasio_->m_in_timeinfo_callback, 0);
    }
    EXPECT_EQ(vasio_->abort_running, 0);
    EXPECT_EQ(vasio_->missed_periods(), 0u);
    vasio_->m_client_started = 0;
  }
}

// A client that sits on its answer to a message that another thread sent: the
// time-info question cannot take the callback lock, so the buffer switches go
// on as plain ones and the question comes once the lock is free. Answered late,
// the sender gets the answer; left unanswered until ASIOEXIT, the close ends
// the wait and the exit is answered.
TEST_F(CallbackPipe, AClientSittingOnAnAnswerHoldsUpNoBufferSwitch) {
  for (bool answers : {true, false}) {
    SCOPED_TRACE(answers ? "answered late" : "never answered");
    Client c;
    ASSERT_EQ(c.init(), ASIOTrue);
    std::atomic<int32_t> result{-1};
    std::thread other([&] {
      double opt = 2.5;
      result = vasio_->m_client_callbacks.asioMessage(kAsioResetRequest, 0, nullptr, &opt);
    });
    NPA_CALLBACK_MSG held{};
    ASSERT_TRUE(c.next_callback(&held));
    ASSERT_EQ(held.header.code, NPA_CALLBACK_asioMessage);
    EXPECT_EQ(held.header.param.i32[0], kAsioResetRequest);
    EXPECT_EQ(held.header.param.f64[1], 2.5) << "opt's eight bytes at 56";
    ASSERT_EQ(c.call_result(NPA_FUNCTIONCODE_ASIOSTART), ASE_OK);
    expect_switches(c, NPA_CALLBACK_bufferSwitch, 5, "while the answer is held");
    EXPECT_EQ(vasio_->m_timeinfo_support, 2) << "not asked yet";
    if (answers) {
      ASSERT_TRUE(c.answer(held, 1));
      other.join();
      EXPECT_EQ(result, 1);
      // The question follows the plain switches already on their way, then time info.
      NPA_CALLBACK_MSG m{};
      int plain = 0;
      while (c.next_callback(&m) && !is_question(m)) {
        EXPECT_EQ(m.header.code, NPA_CALLBACK_bufferSwitch);
        ASSERT_LT(++plain, 1000);
      }
      ASSERT_TRUE(is_question(m));
      ASSERT_TRUE(c.answer(m, 1));
      expect_switches(c, NPA_CALLBACK_bufferSwitchTimeInfo, 10, "after the question");
    }
    EXPECT_EQ(c.call_result(NPA_FUNCTIONCODE_ASIOSTOP), ASE_OK) << "the stream stops: no sender is stuck";
    EXPECT_EQ(c.call_result(NPA_FUNCTIONCODE_ASIOEXIT), ASE_OK);
    if (other.joinable()) other.join();
    if (!answers) {
      EXPECT_EQ(result, 0) << "given up at the close";
    }
  }
}

}  // namespace
