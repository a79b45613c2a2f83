#include "itf_vendor_request/devparam_trace.h"

#include <atomic>

const GUID DEVPARAM_TRACE_CONTROL_GUID = {0x62AF8822, 0xC52E, 0x40D6, {0xA7, 0xCF, 0xAA, 0x82, 0x9E, 0x5D, 0xEF, 0x56}};

namespace {

// The enable state: written by the control callback on the system's thread,
// read by every trace point.
std::atomic<TRACEHANDLE> g_logger{0};
std::atomic<UCHAR> g_level{0};
std::atomic<ULONG> g_flags{0};
TRACEHANDLE g_registration = 0;

ULONG WINAPI ControlCallback(WMIDPREQUESTCODE code, PVOID, ULONG* bufferSize, PVOID buffer) {
  if (bufferSize) *bufferSize = 0;
  switch (code) {
    case WMI_ENABLE_EVENTS: {
      if (!buffer) return ERROR_INVALID_PARAMETER;
      TRACEHANDLE logger = GetTraceLoggerHandle(buffer);
      g_level.store(GetTraceEnableLevel(logger));
      g_flags.store(GetTraceEnableFlags(logger));
      g_logger.store(logger);
      return ERROR_SUCCESS;
    }
    case WMI_DISABLE_EVENTS:
      g_logger.store(0);
      g_flags.store(0);
      g_level.store(0);
      return ERROR_SUCCESS;
    default:
      return ERROR_INVALID_PARAMETER;
  }
}

// One message GUID per source file: the control GUID with the file's id in its last byte.
GUID MessageGuid(UCHAR file) {
  GUID g = DEVPARAM_TRACE_CONTROL_GUID;
  g.Data4[7] = file;
  return g;
}

}  // namespace

void DevparamTraceInit() {
  if (g_registration) return;
  TRACE_GUID_REGISTRATION reg = {&DEVPARAM_TRACE_CONTROL_GUID, nullptr};
  TRACEHANDLE handle = 0;
  // Without a registration the library runs untraced.
  if (RegisterTraceGuidsW(ControlCallback, nullptr, &DEVPARAM_TRACE_CONTROL_GUID, 1, &reg, nullptr, nullptr, &handle) ==
      ERROR_SUCCESS)
    g_registration = handle;
}

void DevparamTraceCleanup() {
  if (!g_registration) return;
  UnregisterTraceGuids(g_registration);
  g_registration = 0;
  g_logger.store(0);
  g_flags.store(0);
  g_level.store(0);
}

bool DevparamTraceEnabled(UCHAR level) {
  return g_logger.load(std::memory_order_relaxed) != 0 && (g_flags.load(std::memory_order_relaxed) & 1u) != 0 &&
         g_level.load(std::memory_order_relaxed) >= level;
}

void DevparamTraceRecord(UCHAR file, USHORT line, const void* const* data, const SIZE_T* sizes, int count) {
  TRACEHANDLE logger = g_logger.load(std::memory_order_relaxed);
  if (!logger) return;
  GUID guid = MessageGuid(file);
  const ULONG flags = TRACE_MESSAGE_SEQUENCE | TRACE_MESSAGE_GUID | TRACE_MESSAGE_TIMESTAMP;
  const void* a[4] = {};
  SIZE_T s[4] = {};
  for (int i = 0; i < count && i < 4; ++i) {
    a[i] = data[i];
    s[i] = sizes[i];
  }
  // The argument list is (pointer, size) pairs ended by a null pointer.
  switch (count) {
    case 0:
      TraceMessage(logger, flags, &guid, line, nullptr);
      break;
    case 1:
      TraceMessage(logger, flags, &guid, line, a[0], s[0], nullptr);
      break;
    case 2:
      TraceMessage(logger, flags, &guid, line, a[0], s[0], a[1], s[1], nullptr);
      break;
    case 3:
      TraceMessage(logger, flags, &guid, line, a[0], s[0], a[1], s[1], a[2], s[2], nullptr);
      break;
    default:
      TraceMessage(logger, flags, &guid, line, a[0], s[0], a[1], s[1], a[2], s[2], a[3], s[3], nullptr);
      break;
  }
}
