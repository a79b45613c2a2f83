// Cvhost against the host tests' fake ASIO driver registered under the device
// driver's name: what each state allows, ASE_SUCCESS as success, the ordered
// close on ASE_NotPresent from a call and from the buffer switch, and the
// bounded waits for callbacks.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <sstream>
#include <string>
#include <vector>

#include "asio_host/xqvasiohost.h"
#include "mixer/cvhost.h"
#include "mixer/engine_messages.h"
#include "tests/asio_host/asio_test_util.h"
#include "tests/asio_host/fake_asio.h"
#include "tests/mixer/log_lines.h"
#include "tests/testlib/handles.h"

namespace {

using namespace xqt::asio;
namespace fake = xqt::fake;
namespace elog = xqt::enginelog;
using Lines = std::vector<std::string>;

// Casting through void (*)() keeps the compiler from warning about a cast between unlike function
// types. A name the module does not export gives null, so the caller has to check the result.
template <typename F>
F proc(HMODULE module, const char* name) {
  return reinterpret_cast<F>(reinterpret_cast<void (*)()>(GetProcAddress(module, name)));
}

// The engine's side of the device driver's callbacks, as far as these tests need it.
struct TestCallbacks {
  // ASIO callbacks are plain function pointers with no user argument, so what they need sits in
  // statics. SetUp points host and flags at the current fixture before a driver can call.
  static Cvhost* host;
  static std::atomic<int> resets;
  static std::atomic<DWORD> callback_thread;
  static CallbackFlags* flags;
  // The thread id is stored before VH_OutputReady, because that call may be the one that marks the
  // close and logs its line with this id. The flag spans the whole body, so a close can tell that
  // a callback is still running.
  static void bufferSwitch(int32_t, ASIOBool) {
    flags->enter(cb_bufferSwitch);
    callback_thread = GetCurrentThreadId();
    host->VH_OutputReady();
    flags->leave(cb_bufferSwitch);
  }
  static void sampleRateDidChange(ASIOSampleRate) {}
  // Counts the reset requests for the tests; every selector gets the answer 0.
  static int32_t asioMessage(int32_t selector, int32_t, void*, double*) {
    if (selector == kAsioResetRequest) ++resets;
    return 0;
  }
  static ASIOTime* bufferSwitchTimeInfo(ASIOTime*, int32_t index, ASIOBool direct) {
    bufferSwitch(index, direct);
    return nullptr;
  }
};
Cvhost* TestCallbacks::host = nullptr;
std::atomic<int> TestCallbacks::resets{0};
std::atomic<DWORD> TestCallbacks::callback_thread{0};
CallbackFlags* TestCallbacks::flags = nullptr;

// Filled by position, so the order must stay that of the ASIOCallbacks fields.
ASIOCallbacks g_callbacks = {TestCallbacks::bufferSwitch, TestCallbacks::sampleRateDidChange,
                             TestCallbacks::asioMessage, TestCallbacks::bufferSwitchTimeInfo};

class VHost : public ::testing::Test {
 protected:
  void SetUp() override {
    NAH_unload();
    clear_drivers();
    path_ = beside_program(fake::kFileName);
    // This reference keeps the fake driver's module mapped until TearDown, so its call log can
    // still be read after the host has released the driver.
    module_ = LoadLibraryW(path_.c_str());
    ASSERT_NE(module_, nullptr);
    call_log_ = proc<fake::CallLogFn>(module_, fake::kCallLog);
    clear_log_ = proc<fake::ClearLogFn>(module_, fake::kClearLog);
    ASSERT_TRUE(call_log_ && clear_log_);
    ASSERT_TRUE(add_driver(WSTR("XQ-Lark & XQ-Wren"), fake::kClsidText, WSTR("XQ-Lark & XQ-Wren"), path_));
    clear_log_();
    // The host and the callbacks must share one set of flags: bufferSwitch sets them, and the
    // host's waits look at them.
    host_.m_in_callback = &flags_;
    TestCallbacks::host = &host_;
    TestCallbacks::flags = &flags_;
    TestCallbacks::resets = 0;
    // Drops the lines logged so far, so a test finds only its own.
    elog::take();
  }
  // The host closes first, while the driver's code is still mapped; freeing the module earlier
  // could leave calls into unmapped code.
  void TearDown() override {
    host_.VH_close_in_order();
    NAH_unload();
    if (module_) FreeLibrary(module_);
  }
  // Reading also empties the log, so each expectation covers only the calls since the last one. A
  // bare calls() throws away the setup's lines.
  Lines calls() {
    Lines lines = fake::call_log_lines(call_log_);
    clear_log_();
    return lines;
  }
  // Climbs one state per call: closed to opened by VH_load, to loaded by VH_loadAsioDriver, to
  // inited by VH_Init.
  void open_to_inited() {
    host_.VH_load();
    ASSERT_TRUE(host_.VH_loadAsioDriver());
    ASSERT_EQ(host_.VH_Init(), ASIOTrue);
    ASSERT_EQ(host_.phase(), vhstatus_inited);
  }
  // Asks for input channel 0 and output channel 0 with 256 frames. The null pointers are places
  // for the driver to put its buffers.
  void create_buffers() {
    infos_[0] = {ASIOTrue, 0, {nullptr, nullptr}};
    infos_[1] = {ASIOFalse, 0, {nullptr, nullptr}};
    ASSERT_EQ(host_.VH_CreateBuffers(infos_, 2, 256, &g_callbacks), ASE_OK);
  }

