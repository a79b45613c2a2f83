// COM as Windows documents it: GUID text, apartments, and in-process servers
// found through HKCR\CLSID (creation, aggregation, unloading, errors).
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <string>

#include "tests/platform/com_test_ids.h"
#include "tests/platform/counting_outer.h"
#include "tests/testlib/testlib.h"

namespace {

using wstr = std::basic_string<WCHAR>;

const GUID kSample = {0x01234567, 0x89AB, 0xCDEF, {0xFE, 0xDC, 0xBA, 0x98, 0x76, 0x54, 0x32, 0x10}};
const IID kIidOther = {0x8D2E4A11, 0x3C5B, 0x4E7F, {0x91, 0x0A, 0x2B, 0x3C, 0x4D, 0x5E, 0x6F, 0x70}};
const CLSID kClsidUnserved = {0x8D2E4A12, 0x3C5B, 0x4E7F, {0x91, 0x0A, 0x2B, 0x3C, 0x4D, 0x5E, 0x6F, 0x70}};
const CLSID kClsidBare = {0x8D2E4A13, 0x3C5B, 0x4E7F, {0x91, 0x0A, 0x2B, 0x3C, 0x4D, 0x5E, 0x6F, 0x70}};

// Runs fn on a thread of its own, so that it starts outside any apartment.
void on_new_thread(std::function<void()> fn) {
  HANDLE t = CreateThread(
      nullptr, 0,
      [](LPVOID p) -> DWORD {
        (*static_cast<std::function<void()>*>(p))();
        return 0;
      },
      &fn, 0, nullptr);
  ASSERT_NE(t, nullptr);
  ASSERT_EQ(WaitForSingleObject(t, 30000), WAIT_OBJECT_0);
  CloseHandle(t);
}

// ---------------------------------------------------------------- GUID text

TEST(GuidText, RoundTripsInUpperCaseBraces) {
  WCHAR text[39];
  ASSERT_EQ(StringFromGUID2(kSample, text, 39), 39);
  EXPECT_EQ(wstr(text), WSTR("{01234567-89AB-CDEF-FEDC-BA9876543210}"));
  CLSID back{};
  ASSERT_EQ(CLSIDFromString(text, &back), S_OK);
  EXPECT_TRUE(IsEqualCLSID(back, kSample));
  EXPECT_TRUE(back == kSample);

  LPOLESTR owned = nullptr;
  ASSERT_EQ(StringFromCLSID(IID_IClassFactory, &owned), S_OK);
  ASSERT_NE(owned, nullptr);
  EXPECT_EQ(wstr(owned), WSTR("{00000001-0000-0000-C000-000000000046}"));
  CoTaskMemFree(owned);
}

TEST(GuidText, ParsingIgnoresTheCaseOfHexDigits) {
  CLSID g{};
  ASSERT_EQ(CLSIDFromString(WSTR("{01234567-89ab-cdef-fEdC-ba9876543210}"), &g), S_OK);
  EXPECT_TRUE(g == kSample);
  ASSERT_EQ(CLSIDFromString(WSTR("{00000000-0000-0000-C000-000000000046}"), &g), S_OK);
  EXPECT_TRUE(IsEqualIID(g, IID_IUnknown));
  EXPECT_TRUE(IID_IUnknown != IID_IClassFactory);
}

TEST(GuidText, MalformedTextIsNoClassString) {
  const WCHAR* bad[] = {
      WSTR(""),
      WSTR("01234567-89AB-CDEF-FEDC-BA9876543210"),     // no braces
      WSTR("{01234567-89AB-CDEF-FEDC-BA987654321}"),    // one digit short
      WSTR("{01234567-89AB-CDEF-FEDC-BA98765432100}"),  // one digit long
      WSTR("{01234567-89AB-CDEF-FEDC-BA9876543210"),    // no closing brace
      WSTR("{01234567-89AB-CDEF-FEDC-BA9876543210}x"),  // trailing text
      WSTR("{0123456G-89AB-CDEF-FEDC-BA9876543210}"),   // not hex
      WSTR("{01234567-89AB-CDEF-FEDCB-A9876543210}"),   // dash misplaced
      WSTR("{01234567+89AB-CDEF-FEDC-BA9876543210}"),
      WSTR("(01234567-89AB-CDEF-FEDC-BA9876543210)"),
  };
  for (const WCHAR* s : bad) {
    CLSID g = kSample;
    EXPECT_EQ(CLSIDFromString(s, &g), CO_E_CLASSSTRING) << xqt::to_utf8(s);
  }
}

TEST(GuidText, ShortBufferGetsNothing) {
  WCHAR text[39];
  text[0] = WCHAR('#');
  EXPECT_EQ(StringFromGUID2(kSample, text, 38), 0);
  EXPECT_EQ(text[0], WCHAR('#'));
  EXPECT_EQ(StringFromGUID2(kSample, text, 0), 0);
}

// ---------------------------------------------------------------- apartments

TEST(Apartments, InitialisationIsCountedPerThread) {
  on_new_thread([] {
    EXPECT_EQ(CoInitialize(nullptr), S_OK);
    EXPECT_EQ(CoInitialize(nullptr), S_FALSE);
    EXPECT_EQ(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), S_FALSE);
    // Another thread's first initialisation is its own.
    on_new_thread([] {
      EXPECT_EQ(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), S_OK);
      CoUninitialize();
    });
    CoUninitialize();
    CoUninitialize();
    CoUninitialize();
    EXPECT_EQ(CoInitialize(nullptr), S_OK);  // fully uninitialised: first again
    CoUninitialize();
  });
}

