// The engine's 500 ms timer: the device notice on the second tick after the
// last device-node change (never at start) and the companion program every
// 19th tick while it does not run.
#include <gtest/gtest.h>

#include <vector>

#include "mixer/engine_timer.h"

namespace {

struct Seen {
  std::vector<int> notices, companion_starts;
  int flushes = 0;
  bool companion_runs = false;
};

EngineTimer make(Seen& s, int* tick) {
  return EngineTimer({[&s] { ++s.flushes; }, [&s, tick] { s.notices.push_back(*tick); },
                      [&s] { return s.companion_runs; }, [&s, tick] { s.companion_starts.push_back(*tick); }});
}

TEST(EngineTimer, TheCompanionAtTick16ThenEvery19WhileItDoesNotRun) {
  Seen s;
  int tick = 0;
  EngineTimer t = make(s, &tick);
  for (tick = 1; tick <= 16 + 19 * 2; ++tick) t.tick();
  EXPECT_EQ(s.companion_starts, (std::vector<int>{16, 35, 54}));
  EXPECT_EQ(s.flushes, 54);
  EXPECT_TRUE(s.notices.empty()) << "no notice at start";
  s.companion_runs = true;
  for (; tick <= 54 + 19 * 3; ++tick) t.tick();
  EXPECT_EQ(s.companion_starts.size(), 3u);
}

TEST(EngineTimer, TheNoticeComesTwoTicksAfterTheLastChangeAndTheCountStartsAgain) {
  Seen s;
  int tick = 0;
  EngineTimer t = make(s, &tick);
  for (tick = 1; tick <= 5; ++tick) t.tick();
  t.device_nodes_changed();
  t.tick();  // tick 6: counter 1
  t.device_nodes_changed();
  tick = 7;
  t.tick();  // counter 1 again
  tick = 8;
  t.tick();  // counter 2: the notice
  for (tick = 9; tick <= 30; ++tick) t.tick();
  EXPECT_EQ(s.notices, std::vector<int>{8});
  // Reset at tick 7's change: the companion comes 19 ticks after it.
  EXPECT_EQ(s.companion_starts, std::vector<int>{25});
}

}  // namespace
