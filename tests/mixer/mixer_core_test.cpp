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
#include "mixer/engine_messages.h"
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
std::atomic<int> g_client_switches{0};
// A host that resets inside its callback: its stop reaches the engine on
// another thread (the function pipe's) while the request is still being answered.
std::atomic<bool> g_stop_on_reset{false};
std::atomic<int> g_stops_done{0};
DWORD WINAPI client_stop_thread(LPVOID) {
  CMixerCore::instance()->vasio_stop();
  return 0;
}
int32_t client_message(int32_t selector, int32_t, void*, double*) {
  if (selector != kAsioResetRequest) return 0;
  ++g_client_resets;
  if (g_stop_on_reset) {
    HANDLE t = CreateThread(nullptr, 0, client_stop_thread, nullptr, 0, nullptr);
    if (t && WaitForSingleObject(t, 5000) == WAIT_OBJECT_0) ++g_stops_done;
    if (t) CloseHandle(t);
  }
  return 1;
}
void client_switch(int32_t, ASIOBool) { ++g_client_switches; }
void client_rate(ASIOSampleRate) {}
ASIOTime* client_switch_time(ASIOTime*, int32_t, ASIOBool) {
  ++g_client_switches;
  return nullptr;
}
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
    g_client_switches = 0;
    g_stop_on_reset = false;
    g_stops_done = 0;
  }
  void make() {
    core_ = std::make_unique<CMixerCore>();
    core_->m_vasio_callbacks = &g_client;
    clear_log_();
    elog::take();
  }
  void TearDown() override {
    if (core_) core_->VH_close_in_order();
    if (window_) DestroyWindow(window_);
    core_.reset();
    NAH_unload();
    if (module_) FreeLibrary(module_);
  }
  Lines calls() {
    Lines lines = fake::call_log_lines(call_log_);
    clear_log_();
    return lines;
  }
  int count(const Lines& lines, const std::string& prefix) {
    int n = 0;
    for (const std::string& l : lines) n += l.rfind(prefix, 0) == 0;
    return n;
  }
  // The engine window's part, played by this thread: the reset and the forced
  // close the driver's threads post are carried out here.
  static LRESULT CALLBACK window_proc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
    if (msg == WM_APP_RESET_REQUEST) {
      CMixerCore::instance()->run_reset_request();
      return 0;
    }
    if (msg == WM_APP_FORCE_CLOSE) {
      CCSLock lock(CMixerCore::instance()->m_engine_lock);
      CMixerCore::instance()->VH_run_marked_close();
      return 0;
    }
    return DefWindowProcW(hwnd, msg, wp, lp);
  }
  void make_window() {
    WNDCLASSW wc{};
    wc.lpfnWndProc = window_proc;
    wc.lpszClassName = WSTR("mixer_core_test_window");
    RegisterClassW(&wc);
    window_ = CreateWindowExW(0, wc.lpszClassName, WSTR(""), 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, nullptr, nullptr);
    ASSERT_NE(window_, nullptr);
    core_->VH_set_window(window_);
  }
  // Runs this thread's messages for `ms`, or until `done` holds.
  template <typename Done>
  bool pump(DWORD ms, Done done) {
    const DWORD deadline = GetTickCount() + ms;
    MSG msg;
    for (;;) {
      while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) DispatchMessageW(&msg);
      if (done()) return true;
      if (static_cast<int32_t>(GetTickCount() - deadline) >= 0) return false;
      MsgWaitForMultipleObjects(0, nullptr, FALSE, 20, QS_ALLINPUT);
    }
  }
  void pump(DWORD ms) {
    pump(ms, [] { return false; });
  }
  std::unique_ptr<CMixerCore> core_;
  HWND window_ = nullptr;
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

// The device driver asks for a reset mid-stream: the window thread takes the
// driver back to where it was (a new driver object, which now offers another
// buffer size), the mix goes on at that size and the client hears of it once.
TEST_F(Core, AResetRequestMidStreamIsHandledOnceAndTheMixGoesOnAtTheNewSize) {
  ASSERT_TRUE(fake_setting(WSTR("reset_after"), 20));
  ASSERT_TRUE(fake_setting(WSTR("buffer_size"), 256));
  make();
  make_window();
  ASSERT_EQ(core_->vasio_init(), ASIOTrue);
  // The driver object read its settings when it was made: the next one asks for no reset and offers 128.
  ASSERT_TRUE(fake_setting(WSTR("reset_after"), 0));
  ASSERT_TRUE(fake_setting(WSTR("buffer_size"), 128));
  ASSERT_EQ(core_->vasio_start(), ASE_OK);
  calls();
  ASSERT_TRUE(pump(20000, [] { return g_client_resets > 0; })) << "no reset reached the client";
  // Until it is handled the buffer switch mixes on and sends nothing of it.
  EXPECT_EQ(g_client_resets, 1);
  EXPECT_EQ(core_->reset_pending, 0);
  EXPECT_EQ(core_->m_mixer_state, vaudio_start);
  EXPECT_EQ(core_->phase(), vhstatus_start);
  EXPECT_EQ(core_->m_buffer_size, 128);
  Lines log = calls();
  EXPECT_EQ(count(log, "stop"), 1);
  EXPECT_EQ(count(log, "disposeBuffers"), 1);
  EXPECT_EQ(count(log, "release "), 1);
  EXPECT_EQ(count(log, "create "), 1);
  EXPECT_EQ(count(log, "createBuffers 8 128"), 1);
  EXPECT_EQ(count(log, "start"), 1);
  // The stream runs on: the client's buffer switches keep coming, no second request.
  const int before = g_client_switches;
  EXPECT_TRUE(pump(20000, [&] { return g_client_switches >= before + 20; }));
  pump(200);
  EXPECT_EQ(g_client_resets, 1);

  // Two requests before the window thread gets to them: one reset, one request to the client.
  calls();
  EXPECT_EQ(core_->device_callbacks.asioMessage(kAsioResetRequest, 0, nullptr, nullptr), 1);
  EXPECT_EQ(core_->device_callbacks.asioMessage(kAsioResetRequest, 0, nullptr, nullptr), 1);
  ASSERT_TRUE(pump(20000, [] { return g_client_resets > 1; }));
  pump(200);
  EXPECT_EQ(g_client_resets, 2);
  EXPECT_EQ(count(calls(), "create "), 1);
  EXPECT_EQ(core_->reset_pending, 0);
  EXPECT_EQ(core_->phase(), vhstatus_start);
}

