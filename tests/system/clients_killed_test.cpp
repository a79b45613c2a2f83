// Clients killed at random points of their lives while a virtual device
// keeps the device streaming: an XQ-Wren in loopback, the virtual devices,
// the mixing engine and "Mixing Driver 1" playing; one host after another
// (xq-asiotest on the mixer ASIO driver) is killed while it loads the driver,
// initialises, creates its buffers, starts, streams or stops. The device
// stream never stops, the engine serves the next client every time and gets
// back to the handles it held before, and a last host runs cleanly.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "common/launcher.h"
#include "common/npa_protocol.h"
#include "common/xq_names.h"
#include "platform/sysroot.h"
#include "tests/mixer/engine_install.h"
#include "tests/platform/device_fixture.h"
#include "tests/system/asiotest_run.h"
#include "tests/system/json_reader.h"
#include "tests/testlib/handles.h"
#include "tests/testlib/processes.h"

namespace {

using namespace xqt::asio;
using namespace xqt::asiotest;
using xqt::Handle;
using xqt::JsonValue;

constexpr int kRounds = 100;
constexpr DWORD kSettleMs = 10000;  // a kill's aftermath; the count must then be the one before

// The host streams device outputs and inputs 3 and 4: outputs 1 and 2 also carry Mixing Driver 1.
std::vector<std::string> host_args(const char* seconds, const wstr& report) {
  return {"run",    "--driver", "XQ-Lark & XQ-Wren Mixing Driver", "--frames", "64",      "--seconds",
          seconds,  "--inputs", "2-3",                             "--outputs", "2-3",    "--pattern",
          "--json", "--output", xqt::to_utf8(report)};
}

DWORD handle_count(HANDLE process) {
  DWORD n = 0;
  return GetProcessHandleCount(process, &n) ? n : 0;
}

// Reads or writes n bytes on an overlapped pipe within `ms`; false when the engine does not.
bool transfer(HANDLE pipe, void* p, DWORD n, bool write, DWORD ms) {
  for (DWORD at = 0; at < n;) {
    xqt::Ov ov;
    DWORD got = 0;
    char* at_p = static_cast<char*>(p) + at;
    BOOL ok = write ? WriteFile(pipe, at_p, n - at, nullptr, &ov) : ReadFile(pipe, at_p, n - at, nullptr, &ov);
    if (!ok && GetLastError() != ERROR_IO_PENDING) return false;
    if (WaitForSingleObject(ov.ov.hEvent, ms) != WAIT_OBJECT_0) {
      CancelIo(pipe);
      GetOverlappedResult(pipe, &ov, &got, TRUE);
      return false;
    }
    if (!GetOverlappedResult(pipe, &ov, &got, FALSE) || got == 0) return false;
    at += got;
  }
  return true;
}

// A new client of the function pipe, answered: the device's channels and the
// engine's buffer size. The engine serves one connection after another, so
// while this one is open, all that the last client left has been undone.
// Its pipe; INVALID_HANDLE_VALUE with `why` told when it was not served.
HANDLE next_client(std::string* why) {
  // Between two clients the engine makes a new instance of the pipe.
  Handle pipe;
  DWORD error = 0;
  for (DWORD waited = 0; !pipe.ok() && waited < kSettleMs; waited += 10) {
    pipe.h = CreateFileW(xq_names::kFunctionPipe, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                         FILE_FLAG_OVERLAPPED, nullptr);
    error = GetLastError();
    if (!pipe.ok()) Sleep(10);
  }
  if (!pipe.ok()) {
    *why = "cannot open the function pipe: error " + std::to_string(error);
    return INVALID_HANDLE_VALUE;
  }
  struct Ask {
    uint32_t code;
    int32_t first, second;
  } asks[] = {{NPA_FUNCTIONCODE_ASIOGETCHANNELS, 4, 4}, {NPA_FUNCTIONCODE_ASIOGETBUFFERSIZE, 64, 64}};
  for (const Ask& a : asks) {
    NPA_HEADER h;
    npa_init_request(&h, a.code);
    h.ptr_size = 8;
    if (!transfer(pipe, &h, sizeof h, true, kSettleMs) || !transfer(pipe, &h, sizeof h, false, kSettleMs)) {
      *why = "no answer to code " + std::to_string(a.code);
      pipe.reset();
    } else if (h.kind != NPA_KIND_FUNCTION_REPLY || h.result != 0 || h.param.i32[0] != a.first ||
               h.param.i32[1] != a.second) {
      *why = "code " + std::to_string(a.code) + " answered " + std::to_string(h.result) + ", " +
             std::to_string(h.param.i32[0]) + ", " + std::to_string(h.param.i32[1]);
      pipe.reset();
    }
    if (!pipe.ok()) return INVALID_HANDLE_VALUE;
  }
  HANDLE h = pipe.h;
  pipe.h = INVALID_HANDLE_VALUE;
  return h;
}

// Stream-control requests in the device's log (acquire, prepare, start, stop,
// release, begin capture): the stream was stopped or started again.
std::string stream_interruptions(const std::string& log) {
  static const char* const kStops[] = {"ioctl 0x222040", "ioctl 0x222044", "ioctl 0x222048", "ioctl 0x22204C",
                                       "ioctl 0x222050", "ioctl 0x222054", "ioctl 0x222064"};
  std::string found;
  size_t from = 0;
  while (from < log.size()) {
    size_t end = log.find('\n', from);
    if (end == std::string::npos) end = log.size();
    const std::string line = log.substr(from, end - from);
    for (const char* s : kStops)
      if (line.rfind(s, 0) == 0) found += line + "\n";
    from = end + 1;
  }
  return found;
}

// What the process's descriptors lead to (to tell what a leak holds).
std::vector<std::string> descriptors_of(DWORD pid) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
    std::error_code link_ec;
    std::string to = std::filesystem::read_symlink(e.path(), link_ec).string();
    const size_t entry = to.find("/proc/");
    if (entry != std::string::npos) {
      // A process's list entry: which program it is.
      std::ifstream cmdline("/proc/" + to.substr(entry + 6) + "/cmdline");
      std::string program;
      std::getline(cmdline, program, '\0');
      to = "the process entry of " + program;
    }
    for (char& c : to)
      if (c >= '0' && c <= '9') c = '#';  // inode numbers differ from one round to the next
    out.push_back(to);
  }
  std::sort(out.begin(), out.end());
  return out;
}

