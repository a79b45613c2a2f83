// The registry watch: a new rate in the device settings key reaches the
// window once; the same rate or a value of another type nothing; a key made
// after the watch started is found.
#include <gtest/gtest.h>

#include <vector>

#include "common/device_settings.h"
#include "common/xq_names.h"
#include "mixer/engine_messages.h"
#include "mixer/registry_watch.h"
#include "tests/testlib/handles.h"

namespace {

// Filled by rate_proc, which runs on the test's own thread while pump dispatches, so it needs no
// lock.
std::vector<LPARAM> g_rates;

LRESULT CALLBACK rate_proc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
  if (msg == WM_APP_RATE_CHANGED) {
    g_rates.push_back(lp);
    return 0;
  }
  return DefWindowProcW(hwnd, msg, wp, lp);
}

// Pumps this thread's messages for `ms`.
void pump(DWORD ms) {
  const DWORD until = GetTickCount() + ms;
  MSG m;
  // The signed difference stays right when the tick count wraps: with `until` at 0x11C and the
  // count at 0xFFFFFFF8, it is 292, not a huge negative number.
  while (static_cast<LONG>(until - GetTickCount()) > 0) {
    // Waits at most 20 ms at a time, so the deadline is checked even if no message comes.
    MsgWaitForMultipleObjects(0, nullptr, FALSE, 20, QS_ALLINPUT);
    while (PeekMessageW(&m, nullptr, 0, 0, PM_REMOVE)) DispatchMessageW(&m);
  }
}

// `n` is the total since SetUp, not the number still to come. It returns as soon as that is
// reached, so a surplus message shows only after a further pump.
bool pump_until(size_t n, DWORD ms = 10000) {
  const DWORD until = GetTickCount() + ms;
  while (g_rates.size() < n && static_cast<LONG>(until - GetTickCount()) > 0) pump(20);
  return g_rates.size() >= n;
}

void set_rate(DWORD rate) {
  HKEY k;
  ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, DEVICE_SETTINGS_KEY_PATH, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &k,
                            nullptr),
            ERROR_SUCCESS);
  RegSetValueExW(k, kSettingSamplingRate.name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&rate), sizeof rate);
  RegCloseKey(k);
}

// Replaces the value under the same name with a string; the size includes the terminating null.
void set_text_rate() {
  HKEY k;
  ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, DEVICE_SETTINGS_KEY_PATH, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &k,
                            nullptr),
            ERROR_SUCCESS);
  const WCHAR text[] = WSTR("96000");
  RegSetValueExW(k, kSettingSamplingRate.name, 0, REG_SZ, reinterpret_cast<const BYTE*>(text), sizeof text);
  RegCloseKey(k);
}

class Watch : public ::testing::Test {
 protected:
  void SetUp() override {
    RegDeleteTreeW(HKEY_CURRENT_USER, DEVICE_SETTINGS_KEY_PATH);
    g_rates.clear();
    WNDCLASSW wc{};
    wc.lpfnWndProc = rate_proc;
    wc.lpszClassName = WSTR("registry_watch_test");
    RegisterClassW(&wc);
    window_ = CreateWindowExW(0, wc.lpszClassName, WSTR(""), 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, nullptr, nullptr);
    target_ = window_;
  }
  // Apart from SetUp, so that each test chooses what the registry holds when the watch begins.
  void start() { thread_ = CreateThread(nullptr, 0, registry_watch_thread, &args_, 0, nullptr); }
  void TearDown() override {
    // The thread must end before the window and the members that args_ points to go away.
    SetEvent(stop_);
    if (thread_) {
      EXPECT_EQ(WaitForSingleObject(thread_, 10000), WAIT_OBJECT_0);
      CloseHandle(thread_);
    }
    DestroyWindow(window_);
    RegDeleteTreeW(HKEY_CURRENT_USER, DEVICE_SETTINGS_KEY_PATH);
  }
  HWND window_ = nullptr;
  std::atomic<HWND> target_{nullptr};
  xqt::Handle stop_{CreateEventW(nullptr, TRUE, FALSE, nullptr)};
  // Declared after stop_, since members are initialised in this order and the handle is read here.
  RegistryWatchArgs args_{&target_, stop_};
  HANDLE thread_ = nullptr;
};

TEST_F(Watch, ANewRatePostsOnceTheSameRateOrATextValueNothing) {
  set_rate(44100);
  start();
  pump(300);
  set_rate(44100);  // the rate it started with
  pump(300);
  EXPECT_TRUE(g_rates.empty());
  set_rate(48000);
  ASSERT_TRUE(pump_until(1));
  set_rate(48000);
  set_text_rate();
  pump(500);
  set_rate(96000);
  ASSERT_TRUE(pump_until(2));
  // Leaves time for a repeated 96000 to arrive, which pump_until would not have waited for.
  pump(200);
  EXPECT_EQ(g_rates, (std::vector<LPARAM>{48000, 96000}));
}

TEST_F(Watch, AKeyMadeAfterTheStartIsFound) {
  start();
  // Gives the watch time to start while the key is still absent.
  pump(300);
  set_rate(88200);
  ASSERT_TRUE(pump_until(1));
  EXPECT_EQ(g_rates, std::vector<LPARAM>{88200});
}

}  // namespace