  wstr path_;
  HMODULE module_ = nullptr;
  fake::CallLogFn call_log_ = nullptr;
  fake::ClearLogFn clear_log_ = nullptr;
  // Declared before host_, so it is destroyed after it: the host holds a pointer to these flags.
  CallbackFlags flags_;
  Cvhost host_;
  ASIOBufferInfo infos_[2] = {};
};

TEST_F(VHost, EachOperationIsRefusedBelowItsStateWithoutALibraryCall) {
  ASIOSampleRate rate = 0;
  int32_t a = 0, b = 0, c = 0, d = 0;
  ASIOChannelInfo info{};
  ASIOSamples pos{};
  ASIOTimeStamp stamp{};
  struct Op {
    const char* name;
    int32_t needs;  // lowest state that allows it
    std::function<ASIOError()> call;
  };
  const std::vector<Op> ops = {
      {"GetBufferSize", vhstatus_inited, [&] { return host_.VH_GetBufferSize(&a, &b, &c, &d); }},
      {"GetChannels", vhstatus_inited, [&] { return host_.VH_GetChannels(&a, &b); }},
      {"GetChannelInfo", vhstatus_inited, [&] { return host_.VH_GetChannelInfo(&info); }},
      {"GetSampleRate", vhstatus_inited, [&] { return host_.VH_GetSampleRate(&rate); }},
      {"SetSampleRate", vhstatus_inited, [&] { return host_.VH_SetSampleRate(48000); }},
      {"Future", vhstatus_inited, [&] { return host_.VH_Future(kAsioEnableTimeCodeRead, nullptr); }},
      {"CreateBuffers", vhstatus_inited, [&] { return host_.VH_CreateBuffers(infos_, 2, 256, &g_callbacks); }},
      {"Exit", vhstatus_inited, [&] { return host_.VH_Exit(); }},
      {"Start", vhstatus_buffer, [&] { return host_.VH_Start(); }},
      {"GetLatencies", vhstatus_buffer, [&] { return host_.VH_GetLatencies(&a, &b); }},
      {"DisposeBuffers", vhstatus_buffer, [&] { return host_.VH_DisposeBuffers(); }},
      {"GetSamplePosition", vhstatus_start, [&] { return host_.VH_GetSamplePosition(&pos, &stamp); }},
      {"Stop", vhstatus_start, [&] { return host_.VH_Stop(); }},
  };
  // Calls the operations whose needed state lies above `phase`, which relies on the state
  // constants rising from closed to start. In vhstatus_buffer, for example, only GetSamplePosition
  // and Stop are tried.
  auto refused_below = [&](int32_t phase) {
    for (const Op& op : ops) {
      if (op.needs <= phase) continue;
      EXPECT_EQ(op.call(), ASE_InvalidParameter) << op.name << " in " << vh_status_name(phase);
      EXPECT_EQ(host_.phase(), phase) << op.name;
    }
    // Kept out of the table because its refusal is 0, not ASE_InvalidParameter.
    EXPECT_EQ(host_.VH_OutputReady(), 0);
    // The empty call log shows that the host itself refused and the driver was never asked.
    EXPECT_EQ(calls(), Lines{}) << vh_status_name(phase);
  };
  refused_below(vhstatus_closed);
  EXPECT_FALSE(host_.VH_loadAsioDriver());
  EXPECT_EQ(host_.VH_Init(), ASIOFalse);
  host_.VH_removeCurrentDriver();  // nothing happens while closed
  EXPECT_EQ(host_.phase(), vhstatus_closed);
  host_.VH_load();
  host_.VH_load();  // a second load while opened does nothing
  EXPECT_EQ(host_.phase(), vhstatus_opened);
  refused_below(vhstatus_opened);
  ASSERT_TRUE(host_.VH_loadAsioDriver());
  EXPECT_EQ(calls(), Lines{"create XQ Fake ASIO"});
  host_.VH_unload();  // nothing happens while loaded
  EXPECT_EQ(host_.phase(), vhstatus_loaded);
  ASSERT_EQ(host_.VH_Init(), ASIOTrue);
  // Drops what VH_Init made the driver log; refused_below expects an empty log.
  calls();
  refused_below(vhstatus_inited);
  create_buffers();
  EXPECT_EQ(host_.phase(), vhstatus_buffer);
  EXPECT_EQ(host_.m_vh_callbacks, &g_callbacks);
  calls();
  refused_below(vhstatus_buffer);
  // Down again: each step moves the state, whatever the answer.
  EXPECT_EQ(host_.VH_DisposeBuffers(), ASE_OK);
  EXPECT_EQ(host_.phase(), vhstatus_inited);
  EXPECT_EQ(host_.m_vh_callbacks, &g_callbacks);  // kept after dispose
  host_.VH_Exit();
  EXPECT_EQ(host_.phase(), vhstatus_loaded);
  host_.VH_removeCurrentDriver();
  EXPECT_EQ(host_.phase(), vhstatus_opened);
  host_.VH_unload();
  EXPECT_EQ(host_.phase(), vhstatus_closed);
  // Four steps down leave only two driver lines; the other steps show in the phase alone.
  EXPECT_EQ(calls(), (Lines{"disposeBuffers", "release XQ Fake ASIO"}));
}

TEST_F(VHost, SuccessAnswersCountAsSuccessAndStopMovesDownAnyway) {
  // The numbers are ASIO results: 1061701536 is ASE_SUCCESS and -999 is ASE_HWMalfunction.
  // ASE_SUCCESS is not ASE_OK (0), so a host that took only 0 as success would not move its state
  // up here.
  ASSERT_TRUE(fake_setting(WSTR("answers"), "createBuffers=1061701536,start=1061701536,stop=-999"));
  open_to_inited();
  infos_[0] = {ASIOTrue, 0, {nullptr, nullptr}};
  EXPECT_EQ(host_.VH_CreateBuffers(infos_, 1, 256, &g_callbacks), ASE_SUCCESS);
  EXPECT_EQ(host_.phase(), vhstatus_buffer);
  EXPECT_EQ(host_.VH_Start(), ASE_SUCCESS);
  EXPECT_EQ(host_.phase(), vhstatus_start);
  // The driver's error is handed back, yet the state still goes from start to buffer.
  EXPECT_EQ(host_.VH_Stop(), ASE_HWMalfunction);
  EXPECT_EQ(host_.phase(), vhstatus_buffer);
}

TEST_F(VHost, NotPresentInInitedClosesInOrderWithoutAResetRequest) {
  ASSERT_TRUE(fake_setting(WSTR("answers"), "getSampleRate=-1000"));
  open_to_inited();
  calls();
  elog::take();
  ASIOSampleRate rate = 0;
  const auto t0 = std::chrono::steady_clock::now();
  // The close runs inside this call, on this thread: the state is already closed when it returns.
  EXPECT_EQ(host_.VH_GetSampleRate(&rate), ASE_NotPresent);
  const auto took = std::chrono::steady_clock::now() - t0;
  EXPECT_EQ(host_.phase(), vhstatus_closed);
  EXPECT_EQ(TestCallbacks::resets, 0);
  // No stop or disposeBuffers reaches the driver, since both need a state above inited.
  EXPECT_EQ(calls(), (Lines{"getSampleRate", "release XQ Fake ASIO"}));
  // The pauses after dispose, exit and removal are part of the order.
  EXPECT_GE(took, std::chrono::milliseconds(60));
  Lines log = elog::take();
  // VH_Stop and VH_DisposeBuffers are entered and logged even from inited, where they are refused;
  // VH_Exit is the first step that moves the state.
  EXPECT_TRUE(elog::in_order(log, {"Cvhost::VH_force_close -> ---------------------------------------",
                                   "Cvhost::VH_Stop->", "Cvhost::VH_force_closewait->", "Cvhost::VH_force_closewait<-",
                                   "Cvhost::VH_DisposeBuffers->", "Cvhost::VH_Exit->",
                                   "Cvhost::VH_Exit before m_phase:vhstatus_inited",
                                   "Cvhost::VH_Exit after m_phase:vhstatus_loaded", "Cvhost::VH_removeCurrentDriver->",
                                   "Cvhost::VH_unload->", "Cvhost::VH_unload after m_phase:vhstatus_closed",
                                   "Cvhost::VH_force_close <- ---------------------------------------"}));
  // Afterwards every step on the way is refused or does nothing.
  EXPECT_EQ(host_.VH_Start(), ASE_InvalidParameter);
  EXPECT_EQ(calls(), Lines{});
}

TEST_F(VHost, NotPresentWhileStartedStopsResetsAndCloses) {
  ASSERT_TRUE(fake_setting(WSTR("answers"), "getSamplePosition=-1000"));
  open_to_inited();
  create_buffers();
  ASSERT_EQ(host_.VH_Start(), ASE_OK);
  calls();
  ASIOSamples pos{};
  ASIOTimeStamp stamp{};
  EXPECT_EQ(host_.VH_GetSamplePosition(&pos, &stamp), ASE_NotPresent);
  EXPECT_EQ(host_.phase(), vhstatus_closed);
  // Buffers were created with g_callbacks, so the close has a client to ask for a reset, and asks
  // once.
  EXPECT_EQ(TestCallbacks::resets, 1);
  EXPECT_EQ(calls(), (Lines{"getSamplePosition", "stop", "disposeBuffers", "release XQ Fake ASIO"}));
}

// The engine window's part, played by this thread: WM_APP_FORCE_CLOSE runs the marked close.
LRESULT CALLBACK close_window_proc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
  if (msg == WM_APP_FORCE_CLOSE) {
    TestCallbacks::host->VH_run_marked_close();
    return 0;
  }
  return DefWindowProcW(hwnd, msg, wp, lp);
}

