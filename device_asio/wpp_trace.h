// The driver's trace provider "Sevrin_XQ_Lark_Wren_ASIO" and its trace points
// (records as common/trace_provider.h describes them).
//
// Usage in a source file:
//   DRV_TRACE_FILE(DRV_TRACE_FILE_DEVICE_CHANNEL);
//   ...
//   DRV_TRACE(TRACE_LEVEL_ERROR, code, GetLastError());
#pragma once

#include "common/trace_provider.h"
#include "platform/win32.h"

using WppControlBlock = TraceControlBlock;

// The process-wide control block and the provider over it.
extern WppControlBlock g_WppControl;
extern TraceProvider g_WppProvider;

// Registers the provider. A failure leaves the driver running without
// tracing. Nested calls are counted: the provider stays registered until the
// last matching WppCleanup.
void WppInit(LPCWSTR providerName);
// Unregisters the provider and marks the block absent.
void WppCleanup();
// The trace controller's requests: WMI_ENABLE_EVENTS takes the logger handle,
// level and flags from the buffer; WMI_DISABLE_EVENTS clears them; anything
// else answers ERROR_INVALID_PARAMETER and changes nothing.
ULONG WINAPI WppControlCallback(WMIDPREQUESTCODE requestCode, PVOID context, ULONG* bufferSize, PVOID buffer);

// True when a record of `level` would be written: the block is present, bit 0
// of the enable flags is set and the enable level is at least `level`.
inline bool WppLevelEnabled(UCHAR level) { return g_WppProvider.LevelEnabled(level); }

// Source files that trace, one message GUID each.
enum DrvTraceFile : UCHAR {
  DRV_TRACE_FILE_DLL = 1,
  DRV_TRACE_FILE_REG_UTIL = 2,
  DRV_TRACE_FILE_DEVICE_LIST = 3,
  DRV_TRACE_FILE_DEVICE_CHANNEL = 4,
  DRV_TRACE_FILE_DEVICE_FACADE = 5,
  DRV_TRACE_FILE_CONTROL_PANEL = 6,
  DRV_TRACE_FILE_SETTINGS_WATCH = 7,
  // Host-facing half.
  DRV_TRACE_FILE_DRIVER = 16,
  DRV_TRACE_FILE_OWNER_WINDOW = 17,
  DRV_TRACE_FILE_BUFFERS = 18,
  DRV_TRACE_FILE_STREAMING = 19,
  DRV_TRACE_FILE_OTHER = 31,
};

// Names the source file's message GUID; once per file, before its trace points.
#define DRV_TRACE_FILE(id) static constexpr UCHAR kDrvTraceFileId = (id)

// One trace point: level (TRACE_LEVEL_ERROR, _WARNING, _INFORMATION, _VERBOSE)
// and up to 8 arguments (plain values, or narrow or wide strings).
#define DRV_TRACE(level, ...) XQ_TRACE_POINT(g_WppProvider, kDrvTraceFileId, level __VA_OPT__(, ) __VA_ARGS__)

#define DRV_TRACE_ERROR(...) DRV_TRACE(TRACE_LEVEL_ERROR __VA_OPT__(, ) __VA_ARGS__)
#define DRV_TRACE_WARNING(...) DRV_TRACE(TRACE_LEVEL_WARNING __VA_OPT__(, ) __VA_ARGS__)
#define DRV_TRACE_INFO(...) DRV_TRACE(TRACE_LEVEL_INFORMATION __VA_OPT__(, ) __VA_ARGS__)
#define DRV_TRACE_VERBOSE(...) DRV_TRACE(TRACE_LEVEL_VERBOSE __VA_OPT__(, ) __VA_ARGS__)
