// The mixer core's users and states against the host tests' fake ASIO driver
// registered under the device driver's name: who opens and keeps the driver,
// the rate cases, latencies in init, a failed start, the format checks and
// the answers to the driver's messages.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "asio_host/xqvasiohost.h"
#include "mixer/mixer_core.h"
#include "tests/asio_host/asio_test_util.h"
#include "tests/asio_host/fake_asio.h"
#include "tests/mixer/log_lines.h"

namespace {

using namespace xqt::asio;
namespace fake = xqt::fake;
namespace elog = xqt::enginelog;
using Lines = std::vector<std::string>;

std::atomic<int> g_client_resets{0};
int32_t client_message(int32_t selector, int32_t, void*, double*) {
  if (selector == kAsioResetRequest) ++g_client_resets;
  return 0;
}
void client_switch(int32_t, ASIOBool) {}
void client_rate(ASIOSampleRate) {}
ASIOTime* client_switch_time(ASIOTime*, int32_t, ASIOBool) { return nullptr; }
ASIOCallbacks g_client = {client_switch, client_rate, client_message, client_switch_time};

template <typename F>
F proc(HMODULE module, const char* name) {
  return reinterpret_cast<F>(reinterpret_cast<void (*)()>(GetProcAddress(module, name)));
}

class Core : public ::testing::Test {
 protected:
  void SetUp() override {
    NAH_unload();
    clear_drivers();
    module_ = LoadLibraryW(beside_program(fake::kFileName).c_str());
    ASSERT_NE(module_, nullptr);
    call_log_ = proc<fake::CallLogFn>(module_, fake::kCallLog);
    clear_log_ = proc<fake::ClearLogFn>(module_, fake::kClearLog);
    ASSERT_TRUE(add_driver(WSTR("XQ-Lark & XQ-Wren"), fake::kClsidText, WSTR("XQ-Lark & XQ-Wren"),
                           beside_program(fake::kFileName)));
    ASSERT_TRUE(fake_setting(WSTR("sample_type"), ASIOSTInt24LSB));
    g_client_resets = 0;
  }
  void make() {
    core_ = std::make_unique<CMixerCore>();
    core_->m_vasio_callbacks = &g_client;
    clear_log_();
    elog::take();
  }
  void TearDown() override {
    if (core_) core_->VH_close_in_order();
    core_.reset();
    NAH_unload();
    if (module_) FreeLibrary(module_);
  }
  Lines calls() {
    std::string text(static_cast<size_t>(call_log_(nullptr, 0)) + 1, '\0');
    call_log_(text.data(), static_cast<int>(text.size()));
    clear_log_();
    Lines lines;
    std::istringstream in(text.c_str());
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }
  int count(const Lines& lines, const std::string& prefix) {
    int n = 0;
    for (const std::string& l : lines) n += l.rfind(prefix, 0) == 0;
    return n;
  }
  std::unique_ptr<CMixerCore> core_;
  HMODULE module_ = nullptr;
  fake::CallLogFn call_log_ = nullptr;
  fake::ClearLogFn clear_log_ = nullptr;
};

TEST_F(Core, TheDriverOpensWithTheFirstUserAndRunsWhileAnyUserRuns) {
  make();
  EXPECT_EQ(core_->vwdm_init(0), ASIOTrue);
  EXPECT_EQ(core_->vwdm_start(0), ASE_OK);
  // The client finds the driver open and running.
  EXPECT_EQ(core_->vasio_init(), ASIOTrue);
  EXPECT_GE(elog::find(elog::take(), "CMixerCore::mixer_init SXS"), 0);
  EXPECT_EQ(core_->vasio_start(), ASE_OK);
  EXPECT_EQ(count(calls(), "create "), 1);
  EXPECT_EQ(core_->vasio_stop(), ASE_OK);
  EXPECT_GE(elog::find(elog::take(), "CMixerCore::vasio_stop vwdm running"), 0);
  EXPECT_EQ(core_->m_mixer_state, vaudio_start);
  EXPECT_EQ(core_->vasio_exit(), ASE_OK);
  EXPECT_GE(elog::find(elog::take(), "CMixerCore::vasio_exit vwdm running"), 0);
  EXPECT_EQ(core_->phase(), vhstatus_start);
  // The last user ends it.
  EXPECT_EQ(core_->vwdm_stop(0), ASE_OK);
  EXPECT_EQ(core_->vwdm_exit(0), ASE_OK);
  EXPECT_EQ(core_->phase(), vhstatus_closed);
  EXPECT_EQ(core_->m_mixer_state, vaudio_closed);
}

TEST_F(Core, AnInitialisedClientKeepsTheDriverWhenAVirtualDeviceExits) {
  make();
  EXPECT_EQ(core_->vasio_init(), ASIOTrue);
  EXPECT_EQ(core_->vwdm_init(1), ASIOTrue);
  EXPECT_EQ(core_->vwdm_exit(1), ASE_OK);
  EXPECT_EQ(core_->phase(), vhstatus_inited);
  EXPECT_EQ(core_->vasio_start(), ASE_OK) << "the client's next start works";
  EXPECT_EQ(core_->vasio_exit(), ASE_OK);
  EXPECT_EQ(core_->phase(), vhstatus_closed);
}

TEST_F(Core, RatesWaitWhileTheClientRunsAndApplyWhenTheyCan) {
  make();
  // Closed: remembered for the next init.
  EXPECT_EQ(core_->mixer_set_samplerate(44100), ASE_OK);
  EXPECT_EQ(core_->pending_rate, 44100);
  EXPECT_EQ(core_->vasio_init(), ASIOTrue);
  EXPECT_EQ(core_->pending_rate, 0);
  EXPECT_EQ(core_->m_rate_hz, 44100);
  Lines log = calls();
  EXPECT_EQ(count(log, "setSampleRate 44100"), 1);
  // Init: applied at once.
  EXPECT_EQ(core_->vasio_set_samplerate(96000), ASE_OK);
  EXPECT_EQ(core_->m_rate_hz, 96000);
  // Running client: 0, a reset request to the client, the rate at its next init.
  ASSERT_EQ(core_->vasio_start(), ASE_OK);
  calls();
  EXPECT_EQ(core_->vasio_set_samplerate(48000), ASE_OK);
  EXPECT_EQ(core_->pending_rate, 48000);
  for (int i = 0; i < 500 && g_client_resets == 0; ++i) Sleep(10);
  EXPECT_EQ(g_client_resets, 1);
  EXPECT_EQ(count(calls(), "setSampleRate"), 0);
  // Only virtual devices running: stopped, set and started again.
  EXPECT_EQ(core_->vasio_exit(), ASE_OK);
  core_->pending_rate = 0;
  ASSERT_EQ(core_->vwdm_init(0), ASIOTrue);
  ASSERT_EQ(core_->vwdm_start(0), ASE_OK);
  calls();
  EXPECT_EQ(core_->mixer_set_samplerate(88200), ASE_OK);
  log = calls();
  EXPECT_EQ(count(log, "stop"), 1);
  EXPECT_EQ(count(log, "setSampleRate 88200"), 1);
  EXPECT_EQ(count(log, "start"), 1);
  EXPECT_EQ(core_->m_mixer_state, vaudio_start);
  EXPECT_EQ(core_->m_rate_hz, 88200);
}

TEST_F(Core, LatenciesInInitMakeAndDisposeBuffersAroundTheQuestion) {
  make();
  EXPECT_EQ(core_->mixer_get_latencies(), ASE_InvalidParameter) << "closed";
  ASSERT_EQ(core_->vasio_init(), ASIOTrue);
  calls();
  EXPECT_EQ(core_->mixer_get_latencies(), ASE_OK);
  Lines log = calls();
  EXPECT_EQ(count(log, "createBuffers"), 1);
  EXPECT_EQ(count(log, "disposeBuffers"), 1);
  EXPECT_EQ(core_->m_mixer_latency_in, 256);
  EXPECT_EQ(core_->m_mixer_latency_out, 256 + 32);
  EXPECT_EQ(core_->phase(), vhstatus_inited);
}

TEST_F(Core, AStartTheDriverRefusesOrTheMixCannotTakeLeavesNoBuffers) {
  struct Case {
    const char* name;
    const char* answers;
    DWORD sample_type, buffer_size;
    ASIOError result;
  };
  const Case cases[] = {
      {"the driver's start fails", "start=-999", ASIOSTInt24LSB, 256, ASE_HWMalfunction},
      {"32-bit samples", "", ASIOSTInt32LSB, 256, ASE_InvalidMode},
      {"a size that is no multiple of four", "", ASIOSTInt24LSB, 18, ASE_InvalidMode},
      {"a size beyond 4096", "", ASIOSTInt24LSB, 8192, ASE_InvalidMode},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(fake_setting(WSTR("answers"), c.answers));
    ASSERT_TRUE(fake_setting(WSTR("sample_type"), c.sample_type));
    ASSERT_TRUE(fake_setting(WSTR("buffer_size"), c.buffer_size));
    make();
    ASSERT_EQ(core_->vasio_init(), ASIOTrue) << c.name;
    EXPECT_EQ(core_->vasio_start(), c.result) << c.name;
    EXPECT_EQ(core_->m_mixer_state, vaudio_init) << c.name;
    EXPECT_EQ(core_->phase(), vhstatus_inited) << c.name << ": no buffers left";
    core_->vasio_exit();
  }
}

TEST_F(Core, TheDriversMessagesGetTheEnginesAnswers) {
  make();
  auto ask = [&](int32_t selector, int32_t value) {
    return core_->device_callbacks.asioMessage(selector, value, nullptr, nullptr);
  };
  for (int32_t supported : {kAsioSelectorSupported, kAsioEngineVersion, kAsioResetRequest, kAsioSupportsTimeInfo})
    EXPECT_EQ(ask(kAsioSelectorSupported, supported), 1) << supported;
  EXPECT_EQ(ask(kAsioSelectorSupported, 5), 0);
  EXPECT_EQ(ask(kAsioEngineVersion, 0), 2);
  EXPECT_EQ(ask(kAsioSupportsTimeInfo, 0), 1);
  EXPECT_EQ(ask(99, 0), 0) << "unhandled selectors answer 0";
  // A reset request only marks it; the client hears of it from the window thread.
  EXPECT_EQ(ask(kAsioResetRequest, 0), 1);
  EXPECT_EQ(core_->reset_pending, 1);
  EXPECT_EQ(g_client_resets, 0);
  core_->m_vasio_state = vaudio_init;
  core_->run_reset_request();
  EXPECT_EQ(core_->reset_pending, 0);
  EXPECT_EQ(g_client_resets, 1);
  EXPECT_EQ(core_->phase(), vhstatus_closed) << "a reset while closed opens nothing";
}

}  // namespace
