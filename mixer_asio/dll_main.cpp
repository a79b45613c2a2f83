// The exports of xqvasiodriver.dll: the one-entry class table and the
// self-registration.
#include "mixer_asio/cxqagent.h"
#include "mixer_asio/xqagent_ids.h"
#include "mixer_asio/xqagent_register.h"
#include "platform/asio/asio_com.h"

namespace {

const CFactoryTemplate kTemplates[] = {
    {XQAGENT_TEMPLATE_NAME, &CLSID_XQAgent, CXQAgent::CreateInstance, nullptr},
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

STDAPI DllRegisterServer() { return xqagent_register(); }

STDAPI DllUnregisterServer() { return xqagent_unregister(); }
