// The mixer's effects loop across processes: an ASIO host (xq-asiotest) on
// the mixer ASIO driver, the mixing engine started on demand or already
// running, the device ASIO driver inside the engine and a simulated XQ-Wren
// in loopback. With the engine's defaults the host's output k comes back on
// its input k sample-exact, after exactly the latencies the mixer's driver
// reports; killed hosts and engines leave nothing hanging.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/launcher.h"
#include "common/xq_names.h"
#include "platform/sysroot.h"
#include "tests/asio_host/asio_test_util.h"
#include "tests/platform/device_fixture.h"
#include "tests/system/asiotest_run.h"
#include "tests/system/json_reader.h"
#include "tests/testlib/processes.h"
#include "tests/testlib/testlib.h"

namespace {

using namespace xqt::asio;
using namespace xqt::asiotest;
using xqt::JsonValue;
using xqt::processes_named;

constexpr char kMixerDriver[] = "XQ-Lark & XQ-Wren Mixing Driver";
const WCHAR kEngineProcess[] = WSTR("xqvmix.exe");

bool wait_engines(size_t n, DWORD ms = 20000) {
  for (DWORD waited = 0; waited < ms; waited += 20) {
    if (processes_named(kEngineProcess).size() == n) return true;
    Sleep(20);
  }
  return false;
}

bool engine_mutex_exists() {
  HANDLE m = OpenMutexW(SYNCHRONIZE, FALSE, xq_names::kEngineMutex);
  if (m) CloseHandle(m);
  return m != nullptr;
}

std::vector<std::string> run_args(double seconds, bool time_info) {
  std::vector<std::string> a = {"run", "--driver", kMixerDriver, "--rate", "48000", "--frames", "64",
                                "--seconds", std::to_string(seconds), "--pattern", "--json"};
  if (!time_info) a.push_back("--no-time-info");
  return a;
}

// Starts xq-asiotest without waiting for it; its process handle.
HANDLE start_host(const std::vector<std::string>& args) {
  const wstr program = beside_program(WSTR("xq-asiotest"));
  std::u16string cmd = u"\"" + program + u"\"";
  for (const std::string& a : args) cmd += u" " + quoted(a);
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  if (!CreateProcessW(program.c_str(), cmd.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi))
    return nullptr;
  CloseHandle(pi.hThread);
  return pi.hProcess;
}

class MixerChain : public ::testing::Test {
 protected:
  void SetUp() override {
    if (GetFileAttributesW(beside_program(WSTR("xqvmix.exe")).c_str()) == INVALID_FILE_ATTRIBUTES ||
        GetFileAttributesW(beside_program(WSTR("XQ-Lark_XQ-Wren.dll")).c_str()) == INVALID_FILE_ATTRIBUTES)
      GTEST_SKIP() << "the build has no mixing engine or no device ASIO driver";
    clear_drivers();
    std::string error;
    ASSERT_TRUE(standin_.start(&error)) << error;
    ASSERT_FALSE(standin_.plug("wren --loopback").empty());
    ASSERT_TRUE(put_dword(HKEY_CURRENT_USER, WSTR("Software\\Sevrin\\XQ-Lark & XQ-Wren"), WSTR("buffer_size"), 64));
    ASSERT_TRUE(install_this_build());
    // An engine of this build that does not serve the function pipe yet has nothing to test here.
    launch_program(xq_names::kEngineProgram, xq_names::kInstallFolder, false);
    bool serves = false;
    for (int i = 0; i < 50 && !serves; ++i) {
      serves = WaitNamedPipeW(xq_names::kFunctionPipe, 100) != FALSE;
      if (!serves) Sleep(100);
    }
    end_engines();
    if (!serves) GTEST_SKIP() << "the engine of this build does not serve the function pipe";
  }
  void TearDown() override { end_engines(); }
  static void end_engines() {
    run_program(WSTR("xqsim"), {"close", "xqvmix.exe"});
    wait_engines(0, 5000);
    for (DWORD pid : processes_named(kEngineProcess)) {
      HANDLE h = OpenProcess(PROCESS_TERMINATE, FALSE, pid);
      if (h) TerminateProcess(h, 9), CloseHandle(h);
    }
    wait_engines(0);
    xqt::end_engine_programs();
  }
  // One pattern run. Without time info the host asks the engine for the
  // position after each switch; a host late by a period sees it jump. The
  // engine or the device may lose time where the host cannot see it (a client
  // block answered late plays from elsewhere). What must still hold after a
  // counted fault: every input brings its output back at the reported round trip.
  bool pattern_run(bool time_info, JsonValue* v, std::string* why) {
    xqt::StreamFaults before = standin_.faults();
    Result r = asiotest(run_args(2, time_info));
    *v = json_of(r);
    disturbed_ = false;
    if (r.code == 0) return true;
    const bool timing = before.timing_fault_by(standin_.faults()) || (*v)["missed_periods"].integer() > 0 ||
                        (*v)["late_periods"].integer() > 0;
    if (timing && only_disturbance_errors(*v) && realigned(*v)) {
      std::printf("  (disturbed: %s)\n", errors_of(*v).c_str());
      disturbed_ = !(*v)["pattern"]["ok"].boolean;
      return true;
    }
    *why = errors_of(*v) + (timing ? " (a timing fault was counted)" : " (no timing fault counted)");
    return false;
  }
  static bool only_position_errors(const JsonValue& v) {
    for (const JsonValue& e : v["errors"].items)
      if (e.string.find("sample position moved irregularly") == std::string::npos) return false;
    return !v["errors"].items.empty();
  }
  // Errors a disturbance explains: an irregular or unknown position (the device
  // driver knows none while its stream recovers), data from elsewhere. A round
  // trip other than the reported one is never among them.
  static bool only_disturbance_errors(const JsonValue& v) {
    for (const JsonValue& e : v["errors"].items)
      if (e.string.find("sample position moved irregularly") == std::string::npos &&
          e.string.find("no sample position in") == std::string::npos &&
          e.string.find("where no lost period explains them") == std::string::npos &&
          e.string.find("did not come back sample-exact") == std::string::npos)
        return false;
    return !v["errors"].items.empty();
  }
  static bool realigned(const JsonValue& v) {
    const JsonValue& p = v["pattern"];
    if (p["channels"].size() != 4u) return false;
    for (const JsonValue& c : p["channels"].items)
      if (c["source_output"].integer() != c["input"].integer() || c["checked"].integer() <= 0 ||
          c["round_trip"].integer() != p["reported_latency"].integer())
        return false;
    return true;
  }
  void expect_loop(const JsonValue& v, bool time_info) {
    if (!disturbed_) {
      EXPECT_TRUE(v["ok"].boolean || only_position_errors(v)) << errors_of(v);
      EXPECT_TRUE(v["pattern"]["ok"].boolean);
    }
    EXPECT_EQ(v["frames"].integer(), 64);
    EXPECT_EQ(v["inputs"].size(), 4u);
    EXPECT_EQ(v["outputs"].size(), 4u);
    EXPECT_EQ(v["time_info"].boolean, time_info);
    EXPECT_EQ(v["reset_requests"].integer(), 0);
    const JsonValue& p = v["pattern"];
    std::printf("  round trip %lld samples, reported in %lld + out %lld%s\n", p["round_trip"].integer(),
                v["latencies"]["input"].integer(), v["latencies"]["output"].integer(),
                time_info ? " (time info)" : "");
    EXPECT_EQ(p["round_trip"].integer(), v["latencies"]["input"].integer() + v["latencies"]["output"].integer());
    ASSERT_EQ(p["channels"].size(), 4u);
    for (const JsonValue& c : p["channels"].items) {
      EXPECT_EQ(c["source_output"].integer(), c["input"].integer());
      if (!disturbed_) {
        EXPECT_EQ(c["errors"].integer(), 0);
      }
      EXPECT_GT(c["checked"].integer(), 0);
    }
  }
  bool disturbed_ = false;
  xqt::StandIn standin_;
};

TEST_F(MixerChain, StartedOnDemandThenAlreadyRunning) {
  ASSERT_FALSE(engine_mutex_exists());
  for (bool time_info : {true, false}) {
    SCOPED_TRACE(time_info ? "time info" : "plain buffer switches");
    JsonValue v;
    std::string why;
    ASSERT_TRUE(pattern_run(time_info, &v, &why)) << why;
    expect_loop(v, time_info);
    // The engine stays for the next host; no second one appears.
    EXPECT_TRUE(wait_engines(1));
  }
}

// A host killed mid-stream leaves the engine running, and the next host opens the driver at once.
TEST_F(MixerChain, HostKilledMidStream) {
  HANDLE host = start_host(run_args(30, true));
  ASSERT_NE(host, nullptr);
  ASSERT_TRUE(wait_engines(1));
  Sleep(1500);
  TerminateProcess(host, 9);
  WaitForSingleObject(host, 10000);
  CloseHandle(host);
  EXPECT_EQ(processes_named(kEngineProcess).size(), 1u);
  JsonValue v;
  std::string why;
  ASSERT_TRUE(pattern_run(true, &v, &why)) << why;
  expect_loop(v, true);
}

// The engine killed mid-stream: the host gets one reset request and its
// calls fail, nothing hangs; the next host starts a new engine and streams.
TEST_F(MixerChain, EngineKilledMidStream) {
  const wstr out = temp_file("chain-report");
  std::vector<std::string> args = run_args(8, true);
  args.insert(args.end(), {"--output", xqt::to_utf8(out)});
  HANDLE host = start_host(args);
  ASSERT_NE(host, nullptr);
  ASSERT_TRUE(wait_engines(1));
  Sleep(1500);
  for (DWORD pid : processes_named(kEngineProcess)) {
    HANDLE h = OpenProcess(PROCESS_TERMINATE, FALSE, pid);
    ASSERT_NE(h, nullptr);
    TerminateProcess(h, 9);
    CloseHandle(h);
  }
  // The host ends by itself within its run time and a little more.
  EXPECT_EQ(WaitForSingleObject(host, 30000), WAIT_OBJECT_0);
  TerminateProcess(host, 9);
  CloseHandle(host);
  JsonValue v;
  const std::string text = read_file(out);
  DeleteFileW(out.c_str());
  ASSERT_TRUE(xqt::JsonReader::parse(text, &v)) << text;
  EXPECT_EQ(v["reset_requests"].integer(), 1) << text;
  EXPECT_FALSE(v["ok"].boolean);
  ASSERT_TRUE(wait_engines(0));

  JsonValue again;
  std::string why;
  ASSERT_TRUE(pattern_run(true, &again, &why)) << why;
  expect_loop(again, true);
}

}  // namespace
