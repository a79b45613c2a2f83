/*
 * Connects trace points to the system's event tracing. Register announces the provider, the
 * control callback passes enable and disable requests to TraceControlRequest, and that stores the
 * logger handle, level and flags in a control block. Trace points read the block without a lock:
 * LevelEnabled decides whether to trace, then Record sends the arguments to the logger. The
 * registration lock guards only the count and the registration itself.
 */
#include "common/trace_provider.h"

namespace {

// Registration is counted: a driver object and the registration exports may
// overlap in one process, and the first to end must not silence the other.
CRITICAL_SECTION* RegistrationLock() {
  static CRITICAL_SECTION cs;
  // Initialisation of a function-local static runs once even when several threads arrive together,
  // so the section is ready before anyone enters it.
  static bool made = [] {
    InitializeCriticalSection(&cs);
    return true;
  }();
  (void)made;
  return &cs;
}

// A trace point that passed its level test just before this can still reach Record, which gives up
// when it loads a zero logger.
void ClearEnableState(TraceControlBlock& block) {
  block.flags.store(0);
  block.level.store(0);
  block.logger.store(0);
}

}  // namespace

ULONG TraceControlRequest(TraceControlBlock* fallback, WMIDPREQUESTCODE requestCode, PVOID context, ULONG* bufferSize,
                          PVOID buffer) {
  if (bufferSize) *bufferSize = 0;
  TraceControlBlock* block = context ? static_cast<TraceControlBlock*>(context) : fallback;
  if (!block) return ERROR_INVALID_PARAMETER;
  // Writes must land in the block that enableState() reads, so a linked block takes the request in
  // place of this one.
  if (block->linked) block = block->linked;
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
      ClearEnableState(*block);
      return ERROR_SUCCESS;
    default:
      return ERROR_INVALID_PARAMETER;
  }
}

void TraceProvider::Register() {
  EnterCriticalSection(RegistrationLock());
  // A failed registration counts too: it still needs its Unregister, and a further Register does
  // not try again until the count is back at 0.
  if (registrations_++ == 0) {
    // This must precede the registration: the system may call the control callback before
    // RegisterTraceGuidsW returns, and clearing later would wipe that enable request.
    ClearEnableState(block_);
    TRACE_GUID_REGISTRATION reg = {&guid_, nullptr};
    TRACEHANDLE handle = 0;
    if (RegisterTraceGuidsW(callback_, &block_, &guid_, 1, &reg, nullptr, nullptr, &handle) == ERROR_SUCCESS) {
      block_.registration = handle;
      block_.present.store(TRUE);
    } else {
      block_.registration = 0;  // runs without tracing
    }
  }
  LeaveCriticalSection(RegistrationLock());
}

void TraceProvider::Unregister() {
  EnterCriticalSection(RegistrationLock());
  // After two Register calls the first Unregister only lowers the count from 2 to 1; a surplus
  // call at 0 changes nothing.
  if (registrations_ > 0 && --registrations_ == 0) {
    // Turned off first, so that new trace points stop before the registration goes away.
    block_.present.store(FALSE);
    if (block_.registration) UnregisterTraceGuids(block_.registration);
    block_.registration = 0;
    ClearEnableState(block_);
  }
  LeaveCriticalSection(RegistrationLock());
}

bool TraceProvider::LevelEnabled(UCHAR level) const {
  if (!block_.present.load(std::memory_order_relaxed)) return false;
  const TraceControlBlock& state = enableState();
  // Lower numbers are more severe: an enabled level of 4 (information) admits errors at 2 but not
  // verbose records at 5.
  return (state.flags.load(std::memory_order_relaxed) & 1u) != 0 &&
         state.level.load(std::memory_order_relaxed) >= level;
}

void TraceProvider::Record(UCHAR file, USHORT number, const void* const* args, const SIZE_T* sizes, int count) const {
  TRACEHANDLE logger = enableState().logger.load(std::memory_order_relaxed);
  if (!logger) return;
  // The file id goes into a copy, as guid_ refers to the control GUID used for registration.
  GUID guid = guid_;
  guid.Data4[7] = file;
  const ULONG flags = TRACE_MESSAGE_SEQUENCE | TRACE_MESSAGE_GUID | TRACE_MESSAGE_TIMESTAMP;
  // TraceMessage takes its arguments as (pointer, size) pairs ended by a null pointer.
  const void* a[8] = {};
  SIZE_T s[8] = {};
  for (int i = 0; i < count && i < 8; ++i) {
    a[i] = args[i];
    s[i] = sizes[i];
  }
  // TraceMessage is variadic, so each argument count needs a call of its own. The last branch
  // passes all eight pairs: with 5 arguments a[5] is still null and ends the list there, while 8
  // arguments need the closing nullptr.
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
