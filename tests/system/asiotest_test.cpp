// The command-line ASIO test host against the fake ASIO driver, as a separate
// process: usage errors, the driver list, the driver information, and runs
// whose pattern comes back through the fake's loopback.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "platform/asio/asio.h"
#include "tests/asio_host/asio_test_util.h"
#include "tests/asio_host/fake_asio.h"
#include "tests/system/asiotest_run.h"
#include "tests/system/json_reader.h"
#include "tests/testlib/testlib.h"

namespace {

using namespace xqt::asio;
using namespace xqt::asiotest;
namespace fake = xqt::fake;
using xqt::JsonReader;
using xqt::JsonValue;

using Export = HRESULT(STDMETHODCALLTYPE*)();

// Every test registers the fake driver from its DLL in this process, then starts the host as a
// separate process, which finds the driver by its list name. The two share no memory: a test
// steers the driver through stored settings, made before the host starts, and judges the run by
// the exit code and the report read back.
class AsioTest : public ::testing::Test {
 protected:
  // Drivers left by an earlier test would show up in the list, so the list is emptied before the
  // fake is added. An assertion that fails here ends SetUp, and the test body is not run.
  void SetUp() override {
    clear_drivers();
    HMODULE m = LoadLibraryW(beside_program(fake::kFileName).c_str());
    ASSERT_NE(m, nullptr);
    // GetProcAddress returns a function pointer of a generic type. The step through void (*)()
    // keeps compilers from warning about a cast between unlike function types.
    auto reg = reinterpret_cast<Export>(reinterpret_cast<void (*)()>(GetProcAddress(m, "DllRegisterServer")));
    ASSERT_NE(reg, nullptr);
    ASSERT_EQ(reg(), S_OK);
    // The DLL was needed just to write its registration; the host loads it again in its own
    // process. reg must not be called after this.
    FreeLibrary(m);
  }
  const std::string driver_ = fake::kName;
};

// ------------------------------------------------------------------ usage

TEST_F(AsioTest, BadArgumentsGetTheUsageAndExitCodeTwo) {
  // Each list breaks one rule: a missing command or value, an unknown word, trailing characters as
  // in 64x, a number out of range, a reversed range, a repeated channel, or two signals at once.
  // The last three are well formed, and fail because channels count from 0 and the fake has 4, so
  // 3 is the highest, or because a pattern needs an input to come back on.
  const std::vector<std::vector<std::string>> cases = {
      {},
      {"frobnicate"},
      {"list", "--bogus"},
      {"list", "--driver", "X"},  // list takes no driver
      {"info"},
      {"info", "--driver"},
      {"run"},
      {"run", "--driver", driver_, "--rate", "fast"},
      {"run", "--driver", driver_, "--rate", "0"},
      {"run", "--driver", driver_, "--frames", "0"},
      {"run", "--driver", driver_, "--frames", "70000"},
      {"run", "--driver", driver_, "--frames", "64x"},
      {"run", "--driver", driver_, "--seconds", "-1"},
      {"run", "--driver", driver_, "--seconds"},
      {"run", "--driver", driver_, "--inputs", "1,x"},
      {"run", "--driver", driver_, "--inputs", "3-1"},
      {"run", "--driver", driver_, "--outputs", "0,0"},
      {"run", "--driver", driver_, "--tone", "440", "--pattern"},
      {"run", "--driver", driver_, "stray"},
      // Known only once the driver is open: channels it does not have.
      {"run", "--driver", driver_, "--inputs", "4"},
      {"run", "--driver", driver_, "--outputs", "0,7"},
      {"run", "--driver", driver_, "--pattern", "--inputs", "none"},
  };
  for (const auto& args : cases) {
    std::string shown;
    for (const std::string& a : args) shown += a + " ";
    // The report is turned off because asiotest would append --output and a path. The empty list
    // would no longer be empty, and a trailing --driver or --seconds would no longer lack its
    // value.
    EXPECT_EQ(asiotest(args, false).code, 2) << shown;
  }
  EXPECT_EQ(asiotest({"help"}, false).code, 0);
}

// ------------------------------------------------------------------ list

TEST_F(AsioTest, ListShowsTheInstalledDriversByTheirListNames) {
  // Three entries beside the fake's own: one without a description, listed under its key name; one
  // whose description is too long; and one whose DLL does not exist, which the list must leave
  // out. The first two share a class ID and must still both appear.
  const wstr path = beside_program(fake::kFileName);
  ASSERT_TRUE(add_driver(WSTR("Bare Key"), fake::kClsid2Text, nullptr, path));
  ASSERT_TRUE(add_driver(WSTR("Long"), fake::kClsid2Text, WSTR("A name of forty characters, give or take"), path));
  ASSERT_TRUE(add_driver(WSTR("Gone"), WSTR("{3A6F0C51-7B2E-4D19-9C41-5E8A206DB3F0}"), WSTR("Gone"),
                         beside_program(WSTR("xq_no_such_driver.dll"))));
  Result r = asiotest({"list", "--json"});
  ASSERT_EQ(r.code, 0);
  JsonValue v = json_of(r);
  // The names go into a set, so the test does not depend on the order in which the drivers are
  // listed.
  std::set<std::string> names;
  for (size_t i = 0; i < v["drivers"].size(); ++i) {
    const JsonValue& d = v["drivers"][i];
    EXPECT_EQ(d["index"].integer(), static_cast<long long>(i));
    names.insert(d["name"].string);
    // A class ID as text: 32 hex digits, 4 hyphens and 2 braces.
    EXPECT_EQ(d["clsid"].string.size(), 38u);
    EXPECT_NE(d["path"].string.find("xqfakeasio.dll"), std::string::npos);
  }
  // The 40-character description is cut to its first 28 characters plus three dots. That makes 31,
  // which with the terminating null fills a 32-character name buffer.
  EXPECT_EQ(names, (std::set<std::string>{"XQ Fake ASIO", "Bare Key", "A name of forty characters, ..."}));

  Result text = asiotest({"list"});
  ASSERT_EQ(text.code, 0);
  EXPECT_NE(text.report.find("Bare Key"), std::string::npos);
  EXPECT_NE(text.report.find(xqt::to_utf8(fake::kClsidText)), std::string::npos);
  EXPECT_EQ(text.report.find("Gone"), std::string::npos);

  // An empty list is no failure: the command still exits with 0, giving an empty array in JSON and
  // a sentence in the text form.
  clear_drivers();
  Result none = asiotest({"list", "--json"});
  ASSERT_EQ(none.code, 0);
  EXPECT_EQ(json_of(none)["drivers"].size(), 0u);
  EXPECT_NE(asiotest({"list"}).report.find("no ASIO driver"), std::string::npos);
}

// ------------------------------------------------------------------ info

TEST_F(AsioTest, InfoReportsWhatTheDriverOffers) {
  // The values differ from one another so that a mix-up shows: 2 inputs against 3 outputs, and an
  // extra latency of 16 that goes to the output side alone, giving 128 in and 128 + 16 = 144 out.
  ASSERT_TRUE(fake_setting(WSTR("inputs"), 2));
  ASSERT_TRUE(fake_setting(WSTR("outputs"), 3));
  ASSERT_TRUE(fake_setting(WSTR("buffer_size"), 128));
  ASSERT_TRUE(fake_setting(WSTR("extra_latency"), 16));
  ASSERT_TRUE(fake_setting(WSTR("sample_type"), static_cast<DWORD>(ASIOSTInt24LSB)));
  Result r = asiotest({"info", "--driver", driver_, "--json"});
  ASSERT_EQ(r.code, 0) << r.report;
  JsonValue v = json_of(r);
  EXPECT_TRUE(v["ok"].boolean);
  EXPECT_EQ(v["name"].string, fake::kName);
  EXPECT_EQ(v["version"].integer(), fake::kVersion);
  EXPECT_EQ(v["inputs"].integer(), 2);
  EXPECT_EQ(v["outputs"].integer(), 3);
  EXPECT_EQ(v["latencies"]["input"].integer(), 128);
  EXPECT_EQ(v["latencies"]["output"].integer(), 144);
  EXPECT_EQ(v["buffer_size"]["min"].integer(), 16);
  EXPECT_EQ(v["buffer_size"]["max"].integer(), 8192);
  EXPECT_EQ(v["buffer_size"]["preferred"].integer(), 128);
  EXPECT_EQ(v["buffer_size"]["granularity"].integer(), 1);
  EXPECT_EQ(v["sample_rate"].number, 48000.0);
  std::vector<double> rates;
  for (const JsonValue& x : v["sample_rates"].items) rates.push_back(x.number);
  EXPECT_EQ(rates, (std::vector<double>{44100, 48000, 88200, 96000}));
  ASSERT_EQ(v["clock_sources"].size(), 1u);
  EXPECT_EQ(v["clock_sources"][0]["name"].string, "Internal");
  EXPECT_TRUE(v["clock_sources"][0]["current"].boolean);
  // Inputs come first, then outputs, and the numbers in the names start again at 1 for each
  // direction. None is active, since a channel becomes active when buffers are created for it and
  // info creates none.
  const std::vector<std::pair<bool, std::string>> channels = {
      {true, "Fake In 1"}, {true, "Fake In 2"}, {false, "Fake Out 1"}, {false, "Fake Out 2"}, {false, "Fake Out 3"}};
  ASSERT_EQ(v["channels"].size(), channels.size());
  for (size_t i = 0; i < channels.size(); ++i) {
    const JsonValue& c = v["channels"][i];
    EXPECT_EQ(c["input"].boolean, channels[i].first);
    EXPECT_EQ(c["name"].string, channels[i].second);
    EXPECT_EQ(c["type"].string, "ASIOSTInt24LSB");
    EXPECT_EQ(c["group"].integer(), 0);
    EXPECT_FALSE(c["active"].boolean);
  }

  Result text = asiotest({"info", "--driver", driver_});
  ASSERT_EQ(text.code, 0);
  // These lines hold the column padding of the text report literally, so a change to its label
  // width, or to the fake's version, has to be made here too.
  for (const char* line : {"version        3", "channels       2 in, 3 out", "rates          44100 48000 88200 96000",
                           "Fake Out 3", "ASIOSTInt24LSB"})
    EXPECT_NE(text.report.find(line), std::string::npos) << line << "\n" << text.report;
}

TEST_F(AsioTest, InfoFailsWithTheDriversOwnText) {
  Result missing = asiotest({"info", "--driver", "No Such Driver", "--json"});
  EXPECT_EQ(missing.code, 1);
  JsonValue m = json_of(missing);
  EXPECT_FALSE(m["ok"].boolean);
  EXPECT_NE(m["error"].string.find("no ASIO driver named \"No Such Driver\""), std::string::npos);

  // An answer of 0 from init is false, a failure, unlike the ASIO calls that return an error code,
  // where 0 is success. The line break ending the driver's text must not reach the report.
  ASSERT_TRUE(fake_setting(WSTR("answers"), "init=0"));
  ASSERT_TRUE(fake_setting(WSTR("error_text"), "No device\n"));
  Result refused = asiotest({"info", "--driver", driver_, "--json"});
  EXPECT_EQ(refused.code, 1);
  EXPECT_EQ(json_of(refused)["error"].string, "init failed; the driver says: No device");

  // A query that fails is reported and fails the command; the rest is still shown.
  ASSERT_TRUE(fake_setting(WSTR("answers"), "getLatencies=-1000"));
  ASSERT_TRUE(fake_setting(WSTR("error_text"), ""));
  Result partial = asiotest({"info", "--driver", driver_, "--json"});
  EXPECT_EQ(partial.code, 1);
  JsonValue p = json_of(partial);
  // The value that could not be read is null rather than 0, so a reader can tell it from a real
  // latency of zero.
  EXPECT_TRUE(p["latencies"].is_null());
  EXPECT_EQ(p["inputs"].integer(), 4);
  EXPECT_EQ(errors_of(p), "getLatencies: ASE_NotPresent (-1000)\n");
}

// ------------------------------------------------------------------ run

// Checks a pattern run's report: every input brought its own output back,
// sample for sample, after the round trip the driver reports.
void expect_exact_loopback(const JsonValue& v, long long round_trip) {
  EXPECT_TRUE(v["ok"].boolean) << errors_of(v);
  const JsonValue& p = v["pattern"];
  EXPECT_TRUE(p["ok"].boolean);
  EXPECT_EQ(p["round_trip"].integer(), round_trip);
  // A failed assertion leaves this helper but not the test that called it. The count comes first
  // because the loop below would pass without checking anything if the list were empty.
  ASSERT_EQ(p["channels"].size(), v["inputs"].size());
  // The fake feeds output n back to input n, so both numbers agree. For the count checked, take 10
  // callbacks of 64 frames and a round trip of 160: the positions run from 64 to 640, so 640 + 64
  // - 64 = 640 samples came in, and 640 - 160 = 480 of them can carry the pattern.
  for (const JsonValue& c : p["channels"].items) {
    EXPECT_EQ(c["source_output"].integer(), c["input"].integer());
    EXPECT_EQ(c["round_trip"].integer(), round_trip);
    EXPECT_EQ(c["errors"].integer(), 0);
    EXPECT_EQ(c["lost_at_start"].integer(), 0);
    // Every sample after the round trip was checked.
    EXPECT_EQ(c["checked"].integer(),
              v["sample_position"].integer() + v["frames"].integer() - v["first_sample_position"].integer() -
                  round_trip);
  }
}

TEST_F(AsioTest, APatternComesBackSampleExactAfterTheReportedLatencies) {
  ASSERT_TRUE(fake_setting(WSTR("buffer_size"), 128));
  struct Case {
    ASIOSampleType type;
    const char* frames;  // null: the preferred size
  } cases[] = {{ASIOSTInt32LSB, nullptr}, {ASIOSTInt24LSB, "64"}, {ASIOSTInt16LSB, "96"}, {ASIOSTFloat32LSB, "64"}};
  // The buffer size asked for, not the preferred one, sets the latencies: with 96 frames the input
  // latency is 96, the output latency 96 + 32 = 128, and the round trip 224, while
  // preferred_frames stays at 128.
  for (const Case& c : cases) {
    SCOPED_TRACE("sample type " + std::to_string(c.type));
    ASSERT_TRUE(fake_setting(WSTR("sample_type"), static_cast<DWORD>(c.type)));
    std::vector<std::string> args = {"run", "--driver", driver_, "--seconds", "0.4", "--pattern", "--json"};
    if (c.frames) args.insert(args.end(), {"--frames", c.frames});
    Result r = asiotest(args);
    ASSERT_EQ(r.code, 0) << r.report;
    JsonValue v = json_of(r);
    const long long frames = c.frames ? std::atoll(c.frames) : 128;
    EXPECT_EQ(v["frames"].integer(), frames);
    EXPECT_EQ(v["preferred_frames"].integer(), 128);
    EXPECT_EQ(v["latencies"]["input"].integer(), frames);
    EXPECT_EQ(v["latencies"]["output"].integer(), frames + 32);
    EXPECT_TRUE(v["time_info"].boolean);
    EXPECT_TRUE(v["output_ready"].boolean);
    // The positions: one buffer at the first callback, one buffer further at each.
    const long long callbacks = v["callbacks"].integer();
    ASSERT_GT(callbacks, 2);
    EXPECT_EQ(v["first_sample_position"].integer(), frames);
    EXPECT_EQ(v["sample_position"].integer(), frames * callbacks);
    // The driver alternates between the two halves of its double buffer, so the counts for each
    // half add up to all callbacks and differ by one at most: 7 callbacks give 4 and 3.
    EXPECT_EQ(v["switches"][0].integer() + v["switches"][1].integer(), callbacks);
    EXPECT_LE(std::llabs(v["switches"][0].integer() - v["switches"][1].integer()), 1);
    EXPECT_EQ(v["missed_periods"].integer(), 0);
    EXPECT_EQ(v["reset_requests"].integer(), 0);
    // The deviation from the period agrees with the intervals it comes from.
    const JsonValue& iv = v["interval_ms"];
    const JsonValue& dev = v["deviation_ms"];
    EXPECT_LE(iv["min"].number, iv["median"].number);
    EXPECT_GE(dev["median"].number, 0.0);
    EXPECT_LE(dev["median"].number, dev["p99"].number);
    EXPECT_LE(dev["p99"].number, dev["max"].number);
    // JSON numbers carry six significant digits.
    const double widest = std::max(iv["max"].number - iv["nominal"].number, iv["nominal"].number - iv["min"].number);
    // An interval below 10 ms is printed in steps of 1e-5 ms, so it is off by up to 5e-6 and a
    // difference of two by up to 1e-5. The relative part allows for the rounding of larger
    // deviations.
    EXPECT_NEAR(dev["max"].number, widest, 1e-5 + 1e-5 * widest);
    expect_exact_loopback(v, v["latencies"]["input"].integer() + v["latencies"]["output"].integer());
  }
}

TEST_F(AsioTest, WithoutOutputReadyTheRoundTripIsOneBufferLonger) {
  // Both callback forms, with and without time info, must give the same positions and the same
  // round trip.
  for (bool time_info : {true, false}) {
    std::vector<std::string> args = {"run",    "--driver",          driver_,    "--seconds", "0.3", "--frames",
                                     "64",     "--no-output-ready", "--inputs", "1-2",       "--outputs", "1-2",
                                     "--pattern", "--json"};
    if (!time_info) args.push_back("--no-time-info");
    Result r = asiotest(args);
    ASSERT_EQ(r.code, 0) << r.report;
    JsonValue v = json_of(r);
    EXPECT_EQ(v["time_info"].boolean, time_info);
    EXPECT_FALSE(v["output_ready"].boolean);
    EXPECT_EQ(v["pattern"]["reported_latency"].integer(), 64 + 64 + 32);
    // The driver still reports 160, but the data return after 224: without the output-ready call a
    // block is played one buffer of 64 later. The host expects this and passes the run.
    expect_exact_loopback(v, 64 + 64 + 32 + 64);
  }
  // An output whose pattern does not come back on any input fails the check.
  Result r = asiotest({"run", "--driver", driver_, "--seconds", "0.2", "--inputs", "1-2", "--outputs", "0-2",
                       "--pattern", "--json"});
  // Output 0 loops back to input 0, which is not among the inputs opened, so its pattern has
  // nowhere to arrive.
  EXPECT_EQ(r.code, 1);
  JsonValue v = json_of(r);
  EXPECT_FALSE(v["pattern"]["ok"].boolean);
  EXPECT_EQ(errors_of(v), "the pattern of output 0 did not come back sample-exact\n");
}

// A lost period is reported and excuses what it did to the pattern for a round
// trip; the run fails on what must hold anyway: the stream goes on to its end,
// the pattern comes back at the reported round trip, and data is exact outside
// the disturbed periods.
TEST_F(AsioTest, LostPeriodsAreReportedAndTheRunFailsOnlyOnWhatTheyCannotExcuse) {
  // With 64 frames the reported round trip is 64 + 64 + 32 = 160. A loop shifted by one buffer
  // gives 224, a sample flipped at period 10 lies at position 10 * 64 = 640, and a stream ended at
  // 10 leaves 9 callbacks.
  struct Case {
    const char* name;
    std::vector<std::pair<const WCHAR*, DWORD>> settings;
    const char* error;  // null: the run passes
  } cases[] = {
      {"a dropped period", {{WSTR("drop_at"), 5}}, nullptr},
      {"an output block lost in a quiet period", {{WSTR("mute_at"), 10}}, nullptr},
      {"a reset request", {{WSTR("drop_at"), 5}, {WSTR("reset_after"), 3}},
       "the driver asked for a reset after "},
      {"a dropped period that shifts the loop", {{WSTR("drop_at"), 5}, {WSTR("shift_at"), 5}},
       "input 0: the pattern came back at a round trip of 224 samples, not the reported 160"},
      {"a wrong sample in a quiet period", {{WSTR("flip_at"), 10}},
       "input 0: 1 samples differ from the pattern where no lost period explains them, the first at position 640"},
      {"a stream that goes quiet", {{WSTR("end_at"), 10}},
       "the stream ended before its time: no callback came after the first 9"},
  };
  // All faults are set back to 0 before a case sets its own; otherwise a drop from one case would
  // still be there in the next and could excuse the error that case must show.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const WCHAR* name :
         {WSTR("drop_at"), WSTR("reset_after"), WSTR("shift_at"), WSTR("flip_at"), WSTR("end_at"), WSTR("mute_at")})
      ASSERT_TRUE(fake_setting(name, 0));
    for (const auto& [name, value] : c.settings) ASSERT_TRUE(fake_setting(name, value));
    Result r = asiotest({"run", "--driver", driver_, "--seconds", "1", "--frames", "64", "--pattern", "--json"});
    JsonValue v = json_of(r);
    const JsonValue& p = v["pattern"];
    if (!c.error) {
      EXPECT_EQ(r.code, 0) << errors_of(v);
      // A dropped period costs a callback and is counted as missed. A muted output block costs
      // none, so it shows in the pattern alone. Building a u16string makes this compare the text,
      // not the pointers.
      EXPECT_EQ(v["missed_periods"].integer(), c.settings[0].first == std::u16string(WSTR("drop_at")) ? 1 : 0);
      EXPECT_TRUE(p["ok"].boolean);
      EXPECT_EQ(p["round_trip"].integer(), p["reported_latency"].integer());
      EXPECT_EQ(p["disturbances"].integer(), 1);
      // The gap of 64 samples comes back 160 samples later, which is 2.5 periods, so half of it
      // falls into one input period and half into the next.
      for (const JsonValue& ch : p["channels"].items) {
        // The buffer never played comes back as silence: it straddles two periods of input.
        EXPECT_EQ(ch["disturbed_periods"].integer(), 2);
        EXPECT_EQ(ch["lost_blocks"].integer(), 1);
        EXPECT_EQ(ch["errors"].integer(), 0);
        EXPECT_EQ(ch["round_trip"].integer(), 160);
      }
      continue;
    }
    EXPECT_EQ(r.code, 1);
    EXPECT_FALSE(v["ok"].boolean);
    // The text is searched for, not compared whole, because a fault may bring further errors with
    // it and the reset message goes on with a part that varies.
    EXPECT_NE(errors_of(v).find(c.error), std::string::npos) << errors_of(v);
  }
}

