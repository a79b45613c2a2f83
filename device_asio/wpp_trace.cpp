#include "device_asio/wpp_trace.h"

#include "device_asio/driver_ids.h"

const GUID XQ_TRACE_CONTROL_GUID = {0x62A006D9, 0x82C7, 0x4FBA, {0x8C, 0x7B, 0xAC, 0x84, 0xCD, 0xA4, 0x5D, 0x2A}};

WppControlBlock g_WppControl = {0, {0}, {0}, {0}, {FALSE}, nullptr};

namespace {

// Registration is counted: the driver object and the registration exports
// may overlap in one process, and the first to end must not silence the other.
CRITICAL_SECTION* RegistrationLock() {
  static CRITICAL_SECTION cs;
  static bool made = [] {
    InitializeCriticalSection(&cs);
    return true;
  }();
  (void)made;
  return &cs;
}
LONG g_registrations = 0;

// The message GUIDs: the control GUID with the source file's id in its last byte.
GUID MessageGuid(UCHAR file) {
  GUID g = XQ_TRACE_CONTROL_GUID;
  g.Data4[7] = file;
  return g;
}

WppControlBlock* Target(WppControlBlock* block) { return block->linked ? block->linked : block; }

}  // namespace

ULONG WINAPI WppControlCallback(WMIDPREQUESTCODE requestCode, PVOID context, ULONG* bufferSize, PVOID buffer) {
  if (bufferSize) *bufferSize = 0;
  WppControlBlock* block = Target(context ? static_cast<WppControlBlock*>(context) : &g_WppControl);
  switch (requestCode) {
    case WMI_ENABLE_EVENTS: {
      if (!buffer) return ERROR_INVALID_PARAMETER;
      TRACEHANDLE logger = GetTraceLoggerHandle(buffer);
      UCHAR level = GetTraceEnableLevel(logger);
      ULONG flags = GetTraceEnableFlags(logger);
      block->logger.store(logger);
      block->level.store(level);
      block->flags.store(flags);
      return ERROR_SUCCESS;
    }
    case WMI_DISABLE_EVENTS:
      block->flags.store(0);
      block->level.store(0);
      block->logger.store(0);
      return ERROR_SUCCESS;
    default:
      return ERROR_INVALID_PARAMETER;
  }
}

void WppInit(LPCWSTR providerName) {
  (void)providerName;  // the provider is known to controllers by its control GUID
  EnterCriticalSection(RegistrationLock());
  if (g_registrations++ == 0) {
    g_WppControl.logger.store(0);
    g_WppControl.level.store(0);
    g_WppControl.flags.store(0);
    TRACE_GUID_REGISTRATION reg = {&XQ_TRACE_CONTROL_GUID, nullptr};
    TRACEHANDLE handle = 0;
    if (RegisterTraceGuidsW(WppControlCallback, &g_WppControl, &XQ_TRACE_CONTROL_GUID, 1, &reg, nullptr, nullptr,
                            &handle) == ERROR_SUCCESS) {
      g_WppControl.registration = handle;
      g_WppControl.present.store(TRUE);
    } else {
      g_WppControl.registration = 0;  // runs without tracing
    }
  }
  LeaveCriticalSection(RegistrationLock());
}

void WppCleanup() {
  EnterCriticalSection(RegistrationLock());
  if (g_registrations > 0 && --g_registrations == 0) {
    g_WppControl.present.store(FALSE);
    if (g_WppControl.registration) UnregisterTraceGuids(g_WppControl.registration);
    g_WppControl.registration = 0;
    g_WppControl.logger.store(0);
    g_WppControl.level.store(0);
    g_WppControl.flags.store(0);
  }
  LeaveCriticalSection(RegistrationLock());
}

bool WppLevelEnabled(UCHAR level) {
  const WppControlBlock* block = g_WppControl.linked ? g_WppControl.linked : &g_WppControl;
  if (!g_WppControl.present.load(std::memory_order_relaxed)) return false;
  return (block->flags.load(std::memory_order_relaxed) & 1u) != 0 &&
         block->level.load(std::memory_order_relaxed) >= level;
}

void WppTraceRecord(UCHAR level, UCHAR file, USHORT number, const void* const* args, const SIZE_T* sizes, int count) {
  (void)level;
  const WppControlBlock* block = g_WppControl.linked ? g_WppControl.linked : &g_WppControl;
  TRACEHANDLE logger = block->logger.load(std::memory_order_relaxed);
  if (!logger) return;
  GUID guid = MessageGuid(file);
  ULONG flags = TRACE_MESSAGE_SEQUENCE | TRACE_MESSAGE_GUID | TRACE_MESSAGE_TIMESTAMP;
  // TraceMessage takes its arguments as (pointer, size) pairs ended by a null pointer.
  const void* a[8] = {};
  SIZE_T s[8] = {};
  for (int i = 0; i < count && i < 8; ++i) {
    a[i] = args[i];
    s[i] = sizes[i];
  }
  switch (count) {
    case 0:
      TraceMessage(logger, flags, &guid, number, nullptr);
      break;
    case 1:
      TraceMessage(logger, flags, &guid, number, a[0], s[0], nullptr);
      break;
    case 2:
      TraceMessage(logger, flags, &guid, number, a[0], s[0], a[1], s[1], nullptr);
      break;
    case 3:
      TraceMessage(logger, flags, &guid, number, a[0], s[0], a[1], s[1], a[2], s[2], nullptr);
      break;
    case 4:
      TraceMessage(logger, flags, &guid, number, a[0], s[0], a[1], s[1], a[2], s[2], a[3], s[3], nullptr);
      break;
    default:
      TraceMessage(logger, flags, &guid, number, a[0], s[0], a[1], s[1], a[2], s[2], a[3], s[3], a[4], s[4], a[5], s[5],
                   a[6], s[6], a[7], s[7], nullptr);
      break;
  }
}
