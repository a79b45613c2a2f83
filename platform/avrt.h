// Multimedia class scheduler: joining a task such as "Pro Audio" gives the
// thread real-time scheduling where the system permits it.
#pragma once

#include "platform/wintypes.h"

typedef enum _AVRT_PRIORITY {
  AVRT_PRIORITY_VERYLOW = -2,
  AVRT_PRIORITY_LOW = -1,
  AVRT_PRIORITY_NORMAL = 0,
  AVRT_PRIORITY_HIGH = 1,
  AVRT_PRIORITY_CRITICAL = 2,
} AVRT_PRIORITY;

#define ERROR_INVALID_TASK_NAME 1550L
#define ERROR_INVALID_TASK_INDEX 1551L

XQ_API HANDLE WINAPI AvSetMmThreadCharacteristicsW(LPCWSTR TaskName, LPDWORD TaskIndex);
XQ_API HANDLE WINAPI AvSetMmThreadCharacteristicsA(LPCSTR TaskName, LPDWORD TaskIndex);
XQ_API BOOL WINAPI AvSetMmThreadPriority(HANDLE AvrtHandle, AVRT_PRIORITY Priority);
XQ_API BOOL WINAPI AvRevertMmThreadCharacteristics(HANDLE AvrtHandle);

namespace xq::avrt {
// Tests make the scheduler refuse: every join then fails with `error` (0 = accept again).
// The environment variable XQ_MMCSS_FAIL=<error> does the same for a whole process.
XQ_CPP_API void set_failure(DWORD error);
// True when the calling thread runs with real-time scheduling now.
XQ_CPP_API bool thread_is_realtime();
}  // namespace xq::avrt
