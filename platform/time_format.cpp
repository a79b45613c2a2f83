// File-time conversion and the date and time texts of the English (United
// States) locale, the only one of this machine.
#include <time.h>

#include <cstring>
#include <string>

#include "platform/internal/api_result.h"
#include "platform/timeapi.h"
#include "platform/winerror.h"

using xq::k::fail;

namespace {

constexpr int64_t kTicksPerSecond = 10000000;
constexpr int64_t kSecondsFrom1601To1970 = 11644473600LL;

const char* const kDays[7] = {"Sunday", "Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday"};
const char* const kMonths[12] = {"January", "February", "March",     "April",   "May",      "June",
                                 "July",    "August",   "September", "October", "November", "December"};

// Days since 1970-01-01 to a civil date (proleptic Gregorian).
void civil_from_days(int64_t z, int* y, unsigned* m, unsigned* d) {
  z += 719468;
  int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  unsigned doe = static_cast<unsigned>(z - era * 146097);
  unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  int64_t year = static_cast<int64_t>(yoe) + era * 400;
  unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  unsigned mp = (5 * doy + 2) / 153;
  *d = doy - (153 * mp + 2) / 5 + 1;
  *m = mp < 10 ? mp + 3 : mp - 9;
  *y = static_cast<int>(year + (*m <= 2));
}

bool valid_date(const SYSTEMTIME& t) {
  static const int kLength[12] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return t.wMonth >= 1 && t.wMonth <= 12 && t.wDay >= 1 && t.wDay <= kLength[t.wMonth - 1] && t.wYear >= 1601 &&
         t.wYear <= 30827;
}

bool valid_time(const SYSTEMTIME& t) { return t.wHour < 24 && t.wMinute < 60 && t.wSecond < 60; }

bool known_locale(LCID l) { return l == LOCALE_USER_DEFAULT || l == LOCALE_SYSTEM_DEFAULT || l == 0x0409 || l == 0; }

std::string two(int v) { return (v < 10 ? "0" : "") + std::to_string(v); }

// Expands a picture (d, dd, ddd, dddd, M..MMMM, y, yy, yyyy; h, hh, H, HH, m, mm, s, ss, t, tt; 'text').
std::string expand(const char* picture, const SYSTEMTIME& t) {
  std::string out;
  for (const char* p = picture; *p;) {
    char c = *p;
    if (c == '\'') {
      ++p;
      while (*p && *p != '\'') out += *p++;
      if (*p) ++p;
      continue;
    }
    size_t n = 1;
    while (p[n] == c) ++n;
    p += n;
    int hour12 = t.wHour % 12 == 0 ? 12 : t.wHour % 12;
    switch (c) {
      case 'd':
        out += n == 1 ? std::to_string(t.wDay) : n == 2 ? two(t.wDay) : n == 3 ? std::string(kDays[t.wDayOfWeek % 7], 3)
                                                                             : kDays[t.wDayOfWeek % 7];
        break;
      case 'M':
        out += n == 1 ? std::to_string(t.wMonth) : n == 2 ? two(t.wMonth) : n == 3 ? std::string(kMonths[t.wMonth - 1], 3)
                                                                                  : kMonths[t.wMonth - 1];
        break;
      case 'y':
        out += n <= 2 ? two(t.wYear % 100) : std::to_string(t.wYear);
        break;
      case 'h':
        out += n == 1 ? std::to_string(hour12) : two(hour12);
        break;
      case 'H':
        out += n == 1 ? std::to_string(t.wHour) : two(t.wHour);
        break;
      case 'm':
        out += n == 1 ? std::to_string(t.wMinute) : two(t.wMinute);
        break;
      case 's':
        out += n == 1 ? std::to_string(t.wSecond) : two(t.wSecond);
        break;
      case 't':
        out += n == 1 ? (t.wHour < 12 ? "A" : "P") : (t.wHour < 12 ? "AM" : "PM");
        break;
      default:
        out.append(n, c);
    }
  }
  return out;
}

int deliver(const std::string& text, LPSTR out, int cch) {
  int needed = static_cast<int>(text.size()) + 1;
  if (cch == 0) return needed;
  if (cch < needed) return fail(ERROR_INSUFFICIENT_BUFFER), 0;
  std::memcpy(out, text.c_str(), static_cast<size_t>(needed));
  return needed;
}

}  // namespace

