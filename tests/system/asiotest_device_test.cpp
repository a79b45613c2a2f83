// The command-line ASIO test host against the device ASIO driver and a
// simulated XQ-Wren in loopback: the driver is registered as the installer
// does, the buffer size stored as the settings panel does, and a pattern run
// must come back sample-exact after exactly the latencies the driver reports.
#include <gtest/gtest.h>

#include <dirent.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <random>

#include <string>
#include <vector>

#include "platform/sysroot.h"
#include "tests/asio_host/asio_test_util.h"
#include "tests/platform/device_fixture.h"
#include "tests/system/asiotest_run.h"
#include "tests/system/json_reader.h"
#include "tests/testlib/testlib.h"

namespace {

using namespace xqt::asio;
using namespace xqt::asiotest;
using xqt::JsonReader;
using xqt::JsonValue;

constexpr char kDriver[] = "XQ-Lark & XQ-Wren";
const WCHAR kDriverFile[] = WSTR("XQ-Lark_XQ-Wren.dll");
const WCHAR kSettingsKey[] = WSTR("Software\\Sevrin\\XQ-Lark & XQ-Wren");

// xq-asiotest with --json; its exit code and parsed report.
int asiotest_json(std::vector<std::string> args, JsonValue* report) {
  args.push_back("--json");
  Result r = asiotest(args);
  *report = json_of(r);
  return r.code;
}

class DeviceDriver : public ::testing::Test {
 protected:
  void SetUp() override {
    if (GetFileAttributesW(beside_program(kDriverFile).c_str()) == INVALID_FILE_ATTRIBUTES)
      GTEST_SKIP() << "the build has no device ASIO driver";
    clear_drivers();
    ASSERT_EQ(run_program(WSTR("regsvr32"), {"/s", xqt::to_utf8(beside_program(kDriverFile))}), 0);
    std::string error;
    ASSERT_TRUE(standin_.start(&error)) << error;
    ASSERT_FALSE(standin_.plug("wren --loopback").empty());
    ASSERT_TRUE(put_dword(HKEY_CURRENT_USER, kSettingsKey, WSTR("buffer_size"), 256));
  }
  xqt::StandIn standin_;  // ended with the test
};

TEST_F(DeviceDriver, InfoShowsTheWren) {
  JsonValue v;
  ASSERT_EQ(asiotest_json({"info", "--driver", kDriver}, &v), 0) << errors_of(v);
  EXPECT_EQ(v["name"].string, kDriver);
  EXPECT_EQ(v["version"].integer(), 1);
  EXPECT_EQ(v["inputs"].integer(), 4);
  EXPECT_EQ(v["outputs"].integer(), 4);
  EXPECT_EQ(v["buffer_size"]["preferred"].integer(), 256);
  EXPECT_EQ(v["buffer_size"]["min"].integer(), 256);
  EXPECT_EQ(v["buffer_size"]["max"].integer(), 256);
  ASSERT_EQ(v["channels"].size(), 8u);
  EXPECT_EQ(v["channels"][0]["name"].string.rfind("XQ-Wren", 0), 0u) << v["channels"][0]["name"].string;
  ASSERT_EQ(v["clock_sources"].size(), 1u);
  EXPECT_EQ(v["clock_sources"][0]["name"].string, "Internal");
}

// A rate or buffer size the driver refuses: the ASIO error, then what the driver offers.
TEST_F(DeviceDriver, ARefusedRateOrBufferSizeNamesWhatTheDriverOffers) {
  const struct {
    std::vector<std::string> args;
    const char* error;
    const char* offer;
  } cases[] = {
      {{"--rate", "12345"},
       "canSampleRate: ASE_NoClock (-995)",
       "the driver accepts the sample rates 44100, 48000, 88200, 96000 Hz"},
      {{"--frames", "7"},
       "createBuffers: ASE_InvalidMode (-997)",
       "the driver offers a buffer size of 256 samples only"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = {"run", "--driver", kDriver, "--seconds", "0.2"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    JsonValue v;
    EXPECT_EQ(asiotest_json(args, &v), 1) << c.args[0];
    ASSERT_EQ(v["errors"].size(), 2u) << errors_of(v);
    EXPECT_EQ(v["errors"][0].string.rfind(c.error, 0), 0u) << errors_of(v);
    EXPECT_EQ(v["errors"][1].string, c.offer);
    EXPECT_EQ(v["callbacks"].integer(), 0);
  }
}

// A period missed on a loaded machine costs that period in both directions and
// never the alignment: one run must pass, disturbed or not.
TEST_F(DeviceDriver, APatternRunComesBackSampleExactAfterTheReportedLatencies) {
  JsonValue v;
  ASSERT_EQ(asiotest_json({"run", "--driver", kDriver, "--rate", "48000", "--seconds", "1", "--pattern"}, &v), 0)
      << errors_of(v);
  EXPECT_TRUE(v["ok"].boolean);
  EXPECT_EQ(v["rate"].number, 48000.0);
  EXPECT_EQ(v["frames"].integer(), 256);  // the stored size, preferred by the driver
  EXPECT_EQ(v["inputs"].size(), 4u);
  EXPECT_EQ(v["outputs"].size(), 4u);
  EXPECT_TRUE(v["output_ready"].boolean);
  EXPECT_GT(v["callbacks"].integer(), 2);
  EXPECT_EQ(v["first_sample_position"].integer(), 256);  // the first callback sees one buffer
  EXPECT_EQ(v["sample_position"].integer(), 256 * v["callbacks"].integer());
  EXPECT_EQ(v["reset_requests"].integer(), 0);

  const JsonValue& p = v["pattern"];
  EXPECT_TRUE(p["ok"].boolean);
  ASSERT_FALSE(p["reported_latency"].is_null());
  EXPECT_EQ(p["round_trip"].integer(), p["reported_latency"].integer());
  ASSERT_EQ(p["channels"].size(), 4u);
  for (const JsonValue& c : p["channels"].items) {
    EXPECT_EQ(c["source_output"].integer(), c["input"].integer());
    EXPECT_EQ(c["errors"].integer(), 0);
    EXPECT_GT(c["checked"].integer(), 0);
  }
}

// The host process stopped mid-run (SIGSTOP, then SIGCONT), or the device
// stalled: the periods lost are lost in both directions alike, the host reports
// them, and the pattern comes back at the reported round trip, exact outside
// the disturbed periods.
TEST_F(DeviceDriver, AfterAStallThePatternComesBackAtTheReportedRoundTrip) {
  ASSERT_TRUE(put_dword(HKEY_CURRENT_USER, kSettingsKey, WSTR("buffer_size"), 64));
  const struct {
    const char* name;
    DWORD stop_ms;       // the host stopped this long
    uint32_t stall;      // the device stalled this many periods
    int64_t at_least;    // periods the host must report lost
  } cases[] = {
      {"host stopped for 20 ms", 20, 0, 20 * 48 / 64 - 3},
      {"host stopped for 200 ms", 200, 0, 200 * 48 / 64 - 3},
      {"device stalled for 30 periods", 0, 30, 30 - 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const wstr out = temp_file("asiotest-stall");
    HANDLE host = start_program(WSTR("xq-asiotest"), {"run", "--driver", kDriver, "--rate", "48000", "--seconds",
                                                       "3", "--pattern", "--json", "--output", xqt::to_utf8(out)});
    ASSERT_NE(host, nullptr);
    // Well into the run: half a second of periods at the device.
    const uint64_t start = xqt::stat_of(standin_.cmd("stats"), "periods");
    for (int i = 0; i < 2000 && xqt::stat_of(standin_.cmd("stats"), "periods") < start + 375; ++i) Sleep(5);
    const uint64_t dropped = xqt::stat_of(standin_.cmd("stats"), "dropped");
    if (c.stop_ms) {
      const pid_t pid = static_cast<pid_t>(GetProcessId(host));
      ASSERT_EQ(kill(pid, SIGSTOP), 0);
      Sleep(c.stop_ms);
      ASSERT_EQ(kill(pid, SIGCONT), 0);
    } else {
      ASSERT_EQ(standin_.cmd("fault stall " + std::to_string(c.stall)), "ok");
    }
    const int rc = xqt::wait_child(host, 120000);
    const std::string report = read_file(out);
    DeleteFileW(out.c_str());
    JsonValue v;
    ASSERT_TRUE(JsonReader::parse(report, &v)) << report;
    EXPECT_EQ(rc, 0) << report << "\n" << standin_.cmd("stats");
    EXPECT_GE(v["missed_periods"].integer(), c.at_least);
    EXPECT_EQ(v["reset_requests"].integer(), 0);
    const JsonValue& p = v["pattern"];
    EXPECT_TRUE(p["ok"].boolean);
    EXPECT_EQ(p["round_trip"].integer(), p["reported_latency"].integer());
    EXPECT_GE(p["disturbances"].integer(), 1);
    for (const JsonValue& ch : p["channels"].items) {
      EXPECT_EQ(ch["errors"].integer(), 0) << "input " << ch["input"].integer();
      EXPECT_EQ(ch["round_trip"].integer(), p["reported_latency"].integer());
      EXPECT_GE(ch["disturbed_periods"].integer(), 1);
    }
    // A stopped host answers the blocks it got before the stop too late: the device drops those answers.
    if (c.stop_ms) {
      EXPECT_GT(xqt::stat_of(standin_.cmd("stats"), "dropped"), dropped);
    }
  }
}

// Entries of the runtime folders that processes leave behind when killed.
size_t runtime_entries() {
  size_t n = 0;
  for (const char* sub : {"proc", "obj", "win"}) {
    DIR* d = opendir(xq::sysroot::runtime_subdir(sub).c_str());
    if (!d) continue;
    while (dirent* e = readdir(d)) n += e->d_name[0] != '.';
    closedir(d);
  }
  return n;
}

// Waits, without the layer, until the process has ended (it may stay a zombie).
bool wait_gone(pid_t pid) {
  int fd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
  if (fd < 0) return errno == ESRCH;
  pollfd p{fd, POLLIN, 0};
  int r = poll(&p, 1, 10000);
  close(fd);
  return r == 1;
}

// Hosts killed at any moment of their start-up or streaming, by someone who
// never waits for them through the layer: what they held is free at once, so
// the next host gets the driver without a retry, and nothing piles up.
TEST_F(DeviceDriver, AKilledHostFreesTheDriverAtOnce) {
  const unsigned seed = std::random_device{}();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 random(seed);
  std::uniform_int_distribution<DWORD> moment(0, 300);  // start-up takes some 50 ms, then it streams
  JsonValue v;
  ASSERT_EQ(asiotest_json({"info", "--driver", kDriver}, &v), 0) << errors_of(v);
  const size_t before = runtime_entries();
  for (int i = 0; i < 50; ++i) {
    const DWORD at = moment(random);
    SCOPED_TRACE("host " + std::to_string(i) + " killed after " + std::to_string(at) + " ms");
    HANDLE host = start_program(WSTR("xq-asiotest"), {"run", "--driver", kDriver, "--seconds", "5"});
    ASSERT_NE(host, nullptr);
    Sleep(at);
    // A host that ended by itself (a failed start) is a failure of its own. The
    // kill is asynchronous, as TerminateProcess is: the next host starts once this one is gone.
    DWORD code = 0;
    ASSERT_TRUE(GetExitCodeProcess(host, &code) && code == STILL_ACTIVE) << "the host ended by itself with " << code;
    ASSERT_EQ(kill(static_cast<pid_t>(GetProcessId(host)), SIGKILL), 0);
    ASSERT_TRUE(wait_gone(static_cast<pid_t>(GetProcessId(host))));
    CloseHandle(host);
    ASSERT_EQ(asiotest_json({"info", "--driver", kDriver}, &v), 0) << errors_of(v);
  }
  // What the last killed host held may still be on its way out.
  EXPECT_LE(runtime_entries(), before + 8);
}

}  // namespace
