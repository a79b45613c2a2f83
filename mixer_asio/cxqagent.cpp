#include "mixer_asio/cxqagent.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "common/dbg_log.h"
#include "mixer_asio/xqagent_ids.h"

CUnknown* CXQAgent::CreateInstance(LPUNKNOWN outer, HRESULT* hr) {
  try {
    return new CXQAgent(outer, hr);
  } catch (...) {
    return nullptr;
  }
}

CXQAgent::CXQAgent(LPUNKNOWN outer, HRESULT* hr) : CUnknown("CXQAgent", outer, hr) {}

CXQAgent::~CXQAgent() = default;

HRESULT STDMETHODCALLTYPE CXQAgent::NonDelegatingQueryInterface(REFIID riid, LPVOID* ppv) {
  if (!ppv) return E_POINTER;
  if (IsEqualIID(riid, CLSID_XQAgent)) return GetInterface(static_cast<IASIO*>(this), ppv);
  return CUnknown::NonDelegatingQueryInterface(riid, ppv);
}

ASIOBool CXQAgent::init(void* /*sysHandle*/) {
  CCSLock lock(*this);
  dbg_log("init() ", "");
  NPA_DRIVER_INFO info{};
  return m_cli.npd_ASIOInit(&info);
}

void CXQAgent::getDriverName(char* name) {
  if (name) std::memcpy(name, XQAGENT_DRIVER_NAME, sizeof(XQAGENT_DRIVER_NAME));
}

int32_t CXQAgent::getDriverVersion() { return XQAGENT_DRIVER_VERSION; }

void CXQAgent::getErrorMessage(char* string) {
  if (!string) return;
  const char* text = m_cli.npd_error_text();
  const size_t n = std::min<size_t>(std::strlen(text), 123);
  std::memcpy(string, text, n);
  string[n] = 0;
}

ASIOError CXQAgent::start() {
  CCSLock lock(*this);
  dbg_log("start() ", "");
  return m_cli.npd_ASIOStart();
}

ASIOError CXQAgent::stop() {
  CCSLock lock(*this);
  dbg_log("stop() ", "");
  return m_cli.npd_ASIOStop();
}

ASIOError CXQAgent::getChannels(int32_t* numInputChannels, int32_t* numOutputChannels) {
  CCSLock lock(*this);
  dbg_log("getChannels() ", "");
  return m_cli.npd_ASIOGetChannels(numInputChannels, numOutputChannels);
}

ASIOError CXQAgent::getLatencies(int32_t* inputLatency, int32_t* outputLatency) {
  CCSLock lock(*this);
  dbg_log("getLatencies() ", "");
  return m_cli.npd_ASIOGetLatencies(inputLatency, outputLatency);
}

ASIOError CXQAgent::getBufferSize(int32_t* minSize, int32_t* maxSize, int32_t* preferredSize, int32_t* granularity) {
  CCSLock lock(*this);
  dbg_log("getBufferSize() ", "");
  return m_cli.npd_ASIOGetBufferSize(minSize, maxSize, preferredSize, granularity);
}

ASIOError CXQAgent::canSampleRate(ASIOSampleRate sampleRate) {
  CCSLock lock(*this);
  dbg_log("canSampleRate() ", "");
  return m_cli.npd_ASIOCanSampleRate(sampleRate);
}

ASIOError CXQAgent::getSampleRate(ASIOSampleRate* sampleRate) {
  CCSLock lock(*this);
  dbg_log("getSampleRate() ", "");
  return m_cli.npd_ASIOGetSampleRate(sampleRate);
}

ASIOError CXQAgent::setSampleRate(ASIOSampleRate sampleRate) {
  CCSLock lock(*this);
  dbg_log("setSampleRate() ", "");
  return m_cli.npd_ASIOSetSampleRate(sampleRate);
}

ASIOError CXQAgent::getClockSources(ASIOClockSource* clocks, int32_t* numSources) {
  CCSLock lock(*this);
  dbg_log("getClockSources() ", "");
  return m_cli.npd_ASIOGetClockSources(clocks, numSources);
}

ASIOError CXQAgent::setClockSource(int32_t reference) {
  CCSLock lock(*this);
  dbg_log("setClockSource() ", "");
  return m_cli.npd_ASIOSetClockSource(reference);
}

ASIOError CXQAgent::getSamplePosition(ASIOSamples* sPos, ASIOTimeStamp* tStamp) {
  CCSLock lock(*this);
  dbg_log("getSamplePosition() ", "");
  return m_cli.npd_ASIOGetSamplePosition(sPos, tStamp);
}

ASIOError CXQAgent::getChannelInfo(ASIOChannelInfo* info) {
  CCSLock lock(*this);
  dbg_log("getChannelInfo() ", "");
  return m_cli.npd_ASIOGetChannelInfo(info);
}

ASIOError CXQAgent::createBuffers(ASIOBufferInfo* bufferInfos, int32_t numChannels, int32_t bufferSize,
                                  ASIOCallbacks* callbacks) {
  CCSLock lock(*this);
  dbg_log("createBuffers() ", "");
  return m_cli.npd_ASIOCreateBuffers(bufferInfos, numChannels, bufferSize, callbacks);
}

ASIOError CXQAgent::disposeBuffers() {
  CCSLock lock(*this);
  dbg_log("disposeBuffers() ", "");
  return m_cli.npd_ASIODisposeBuffers();
}

ASIOError CXQAgent::controlPanel() {
  CCSLock lock(*this);
  dbg_log("controlPanel() ", "");
  return m_cli.npd_ASIOControlPanel();
}

ASIOError CXQAgent::future(int32_t selector, void* opt) {
  CCSLock lock(*this);
  dbg_log("future() ", "");
  dbg_logf("npd_ASIOFuture(start)(end) ", "%d %p", static_cast<int>(selector), opt);
  return ASE_NotPresent;
}

// No object lock: a host stop holding it may be waiting for the engine, which
// waits for this buffer switch to end.
ASIOError CXQAgent::outputReady() { return m_cli.npd_ASIOOutputReady(); }
