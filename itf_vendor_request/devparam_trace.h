// The library's trace provider "Sevrin_XQ_Lark_Wren_devparam" (classic event
// tracing, records as common/trace_provider.h describes them). Nothing is
// written unless a trace controller enabled the provider with flag bit 0 and
// at least the point's level.
#pragma once

#include "common/trace_provider.h"
#include "platform/win32.h"

// {62AF8822-C52E-40D6-A7CF-AA829E5DEF56}
extern const GUID DEVPARAM_TRACE_CONTROL_GUID;
#define DEVPARAM_TRACE_PROVIDER_NAME WSTR("Sevrin_XQ_Lark_Wren_devparam")

extern TraceProvider g_devparamTrace;

inline void DevparamTraceInit() { g_devparamTrace.Register(); }
inline void DevparamTraceCleanup() { g_devparamTrace.Unregister(); }

enum DevparamTraceFile : UCHAR {
  DEVPARAM_TRACE_FILE_VENDOR_REQUEST = 1,
  DEVPARAM_TRACE_FILE_DEV_INFO = 2,
  DEVPARAM_TRACE_FILE_SAMPLE_RATE = 3,
  DEVPARAM_TRACE_FILE_SETTINGS = 4,
  DEVPARAM_TRACE_FILE_APP = 5,
  DEVPARAM_TRACE_FILE_EXPORTS = 6,
};

#define DEVPARAM_TRACE_FILE(id) static constexpr UCHAR kDevparamTraceFile = (id)

#define DEVPARAM_TRACE(level, ...) XQ_TRACE_POINT(g_devparamTrace, kDevparamTraceFile, level __VA_OPT__(, ) __VA_ARGS__)

#define DEVPARAM_TRACE_ERROR(...) DEVPARAM_TRACE(TRACE_LEVEL_ERROR __VA_OPT__(, ) __VA_ARGS__)
#define DEVPARAM_TRACE_INFO(...) DEVPARAM_TRACE(TRACE_LEVEL_INFORMATION __VA_OPT__(, ) __VA_ARGS__)