// Lines in `now` but not in `before`, and the other way round.
std::string difference(const std::vector<std::string>& before, const std::vector<std::string>& now) {
  std::vector<std::string> added, gone;
  std::set_difference(now.begin(), now.end(), before.begin(), before.end(), std::back_inserter(added));
  std::set_difference(before.begin(), before.end(), now.begin(), now.end(), std::back_inserter(gone));
  std::string s;
  for (const std::string& a : added) s += "  + " + a + "\n";
  for (const std::string& g : gone) s += "  - " + g + "\n";
  return s.empty() ? "  (the same descriptors: layer handles differ)\n" : s;
}

// The peak of device output `n` (from 1) in the stand-in's "levels" reply; -1 when missing.
double output_peak(const std::string& levels, int n) {
  const std::string key = "out" + std::to_string(n) + "=";
  const size_t at = levels.find(key);
  return at == std::string::npos ? -1 : std::stod(levels.substr(at + key.size()));
}

unsigned seed_of_run() {
  WCHAR v[32];
  DWORD n = GetEnvironmentVariableW(WSTR("XQ_KILL_SEED"), v, 32);
  if (n > 0 && n < 32) return static_cast<unsigned>(std::stoul(xqt::to_utf8(wstr(v, n))));
  return std::random_device{}();
}

class ClientsKilled : public ::testing::Test {
 protected:
  void SetUp() override {
    if (GetFileAttributesW(beside_program(WSTR("xqvmix.exe")).c_str()) == INVALID_FILE_ATTRIBUTES ||
        GetFileAttributesW(beside_program(WSTR("XQ-Lark_XQ-Wren.dll")).c_str()) == INVALID_FILE_ATTRIBUTES)
      GTEST_SKIP() << "the build has no mixing engine or no device ASIO driver";
    std::string error;
    ASSERT_TRUE(standin_.start(&error)) << error;
    ASSERT_FALSE(standin_.plug("wren --loopback").empty());
    ASSERT_TRUE(put_dword(HKEY_CURRENT_USER, WSTR("Software\\Sevrin\\XQ-Lark & XQ-Wren"), WSTR("buffer_size"), 64));
    ASSERT_TRUE(install_this_build());
    ASSERT_EQ(run_program(WSTR("xqsim"), {"vdev", "start"}), 0);
    engine_.h = xqt::engine::start_engine();
    ASSERT_TRUE(engine_.ok());
    ASSERT_NE(xqt::engine::wait_window(engine_), nullptr);
    player_.h = start_program(WSTR("xqsim"), {"vdev", "play", "1", "--counter"});
    ASSERT_TRUE(player_.ok());
    // The bridge opens and starts the device driver for the playback.
    bool running = false;
    for (int i = 0; i < 300 && !running; ++i) {
      running = standin_.cmd("devices").find("stream=running") != std::string::npos;
      if (!running) Sleep(100);
    }
    ASSERT_TRUE(running) << standin_.cmd("devices");
    report_ = temp_file("killed-host");
  }
  void TearDown() override {
    if (player_.ok()) TerminateProcess(player_, 0);
    if (engine_.ok()) {
      run_program(WSTR("xqsim"), {"close", "xqvmix.exe"});
      if (WaitForSingleObject(engine_, 10000) != WAIT_OBJECT_0) TerminateProcess(engine_, 9);
    }
    xqt::end_engine_programs();
    run_program(WSTR("xqsim"), {"vdev", "stop"});
    DeleteFileW(report_.c_str());
  }