// Who hears of a reset: the client at init or start; the driver goes back to
// the state its users hold, whoever they are.
TEST_F(Core, AResetGoesToTheClientOnlyWhenItIsAtInitOrStart) {
  struct Case {
    const char* name;
    bool client_init, client_start, vdev_start;
    int client_requests;
    int32_t phase;
  };
  const Case cases[] = {
      {"a virtual device alone plays", false, false, true, 0, vhstatus_start},
      {"the client initialised", true, false, false, 1, vhstatus_inited},
      {"the client started beside a virtual device", true, true, true, 1, vhstatus_start},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    make();
    make_window();
    g_client_resets = 0;
    if (c.vdev_start) {
      ASSERT_EQ(core_->vwdm_init(0), ASIOTrue);
      ASSERT_EQ(core_->vwdm_start(0), ASE_OK);
    }
    if (c.client_init) {
      ASSERT_EQ(core_->vasio_init(), ASIOTrue);
    }
    if (c.client_start) {
      ASSERT_EQ(core_->vasio_start(), ASE_OK);
    }
    calls();
    EXPECT_EQ(core_->device_callbacks.asioMessage(kAsioResetRequest, 0, nullptr, nullptr), 1);
    ASSERT_TRUE(pump(20000, [&] { return core_->reset_pending == 0; }));
    pump(100);
    EXPECT_EQ(g_client_resets, c.client_requests);
    EXPECT_EQ(core_->phase(), c.phase);
    Lines log = calls();
    EXPECT_EQ(count(log, "create "), 1);
    EXPECT_EQ(count(log, "start"), c.phase == vhstatus_start ? 1 : 0);
    core_->VH_close_in_order();
    DestroyWindow(window_);
    window_ = nullptr;
    core_.reset();
  }
}

// The client is told after the driver is back and the engine's locks are
// left: a host that stops inside its callback is served, not locked out.
TEST_F(Core, AClientThatStopsWhileItIsToldOfTheResetIsServed) {
  make();
  make_window();
  ASSERT_EQ(core_->vasio_init(), ASIOTrue);
  ASSERT_EQ(core_->vasio_start(), ASE_OK);
  g_stop_on_reset = true;
  EXPECT_EQ(core_->device_callbacks.asioMessage(kAsioResetRequest, 0, nullptr, nullptr), 1);
  ASSERT_TRUE(pump(20000, [] { return g_client_resets > 0; }));
  EXPECT_EQ(g_stops_done, 1) << "the client's stop waited for the reset it was being told of";
  ASSERT_TRUE(pump(20000, [&] { return core_->m_vasio_state == vaudio_init; }));
  EXPECT_EQ(core_->m_mixer_state, vaudio_init);
  EXPECT_EQ(core_->reset_pending, 0);
}

// A driver closed by a -1000 under a running virtual device is closed as the
// engine holds it too, while the user's state stays; the device back, the
// window thread opens and starts it again.
TEST_F(Core, ADriverForceClosedUnderARunningUserIsOpenedAgain) {
  ASSERT_TRUE(fake_setting(WSTR("answers"), "outputReady=-1000"));
  make();
  make_window();
  ASSERT_EQ(core_->vwdm_init(0), ASIOTrue);
  ASSERT_EQ(core_->vwdm_start(0), ASE_OK);
  ASSERT_TRUE(fake_setting(WSTR("answers"), ""));  // the next driver object works
  ASSERT_TRUE(pump(20000, [&] { return core_->phase() == vhstatus_closed; }));
  pump(100);
  EXPECT_EQ(core_->m_mixer_state, vaudio_closed);
  EXPECT_EQ(core_->m_vwdm[0].m_vwdm_state, vaudio_start);
  calls();
  core_->reopen_if_wanted();
  EXPECT_EQ(core_->phase(), vhstatus_start);
  EXPECT_EQ(core_->m_mixer_state, vaudio_start);
  Lines log = calls();
  EXPECT_EQ(count(log, "create "), 1);
  EXPECT_EQ(count(log, "start"), 1);
  // A client that comes now finds it running.
  EXPECT_EQ(core_->vasio_init(), ASIOTrue);
  EXPECT_GE(elog::find(elog::take(), "CMixerCore::mixer_init SXS"), 0);
  core_->reopen_if_wanted();
  EXPECT_EQ(count(calls(), "create "), 0) << "an open driver is left as it is";
}

}  // namespace