TEST(Apartments, ChangingTheModelIsRefused) {
  on_new_thread([] {
    ASSERT_EQ(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), S_OK);
    EXPECT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), RPC_E_CHANGED_MODE);
    CoUninitialize();  // the refused call took no count
    EXPECT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
    EXPECT_EQ(CoInitialize(nullptr), RPC_E_CHANGED_MODE);
    CoUninitialize();
  });
}

TEST(Apartments, CreationNeedsComOnTheThread) {
  on_new_thread([] {
    void* p = reinterpret_cast<void*>(1);
    EXPECT_EQ(CoCreateInstance(kSample, nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown, &p), CO_E_NOTINITIALIZED);
    EXPECT_EQ(p, nullptr);
    EXPECT_EQ(CoCreateInstance(kSample, nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown, nullptr), E_POINTER);
  });
}

// ---------------------------------------------- servers through the registry

wstr beside_test_program(const WCHAR* file) {
  WCHAR self[1024];
  DWORD n = GetModuleFileNameW(nullptr, self, 1024);
  wstr path(self, n);
  return path.substr(0, path.find_last_of(WCHAR('\\')) + 1) + file;
}

// Registers `clsid` as served by the library at `path`.
void register_class(const CLSID& clsid, const wstr& path) {
  WCHAR text[39];
  StringFromGUID2(clsid, text, 39);
  wstr key = WSTR("CLSID\\") + wstr(text) + WSTR("\\InprocServer32");
  HKEY k = nullptr;
  ASSERT_EQ(RegCreateKeyExW(HKEY_CLASSES_ROOT, key.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &k, nullptr),
            ERROR_SUCCESS);
  EXPECT_EQ(RegSetValueExW(k, nullptr, 0, REG_SZ, reinterpret_cast<const BYTE*>(path.c_str()),
                           static_cast<DWORD>((path.size() + 1) * sizeof(WCHAR))),
            ERROR_SUCCESS);
  RegCloseKey(k);
}

// Takes a class registered by the test out of the registry again: under Wine
// the registry is the one machine's, shared by every test program.
struct ClassRegistration {
  const CLSID& clsid;
  ~ClassRegistration() {
    WCHAR text[39];
    StringFromGUID2(clsid, text, 39);
    RegDeleteTreeW(HKEY_CLASSES_ROOT, (WSTR("CLSID\\") + wstr(text)).c_str());
  }
};

using Export = HRESULT(STDMETHODCALLTYPE*)();

