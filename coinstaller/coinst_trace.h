// The co-installer's trace provider (control GUID
// {ECCA3476-16AE-47A7-BE35-3C839723F781}): classic event tracing, records as
// common/trace_provider.h describes them.
#pragma once

#include "common/trace_provider.h"
#include "platform/win32.h"

extern const GUID COINST_TRACE_CONTROL_GUID;
extern TraceProvider g_coinstTrace;

enum CoinstTraceFile : UCHAR {
  COINST_TRACE_FILE_ENTRY = 1,
  COINST_TRACE_FILE_DRIVERS = 2,
};

#define COINST_TRACE_FILE(id) static constexpr UCHAR kCoinstTraceFile = (id)
#define COINST_TRACE(level, ...) XQ_TRACE_POINT(g_coinstTrace, kCoinstTraceFile, level __VA_OPT__(, ) __VA_ARGS__)
#define COINST_TRACE_ERROR(...) COINST_TRACE(TRACE_LEVEL_ERROR __VA_OPT__(, ) __VA_ARGS__)
#define COINST_TRACE_INFO(...) COINST_TRACE(TRACE_LEVEL_INFORMATION __VA_OPT__(, ) __VA_ARGS__)
#define COINST_TRACE_VERBOSE(...) COINST_TRACE(TRACE_LEVEL_VERBOSE __VA_OPT__(, ) __VA_ARGS__)
