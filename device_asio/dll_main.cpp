// The in-process server's exports: the one-entry class table, and the
// self-registration under HKCR\CLSID and HKLM\SOFTWARE\ASIO.
#include "device_asio/driver_ids.h"
#include "device_asio/itf_asio_driver.h"
#include "device_asio/wpp_trace.h"
#include "platform/asio/asio_com.h"
#include "platform/asio/asio_registry.h"

DRV_TRACE_FILE(DRV_TRACE_FILE_DLL);

namespace {

const CFactoryTemplate kTemplates[] = {
    {XQ_DRIVER_OBJECT_NAME, &CLSID_ItfAsioDriver, CItfAsioDriver::CreateInstance, nullptr},
};
CComServer g_server(kTemplates, sizeof(kTemplates) / sizeof(kTemplates[0]));

}  // namespace

STDAPI DllGetClassObject(REFCLSID rclsid, REFIID riid, LPVOID* ppv) {
  try {
    return g_server.GetClassObject(rclsid, riid, ppv);
  } catch (...) {
    return E_OUTOFMEMORY;
  }
}

STDAPI DllCanUnloadNow() { return g_server.CanUnloadNow(); }

STDAPI DllRegisterServer() {
  WppInit(XQ_TRACE_PROVIDER_NAME);
  LONG r = kAsioRegWriteClass;
  try {
    r = RegisterAsioDriver(CLSID_ItfAsioDriver, XQ_DRIVER_MODULE_FILE_NAME, XQ_DRIVER_NAME_W, XQ_DRIVER_NAME_W,
                           XQ_DRIVER_THREADING_MODEL);
  } catch (...) {
  }
  if (r != kAsioRegOk) DRV_TRACE_ERROR((int)r);
  WppCleanup();
  return r == kAsioRegOk ? S_OK : E_FAIL;
}

STDAPI DllUnregisterServer() {
  WppInit(XQ_TRACE_PROVIDER_NAME);
  LONG r = kAsioRegDeleteClass;
  try {
    r = UnregisterAsioDriver(CLSID_ItfAsioDriver, XQ_DRIVER_MODULE_FILE_NAME, XQ_DRIVER_NAME_W);
  } catch (...) {
  }
  if (r != kAsioRegOk) DRV_TRACE_ERROR((int)r);
  WppCleanup();
  return r == kAsioRegOk ? S_OK : E_FAIL;
}
