// The buffer switch of the engine as the device driver's callback thread runs
// it (mix, client buffer switch, output ready), and the engine's pipe threads
// while a client streams, allocate nothing and take no lock between start and
// stop. The driver is the host tests' fake.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>

#include "asio_host/xqvasiohost.h"
#include "mixer/mixer_core.h"
#include "platform/rt_check.h"
#include "tests/asio_host/asio_test_util.h"
#include "tests/asio_host/fake_asio.h"
#include "tests/mixer/npa_test_client.h"

namespace {

using namespace xqt::asio;
namespace fake = xqt::fake;

std::atomic<long> g_switches{0};
xq::rt::Counts g_at_10, g_at_500;

void on_switch(int32_t, ASIOBool) {
  const long n = ++g_switches;
  if (n == 10) g_at_10 = xq::rt::this_thread_counts();
  if (n == 500) g_at_500 = xq::rt::this_thread_counts();
}
void on_rate(ASIOSampleRate) {}
int32_t on_message(int32_t, int32_t, void*, double*) { return 0; }
ASIOTime* on_switch_time(ASIOTime*, int32_t index, ASIOBool direct) {
  on_switch(index, direct);
  return nullptr;
}
ASIOCallbacks g_client = {on_switch, on_rate, on_message, on_switch_time};

TEST(BufferSwitch, MixesWithoutHeapOrLocksBetweenStartAndStop) {
  NAH_unload();
  clear_drivers();
  ASSERT_TRUE(add_driver(WSTR("XQ-Lark & XQ-Wren"), fake::kClsidText, WSTR("XQ-Lark & XQ-Wren"),
                         beside_program(fake::kFileName)));
  ASSERT_TRUE(fake_setting(WSTR("sample_type"), ASIOSTInt24LSB));
  ASSERT_TRUE(fake_setting(WSTR("buffer_size"), 64));
  auto core = std::make_unique<CMixerCore>();
  core->m_vasio_callbacks = &g_client;
  ASSERT_EQ(core->vasio_init(), ASIOTrue);
  ASSERT_EQ(core->vasio_start(), ASE_OK);
  for (int i = 0; i < 3000 && g_switches < 500; ++i) Sleep(5);
  ASSERT_GE(g_switches, 500);
  EXPECT_EQ(core->vasio_exit(), ASE_OK);
  EXPECT_EQ(g_at_500.heap - g_at_10.heap, 0u);
  EXPECT_EQ(g_at_500.locks - g_at_10.locks, 0u);
  EXPECT_EQ(g_at_500.critical_sections - g_at_10.critical_sections, 0u);
  core.reset();
  NAH_unload();
}

// The engine's own pipe threads with a client streaming: the buffer switch
// through the callback-pipe senders (periods 10 to 500: the time-info question
// of the first period and the log line of each 1000th lie outside), and the
// function-pipe thread reading the client's outputReady each period. The
// function-pipe thread is probed through the fake's future(), which the
// engine calls on that thread: a stretch with hundreds of outputReady requests
// against one without any. Neither thread allocates or enters a critical
// section; the one lock each takes is the layer's own lock of the pipe handle
// (priority-inheriting, shared with its I/O engine; the kernel's on Windows),
// once per transfer (two or three times for a read that waits and is then
// served by its waiting thread) and once more to cancel a buffer switch that
// could not go.
struct ThreadSample {
  xq::rt::Counts c;
  DWORD thread = 0;
};
void take_sample(void* ctx) {
  auto* s = static_cast<ThreadSample*>(ctx);
  s->c = xq::rt::this_thread_counts();
  s->thread = GetCurrentThreadId();
}
// Under a sanitizer the layer counts nothing: no lock figure to expect.
bool locks_counted() {
  std::mutex m;
  const uint64_t before = xq::rt::this_thread_counts().locks;
  m.lock();
  m.unlock();
  return xq::rt::this_thread_counts().locks > before;
}
xq::rt::Counts minus(const xq::rt::Counts& a, const xq::rt::Counts& b) {
  return {a.heap - b.heap, a.locks - b.locks, a.critical_sections - b.critical_sections};
}

Cvasio* g_vasio = nullptr;
std::atomic<long> g_periods{0};
xq::rt::Counts g_sw_10, g_sw_500;
uint32_t g_missed_10 = 0, g_missed_500 = 0;
void count_period() {
  const long n = ++g_periods;
  if (n == 10) {
    g_sw_10 = xq::rt::this_thread_counts();
    g_missed_10 = g_vasio->missed_periods();
  }
  if (n == 500) {
    g_sw_500 = xq::rt::this_thread_counts();
    g_missed_500 = g_vasio->missed_periods();
  }
}
void probe_switch(int32_t index, ASIOBool direct) {
  count_period();
  g_vasio->m_client_callbacks.bufferSwitch(index, direct);
}
void probe_rate(ASIOSampleRate rate) { g_vasio->m_client_callbacks.sampleRateDidChange(rate); }
int32_t probe_message(int32_t selector, int32_t value, void* message, double* opt) {
  return g_vasio->m_client_callbacks.asioMessage(selector, value, message, opt);
}
ASIOTime* probe_time(ASIOTime* t, int32_t index, ASIOBool direct) {
  count_period();
  return g_vasio->m_client_callbacks.bufferSwitchTimeInfo(t, index, direct);
}
ASIOCallbacks g_probes = {probe_switch, probe_rate, probe_message, probe_time};

using EnginePipeThreads = xqt::npa::Engine;

TEST_F(EnginePipeThreads, TakeNoHeapAndNoLockWhileAClientStreams) {
  using xqt::npa::Client;
  ASSERT_TRUE(xqt::asio::fake_setting(WSTR("thread_probe"), 1));
  g_vasio = vasio_.get();
  g_periods = 0;
  core_->m_vasio_callbacks = &g_probes;
  Client c;
  std::mutex calls;  // one request at a time on the function pipe, as the driver's object lock keeps it
  auto call = [&](NPA_HEADER h, void* body = nullptr) {
    std::lock_guard hold(calls);
    return c.call(h, body);
  };
  auto probe = [&](ThreadSample* s) {
    ASIOIoFormat body{};
    xqt::fake::ThreadProbe p;
    p.fn = take_sample;
    p.ctx = s;
    std::memcpy(&body, &p, sizeof p);
    NPA_HEADER h = Client::header(NPA_FUNCTIONCODE_ASIOFuture, sizeof body);
    h.param.i32[0] = kAsioGetIoFormat;
    return c.call(h, &body).result;
  };
  ASSERT_EQ(c.init(), ASIOTrue);
  ASSERT_EQ(call(Client::header(NPA_FUNCTIONCODE_ASIOSTART)).result, ASE_OK);
  NPA_CALLBACK_MSG m{};
  ASSERT_TRUE(c.next_callback(&m));
  ASSERT_EQ(m.header.code, NPA_CALLBACK_asioMessage);
  ASSERT_TRUE(c.answer(m, 1));
  std::atomic<bool> reading{true};
  std::atomic<long> ready{0};
  std::thread client_thread([&] {
    // The driver's callback thread: each buffer switch answered by outputReady.
    while (reading && c.next_callback(&m, 2000)) {
      std::lock_guard hold(calls);
      if (c.send(Client::header(NPA_FUNCTIONCODE_ASIOOutputReady))) ++ready;
    }
  });
  ThreadSample a, b, z;
  long ready_at_b = 0;
  {
    // Read under the lock: an outputReady sent after b belongs to the window.
    std::lock_guard hold(calls);
    EXPECT_EQ(probe(&a), ASE_SUCCESS);
    EXPECT_EQ(probe(&b), ASE_SUCCESS);
    ready_at_b = ready;
  }
  for (int i = 0; i < 6000 && (ready < ready_at_b + 300 || g_periods < 500); ++i) Sleep(5);
  long ready_in_window = 0;
  {
    std::lock_guard hold(calls);
    EXPECT_EQ(probe(&z), ASE_SUCCESS);
    ready_in_window = ready - ready_at_b;
  }
  reading = false;
  client_thread.join();
  EXPECT_EQ(call(Client::header(NPA_FUNCTIONCODE_ASIOSTOP)).result, ASE_OK);
  EXPECT_EQ(call(Client::header(NPA_FUNCTIONCODE_ASIOEXIT)).result, ASE_OK);

  ASSERT_GE(g_periods, 500);
  EXPECT_EQ(g_sw_500.heap - g_sw_10.heap, 0u);
  EXPECT_EQ(g_sw_500.critical_sections - g_sw_10.critical_sections, 0u);
  const uint64_t per_transfer = locks_counted() ? 1 : 0;
  EXPECT_EQ(g_sw_500.locks - g_sw_10.locks, per_transfer * (490u + (g_missed_500 - g_missed_10)))
      << "the pipe handle's lock only";

  ASSERT_GE(ready_in_window, 300);
  EXPECT_NE(a.thread, GetCurrentThreadId());
  EXPECT_EQ(a.thread, b.thread);
  EXPECT_EQ(b.thread, z.thread);
  const xq::rt::Counts without = minus(b.c, a.c), with = minus(z.c, b.c);
  EXPECT_EQ(with.heap, without.heap) << ready_in_window << " outputReady";
  EXPECT_EQ(with.critical_sections, without.critical_sections) << ready_in_window << " outputReady";
  // A read that finds its data there takes the lock once; one that waits takes it
  // again when the waiting thread serves it itself (and once more when its poll
  // and the engine's hint both found the data).
  EXPECT_GE(with.locks - without.locks, per_transfer * static_cast<uint64_t>(ready_in_window))
      << "the pipe handle's lock only";
  EXPECT_LE(with.locks - without.locks, 3 * per_transfer * static_cast<uint64_t>(ready_in_window))
      << "the pipe handle's lock only";
}

}  // namespace
