#include "coinstaller/coinst_trace.h"

const GUID COINST_TRACE_CONTROL_GUID = {0xECCA3476, 0x16AE, 0x47A7, {0xBE, 0x35, 0x3C, 0x83, 0x97, 0x23, 0xF7, 0x81}};

namespace {

constinit TraceControlBlock g_control = {0, {0}, {0}, {0}, {FALSE}, nullptr};

// Records the controller's enable level and flags.
ULONG WINAPI ControlCallback(WMIDPREQUESTCODE code, PVOID context, ULONG* bufferSize, PVOID buffer) {
  return TraceControlRequest(&g_control, code, context, bufferSize, buffer);
}

}  // namespace

constinit TraceProvider g_coinstTrace(COINST_TRACE_CONTROL_GUID, g_control, ControlCallback);
