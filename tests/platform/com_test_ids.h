// Identities of the small in-process test servers.
#pragma once

#include "platform/win32.h"

namespace xqt {

// The test server's one class: a minimal ASIO driver object, whose class id is
// also the id of its IASIO interface.
inline const CLSID kTestDriverClsid = {0x3A1C7E52, 0x9B04, 0x4D6F, {0xA8, 0xE1, 0x5C, 0x2B, 0x7D, 0x9F, 0x0E, 0x31}};
inline const WCHAR kTestDriverClsidText[] = WSTR("{3A1C7E52-9B04-4D6F-A8E1-5C2B7D9F0E31}");
inline const WCHAR kTestServerFile[] = WSTR("xqcomtest.dll");
inline const WCHAR kTestDriverName[] = WSTR("XQ Test Driver");
inline const char kTestDriverNameA[] = "XQ Test Driver";
inline const int kTestDriverVersion = 7;

// A library with a failing DllRegisterServer and nothing else of COM.
inline const WCHAR kBareServerFile[] = WSTR("xqcomtest_bare.dll");

}  // namespace xqt
