// The engine's device notice on its panel pipe, with the engine as a process
// and the USB audio device stand-in: none at start, one after each plug or
// unplug and one after several changes in quick succession, always after the
// change and with the state the change left, never inside a reply of the gets
// a panel keeps sending meanwhile.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/mixer/engine_install.h"
#include "tests/mixer/panel_client.h"
#include "tests/platform/device_fixture.h"

namespace {

using namespace xqt::engine;
using xqt::Handle;
using Clock = std::chrono::steady_clock;

struct Event {
  enum Kind { Change, Notice, BadReply } kind;
  uint8_t value;  // a change: the notice value it should bring; a notice: its value
  int group;      // a change: the run of changes it belongs to
  Clock::time_point at;
  std::string text;
};

// A panel that keeps asking for the firmware version and sorts what comes
// back into replies and notices; the test marks its device changes in the same
// record, each before it makes it.
class Panel {
 public:
  explicit Panel(HANDLE pipe) : pipe_(pipe), thread_([this] { run(); }) {}
  ~Panel() { stop(); }
  void stop() {
    if (!thread_.joinable()) return;
    stop_ = true;
    thread_.join();
  }
  void change(uint8_t notice, int group) { add({Event::Change, notice, group, Clock::now(), ""}); }
  // Waits until a notice came after the last change, with the value that change should bring.
  bool wait_settled(int seconds = 30) {
    std::unique_lock<std::mutex> lock(mu_);
    auto settled = [&] {
      for (auto e = events_.rbegin(); e != events_.rend(); ++e) {
        if (e->kind == Event::Change) return false;
        if (e->kind == Event::Notice) {
          for (auto c = e; c != events_.rend(); ++c)
            if (c->kind == Event::Change) return c->value == e->value;
          return false;
        }
      }
      return false;
    };
    return cv_.wait_for(lock, std::chrono::seconds(seconds), [&] { return settled() || ended_; }) && settled();
  }
  std::vector<Event> events() {
    std::lock_guard<std::mutex> lock(mu_);
    return events_;
  }
  size_t replies() const { return replies_; }

 private:
  void add(Event e) {
    std::lock_guard<std::mutex> lock(mu_);
    events_.push_back(std::move(e));
    cv_.notify_all();
  }
  void run() {
    while (!stop_) {
      if (!xqt::panel::send(pipe_, GET_FW_VERSION, 0, 0, SP_DIRECTION_GET)) break;
      // Notices may come before the reply; a reply never starts with the notice's code.
      xqt::panel::Bytes b = xqt::panel::read(pipe_, 2);
      while (b.size() == 2 && b[0] == USB_CONNECT_OR_NOT) {
        add({Event::Notice, b[1], -1, Clock::now(), ""});
        b = xqt::panel::read(pipe_, 2);
      }
      if (b.size() != 2) break;
      if (!((b[0] == 2 && b[1] == 15) || (b[0] == 0 && b[1] == 0))) {
        char text[32];
        std::snprintf(text, sizeof text, "reply %02x %02x", b[0], b[1]);
        add({Event::BadReply, 0, -1, Clock::now(), text});
      }
      ++replies_;
      Sleep(2);
    }
    std::lock_guard<std::mutex> lock(mu_);
    ended_ = true;
    cv_.notify_all();
  }

