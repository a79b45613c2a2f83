// The settings-watch loop on its own thread: a change of the settings key,
// signalled through SettingsChangedEvent, reaches the driver as a reset
// request (host has buffers) or as a new device configuration (no buffers).
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "device_asio/reg_util.h"
#include "tests/device_asio/reg_helpers.h"

namespace {

// Stands for the driver object: its current values and a log of what the loop did.
class FakeDriver : public ISettingsWatchTarget {
 public:
  FakeDriver() {
    InitializeCriticalSection(&mutex_);
    handled_ = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  }
  ~FakeDriver() {
    CloseHandle(handled_);
    DeleteCriticalSection(&mutex_);
  }
  void LockDriver() override { EnterCriticalSection(&mutex_); }
  void UnlockDriver() override {
    LeaveCriticalSection(&mutex_);
    SetEvent(handled_);
  }
  int CurrentBufferSizeIndex() override { return index; }
  DWORD CurrentSampleRate() override { return rate; }
  const WCHAR* CurrentSelectedId() override { return selected.c_str(); }
  bool HasHostCallbacks() override { return callbacks; }
  void StoreBufferSizeIndex(int i) override { log("index " + std::to_string(i)); }
  void StoreAppliedRate(DWORD r) override { log("applied " + std::to_string(r)); }
  LONG RequestHostReset(DWORD reason) override {
    log("reset " + std::to_string(reason));
    return 1;
  }
  void ChooseDevice() override { log("choose"); }

  std::vector<std::string> take() {
    std::lock_guard<std::mutex> l(logMutex_);
    std::vector<std::string> out;
    out.swap(calls_);
    return out;
  }
  // Waits until the loop has handled one change.
  bool wait_handled() { return WaitForSingleObject(handled_, 10000) == WAIT_OBJECT_0; }

  int index = 3;
  DWORD rate = 44100;
  std::u16string selected = u"USB\\VID_F5E7&PID_0101&MI_00\\7&1";
  bool callbacks = false;

 private:
  void log(const std::string& s) {
    std::lock_guard<std::mutex> l(logMutex_);
    calls_.push_back(s);
  }
  CRITICAL_SECTION mutex_;
  HANDLE handled_;
  std::mutex logMutex_;
  std::vector<std::string> calls_;
};

class SettingsWatch : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(store_.createKey());
    ASSERT_EQ(store_.setSelected(driver_.selected.c_str()), 0);
    ASSERT_TRUE(store_.create_settings_events());
    ASSERT_TRUE(store_.get_settings_event_handles(&context_.aliveEvent, &context_.changedEvent, &context_.stopEvent));
    context_.store = &store_;
    context_.target = &driver_;
    thread_ = CreateThread(nullptr, 0, SettingsWatchThreadProc, &context_, 0, nullptr);
    ASSERT_NE(thread_, nullptr);
    // The loop announces itself through the alive event.
    ASSERT_EQ(WaitForSingleObject(context_.aliveEvent, 10000), WAIT_OBJECT_0);
  }
  void TearDown() override {
    if (thread_) {
      SetEvent(context_.stopEvent);
      EXPECT_EQ(WaitForSingleObject(thread_, 10000), WAIT_OBJECT_0);
      CloseHandle(thread_);
    }
  }
  // A writer's change: write, then signal as the device parameter library does.
  std::vector<std::string> change(DWORD rate, DWORD bufferSize, const std::u16string& selected) {
    EXPECT_EQ(drvt::write_dword(u"sampling_rate", rate), ERROR_SUCCESS);
    EXPECT_EQ(drvt::write_dword(u"buffer_size", bufferSize), ERROR_SUCCESS);
    EXPECT_EQ(store_.setSelected(selected.c_str()), 0);
    signal_settings_changed();
    EXPECT_TRUE(driver_.wait_handled());
    return driver_.take();
  }

  CRegUtil2 store_;
  FakeDriver driver_;
  SettingsWatchContext context_{};
  HANDLE thread_ = nullptr;
};

using Calls = std::vector<std::string>;

TEST_F(SettingsWatch, ARateChangeWithHostBuffersAsksForAResetWithReasonOne) {
  driver_.callbacks = true;
  EXPECT_EQ(change(48000, 256, driver_.selected), (Calls{"applied 48000", "reset 1"}));
}

TEST_F(SettingsWatch, ABufferSizeChangeWithHostBuffersStoresTheIndexAndAsksWithReasonZero) {
  driver_.callbacks = true;
  EXPECT_EQ(change(44100, 64, driver_.selected), (Calls{"index 0", "reset 0"}));
  // Both at once: reason 1 wins.
  EXPECT_EQ(change(96000, 1024, driver_.selected), (Calls{"index 15", "applied 96000", "reset 1"}));
}

TEST_F(SettingsWatch, AChangedSelectionWithHostBuffersOnlyAsksForAReset) {
  driver_.callbacks = true;
  EXPECT_EQ(change(44100, 256, u"USB\\VID_F5E7&PID_0102&MI_00\\7&2"), (Calls{"reset 0"}));
  // The comparison is exact: another letter case is a change too.
  EXPECT_EQ(change(44100, 256, u"usb\\vid_f5e7&pid_0101&mi_00\\7&1"), (Calls{"reset 0"}));
}

TEST_F(SettingsWatch, WithoutHostBuffersTheDeviceIsChosenAnew) {
  EXPECT_EQ(change(48000, 256, driver_.selected), (Calls{"choose"}));
}

TEST_F(SettingsWatch, ASignalWithoutAChangeDoesNothing) {
  driver_.callbacks = true;
  EXPECT_EQ(change(44100, 256, driver_.selected), Calls{});
  driver_.callbacks = false;
  EXPECT_EQ(change(44100, 256, driver_.selected), Calls{});
}

TEST_F(SettingsWatch, APanelWriteWithoutSignalReachesTheDriverOnlyAtTheNextSignal) {
  driver_.callbacks = true;
  ASSERT_EQ(drvt::write_dword(u"buffer_size", 512), ERROR_SUCCESS);
  EXPECT_FALSE(WaitForSingleObject(context_.changedEvent, 0) == WAIT_OBJECT_0);
  EXPECT_EQ(driver_.take(), Calls{});
  signal_settings_changed();
  ASSERT_TRUE(driver_.wait_handled());
  EXPECT_EQ(driver_.take(), (Calls{"index 7", "reset 0"}));
}

TEST_F(SettingsWatch, TheAliveEventIsResetWhenTheLoopEnds) {
  SetEvent(context_.stopEvent);
  ASSERT_EQ(WaitForSingleObject(thread_, 10000), WAIT_OBJECT_0);
  CloseHandle(thread_);
  thread_ = nullptr;
  EXPECT_EQ(WaitForSingleObject(context_.aliveEvent, 0), static_cast<DWORD>(WAIT_TIMEOUT));
  EXPECT_EQ(driver_.take(), Calls{});
}

TEST(SettingsWatchStart, AMissingHandleEndsTheLoopAtOnceWithoutAnnouncingIt) {
  HANDLE alive = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  HANDLE stop = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  CRegUtil2 store;
  SettingsWatchContext context{alive, nullptr, stop, &store, nullptr};
  SettingsWatchLoop(context);
  EXPECT_EQ(WaitForSingleObject(alive, 0), static_cast<DWORD>(WAIT_TIMEOUT));
  EXPECT_EQ(SettingsWatchThreadProc(nullptr), 1u);
  CloseHandle(alive);
  CloseHandle(stop);
}

}  // namespace