Export export_of(HMODULE m, const char* name) {
  return reinterpret_cast<Export>(reinterpret_cast<void (*)()>(GetProcAddress(m, name)));
}

using Outer = xqt::CountingOuter;

class InprocServer : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(CoInitialize(nullptr), S_OK);
    // Registered by its own DllRegisterServer.
    HMODULE m = LoadLibraryW(beside_test_program(xqt::kTestServerFile).c_str());
    ASSERT_NE(m, nullptr);
    Export reg = export_of(m, "DllRegisterServer");
    ASSERT_NE(reg, nullptr);
    ASSERT_EQ(reg(), S_OK);
    FreeLibrary(m);
  }
  void TearDown() override { CoUninitialize(); }

  static bool server_loaded() { return GetModuleHandleW(xqt::kTestServerFile) != nullptr; }

  // The loaded server's own DllCanUnloadNow.
  static HRESULT can_unload_now() {
    HMODULE m = GetModuleHandleW(xqt::kTestServerFile);
    Export fn = m ? export_of(m, "DllCanUnloadNow") : nullptr;
    return fn ? fn() : E_FAIL;
  }
};

TEST_F(InprocServer, CreatesTheRegisteredClassAndUnloadsWhenUnused) {
  IUnknown* driver = nullptr;
  ASSERT_EQ(CoCreateInstance(xqt::kTestDriverClsid, nullptr, CLSCTX_INPROC_SERVER, xqt::kTestDriverClsid,
                             reinterpret_cast<void**>(&driver)),
            S_OK);
  ASSERT_NE(driver, nullptr);
  ASSERT_TRUE(server_loaded());
  EXPECT_EQ(can_unload_now(), S_FALSE);
  CoFreeUnusedLibraries();
  EXPECT_TRUE(server_loaded());  // a live object keeps it

  // A second object comes from the same library, and has one identity.
  IUnknown* second = nullptr;
  ASSERT_EQ(CoCreateInstance(xqt::kTestDriverClsid, nullptr, CLSCTX_ALL, IID_IUnknown,
                             reinterpret_cast<void**>(&second)),
            S_OK);
  IUnknown* same = nullptr;
  ASSERT_EQ(second->QueryInterface(xqt::kTestDriverClsid, reinterpret_cast<void**>(&same)), S_OK);
  IUnknown* identity = nullptr;
  ASSERT_EQ(same->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&identity)), S_OK);
  EXPECT_EQ(identity, second);
  identity->Release();
  same->Release();
  EXPECT_EQ(second->Release(), 0u);
  EXPECT_EQ(can_unload_now(), S_FALSE);
  EXPECT_EQ(driver->Release(), 0u);
  EXPECT_EQ(can_unload_now(), S_OK);
  CoFreeUnusedLibraries();
  EXPECT_FALSE(server_loaded());
}

TEST_F(InprocServer, ALockedClassObjectKeepsTheLibrary) {
  IClassFactory* factory = nullptr;
  ASSERT_EQ(CoGetClassObject(xqt::kTestDriverClsid, CLSCTX_INPROC_SERVER, nullptr, IID_IClassFactory,
                             reinterpret_cast<void**>(&factory)),
            S_OK);
  factory->LockServer(TRUE);
  factory->Release();
  CoFreeUnusedLibraries();
  ASSERT_TRUE(server_loaded());
  EXPECT_EQ(can_unload_now(), S_FALSE);
  ASSERT_EQ(CoGetClassObject(xqt::kTestDriverClsid, CLSCTX_INPROC_SERVER, nullptr, IID_IClassFactory,
                             reinterpret_cast<void**>(&factory)),
            S_OK);
  factory->LockServer(FALSE);
  factory->Release();
  EXPECT_EQ(can_unload_now(), S_OK);
  CoFreeUnusedLibraries();
  EXPECT_FALSE(server_loaded());
}

