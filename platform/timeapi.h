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
