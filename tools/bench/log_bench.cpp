// The engine's debug log: time per dbg_log line (median, p99, max) while the
// 16 MiB ring wraps, with and without a reader on the debug pipe, beside a
// plain snprintf of the same line.
#include <atomic>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "common/dbg_log.h"
#include "common/log_ring.h"
#include "mixer/debug_pipe.h"
#include "tools/bench/bench_support.h"

namespace {

constexpr int kLines = 300000;  // about 30 MB of lines: the ring wraps

bench::Summary time_lines(bool log) {
  std::vector<double> ns;
  ns.reserve(kLines);
  char line[512];
  for (int i = 0; i < kLines; ++i) {
    const int64_t t0 = bench::mono_ns();
    if (log) {
      dbg_logf("Bench::place", "ret:%d, selector:%d, value:%d, message:(%x)", i, 7, 0, 0x1234);
    } else {
      std::snprintf(line, sizeof line, "%8x %s: [Ti:%x] %s: %s ret:%d, selector:%d, value:%d, message:(%x) \n", i,
                    "12/31|12:00:00.000", 0x1a2b, "[XQ_NP]", "Bench::place", i, 7, 0, 0x1234);
    }
    ns.push_back(static_cast<double>(bench::mono_ns() - t0));
  }
  if (!log && line[0] == 0) std::printf(" ");  // keeps the formatting
  return bench::summarise(ns);
}

void print(const char* what, const bench::Summary& s) {
  std::printf("%-44s median %7.0f ns   p99 %7.0f ns   max %9.0f ns\n", what, s.median, s.p99, s.max);
}

}  // namespace

int main() {
  std::printf("debug log, %d lines each (ring %zu bytes)\n", kLines, log_ring().size());
  print("snprintf of the same line", time_lines(false));
  print("dbg_log, no reader", time_lines(true));
  std::printf("  ring holds %zu bytes after wrapping\n", log_ring().held());

  // A reader on the debug pipe draining the ring while the lines are written.
  const std::basic_string<WCHAR> name = WSTR("\\\\.\\pipe\\xq-log-bench-") +
                                        std::basic_string<WCHAR>(1, WCHAR('0' + GetCurrentProcessId() % 10));
  HANDLE stop = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  DebugPipeArgs args{&log_ring(), stop, name.c_str()};
  HANDLE server = CreateThread(nullptr, 0, debug_pipe_thread, &args, 0, nullptr);
  std::atomic<bool> done{false};
  std::atomic<long long> received{0};
  std::thread reader([&] {
    HANDLE h = INVALID_HANDLE_VALUE;
    for (int i = 0; i < 500 && h == INVALID_HANDLE_VALUE; ++i) {
      h = CreateFileW(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
      if (h == INVALID_HANDLE_VALUE) Sleep(10);
    }
    char buf[65536];
    DWORD n = 0;
    while (!done && ReadFile(h, buf, sizeof buf, &n, nullptr) && n) received += n;
    CloseHandle(h);
  });
  Sleep(300);
  print("dbg_log, a reader on the debug pipe", time_lines(true));
  std::printf("  the reader got %lld bytes meanwhile\n", received.load());
  done = true;
  dbg_log("Bench", "last line");
  SetEvent(stop);
  reader.join();
  WaitForSingleObject(server, 10000);
  return 0;
}
