#include "common/dbg_log.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "common/ccs.h"
#include "common/log_ring.h"

namespace {

struct LogWriter {
  CCS lock;
  unsigned counter = 0;
};

// Never destroyed: threads that outlive main may still log.
LogWriter& writer() {
  static LogWriter* w = new LogWriter;
  return *w;
}

// Built before main: the lock exists before the first thread that logs.
[[maybe_unused]] LogWriter& g_writer_at_start = writer();

std::atomic<const char*> g_module_tag{" "};
std::atomic<bool> g_console{false};

void write_line(const char* place, const char* text, bool console) {
  LogWriter& w = writer();
  char line[1536];
  {
    CCSLock lock(w.lock);
    SYSTEMTIME t;
    GetLocalTime(&t);
    char when[64];
    std::snprintf(when, sizeof when, "%02d/%02d|%02d:%02d:%02d.%03d", t.wMonth, t.wDay, t.wHour, t.wMinute, t.wSecond,
                  t.wMilliseconds);
    int n = std::snprintf(line, sizeof line, "%8x %s: [Ti:%x] %s: %s %s\n", w.counter, when,
                          static_cast<unsigned>(GetCurrentThreadId()), g_module_tag.load(std::memory_order_relaxed),
                          place ? place : "", text ? text : "");
    size_t length = n < 0 ? 0 : static_cast<size_t>(n) >= sizeof line ? sizeof line - 1 : static_cast<size_t>(n);
    if (length == sizeof line - 1) line[length - 1] = '\n';  // a cut line still ends its line
    if (console && g_console.load(std::memory_order_relaxed)) {
      std::fputs(line, stdout);
      std::fflush(stdout);
    }
    log_ring().append(line, length);
    ++w.counter;
  }
}

}  // namespace

void dbg_log(const char* place, const char* text) { write_line(place, text, true); }

void dbg_log_quiet(const char* place, const char* text) { write_line(place, text, false); }

void dbg_logf(const char* place, const char* format, ...) {
  char text[1024];
  va_list args;
  va_start(args, format);
  std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  dbg_log(place, text);
}

void dbg_set_module_tag(const char* tag) { g_module_tag.store(tag ? tag : " ", std::memory_order_relaxed); }

void dbg_set_console(bool on) { g_console.store(on, std::memory_order_relaxed); }

bool dbg_console() { return g_console.load(std::memory_order_relaxed); }

void hex_dump(const void* bytes, int n, char* out, size_t out_size) {
  if (!out || out_size == 0) return;
  out[0] = 0;
  const unsigned char* b = static_cast<const unsigned char*>(bytes);
  size_t at = 0;
  for (int i = 0; b && i < n && at + 3 < out_size; ++i) {
    std::snprintf(out + at, out_size - at, "%02x ", b[i]);
    at += 3;
  }
}

void error_text(DWORD code, char* out, size_t out_size) {
  if (!out || out_size == 0) return;
  out[0] = 0;
  DWORD n = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code, 0, out,
                           static_cast<DWORD>(out_size), nullptr);
  if (n == 0) {
    out[0] = 0;
    return;
  }
  while (n > 0 && (out[n - 1] == '\n' || out[n - 1] == '\r' || out[n - 1] == ' ')) out[--n] = 0;
}

bool open_debug_console() {
  static std::atomic<int> state{0};  // 0 not tried, 1 open, 2 failed
  int expected = 0;
  if (!state.compare_exchange_strong(expected, 2)) return expected == 1;
  if (!AllocConsole()) return false;
  SetConsoleOutputCP(CP_UTF8);
  if (!_wfreopen(WSTR("CONOUT$"), WSTR("w"), stdout)) return false;
  if (!_wfreopen(WSTR("CONIN$"), WSTR("r"), stdin)) return false;
  state.store(1);
  return true;
}
