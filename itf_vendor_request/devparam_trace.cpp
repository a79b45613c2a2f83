#include "itf_vendor_request/devparam_trace.h"

const GUID DEVPARAM_TRACE_CONTROL_GUID = {0x62AF8822, 0xC52E, 0x40D6, {0xA7, 0xCF, 0xAA, 0x82, 0x9E, 0x5D, 0xEF, 0x56}};

namespace {

constinit TraceControlBlock g_control = {0, {0}, {0}, {0}, {FALSE}, nullptr};

ULONG WINAPI ControlCallback(WMIDPREQUESTCODE code, PVOID context, ULONG* bufferSize, PVOID buffer) {
  return TraceControlRequest(&g_control, code, context, bufferSize, buffer);
}

}  // namespace

constinit TraceProvider g_devparamTrace(DEVPARAM_TRACE_CONTROL_GUID, g_control, ControlCallback);
