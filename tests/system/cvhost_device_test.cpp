// The engine's device ASIO host with the real device ASIO driver on the USB
// audio stand-in: an unplug mid-stream ends, through the ASE_NotPresent that
// follows, in one ordered close without a hang, and after re-plugging a new
// VH_load .. VH_Start streams again.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "mixer/cvhost.h"
#include "mixer/engine_messages.h"
#include "tests/mixer/log_lines.h"
#include "tests/platform/device_fixture.h"
#include "tests/system/asio_host.h"

namespace {

namespace elog = xqt::enginelog;

Cvhost* g_host = nullptr;
CallbackFlags g_flags;
std::atomic<long> g_switches{0};
std::atomic<int> g_resets{0};

void on_switch(int32_t, ASIOBool) {
  g_flags.enter(cb_bufferSwitch);
  ++g_switches;
  g_host->VH_OutputReady();
  g_flags.leave(cb_bufferSwitch);
}
void on_rate(ASIOSampleRate) {}
int32_t on_message(int32_t selector, int32_t, void*, double*) {
  if (selector == kAsioResetRequest) ++g_resets;
  return selector == kAsioEngineVersion ? 2 : 0;
}
ASIOTime* on_switch_time(ASIOTime*, int32_t index, ASIOBool direct) {
  on_switch(index, direct);
  return nullptr;
}
ASIOCallbacks g_callbacks = {on_switch, on_rate, on_message, on_switch_time};

LRESULT CALLBACK window_proc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
  if (msg == WM_APP_FORCE_CLOSE) {
    g_host->VH_run_marked_close();
    return 0;
  }
  return DefWindowProcW(hwnd, msg, wp, lp);
}

class DeviceHost : public xqt::DeviceTest {
 protected:
  void SetUp() override {
    DeviceTest::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_EQ(xqt::register_driver(), S_OK);
    RegDeleteTreeW(HKEY_CURRENT_USER, u"SOFTWARE\\Sevrin\\XQ-Lark & XQ-Wren");
    g_host = &host_;
    host_.m_in_callback = &g_flags;
    WNDCLASSW wc{};
    wc.lpfnWndProc = window_proc;
    wc.lpszClassName = u"cvhost_device_test";
    RegisterClassW(&wc);
    window_ = CreateWindowExW(0, wc.lpszClassName, u"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, nullptr, nullptr);
    host_.VH_set_window(window_);
  }
  void TearDown() override {
    host_.VH_close_in_order();
    host_.VH_set_window(nullptr);
    if (window_) DestroyWindow(window_);
    DeviceTest::TearDown();
  }
  // VH_load .. VH_Start on every channel; true when the buffer switches come.
  bool open_and_start() {
    host_.VH_load();
    if (!host_.VH_loadAsioDriver() || !host_.VH_Init()) return false;
    int32_t in = 0, out = 0, min = 0, max = 0, pref = 0, gran = 0;
    if (host_.VH_GetChannels(&in, &out) != ASE_OK || host_.VH_GetBufferSize(&min, &max, &pref, &gran) != ASE_OK)
      return false;
    infos_.clear();
    for (int32_t c = 0; c < in; ++c) infos_.push_back({ASIOTrue, c, {nullptr, nullptr}});
    for (int32_t c = 0; c < out; ++c) infos_.push_back({ASIOFalse, c, {nullptr, nullptr}});
    if (host_.VH_CreateBuffers(infos_.data(), static_cast<int32_t>(infos_.size()), pref, &g_callbacks) != ASE_OK)
      return false;
    if (host_.VH_Start() != ASE_OK) return false;
    const long before = g_switches;
    return xqt::AsioHost::wait_for([&] { return g_switches >= before + 10; }, 30000);
  }
  // Pumps the window's messages (a close marked in the buffer switch runs there).
  void pump() {
    MSG m;
    while (PeekMessageW(&m, nullptr, 0, 0, PM_REMOVE)) DispatchMessageW(&m);
  }

  Cvhost host_;
  HWND window_ = nullptr;
  std::vector<ASIOBufferInfo> infos_;
};

TEST_F(DeviceHost, AnUnplugMidStreamEndsInOneOrderedCloseAndARePlugStreamsAgain) {
  ASSERT_FALSE(standin.plug("wren").empty());
  ASSERT_TRUE(open_and_start());
  elog::take();
  g_resets = 0;
  standin.cmd("unplug");
  // The driver's stream fails and it asks its host for a reset; the host's
  // stop then meets the missing device.
  ASSERT_TRUE(xqt::AsioHost::wait_for([&] {
    pump();
    return g_resets > 0 || host_.phase() == vhstatus_closed;
  }, 30000));
  pump();
  if (host_.phase() != vhstatus_closed) {
    EXPECT_EQ(host_.VH_Stop(), ASE_NotPresent);
  }
  EXPECT_EQ(host_.phase(), vhstatus_closed);
  std::vector<std::string> log = elog::take();
  const int first = elog::find(log, "Cvhost::VH_force_close -> ");
  ASSERT_GE(first, 0);
  EXPECT_EQ(elog::find(log, "Cvhost::VH_force_close -> ", first + 1), -1) << "one close";
  EXPECT_TRUE(elog::in_order(log, {"Cvhost::VH_force_close -> ", "Cvhost::VH_Stop->", "Cvhost::VH_DisposeBuffers->",
                                   "Cvhost::VH_Exit->", "Cvhost::VH_removeCurrentDriver->", "Cvhost::VH_unload->",
                                   "Cvhost::VH_force_close <- "}));
  // The driver's own request, and the one the close passes on.
  EXPECT_EQ(g_resets, 2);

  ASSERT_FALSE(standin.plug("wren").empty());
  EXPECT_TRUE(open_and_start()) << "the driver streams again after re-plugging";
}

}  // namespace
