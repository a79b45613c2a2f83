// Clocks: tick counts, multimedia time, performance counter, local time.
#pragma once

#include "platform/wintypes.h"

#define TIMERR_NOERROR 0
typedef UINT MMRESULT;

XQ_API DWORD WINAPI GetTickCount(void);
XQ_API ULONGLONG WINAPI GetTickCount64(void);
XQ_API DWORD WINAPI timeGetTime(void);
XQ_API MMRESULT WINAPI timeBeginPeriod(UINT uPeriod);
XQ_API MMRESULT WINAPI timeEndPeriod(UINT uPeriod);
XQ_API BOOL WINAPI QueryPerformanceCounter(LARGE_INTEGER* lpPerformanceCount);
XQ_API BOOL WINAPI QueryPerformanceFrequency(LARGE_INTEGER* lpFrequency);
XQ_API void WINAPI GetLocalTime(LPSYSTEMTIME lpSystemTime);
XQ_API void WINAPI GetSystemTime(LPSYSTEMTIME lpSystemTime);
XQ_API void WINAPI GetSystemTimeAsFileTime(LPFILETIME lpSystemTimeAsFileTime);

// File times (100 ns since 1601-01-01 UTC) and their local forms.
XQ_API BOOL WINAPI FileTimeToSystemTime(const FILETIME* lpFileTime, LPSYSTEMTIME lpSystemTime);
XQ_API BOOL WINAPI FileTimeToLocalFileTime(const FILETIME* lpFileTime, LPFILETIME lpLocalFileTime);

// Date and time texts of the user's locale, which is English (United States) here.
#define LOCALE_USER_DEFAULT 0x0400
#define LOCALE_SYSTEM_DEFAULT 0x0800
#define DATE_SHORTDATE 0x00000001
#define DATE_LONGDATE 0x00000002
#define TIME_NOMINUTESORSECONDS 0x00000001
#define TIME_NOSECONDS 0x00000002
#define TIME_NOTIMEMARKER 0x00000004
#define TIME_FORCE24HOURFORMAT 0x00000008
XQ_API int WINAPI GetDateFormatA(LCID Locale, DWORD dwFlags, const SYSTEMTIME* lpDate, LPCSTR lpFormat,
                                 LPSTR lpDateStr, int cchDate);
XQ_API int WINAPI GetTimeFormatA(LCID Locale, DWORD dwFlags, const SYSTEMTIME* lpTime, LPCSTR lpFormat,
                                 LPSTR lpTimeStr, int cchTime);
