// CXQAgent: the driver object ASIO programs create for "XQ-Lark & XQ-Wren
// Mixing Driver". It answers getDriverName, getDriverVersion,
// getErrorMessage and future itself and forwards every other call to the
// mixing engine through its np_f_cli.
#pragma once

#include "common/ccs.h"
#include "mixer_asio/np_f_cli.h"
#include "platform/asio/asio.h"
#include "platform/asio/asio_com.h"
#include "platform/win32.h"

class CXQAgent : public IASIO, public CUnknown, public CCS {
 public:
  // The class factory's creator: null when the object cannot be made.
  static CUnknown* CreateInstance(LPUNKNOWN outer, HRESULT* hr);

  DECLARE_IUNKNOWN
  HRESULT STDMETHODCALLTYPE NonDelegatingQueryInterface(REFIID riid, LPVOID* ppv) override;

  ASIOBool init(void* sysHandle) override;
  void getDriverName(char* name) override;
  int32_t getDriverVersion() override;
  void getErrorMessage(char* string) override;
  ASIOError start() override;
  ASIOError stop() override;
  ASIOError getChannels(int32_t* numInputChannels, int32_t* numOutputChannels) override;
  ASIOError getLatencies(int32_t* inputLatency, int32_t* outputLatency) override;
  ASIOError getBufferSize(int32_t* minSize, int32_t* maxSize, int32_t* preferredSize, int32_t* granularity) override;
  ASIOError canSampleRate(ASIOSampleRate sampleRate) override;
  ASIOError getSampleRate(ASIOSampleRate* sampleRate) override;
  ASIOError setSampleRate(ASIOSampleRate sampleRate) override;
  ASIOError getClockSources(ASIOClockSource* clocks, int32_t* numSources) override;
  ASIOError setClockSource(int32_t reference) override;
  ASIOError getSamplePosition(ASIOSamples* sPos, ASIOTimeStamp* tStamp) override;
  ASIOError getChannelInfo(ASIOChannelInfo* info) override;
  ASIOError createBuffers(ASIOBufferInfo* bufferInfos, int32_t numChannels, int32_t bufferSize,
                          ASIOCallbacks* callbacks) override;
  ASIOError disposeBuffers() override;
  ASIOError controlPanel() override;
  ASIOError future(int32_t selector, void* opt) override;
  ASIOError outputReady() override;

 private:
  CXQAgent(LPUNKNOWN outer, HRESULT* hr);
  ~CXQAgent() override;

  np_f_cli m_cli;
};