  HANDLE pipe_;
  std::atomic<bool> stop_{false};
  std::atomic<size_t> replies_{0};
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Event> events_;
  bool ended_ = false;
  std::thread thread_;
};

bool companion_started() {
  for (const auto& s : xqt::popup::starts())
    if (s.program == "xqvmixsub.exe") return true;
  return false;
}

class PanelNotice : public xqt::DeviceTest {
 protected:
  void SetUp() override {
    xqt::DeviceTest::SetUp();
    install_engine();
    xqt::popup::set_linger(0);
    xqt::popup::clear_starts();
  }
  void TearDown() override {
    if (engine_.ok()) {
      if (HWND w = FindWindowW(xq_names::kEngineWindowClass, xq_names::kEngineWindowTitle))
        PostMessageW(w, WM_CLOSE, 0, 0);
      if (exit_code(engine_, 20000) != 0) TerminateProcess(engine_, 1);
      WaitForSingleObject(engine_, 10000);
    }
    xqt::DeviceTest::TearDown();
  }
  Handle engine_;
};

TEST_F(PanelNotice, OneNoticeAfterEachChangeOrRunOfChangesNeverAtStartNeverInsideAReply) {
  engine_.h = start_engine();
  ASSERT_TRUE(engine_.ok());
  ASSERT_NE(wait_window(engine_), nullptr);
  Handle pipe(xqt::panel::connect(20000));
  ASSERT_TRUE(pipe.ok());
  Panel panel(pipe);

  // Start: the companion comes on the 16th tick; a notice at start would have come long before.
  for (int i = 0; i < 600 && !companion_started(); ++i) Sleep(50);
  ASSERT_TRUE(companion_started());
  panel.change(0x80, 0);
  standin.plug("wren --fw 2.15");
  ASSERT_TRUE(panel.wait_settled());
  panel.change(0x7F, 1);
  standin.cmd("unplug");
  ASSERT_TRUE(panel.wait_settled());
  // A run of changes, as fast as they can be made.
  const auto run_from = Clock::now();
  panel.change(0x80, 2);
  standin.plug("wren --fw 2.15");
  panel.change(0x7F, 2);
  standin.cmd("unplug");
  panel.change(0x80, 2);
  standin.plug("lark --fw 2.15");
  const auto run_span = Clock::now() - run_from;
  ASSERT_TRUE(panel.wait_settled());
  Sleep(1500);  // room for a notice too many to show before the next change
  panel.change(0x7F, 3);
  standin.cmd("unplug");
  ASSERT_TRUE(panel.wait_settled());
  Sleep(2000);
  panel.stop();

  // Each run of changes with the notices that came after its first change and
  // before the next run; `after_last` counts those after its last change.
  struct Run {
    std::vector<Event> changes, notices;
    size_t after_last = 0;
  };
  std::vector<Run> runs(4);
  int current = -1;
  size_t before_first = 0;
  for (const Event& e : panel.events()) {
    if (e.kind == Event::BadReply) ADD_FAILURE() << "a notice inside a reply: " << e.text;
    if (e.kind == Event::Change) {
      current = e.group;
      runs[current].changes.push_back(e);
      runs[current].after_last = 0;
    } else if (e.kind == Event::Notice) {
      if (current < 0) {
        ++before_first;
        continue;
      }
      runs[current].notices.push_back(e);
      ++runs[current].after_last;
    }
  }
  EXPECT_EQ(before_first, 0u) << "a notice at start";
  // Quick enough, a run's changes lie within one tick: the timer cannot count
  // two ticks between them.
  const bool quick = run_span < std::chrono::milliseconds(250);
  for (size_t r = 0; r < runs.size(); ++r) {
    SCOPED_TRACE(testing::Message() << "run " << r);
    const Run& run = runs[r];
    ASSERT_FALSE(run.notices.empty());
    EXPECT_EQ(run.notices.back().value, run.changes.back().value) << "the state the last change left";
    EXPECT_EQ(run.after_last, 1u) << "one notice after the last change";
    if (run.changes.size() == 1 || quick) {
      EXPECT_EQ(run.notices.size(), 1u);
    }
    EXPECT_LE(run.notices.size(), run.changes.size());
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(run.notices.back().at - run.changes.back().at);
    std::printf("changes %zu, notices %zu, the last %lld ms after the last change\n", run.changes.size(),
                run.notices.size(), static_cast<long long>(ms.count()));
  }
  if (!quick)
    std::printf("the run of changes took %lld ms: too slow to ask for one notice\n",
                static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(run_span).count()));
  EXPECT_GT(panel.replies(), 0u);
  std::printf("replies between the notices: %zu\n", panel.replies());
}

}  // namespace