  // A host run to its end; its report.
  JsonValue full_host(const char* seconds, int* code) {
    DeleteFileW(report_.c_str());
    Handle host(start_program(WSTR("xq-asiotest"), host_args(seconds, report_)));
    *code = host.ok() ? xqt::wait_child(host, 120000) : -1;
    JsonValue v;
    const std::string text = read_file(report_);
    EXPECT_TRUE(xqt::JsonReader::parse(text, &v)) << text;
    return v;
  }

  // The engine's handle count once it is `want` again (other threads of the
  // engine hold some for a moment now and then); the last one seen when it never is.
  DWORD settle(DWORD want, DWORD* waited_ms) {
    const auto t0 = std::chrono::steady_clock::now();
    DWORD now = handle_count(engine_);
    while (now != want && std::chrono::steady_clock::now() - t0 < std::chrono::milliseconds(kSettleMs)) {
      Sleep(5);
      now = handle_count(engine_);
    }
    *waited_ms = static_cast<DWORD>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count());
    return now;
  }

  // The count while a new client is connected: the same five times over a quarter second.
  DWORD steady_count() {
    std::string why;
    Handle client(next_client(&why));
    EXPECT_TRUE(client.ok()) << why;
    DWORD last = handle_count(engine_), same = 0;
    for (int i = 0; i < 400 && same < 5; ++i) {
      Sleep(50);
      const DWORD now = handle_count(engine_);
      same = now == last ? same + 1 : 0;
      last = now;
    }
    fds_ = descriptors_of(GetProcessId(engine_));
    return last;
  }

  // After a host ended: the next client is served, the engine holds the
  // handles it held before, and nothing of that host goes on sounding (device
  // outputs 3 and 4 are the hosts' alone). Empty when all holds.
  std::string aftermath(DWORD baseline, DWORD* settle_ms) {
    std::string why;
    Handle client(next_client(&why));
    if (!client.ok()) return "the next client was not served: " + why;
    const DWORD count = settle(baseline, settle_ms);
    if (count != baseline)
      return "the engine holds " + std::to_string(count) + " handles, not " + std::to_string(baseline) + ":\n" +
             difference(fds_, descriptors_of(GetProcessId(engine_)));
    Sleep(20);  // what the device still had queued
    standin_.cmd("levels");
    Sleep(30);
    const std::string levels = standin_.cmd("levels");
    if (output_peak(levels, 3) != 0.0 || output_peak(levels, 4) != 0.0) return "the host's outputs sound on: " + levels;
    return "";
  }

  // The pattern came back on both inputs at the reported round trip; a
  // disturbed period (counted by the host or the device) may cost data only.
  void expect_clean(const JsonValue& v, int code, const xqt::StreamFaults& before) {
    const JsonValue& p = v["pattern"];
    ASSERT_EQ(p["channels"].size(), 2u) << errors_of(v);
    const int64_t reported = v["latencies"]["input"].integer() + v["latencies"]["output"].integer();
    EXPECT_EQ(p["reported_latency"].integer(), reported);
    for (const JsonValue& c : p["channels"].items) {
      EXPECT_EQ(c["source_output"].integer(), c["input"].integer());
      EXPECT_EQ(c["round_trip"].integer(), reported);
      EXPECT_GT(c["checked"].integer(), 0);
    }
    EXPECT_EQ(v["reset_requests"].integer(), 0);
    if (code == 0) return;
    const bool timing = before.timing_fault_by(standin_.faults()) || v["missed_periods"].integer() > 0 ||
                        v["late_periods"].integer() > 0;
    bool only_data = !v["errors"].items.empty();
    for (const JsonValue& e : v["errors"].items)
      only_data = only_data && (e.string.find("sample position moved irregularly") != std::string::npos ||
                                e.string.find("where no lost period explains them") != std::string::npos ||
                                e.string.find("did not come back sample-exact") != std::string::npos);
    EXPECT_TRUE(timing && only_data) << errors_of(v) << (timing ? "" : "(no timing fault counted)");
    std::printf("  a host disturbed: %s", errors_of(v).c_str());
  }

  xqt::StandIn standin_;
  Handle engine_, player_;
  wstr report_;
  std::vector<std::string> fds_;  // the engine's, a new client connected
};

