#include "device_asio/wpp_trace.h"

#include "device_asio/driver_ids.h"

const GUID XQ_TRACE_CONTROL_GUID = {0x62A006D9, 0x82C7, 0x4FBA, {0x8C, 0x7B, 0xAC, 0x84, 0xCD, 0xA4, 0x5D, 0x2A}};

constinit WppControlBlock g_WppControl = {0, {0}, {0}, {0}, {FALSE}, nullptr};
constinit TraceProvider g_WppProvider(XQ_TRACE_CONTROL_GUID, g_WppControl, WppControlCallback);

ULONG WINAPI WppControlCallback(WMIDPREQUESTCODE requestCode, PVOID context, ULONG* bufferSize, PVOID buffer) {
  return TraceControlRequest(&g_WppControl, requestCode, context, bufferSize, buffer);
}

void WppInit(LPCWSTR providerName) {
  (void)providerName;  // the provider is known to controllers by its control GUID
  g_WppProvider.Register();
}

void WppCleanup() { g_WppProvider.Unregister(); }
