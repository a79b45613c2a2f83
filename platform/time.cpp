// Clocks.
#include <sys/time.h>
#include <time.h>

#include "platform/timeapi.h"

namespace {

int64_t clock_ns(clockid_t id) {
  timespec ts;
  clock_gettime(id, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

// Windows counts from system start; the boot clock is the same idea.
uint64_t ms_since_boot() { return static_cast<uint64_t>(clock_ns(CLOCK_BOOTTIME) / 1000000); }

void fill(const tm& t, long nsec, LPSYSTEMTIME st) {
  st->wYear = static_cast<WORD>(t.tm_year + 1900);
  st->wMonth = static_cast<WORD>(t.tm_mon + 1);
  st->wDayOfWeek = static_cast<WORD>(t.tm_wday);
  st->wDay = static_cast<WORD>(t.tm_mday);
  st->wHour = static_cast<WORD>(t.tm_hour);
  st->wMinute = static_cast<WORD>(t.tm_min);
  st->wSecond = static_cast<WORD>(t.tm_sec);
  st->wMilliseconds = static_cast<WORD>(nsec / 1000000);
}

}  // namespace

XQ_API DWORD WINAPI GetTickCount(void) { return static_cast<DWORD>(ms_since_boot()); }
XQ_API ULONGLONG WINAPI GetTickCount64(void) { return ms_since_boot(); }
XQ_API DWORD WINAPI timeGetTime(void) { return static_cast<DWORD>(ms_since_boot()); }
XQ_API MMRESULT WINAPI timeBeginPeriod(UINT) { return TIMERR_NOERROR; }
XQ_API MMRESULT WINAPI timeEndPeriod(UINT) { return TIMERR_NOERROR; }

// 10 MHz, as current Windows reports.
XQ_API BOOL WINAPI QueryPerformanceCounter(LARGE_INTEGER* c) {
  c->QuadPart = clock_ns(CLOCK_MONOTONIC) / 100;
  return TRUE;
}

XQ_API BOOL WINAPI QueryPerformanceFrequency(LARGE_INTEGER* f) {
  f->QuadPart = 10000000;
  return TRUE;
}

XQ_API void WINAPI GetLocalTime(LPSYSTEMTIME st) {
  timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  tm t;
  localtime_r(&ts.tv_sec, &t);
  fill(t, ts.tv_nsec, st);
}

XQ_API void WINAPI GetSystemTime(LPSYSTEMTIME st) {
  timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  tm t;
  gmtime_r(&ts.tv_sec, &t);
  fill(t, ts.tv_nsec, st);
}

XQ_API void WINAPI GetSystemTimeAsFileTime(LPFILETIME ft) {
  // 100 ns units since 1601-01-01.
  timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  uint64_t v = (static_cast<uint64_t>(ts.tv_sec) + 11644473600ull) * 10000000ull + static_cast<uint64_t>(ts.tv_nsec) / 100;
  ft->dwLowDateTime = static_cast<DWORD>(v);
  ft->dwHighDateTime = static_cast<DWORD>(v >> 32);
}
