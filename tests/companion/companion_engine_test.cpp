// The engine keeps the companion running: it starts xqvmixsub.exe, starts it
// again after it was killed and never runs two; meanwhile the endpoints follow
// the device's plugging.
#include "common/launcher.h"
#include "common/xq_names.h"
#include "tests/companion/companion_fixture.h"
#include "tests/testlib/processes.h"

namespace {

using xqt::processes_named;
using xqt::wait_for;

class CompanionEngineTest : public xqt::CompanionMachine {
 protected:
  void TearDown() override {
    // Each end waited for: the process watch is done before this test process exits.
    if (engine) {
      TerminateProcess(engine, 1);
      WaitForSingleObject(engine, 10000);
      CloseHandle(engine);
    }
    xqt::end_processes_named(xq_names::kCompanionProcess);
    CompanionMachine::TearDown();
  }
  HANDLE engine = nullptr;
};

TEST_F(CompanionEngineTest, TheEngineKeepsOneCompanionRunningWhichFollowsThePlugging) {
  set_dword(WSTR("sub_afterinstall"), 1);
  xqt::wstring command = xqt::wstring(WSTR("\"")) + xq_names::kEngineProgram + WSTR("\"");
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  ASSERT_TRUE(CreateProcessW(xq_names::kEngineProgram, command.data(), nullptr, nullptr, FALSE, 0, nullptr,
                             xq_names::kInstallFolder, &si, &pi));
  CloseHandle(pi.hThread);
  engine = pi.hProcess;
  size_t most = 0;
  auto one_running = [&] {
    size_t n = processes_named(xq_names::kCompanionProcess).size();
    most = std::max(most, n);
    return n == 1;
  };
  ASSERT_TRUE(wait_for(one_running, 40000));
  // While it runs: the device comes and goes, the mixing endpoints with it.
  usb.plug("lark");
  EXPECT_TRUE(wait_for(
      [&] {
        one_running();
        return mixing_visible(true) && default_everywhere(kMixingDeviceDescription[0]);
      },
      40000));
  usb.cmd("unplug");
  EXPECT_TRUE(wait_for(
      [&] {
        one_running();
        return mixing_visible(false);
      },
      40000));
  // Killed, it comes back with the engine's next look.
  auto before = processes_named(xq_names::kCompanionProcess);
  ASSERT_EQ(before.size(), 1u);
  HANDLE victim = OpenProcess(PROCESS_TERMINATE | SYNCHRONIZE, FALSE, before[0]);
  ASSERT_NE(victim, nullptr);
  ASSERT_TRUE(TerminateProcess(victim, 9));
  WaitForSingleObject(victim, 10000);
  CloseHandle(victim);
  EXPECT_TRUE(wait_for([&] {
    auto now = processes_named(xq_names::kCompanionProcess);
    most = std::max(most, now.size());
    return now.size() == 1 && now[0] != before[0];
  }, 40000));
  // Watched a few ticks more: never two.
  for (int i = 0; i < 100; ++i) {
    one_running();
    Sleep(50);
  }
  EXPECT_EQ(most, 1u);
}

}  // namespace
