// Child commands for the trace tests.
#include <string>

#include "platform/trace.h"
#include "tests/helpers/child_main.h"

namespace {

struct Block {
  HANDLE enabled;
  TRACEHANDLE logger;
};

ULONG WINAPI control(WMIDPREQUESTCODE code, PVOID ctx, ULONG* size, PVOID buffer) {
  auto* b = static_cast<Block*>(ctx);
  *size = 0;
  if (code != WMI_ENABLE_EVENTS) return code == WMI_DISABLE_EVENTS ? ERROR_SUCCESS : ERROR_INVALID_PARAMETER;
  b->logger = GetTraceLoggerHandle(buffer);
  SetEvent(b->enabled);
  return ERROR_SUCCESS;
}

}  // namespace

// trace-provider GUID READY-EVENT ENABLED-EVENT: registers, reports ready, waits for
// the controller's enable, writes one record with message number 42, exits 0.
XQT_CHILD_COMMAND(trace_provider) {
  if (args.size() != 3) return 2;
  GUID g{};
  if (CLSIDFromString(args[0].c_str(), &g) != S_OK) return 2;
  Block b{OpenEventW(EVENT_MODIFY_STATE, FALSE, args[2].c_str()), 0};
  HANDLE ready = OpenEventW(EVENT_MODIFY_STATE, FALSE, args[1].c_str());
  if (!b.enabled || !ready) return 3;
  TRACE_GUID_REGISTRATION reg{&g, nullptr};
  TRACEHANDLE h = 0;
  if (RegisterTraceGuidsW(control, &b, &g, 1, &reg, nullptr, nullptr, &h) != ERROR_SUCCESS) return 4;
  SetEvent(ready);
  HANDLE self = OpenEventW(SYNCHRONIZE, FALSE, args[2].c_str());
  if (WaitForSingleObject(self, 20000) != WAIT_OBJECT_0) return 5;
  uint16_t v = 0xBEEF;
  ULONG r = TraceMessage(b.logger, 0, &g, 42, &v, sizeof v, nullptr);
  UnregisterTraceGuids(h);
  return r == ERROR_SUCCESS ? 0 : 6;
}
