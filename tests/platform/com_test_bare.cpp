// A library that is no COM server: no DllGetClassObject, no DllUnregisterServer,
// and a DllRegisterServer that fails.
#include "platform/win32.h"

STDAPI DllRegisterServer() { return E_ACCESSDENIED; }
