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

}  // namespace
