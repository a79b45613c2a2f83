// A small in-process server for the COM and ASIO tests: one ASIO driver class
// served through the platform's factory table, registered as an ASIO driver.
#include <cstring>

#include "platform/asio/asio.h"
#include "platform/asio/asio_com.h"
#include "platform/asio/asio_registry.h"
#include "tests/platform/com_test_ids.h"

namespace {

class CTestDriver : public IASIO, public CUnknown {
 public:
  explicit CTestDriver(LPUNKNOWN outer) : CUnknown("CTestDriver", outer) {}

  static CUnknown* CreateInstance(LPUNKNOWN outer, HRESULT* phr) {
    auto* d = new CTestDriver(outer);
    *phr = S_OK;
    return static_cast<CUnknown*>(d);
  }

  DECLARE_IUNKNOWN

  HRESULT STDMETHODCALLTYPE NonDelegatingQueryInterface(REFIID riid, LPVOID* ppv) override {
    if (!ppv) return E_POINTER;
    if (IsEqualIID(riid, xqt::kTestDriverClsid)) return GetInterface(static_cast<IASIO*>(this), ppv);
    return CUnknown::NonDelegatingQueryInterface(riid, ppv);
  }

  ASIOBool init(void*) override { return ASIOTrue; }
  void getDriverName(char* name) override { std::strcpy(name, xqt::kTestDriverNameA); }
  int32_t getDriverVersion() override { return xqt::kTestDriverVersion; }
  void getErrorMessage(char* s) override { s[0] = 0; }
  ASIOError start() override { return ASE_NotPresent; }
  ASIOError stop() override { return ASE_NotPresent; }
  ASIOError getChannels(int32_t*, int32_t*) override { return ASE_NotPresent; }
  ASIOError getLatencies(int32_t*, int32_t*) override { return ASE_NotPresent; }
  ASIOError getBufferSize(int32_t*, int32_t*, int32_t*, int32_t*) override { return ASE_NotPresent; }
  ASIOError canSampleRate(ASIOSampleRate) override { return ASE_NotPresent; }
  ASIOError getSampleRate(ASIOSampleRate*) override { return ASE_NotPresent; }
  ASIOError setSampleRate(ASIOSampleRate) override { return ASE_NotPresent; }
  ASIOError getClockSources(ASIOClockSource*, int32_t*) override { return ASE_NotPresent; }
  ASIOError setClockSource(int32_t) override { return ASE_NotPresent; }
  ASIOError getSamplePosition(ASIOSamples*, ASIOTimeStamp*) override { return ASE_NotPresent; }
  ASIOError getChannelInfo(ASIOChannelInfo*) override { return ASE_NotPresent; }
  ASIOError createBuffers(ASIOBufferInfo*, int32_t, int32_t, ASIOCallbacks*) override { return ASE_NotPresent; }
  ASIOError disposeBuffers() override { return ASE_NotPresent; }
  ASIOError controlPanel() override { return ASE_OK; }
  ASIOError future(int32_t, void*) override { return ASE_NotPresent; }
  ASIOError outputReady() override { return ASE_NotPresent; }
};

const CFactoryTemplate kTemplates[] = {
    {WSTR("XqTestDriver"), &xqt::kTestDriverClsid, CTestDriver::CreateInstance, nullptr},
};
CComServer g_server(kTemplates, 1);

}  // namespace

STDAPI DllGetClassObject(REFCLSID rclsid, REFIID riid, LPVOID* ppv) {
  return g_server.GetClassObject(rclsid, riid, ppv);
}

STDAPI DllCanUnloadNow() { return g_server.CanUnloadNow(); }

STDAPI DllRegisterServer() {
  LONG rc = RegisterAsioDriver(xqt::kTestDriverClsid, xqt::kTestServerFile, xqt::kTestDriverName,
                               xqt::kTestDriverName, WSTR("Apartment"));
  return rc == 0 ? S_OK : E_FAIL;
}

STDAPI DllUnregisterServer() {
  LONG rc = UnregisterAsioDriver(xqt::kTestDriverClsid, xqt::kTestServerFile, xqt::kTestDriverName);
  return rc == 0 ? S_OK : E_FAIL;
}