TEST_F(VHost, NotPresentFromOutputReadyIsMarkedThereAndClosedOnTheWindowThread) {
  ASSERT_TRUE(fake_setting(WSTR("answers"), "outputReady=-1000"));
  WNDCLASSW wc{};
  wc.lpfnWndProc = close_window_proc;
  wc.lpszClassName = WSTR("cvhost_test_window");
  RegisterClassW(&wc);
  // A message-only window belongs to the thread that creates it, so its procedure runs only when
  // the loop below dispatches.
  HWND window = CreateWindowExW(0, wc.lpszClassName, WSTR(""), 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, nullptr, nullptr);
  ASSERT_NE(window, nullptr);
  // Set before the driver starts, so the first buffer switch that marks a close already has a
  // window to notify.
  host_.VH_set_window(window);
  open_to_inited();
  create_buffers();
  ASSERT_EQ(host_.VH_Start(), ASE_OK);
  MSG msg;
  const DWORD deadline = GetTickCount() + 30000;
  while (host_.phase() != vhstatus_closed && GetTickCount() < deadline) {
    // Wakes on new input or after 100 ms, so the state and the deadline are looked at again even
    // without messages. The inner loop empties the queue, because messages left there would not
    // count as new input.
    if (MsgWaitForMultipleObjects(0, nullptr, FALSE, 100, QS_ALLINPUT) == WAIT_OBJECT_0)
      while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) DispatchMessageW(&msg);
  }
  ASSERT_EQ(host_.phase(), vhstatus_closed);
  EXPECT_FALSE(host_.VH_close_marked());
  EXPECT_EQ(TestCallbacks::resets, 1);
  Lines log = elog::take();
  char callback_tid[32], window_tid[32];
  std::snprintf(callback_tid, sizeof callback_tid, "[Ti:%x]", static_cast<unsigned>(TestCallbacks::callback_thread));
  std::snprintf(window_tid, sizeof window_tid, "[Ti:%x]", static_cast<unsigned>(GetCurrentThreadId()));
  int marked = elog::find(log, "Cvhost::VH_OutputReady err:-1000 or_times:");
  ASSERT_GE(marked, 0);
  EXPECT_NE(log[marked].find(callback_tid), std::string::npos) << log[marked];
  // Searches on from the line after the first hit; -1 means no second one.
  EXPECT_EQ(elog::find(log, "Cvhost::VH_OutputReady err:-1000", marked + 1), -1) << "marked once";
  int closed = elog::find(log, "Cvhost::VH_force_close ->");
  ASSERT_GT(closed, marked);
  EXPECT_NE(log[closed].find(window_tid), std::string::npos) << log[closed];
  // The host outlives the window, so it must let go of the handle before the window is destroyed.
  host_.VH_set_window(nullptr);
  DestroyWindow(window);
}