TEST_F(AsioTest, ADriverFailureEndsTheRunWithItsText) {
  const struct {
    const char* answers;
    const char* expected;
  } cases[] = {
      {"createBuffers=-997", "createBuffers: ASE_InvalidMode (-997); the driver says: stream refused"},
      {"start=-999", "start: ASE_HWMalfunction (-999); the driver says: stream refused"},
      {"canSampleRate=-995", "canSampleRate: ASE_NoClock (-995); the driver says: stream refused"},
  };
  ASSERT_TRUE(fake_setting(WSTR("error_text"), "stream refused"));
  // Each answer replaces the one before, so one call fails at a time: the case for start can get
  // there because createBuffers succeeds again. The rate is given so that canSampleRate is asked.
  for (const auto& c : cases) {
    ASSERT_TRUE(fake_setting(WSTR("answers"), c.answers));
    Result r = asiotest({"run", "--driver", driver_, "--rate", "48000", "--seconds", "0.2", "--json"});
    EXPECT_EQ(r.code, 1) << c.answers;
    JsonValue v = json_of(r);
    EXPECT_FALSE(v["ok"].boolean);
    // The first error must be the cause; others may follow it. The size is asserted because the
    // next check reads element 0.
    ASSERT_GE(v["errors"].size(), 1u);
    EXPECT_EQ(v["errors"][0].string, c.expected);
    EXPECT_EQ(v["callbacks"].integer(), 0);
  }
  Result missing = asiotest({"run", "--driver", "No Such Driver", "--json"});
  EXPECT_EQ(missing.code, 1);
  EXPECT_EQ(json_of(missing)["errors"][0].string, "no ASIO driver named \"No Such Driver\" is installed");
}

