// The mixer ASIO driver in an ASIO host of its own process, registered as the
// installer does: xq-asiotest lists it beside the device driver and, with no
// engine running, its driver starts the installed engine (here the fake
// engine program) and reports what the engine answers.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/xq_names.h"
#include "tests/asio_host/asio_test_util.h"
#include "tests/common/popup_records.h"
#include "tests/system/asiotest_run.h"
#include "tests/system/json_reader.h"
#include "tests/testlib/testlib.h"

namespace {

using namespace xqt::asio;
using namespace xqt::asiotest;
using xqt::JsonValue;

constexpr char kMixerDriver[] = "XQ-Lark & XQ-Wren Mixing Driver";

class MixerDriver : public ::testing::Test {
 protected:
  void SetUp() override {
    clear_drivers();
    ASSERT_EQ(run_program(WSTR("regsvr32"), {"/s", xqt::to_utf8(beside_program(WSTR("xqvasiodriver.dll")))}), 0);
  }
};

TEST_F(MixerDriver, ListedBesideTheDeviceDriver) {
  const bool device = GetFileAttributesW(beside_program(WSTR("XQ-Lark_XQ-Wren.dll")).c_str()) != INVALID_FILE_ATTRIBUTES;
  if (device) {
    ASSERT_EQ(run_program(WSTR("regsvr32"), {"/s", xqt::to_utf8(beside_program(WSTR("XQ-Lark_XQ-Wren.dll")))}), 0);
  }
  Result r = asiotest({"list", "--json"});
  ASSERT_EQ(r.code, 0);
  JsonValue v = json_of(r);
  std::vector<std::string> names;
  for (size_t i = 0; i < v["drivers"].size(); ++i) names.push_back(v["drivers"][i]["name"].string);
  std::vector<std::string> want = {kMixerDriver};
  if (device) want.insert(want.begin(), "XQ-Lark & XQ-Wren");
  EXPECT_EQ(names, want);
}

TEST_F(MixerDriver, InfoStartsTheEngineAndShowsItsAnswers) {
  xqt::popup::install(WSTR("fake_xqvmix.exe"), WSTR("xqvmix.exe"));
  JsonValue v;
  Result r = asiotest({"info", "--driver", kMixerDriver, "--json"});
  v = json_of(r);
  ASSERT_EQ(r.code, 0) << r.report;
  EXPECT_EQ(v["name"].string, "xqvasiodriver");
  EXPECT_EQ(v["version"].integer(), 2);
  EXPECT_EQ(v["inputs"].integer(), 4);
  EXPECT_EQ(v["outputs"].integer(), 4);
  ASSERT_EQ(v["channels"].size(), 8u);
  EXPECT_EQ(v["clock_sources"][0]["name"].string, "default_clock");
  // The engine the driver started served its one session and has ended.
  for (DWORD waited = 0; is_process_running(WSTR("xqvmix.exe")) && waited < 30000; waited += 20) Sleep(20);
  EXPECT_FALSE(is_process_running(WSTR("xqvmix.exe")));
}

// A whole run through the driver's pipes at the fake engine's device pace:
// every output comes back sample-exact one buffer later, as the fake reports,
// with time info and with plain buffer switches. A late period may cost that
// period's audio; the run still fails unless the pattern comes back at the round trip.
TEST_F(MixerDriver, APatternRunThroughTheFakeEngine) {
  xqt::popup::install(WSTR("fake_xqvmix.exe"), WSTR("xqvmix.exe"));
  for (bool time_info : {true, false}) {
    SCOPED_TRACE(time_info ? "time info" : "plain buffer switches");
    for (DWORD waited = 0; is_process_running(WSTR("xqvmix.exe")) && waited < 30000; waited += 20) Sleep(20);
    std::vector<std::string> args = {"run", "--driver", kMixerDriver, "--rate", "48000", "--frames", "64",
                                     "--seconds", "1", "--pattern", "--json"};
    if (!time_info) args.push_back("--no-time-info");
    Result r = asiotest(args);
    JsonValue v = json_of(r);
    const bool ok = r.code == 0;
    const std::string why = errors_of(v);
    ASSERT_TRUE(ok) << why;
    EXPECT_EQ(v["time_info"].boolean, time_info);
    EXPECT_TRUE(v["output_ready"].boolean);
    EXPECT_EQ(v["reset_requests"].integer(), 0);
    const JsonValue& p = v["pattern"];
    EXPECT_EQ(p["round_trip"].integer(), 64);
    EXPECT_EQ(p["reported_latency"].integer(), 64);
    ASSERT_EQ(p["channels"].size(), 4u);
    for (const JsonValue& c : p["channels"].items) {
      EXPECT_EQ(c["source_output"].integer(), c["input"].integer());
      EXPECT_EQ(c["errors"].integer(), 0);
    }
  }
}

}  // namespace
