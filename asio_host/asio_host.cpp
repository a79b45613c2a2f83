// The host object behind the NAH_* exports: the installed-driver list with the
// driver it opened. The open-driver pointer is only ever a copy of what the
// list holds open, taken right after each list operation, so it never outlives
// its driver.
#include <cstring>
#include <initializer_list>
#include <new>

#include "asio_host/xqvasiohost.h"
#include "platform/asio/asio_list.h"
#include "platform/win32.h"

namespace {

struct asio_host {
  AsioDrivers* list = nullptr;  // keeps the index of the driver it opened
  IASIO* driver = nullptr;      // null when no driver is open
};

asio_host* g_host = nullptr;

// Frees a host object; its list releases the driver it still holds.
void destroy(asio_host* host) {
  delete host->list;
  delete host;
}

IASIO* open_driver() { return g_host ? g_host->driver : nullptr; }

}  // namespace

extern "C" {

void* NAH_load(void) {
  asio_host* previous = g_host;
  asio_host* host = new (std::nothrow) asio_host;
  g_host = host;
  // The new list is built before the old one goes, so COM stays initialised
  // on this thread across the swap.
  if (host) host->list = new (std::nothrow) AsioDrivers;
  if (previous) destroy(previous);
  return host;
}

void NAH_unload(void) {
  asio_host* host = g_host;
  g_host = nullptr;
  if (host) destroy(host);
}

int32_t NAH_asioGetNumDev(void) {
  if (!g_host || !g_host->list) return 0;
  return g_host->list->asioGetNumDev();
}

bool NAH_loadAsioDriver(const char* name) {
  if (!g_host) return false;
  try {
    if (!g_host->driver) {
      // Nothing open: read the installed drivers again (new first, see NAH_load).
      AsioDrivers* fresh = new (std::nothrow) AsioDrivers;
      delete g_host->list;
      g_host->list = fresh;
    }
    if (!g_host->list || !name) return false;
    bool loaded = g_host->list->loadDriver(name);
    g_host->driver = g_host->list->currentDriver();
    return loaded;
  } catch (...) {
    if (g_host->list) g_host->driver = g_host->list->currentDriver();
    return false;
  }
}

void NAH_removeCurrentDriver(void) {
  if (!g_host) return;
  if (g_host->driver && g_host->list) g_host->list->removeCurrentDriver();
  g_host->driver = nullptr;
}

ASIOBool NAH_Init(void* sysHandle) {
  IASIO* d = open_driver();
  return d ? d->init(sysHandle) : ASE_NotPresent;
}

ASIOError NAH_Exit(void) { return g_host ? ASE_OK : ASE_NotPresent; }

ASIOError NAH_Start(void) {
  IASIO* d = open_driver();
  return d ? d->start() : ASE_NotPresent;
}

ASIOError NAH_Stop(void) {
  IASIO* d = open_driver();
  return d ? d->stop() : ASE_NotPresent;
}

ASIOError NAH_GetChannels(int32_t* numInputChannels, int32_t* numOutputChannels) {
  if (!g_host) return ASE_NotPresent;
  if (g_host->driver) return g_host->driver->getChannels(numInputChannels, numOutputChannels);
  if (numInputChannels) *numInputChannels = 0;
  if (numOutputChannels) *numOutputChannels = 0;
  return ASE_NotPresent;
}

ASIOError NAH_GetLatencies(int32_t* inputLatency, int32_t* outputLatency) {
  if (!g_host) return ASE_NotPresent;
  if (g_host->driver) return g_host->driver->getLatencies(inputLatency, outputLatency);
  if (inputLatency) *inputLatency = 0;
  if (outputLatency) *outputLatency = 0;
  return ASE_NotPresent;
}

ASIOError NAH_GetBufferSize(int32_t* minSize, int32_t* maxSize, int32_t* preferredSize, int32_t* granularity) {
  if (!g_host) return ASE_NotPresent;
  if (g_host->driver) return g_host->driver->getBufferSize(minSize, maxSize, preferredSize, granularity);
  for (int32_t* p : {minSize, maxSize, preferredSize, granularity})
    if (p) *p = 0;
  return ASE_NotPresent;
}

ASIOError NAH_CanSampleRate(ASIOSampleRate sampleRate) {
  IASIO* d = open_driver();
  return d ? d->canSampleRate(sampleRate) : ASE_NotPresent;
}

ASIOError NAH_GetSampleRate(ASIOSampleRate* sampleRate) {
  IASIO* d = open_driver();
  return d ? d->getSampleRate(sampleRate) : ASE_NotPresent;
}

ASIOError NAH_SetSampleRate(ASIOSampleRate sampleRate) {
  IASIO* d = open_driver();
  return d ? d->setSampleRate(sampleRate) : ASE_NotPresent;
}

ASIOError NAH_GetClockSources(ASIOClockSource* clocks, int32_t* numSources) {
  if (!g_host) return ASE_NotPresent;
  if (g_host->driver) return g_host->driver->getClockSources(clocks, numSources);
  if (numSources) *numSources = 0;
  return ASE_NotPresent;
}

ASIOError NAH_SetClockSource(int32_t reference) {
  IASIO* d = open_driver();
  return d ? d->setClockSource(reference) : ASE_NotPresent;
}

ASIOError NAH_GetSamplePosition(ASIOSamples* sPos, ASIOTimeStamp* tStamp) {
  IASIO* d = open_driver();
  return d ? d->getSamplePosition(sPos, tStamp) : ASE_NotPresent;
}

ASIOError NAH_GetChannelInfo(ASIOChannelInfo* info) {
  if (!g_host) return ASE_NotPresent;
  if (g_host->driver) return g_host->driver->getChannelInfo(info);
  if (info) {
    info->channelGroup = -1;
    info->type = 0;
    std::memcpy(info->name, "None", 5);
  }
  return ASE_NotPresent;
}

ASIOError NAH_CreateBuffers(ASIOBufferInfo* bufferInfos, int32_t numChannels, int32_t bufferSize,
                            ASIOCallbacks* callbacks) {
  if (!g_host) return ASE_NotPresent;
  if (g_host->driver) return g_host->driver->createBuffers(bufferInfos, numChannels, bufferSize, callbacks);
  for (int32_t i = 0; bufferInfos && i < numChannels; ++i) {
    bufferInfos[i].buffers[0] = nullptr;
    bufferInfos[i].buffers[1] = nullptr;
  }
  return ASE_NotPresent;
}

ASIOError NAH_DisposeBuffers(void) {
  IASIO* d = open_driver();
  return d ? d->disposeBuffers() : ASE_NotPresent;
}

ASIOError NAH_ControlPanel(void) {
  IASIO* d = open_driver();
  return d ? d->controlPanel() : ASE_NotPresent;
}

ASIOError NAH_Future(int32_t selector, void* opt) {
  IASIO* d = open_driver();
  return d ? d->future(selector, opt) : ASE_NotPresent;
}

ASIOError NAH_OutputReady(void) {
  IASIO* d = open_driver();
  return d ? d->outputReady() : ASE_NotPresent;
}

}  // extern "C"