TEST_F(AsioTest, ARunAtAnotherRateWithAToneRecordsTheInputs) {
  const wstr wav = temp_file("asiotest-record") + WSTR(".wav");
  Result r = asiotest({"run", "--driver", driver_, "--rate", "96000", "--frames", "128", "--seconds", "0.3",
                       "--inputs", "0,2", "--outputs", "0-1", "--tone", "1000", "--record", xqt::to_utf8(wav),
                       "--json"});
  ASSERT_EQ(r.code, 0) << r.report;
  JsonValue v = json_of(r);
  EXPECT_EQ(v["rate"].number, 96000.0);
  // The tone (-12 dBFS) comes back on input 0; input 2 plays silent output 2 back.
  ASSERT_EQ(v["peaks"].size(), 2u);
  // A tone at a quarter of full scale peaks at 20 * log10(0.25) = -12.04 dBFS. Silence has no
  // finite level, so the other peak is null.
  EXPECT_NEAR(v["peaks"][0]["dbfs"].number, -12.04, 0.05);
  EXPECT_TRUE(v["peaks"][1]["dbfs"].is_null());  // no signal at all
  const long long frames = v["record"]["frames"].integer();
  EXPECT_EQ(frames, v["callbacks"].integer() * 128);
  EXPECT_FALSE(v["record"]["truncated"].boolean);

  std::string file = read_file(wav);
  DeleteFileW(wav.c_str());
  // The samples start at byte 68, with 2 channels of 4 bytes per frame: 28800 frames make 68 +
  // 230400 = 230468 bytes. This must be an assertion, since the copies below read at fixed offsets
  // without checking the length.
  ASSERT_EQ(file.size(), 68 + static_cast<size_t>(frames) * 2 * 4);
  EXPECT_EQ(file.compare(0, 4, "RIFF"), 0);
  EXPECT_EQ(file.compare(8, 8, "WAVEfmt "), 0);
  uint16_t channels = 0, bits = 0;
  uint32_t rate = 0;
  std::memcpy(&channels, file.data() + 22, 2);
  std::memcpy(&rate, file.data() + 24, 4);
  std::memcpy(&bits, file.data() + 34, 2);
  EXPECT_EQ(channels, 2);
  EXPECT_EQ(rate, 96000u);
  EXPECT_EQ(bits, 32);
  // Input 0's samples: the tone, back after the round trip; input 2's: zero throughout.
  int32_t peak0 = 0, any2 = 0;
  // Frames are interleaved in the order of --inputs: input 0 in the first 4 bytes, input 2 in the
  // next 4. OR-ing the samples of input 2 keeps any bit ever set, so a result of 0 proves that all
  // were zero.
  for (long long f = 0; f < frames; ++f) {
    int32_t a, b;
    std::memcpy(&a, file.data() + 68 + f * 8, 4);
    std::memcpy(&b, file.data() + 68 + f * 8 + 4, 4);
    peak0 = std::max(peak0, a < 0 ? -a : a);
    any2 |= b;
  }
  // Dividing by 2^31 turns the 32-bit sample into a fraction of full scale; a peak of 536870912
  // gives 0.25.
  EXPECT_NEAR(peak0 / 2147483648.0, 0.25, 0.001);
  EXPECT_EQ(any2, 0);
}

}  // namespace
