// State a test program keeps in its one system root (registry keys, files,
// trace records) is put back before every test, so each test finds the machine
// as it would alone in its own process.
#pragma once

#include <gtest/gtest.h>

namespace xqt {

class BeforeEachTest : public ::testing::EmptyTestEventListener {
 public:
  explicit BeforeEachTest(void (*reset)()) : reset_(reset) {}
  void OnTestStart(const ::testing::TestInfo&) override { reset_(); }

 private:
  void (*reset_)();
};

// Registers `reset` to run before every test of the program; use it at namespace scope:
//   const bool kReset = xqt::before_each_test([] { ... });
inline bool before_each_test(void (*reset)()) {
  ::testing::UnitTest::GetInstance()->listeners().Append(new BeforeEachTest(reset));
  return true;
}

}  // namespace xqt
