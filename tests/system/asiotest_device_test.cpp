// The command-line ASIO test host against the device ASIO driver and a
// simulated XQ-Wren in loopback: the driver is registered as the installer
// does, the buffer size stored as the settings panel does, and a pattern run
// must come back sample-exact after exactly the latencies the driver reports.
#include <gtest/gtest.h>

#include <cstring>

#include <string>
#include <vector>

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

// A loopback check is about data, but a period missed on a loaded machine shifts the
// loop for good. A run that fails counts as a timing fault only when the stand-in
// counted one (beyond the one silent block before the first write); then it is run again.
bool pattern_run(xqt::StandIn& standin, JsonValue* v, std::string* why) {
  for (int attempt = 0; attempt < 3; ++attempt) {
    xqt::StreamFaults before = standin.faults();
    *v = JsonValue();
    int rc = asiotest_json({"run", "--driver", kDriver, "--rate", "48000", "--seconds", "1", "--pattern"}, v);
    bool timing = before.timing_fault_by(standin.faults());
    if (rc == 0) return true;
    *why += "attempt " + std::to_string(attempt + 1) + ": " + errors_of(*v) +
            (timing ? " (the stand-in counted late periods)\n" : " (no timing fault counted)\n");
    if (!timing) return false;
  }
  return false;
}

TEST_F(DeviceDriver, APatternRunComesBackSampleExactAfterTheReportedLatencies) {
  JsonValue v;
  std::string why;
  ASSERT_TRUE(pattern_run(standin_, &v, &why)) << why;
  EXPECT_TRUE(v["ok"].boolean);
  EXPECT_EQ(v["rate"].number, 48000.0);
  EXPECT_EQ(v["frames"].integer(), 256);  // the stored size, preferred by the driver
  EXPECT_EQ(v["inputs"].size(), 4u);
  EXPECT_EQ(v["outputs"].size(), 4u);
  EXPECT_TRUE(v["output_ready"].boolean);
  EXPECT_GT(v["callbacks"].integer(), 2);
  EXPECT_EQ(v["first_sample_position"].integer(), 256);  // the first callback sees one buffer
  EXPECT_EQ(v["sample_position"].integer(), 256 * v["callbacks"].integer());
  EXPECT_EQ(v["missed_periods"].integer(), 0);
  EXPECT_EQ(v["reset_requests"].integer(), 0);

  const JsonValue& p = v["pattern"];
  EXPECT_TRUE(p["ok"].boolean);
  ASSERT_FALSE(p["reported_latency"].is_null());
  EXPECT_EQ(p["round_trip"].integer(), p["reported_latency"].integer());
  ASSERT_EQ(p["channels"].size(), 4u);
  for (const JsonValue& c : p["channels"].items) {
    EXPECT_EQ(c["source_output"].integer(), c["input"].integer());
    EXPECT_EQ(c["errors"].integer(), 0);
    EXPECT_EQ(c["lost_at_start"].integer(), 0);
    EXPECT_GT(c["checked"].integer(), 0);
  }
}

}  // namespace
