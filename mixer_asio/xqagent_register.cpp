#include "mixer_asio/xqagent_register.h"

#include <cstdio>

#include "mixer_asio/xqagent_ids.h"
#include "platform/asio/asio_registry.h"

namespace {

HRESULT report(LONG code, const char* format, const char* caption) {
  if (code == kAsioRegOk) return S_OK;
  char text[64];
  std::snprintf(text, sizeof(text), format, static_cast<int>(code));
  MessageBoxA(nullptr, text, caption, MB_OK);
  return static_cast<HRESULT>(-1);
}

}  // namespace

// Every failing step counts, a refused key or value write included: a user
// without administrator rights must not be told the driver is registered.
HRESULT xqagent_register() {
  LONG code = kAsioRegWriteClass;
  try {
    code = RegisterAsioDriver(CLSID_XQAgent, XQAGENT_MODULE_FILE_NAME, XQAGENT_DRIVER_NAME_W, XQAGENT_DRIVER_NAME_W,
                              XQAGENT_THREADING_MODEL);
  } catch (...) {
  }
  return report(code, "Register Server failed ! (%d)", "ASIO sample Driver");
}

HRESULT xqagent_unregister() {
  LONG code = kAsioRegDeleteClass;
  try {
    code = UnregisterAsioDriver(CLSID_XQAgent, XQAGENT_MODULE_FILE_NAME, XQAGENT_DRIVER_NAME_W);
  } catch (...) {
  }
  return report(code, "Unregister Server failed ! (%d)", "ASIO sample I/O Driver");
}
