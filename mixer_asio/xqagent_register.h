// Registration of xqvasiodriver.dll as the ASIO driver "XQ-Lark & XQ-Wren
// Mixing Driver", for DllRegisterServer and DllUnregisterServer.
#pragma once

#include "platform/win32.h"

// S_OK, or -1 after a message box that names the failing step's code.
HRESULT xqagent_register();
HRESULT xqagent_unregister();
