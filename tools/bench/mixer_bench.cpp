// The mixer's effects loop as a host sees it: one run at 48 kHz, 64 frames,
// every channel of an XQ-Wren (stand-in, loopback) through the mixer ASIO
// driver (engine started on demand), beside the same run through the device
// ASIO driver directly. Prints for each the callback interval (median, p99,
// max), missed periods and the measured round trip beside the reported
// latencies.
//
//   xq-mixerbench [--seconds N] [--fake-engine]   (10 s per run by default)
//
// --fake-engine installs the test build's fake engine (fake_xqvmix.exe, paced
// like a device, each output back one buffer later) as xqvmix.exe: the mixer
// driver's own hop, without the mixing engine.
#include <cstdio>
#include <string>
#include <vector>

#include "tests/system/json_reader.h"
#include "tools/bench/bench_support.h"

namespace {

std::string bin_dir() { return devkit::program_dir(); }

int run(const std::string& cmd) { return std::system(cmd.c_str()); }

std::string quoted(const std::string& s) { return "'" + s + "'"; }

bool read_all(const std::string& path, std::string* out) {
  std::ifstream f(path);
  if (!f) return false;
  out->assign((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  return true;
}

void report(const char* label, const std::string& driver, double seconds) {
  const std::string out = std::filesystem::temp_directory_path() / "xq-mixerbench-report.json";
  const std::string cmd = quoted(bin_dir() + "/xq-asiotest") + " run --driver " + quoted(driver) +
                          " --rate 48000 --frames 64 --pattern --json --seconds " + std::to_string(seconds) +
                          " --output " + quoted(out) + " >/dev/null 2>&1";
  const int rc = run(cmd);
  std::string text;
  xqt::JsonValue v;
  if (!read_all(out, &text) || !xqt::JsonReader::parse(text, &v)) {
    std::printf("%-28s no report (exit %d)\n", label, rc);
    return;
  }
  std::filesystem::remove(out);
  const xqt::JsonValue& i = v["interval_ms"];
  const xqt::JsonValue& p = v["pattern"];
  std::printf("%-28s interval median %.3f p99 %.3f max %.3f ms (nominal %.3f), missed %lld, late %lld, "
              "round trip %lld = reported %lld (in %lld + out %lld)%s\n",
              label, i["median"].number, i["p99"].number, i["max"].number, i["nominal"].number,
              v["missed_periods"].integer(), v["late_periods"].integer(), p["round_trip"].integer(),
              p["reported_latency"].integer(), v["latencies"]["input"].integer(), v["latencies"]["output"].integer(),
              v["ok"].boolean ? "" : "  [run failed]");
}

}  // namespace

int main(int argc, char** argv) {
  const double seconds = bench::seconds_option(argc, argv, 10);
  bench::StandInMachine machine("xq-mixerbench", "wren --loopback");
  if (!machine.ok()) return 1;
  const std::string xqsim = quoted(bin_dir() + "/xqsim");
  if (run(xqsim + " install " + quoted(bin_dir()) + " >/dev/null") != 0) {
    std::fprintf(stderr, "xqsim install failed\n");
    return 1;
  }
  bool fake = false;
  for (int i = 1; i < argc; ++i) fake = fake || std::string(argv[i]) == "--fake-engine";
  const std::string installed = std::string(std::getenv("XQ_SYSTEM_ROOT")) +
                                "/drive_c/Program Files/Sevrin/XQ-Lark & XQ-Wren Mixing Driver/xqvmix.exe";
  if (fake) {
    std::error_code ec;
    std::filesystem::copy_file(bin_dir() + "/fake_xqvmix.exe", installed,
                               std::filesystem::copy_options::overwrite_existing, ec);
    if (ec) {
      std::fprintf(stderr, "no fake engine in the build: %s\n", ec.message().c_str());
      return 1;
    }
  } else if (!std::filesystem::exists(installed)) {
    std::printf("the build has no mixing engine (xqvmix.exe): only the device driver is measured\n");
  }
  run(xqsim + " reg set 'HKCU\\Software\\Sevrin\\XQ-Lark & XQ-Wren' buffer_size REG_DWORD 64 >/dev/null");
  std::printf("48 kHz, 64 frames, 4 in / 4 out, %.0f s each\n", seconds);
  report("device driver directly:", "XQ-Lark & XQ-Wren", seconds);
  report(fake ? "mixer driver, fake engine:" : "through the mixer driver:", "XQ-Lark & XQ-Wren Mixing Driver",
         seconds);
  run(xqsim + " close xqvmix.exe >/dev/null 2>&1");
  return 0;
}