TEST_F(InprocServer, AnAggregatedObjectForwardsToItsOuterUnknown) {
  Outer outer;
  void* p = reinterpret_cast<void*>(1);
  // An aggregate asks for the inner object's own unknown, nothing else.
  EXPECT_EQ(CoCreateInstance(xqt::kTestDriverClsid, &outer, CLSCTX_INPROC_SERVER, xqt::kTestDriverClsid, &p),
            CLASS_E_NOAGGREGATION);
  EXPECT_EQ(p, nullptr);
  IUnknown* inner = nullptr;
  ASSERT_EQ(CoCreateInstance(xqt::kTestDriverClsid, &outer, CLSCTX_INPROC_SERVER, IID_IUnknown,
                             reinterpret_cast<void**>(&inner)),
            S_OK);
  IUnknown* driver = nullptr;
  ASSERT_EQ(inner->QueryInterface(xqt::kTestDriverClsid, reinterpret_cast<void**>(&driver)), S_OK);
  EXPECT_EQ(outer.addrefs.load(), 1);  // the reference went to the outer object
  driver->AddRef();
  EXPECT_EQ(outer.addrefs.load(), 2);
  EXPECT_EQ(driver->QueryInterface(IID_IUnknown, &p), E_NOINTERFACE);  // the outer answered
  EXPECT_EQ(outer.queries.load(), 1);
  driver->Release();
  driver->Release();
  EXPECT_EQ(outer.releases.load(), 2);
  EXPECT_EQ(can_unload_now(), S_FALSE);
  EXPECT_EQ(inner->Release(), 0u);  // only the inner unknown's count decides its life
  EXPECT_EQ(can_unload_now(), S_OK);
}

TEST_F(InprocServer, FailuresGiveTheirHresults) {
  void* p = reinterpret_cast<void*>(1);
  // Not registered at all.
  EXPECT_EQ(CoCreateInstance(kSample, nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown, &p), REGDB_E_CLASSNOTREG);
  EXPECT_EQ(p, nullptr);
  // Registered, but only a local server is asked for.
  EXPECT_EQ(CoCreateInstance(xqt::kTestDriverClsid, nullptr, CLSCTX_LOCAL_SERVER, IID_IUnknown, &p),
            REGDB_E_CLASSNOTREG);
  // The object has no such interface.
  EXPECT_EQ(CoCreateInstance(xqt::kTestDriverClsid, nullptr, CLSCTX_INPROC_SERVER, kIidOther, &p), E_NOINTERFACE);
  EXPECT_EQ(p, nullptr);
  // The library is registered for a class it does not serve.
  ClassRegistration unserved{kClsidUnserved}, bare{kClsidBare}, missing{kSample};
  register_class(kClsidUnserved, beside_test_program(xqt::kTestServerFile));
  EXPECT_EQ(CoCreateInstance(kClsidUnserved, nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown, &p),
            CLASS_E_CLASSNOTAVAILABLE);
  // A library without DllGetClassObject, which is not kept loaded, and a
  // registered library file that does not exist. The documentation gives
  // several codes a failed load may have without tying one to either case:
  // a Windows build checks the failure; this layer's own codes are checked here.
  register_class(kClsidBare, beside_test_program(xqt::kBareServerFile));
  register_class(kSample, beside_test_program(WSTR("xqcomtest_missing.dll")));
  const struct {
    const char* what;
    const CLSID* clsid;
    HRESULT layer_code;
  } loads[] = {
      {"no DllGetClassObject", &kClsidBare, CO_E_ERRORINDLL},
      {"no such file", &kSample, HRESULT_FROM_WIN32(ERROR_MOD_NOT_FOUND)},
  };
  for (const auto& l : loads) {
    SCOPED_TRACE(l.what);
    p = reinterpret_cast<void*>(1);
    HRESULT hr = CoCreateInstance(*l.clsid, nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown, &p);
    EXPECT_TRUE(FAILED(hr)) << hr;
    EXPECT_NE(hr, REGDB_E_CLASSNOTREG);  // the class is registered
    EXPECT_EQ(p, nullptr);
#if !defined(_WIN32)
    EXPECT_EQ(hr, l.layer_code);
#endif
  }
  EXPECT_EQ(GetModuleHandleW(xqt::kBareServerFile), nullptr);
}

}  // namespace