TEST_F(ClientsKilled, EngineAndDeviceStreamLiveThroughAHundredKills) {
  const auto started = std::chrono::steady_clock::now();
  const unsigned seed = seed_of_run();
  std::printf("  seed %u (XQ_KILL_SEED=%u repeats the kill points)\n", seed, seed);
  std::mt19937 random(seed);

  // One host runs whole first: the engine's first client sets up what every later one reuses.
  const auto t0 = std::chrono::steady_clock::now();
  int code = -1;
  xqt::StreamFaults faults = standin_.faults();
  JsonValue first = full_host("0.25", &code);
  const DWORD life_ms = static_cast<DWORD>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count());
  expect_clean(first, code, faults);
  if (HasFatalFailure()) return;
  // The engine starts the companion program on a tick of its own and watches that child to its end.
  if (GetFileAttributesW(beside_program(WSTR("xqvmixsub.exe")).c_str()) != INVALID_FILE_ATTRIBUTES) {
    for (int i = 0; i < 300 && !is_process_running(xq_names::kCompanionProcess); ++i) Sleep(100);
    ASSERT_TRUE(is_process_running(xq_names::kCompanionProcess));
  }
  const DWORD baseline = steady_count();
  ASSERT_GT(baseline, 0u);
  std::printf("  a whole host lives %lu ms; the engine holds %lu handles with a client connected\n",
              static_cast<unsigned long>(life_ms), static_cast<unsigned long>(baseline));
  standin_.cmd("log --clear");
  const std::string stats_before = standin_.cmd("stats");

  std::uniform_int_distribution<DWORD> kill_at(0, std::max<DWORD>(life_ms, 50));
  DWORD highest = baseline, longest_settle = 0, ended_by_itself = 0;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const DWORD at = kill_at(random);
    Handle host(start_program(WSTR("xq-asiotest"), host_args("0.25", report_)));
    ASSERT_TRUE(host.ok());
    if (WaitForSingleObject(host, at) == WAIT_OBJECT_0) ++ended_by_itself;
    highest = std::max(highest, handle_count(engine_));
    TerminateProcess(host, 9);
    ASSERT_EQ(WaitForSingleObject(host, 30000), WAIT_OBJECT_0);
    ASSERT_EQ(WaitForSingleObject(engine_, 0), static_cast<DWORD>(WAIT_TIMEOUT)) << "the engine ended";
    DWORD waited = 0;
    const std::string after = aftermath(baseline, &waited);
    ASSERT_EQ(after, "") << "after a kill at " << at << " ms";
    longest_settle = std::max(longest_settle, waited);
    const std::string stops = stream_interruptions(standin_.cmd("log --clear"));
    ASSERT_EQ(stops, "") << "the device stream was stopped after a kill at " << at << " ms";
    ASSERT_NE(standin_.cmd("devices").find("stream=running"), std::string::npos) << "after a kill at " << at << " ms";
  }
  const std::string stats_after = standin_.cmd("stats");
  EXPECT_EQ(xqt::stat_of(stats_after, "stream_error"), 0u);
  EXPECT_GT(xqt::stat_of(stats_after, "periods"), xqt::stat_of(stats_before, "periods"));
  EXPECT_NE(standin_.cmd("devices").find("stream=running"), std::string::npos);
  EXPECT_EQ(WaitForSingleObject(player_, 0), static_cast<DWORD>(WAIT_TIMEOUT)) << "the playback went on";

  // A last host, left alone, runs the whole sequence.
  faults = standin_.faults();
  JsonValue last = full_host("1.5", &code);
  expect_clean(last, code, faults);
  DWORD waited = 0;
  EXPECT_EQ(aftermath(baseline, &waited), "") << "after the last host";
  EXPECT_EQ(stream_interruptions(standin_.cmd("log")), "");
  std::printf("  %d hosts killed (%lu had ended by themselves); engine handles %lu, up to %lu with a host, "
              "back within %lu ms; round trip %lld; %lld s in all\n",
              kRounds, static_cast<unsigned long>(ended_by_itself), static_cast<unsigned long>(baseline),
              static_cast<unsigned long>(highest), static_cast<unsigned long>(longest_settle),
              last["pattern"]["round_trip"].integer(),
              static_cast<long long>(
                  std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - started).count()));
}

}  // namespace