XQ_API BOOL WINAPI FileTimeToSystemTime(const FILETIME* ft, LPSYSTEMTIME st) {
  if (!ft || !st) return fail(ERROR_INVALID_PARAMETER);
  uint64_t ticks = (static_cast<uint64_t>(ft->dwHighDateTime) << 32) | ft->dwLowDateTime;
  if (ticks > 0x7FFFFFFFFFFFFFFFull) return fail(ERROR_INVALID_PARAMETER);
  int64_t seconds = static_cast<int64_t>(ticks / kTicksPerSecond) - kSecondsFrom1601To1970;
  int64_t days = seconds >= 0 ? seconds / 86400 : (seconds - 86399) / 86400;
  int64_t rest = seconds - days * 86400;
  int y;
  unsigned m, d;
  civil_from_days(days, &y, &m, &d);
  st->wYear = static_cast<WORD>(y);
  st->wMonth = static_cast<WORD>(m);
  st->wDay = static_cast<WORD>(d);
  st->wDayOfWeek = static_cast<WORD>(((days % 7) + 11) % 7);  // 1970-01-01 was a Thursday
  st->wHour = static_cast<WORD>(rest / 3600);
  st->wMinute = static_cast<WORD>(rest / 60 % 60);
  st->wSecond = static_cast<WORD>(rest % 60);
  st->wMilliseconds = static_cast<WORD>(ticks % kTicksPerSecond / 10000);
  return TRUE;
}

XQ_API BOOL WINAPI FileTimeToLocalFileTime(const FILETIME* ft, LPFILETIME local) {
  if (!ft || !local) return fail(ERROR_INVALID_PARAMETER);
  // The zone's offset now, as Windows applies it (not the offset at that date).
  time_t now = time(nullptr);
  tm parts{};
  localtime_r(&now, &parts);
  int64_t ticks = static_cast<int64_t>((static_cast<uint64_t>(ft->dwHighDateTime) << 32) | ft->dwLowDateTime);
  ticks += static_cast<int64_t>(parts.tm_gmtoff) * kTicksPerSecond;
  if (ticks < 0) return fail(ERROR_INVALID_PARAMETER);
  local->dwLowDateTime = static_cast<DWORD>(static_cast<uint64_t>(ticks));
  local->dwHighDateTime = static_cast<DWORD>(static_cast<uint64_t>(ticks) >> 32);
  return TRUE;
}

XQ_API int WINAPI GetDateFormatA(LCID locale, DWORD flags, const SYSTEMTIME* date, LPCSTR format, LPSTR out, int cch) {
  if (!known_locale(locale) || cch < 0 || (cch && !out)) return fail(ERROR_INVALID_PARAMETER), 0;
  if (format && (flags & (DATE_SHORTDATE | DATE_LONGDATE))) return fail(ERROR_INVALID_FLAGS), 0;
  if ((flags & DATE_SHORTDATE) && (flags & DATE_LONGDATE)) return fail(ERROR_INVALID_FLAGS), 0;
  SYSTEMTIME t;
  if (date) {
    t = *date;
  } else {
    GetLocalTime(&t);
  }
  if (!valid_date(t)) return fail(ERROR_INVALID_PARAMETER), 0;
  // The day of the week follows from the date, whatever the caller put there.
  static const int kOffsets[12] = {0, 3, 2, 5, 0, 3, 5, 1, 4, 6, 2, 4};
  int y = t.wYear - (t.wMonth < 3);
  t.wDayOfWeek = static_cast<WORD>((y + y / 4 - y / 100 + y / 400 + kOffsets[t.wMonth - 1] + t.wDay) % 7);
  const char* picture = format ? format : (flags & DATE_LONGDATE) ? "dddd, MMMM d, yyyy" : "M/d/yyyy";
  return deliver(expand(picture, t), out, cch);
}

XQ_API int WINAPI GetTimeFormatA(LCID locale, DWORD flags, const SYSTEMTIME* time_of_day, LPCSTR format, LPSTR out,
                                 int cch) {
  if (!known_locale(locale) || cch < 0 || (cch && !out)) return fail(ERROR_INVALID_PARAMETER), 0;
  SYSTEMTIME t;
  if (time_of_day) {
    t = *time_of_day;
  } else {
    GetLocalTime(&t);
  }
  if (!valid_time(t)) return fail(ERROR_INVALID_PARAMETER), 0;
  std::string picture = format ? format : "";
  if (!format) {
    bool h24 = flags & TIME_FORCE24HOURFORMAT, marker = !h24 && !(flags & TIME_NOTIMEMARKER);
    picture = h24 ? "HH" : "h";
    if (!(flags & TIME_NOMINUTESORSECONDS)) picture += (flags & TIME_NOSECONDS) ? ":mm" : ":mm:ss";
    if (marker) picture += " tt";
  }
  return deliver(expand(picture.c_str(), t), out, cch);
}