TEST(CallbackWait, ACallbackOfAnotherThreadIsWaitedForAtMostTwoSecondsTheOwnNever) {
  CallbackFlags flags;
  // This flag stays set to the end of the test. A wait on the thread's own callback could never
  // finish, so it must not count.
  flags.enter(cb_asioMessage);  // this thread's own callback
  EXPECT_TRUE(wait_callbacks_left(flags, "test"));
  std::atomic<bool> release{false};
  xqt::Thread other([&] {
    flags.enter(cb_bufferSwitch);
    while (!release) Sleep(5);
    flags.leave(cb_bufferSwitch);
  });
  while (!flags.flag[cb_bufferSwitch]) Sleep(1);
  elog::take();
  const auto t0 = std::chrono::steady_clock::now();
  // Only the other thread's bufferSwitch flag can hold this wait, and it stays set until
  // `release`, so the wait has to run to its limit.
  EXPECT_FALSE(wait_callbacks_left(flags, "CallbackWait"));
  // The limit is counted in system ticks, which may run up to one tick behind this clock.
  EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(kCallbackWaitLimitMs - 20));
  EXPECT_GE(elog::find(elog::take(), "CallbackWait a callback still runs after 2000 ms"), 0);
  release = true;
  other.join();
  EXPECT_TRUE(wait_callbacks_left(flags, "test"));
  // The same bounded wait on a single byte: still nonzero after 50 ms gives false, zero gives
  // true.
  std::atomic<uint8_t> byte{1};
  EXPECT_FALSE(wait_byte_clear(byte, "byte", 50));
  byte = 0;
  EXPECT_TRUE(wait_byte_clear(byte, "byte", 50));
}

}  // namespace
