// xqvasiohost: one installed ASIO driver, opened by its registered name and
// driven through plain exported functions instead of COM.
//
// The library keeps one host object (NAH_load .. NAH_unload): the list of the
// installed drivers and the one driver that is open. Each forwarder passes its
// arguments unchanged to the open driver and returns its answer unchanged;
// without a host object or without an open driver it answers ASE_NotPresent
// and sets the outputs named beside it. The library holds no lock: callers
// serialise their calls (NAH_OutputReady may come from the driver's buffer
// switch).
#pragma once

#include <cstdint>

#include "platform/asio/asio.h"

// A Windows program links these through the library's import table: declared
// dllimport, a function's address is the library's own, as GetProcAddress gives
// it, not a thunk in the program. The library itself (CMake defines
// asio_host_EXPORTS when building it) exports them through xqvasiohost.def.
#if defined(_WIN32) && !defined(asio_host_EXPORTS)
#define XQVASIOHOST_API __declspec(dllimport)
#else
#define XQVASIOHOST_API
#endif

extern "C" {

// Builds the host object and the list of installed drivers; returns the object
// (opaque; null when it cannot be allocated). A second call frees the first
// object, releasing its open driver.
XQVASIOHOST_API void* NAH_load(void);
// Frees the host object; a driver still open is released with it.
XQVASIOHOST_API void NAH_unload(void);
// Drivers in the object's list; 0 without an object.
XQVASIOHOST_API int32_t NAH_asioGetNumDev(void);
// Opens the driver of that registered name (exact, case counts); the list is
// read anew from the registry when no driver is open. An unknown name leaves
// the open driver open; a failed creation opens the previous driver again when
// its name differs.
XQVASIOHOST_API bool NAH_loadAsioDriver(const char* name);
// Releases the open driver; no driver is open afterwards.
XQVASIOHOST_API void NAH_removeCurrentDriver(void);

XQVASIOHOST_API ASIOBool NAH_Init(void* sysHandle);
// 0 whenever the host object exists; the driver is not called.
XQVASIOHOST_API ASIOError NAH_Exit(void);
XQVASIOHOST_API ASIOError NAH_Start(void);
XQVASIOHOST_API ASIOError NAH_Stop(void);
// No driver: both counts 0.
XQVASIOHOST_API ASIOError NAH_GetChannels(int32_t* numInputChannels, int32_t* numOutputChannels);
// No driver: both latencies 0.
XQVASIOHOST_API ASIOError NAH_GetLatencies(int32_t* inputLatency, int32_t* outputLatency);
// No driver: all four 0.
XQVASIOHOST_API ASIOError NAH_GetBufferSize(int32_t* minSize, int32_t* maxSize, int32_t* preferredSize,
                                            int32_t* granularity);
XQVASIOHOST_API ASIOError NAH_CanSampleRate(ASIOSampleRate sampleRate);
XQVASIOHOST_API ASIOError NAH_GetSampleRate(ASIOSampleRate* sampleRate);
XQVASIOHOST_API ASIOError NAH_SetSampleRate(ASIOSampleRate sampleRate);
// No driver: the count 0.
XQVASIOHOST_API ASIOError NAH_GetClockSources(ASIOClockSource* clocks, int32_t* numSources);
XQVASIOHOST_API ASIOError NAH_SetClockSource(int32_t reference);
XQVASIOHOST_API ASIOError NAH_GetSamplePosition(ASIOSamples* sPos, ASIOTimeStamp* tStamp);
// No driver: channelGroup -1, type 0, name "None"; channel and isInput kept.
XQVASIOHOST_API ASIOError NAH_GetChannelInfo(ASIOChannelInfo* info);
// No driver: both buffer pointers of every entry null.
XQVASIOHOST_API ASIOError NAH_CreateBuffers(ASIOBufferInfo* bufferInfos, int32_t numChannels, int32_t bufferSize,
                                            ASIOCallbacks* callbacks);
XQVASIOHOST_API ASIOError NAH_DisposeBuffers(void);
XQVASIOHOST_API ASIOError NAH_ControlPanel(void);
XQVASIOHOST_API ASIOError NAH_Future(int32_t selector, void* opt);
XQVASIOHOST_API ASIOError NAH_OutputReady(void);

}  // extern "C"
