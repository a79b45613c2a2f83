// Identities of the small in-process test servers.
#pragma once

#include "platform/win32.h"

namespace xqt {

// The test server's one class: a minimal ASIO driver object.
inline const CLSID kTestDriverClsid = {0x3A1C7E52, 0x9B04, 0x4D6F, {0xA8, 0xE1, 0x5C, 0x2B, 0x7D, 0x9F, 0x0E, 0x31}};
inline const char16_t kTestDriverClsidText[] = u"{3A1C7E52-9B04-4D6F-A8E1-5C2B7D9F0E31}";
inline const char16_t kTestServerFile[] = u"xqcomtest.dll";
inline const char16_t kTestDriverName[] = u"XQ Test Driver";
inline const char kTestDriverNameA[] = "XQ Test Driver";
inline const int kTestDriverVersion = 7;

// A library with DllRegisterServer (failing) and nothing else of COM.
inline const char16_t kBareServerFile[] = u"xqcomtest_bare.dll";

}  // namespace xqt
