// The buffer switch of the engine as the device driver's callback thread runs
// it (mix, client buffer switch, output ready) allocates nothing and takes no
// lock between start and stop. The driver is the host tests' fake.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>

#include "asio_host/xqvasiohost.h"
#include "mixer/mixer_core.h"
#include "platform/rt_check.h"
#include "tests/asio_host/asio_test_util.h"
#include "tests/asio_host/fake_asio.h"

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

}  // namespace
