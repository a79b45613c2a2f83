// COM: GUID text, apartments, the base classes and class factory, and
// in-process servers found through the registry.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <string>

#include "platform/asio/asio.h"
#include "platform/asio/asio_com.h"
#include "platform/asio/pending_tmp.h"  // TEMP
#include "tests/platform/com_test_ids.h"
#include "tests/testlib/testlib.h"

namespace {

const GUID kSample = {0x01234567, 0x89AB, 0xCDEF, {0xFE, 0xDC, 0xBA, 0x98, 0x76, 0x54, 0x32, 0x10}};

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
  EXPECT_EQ(std::u16string(text), u"{01234567-89AB-CDEF-FEDC-BA9876543210}");
  CLSID back{};
  ASSERT_EQ(CLSIDFromString(text, &back), S_OK);
  EXPECT_TRUE(IsEqualCLSID(back, kSample));
  EXPECT_TRUE(back == kSample);

  LPOLESTR owned = nullptr;
  ASSERT_EQ(StringFromCLSID(IID_IClassFactory, &owned), S_OK);
  ASSERT_NE(owned, nullptr);
  EXPECT_EQ(std::u16string(owned), u"{00000001-0000-0000-C000-000000000046}");
  CoTaskMemFree(owned);
}

TEST(GuidText, ParsingIgnoresCaseOfHexDigits) {
  CLSID g{};
  ASSERT_EQ(CLSIDFromString(u"{01234567-89ab-cdef-fEdC-ba9876543210}", &g), S_OK);
  EXPECT_TRUE(g == kSample);
}

TEST(GuidText, MalformedTextIsNoClassString) {
  const char16_t* bad[] = {
      u"",
      u"01234567-89AB-CDEF-FEDC-BA9876543210",     // no braces
      u"{01234567-89AB-CDEF-FEDC-BA987654321}",    // one digit short
      u"{01234567-89AB-CDEF-FEDC-BA98765432100}",  // one digit long
      u"{01234567-89AB-CDEF-FEDC-BA9876543210",    // no closing brace
      u"{01234567-89AB-CDEF-FEDC-BA9876543210}x",  // trailing text
      u"{0123456G-89AB-CDEF-FEDC-BA9876543210}",   // not hex
      u"{01234567-89AB-CDEF-FEDCB-A9876543210}",   // dash misplaced
      u"{01234567+89AB-CDEF-FEDC-BA9876543210}",
      u"(01234567-89AB-CDEF-FEDC-BA9876543210)",
  };
  for (const char16_t* s : bad) {
    CLSID g = kSample;
    EXPECT_EQ(CLSIDFromString(s, &g), CO_E_CLASSSTRING) << xqt::to_utf8(s);
  }
}

TEST(GuidText, ShortBufferGetsNothing) {
  WCHAR text[39];
  text[0] = u'#';
  EXPECT_EQ(StringFromGUID2(kSample, text, 38), 0);
  EXPECT_EQ(text[0], u'#');
  EXPECT_EQ(StringFromGUID2(kSample, text, 0), 0);
}

TEST(GuidText, WellKnownIdsHaveTheirValues) {
  CLSID g{};
  ASSERT_EQ(CLSIDFromString(u"{00000000-0000-0000-C000-000000000046}", &g), S_OK);
  EXPECT_TRUE(IsEqualIID(g, IID_IUnknown));
  EXPECT_FALSE(IsEqualIID(IID_IUnknown, IID_IClassFactory));
  EXPECT_TRUE(IID_IUnknown != IID_IClassFactory);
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

// ------------------------------------------------- base classes and factory

// An object of the platform's base classes with one interface of its own.
const IID kIidProbe = {0x8D2E4A11, 0x3C5B, 0x4E7F, {0x91, 0x0A, 0x2B, 0x3C, 0x4D, 0x5E, 0x6F, 0x70}};
const CLSID kClsidProbe = {0x8D2E4A12, 0x3C5B, 0x4E7F, {0x91, 0x0A, 0x2B, 0x3C, 0x4D, 0x5E, 0x6F, 0x70}};
const CLSID kClsidRefused = {0x8D2E4A13, 0x3C5B, 0x4E7F, {0x91, 0x0A, 0x2B, 0x3C, 0x4D, 0x5E, 0x6F, 0x70}};

struct IProbe : public IUnknown {
  virtual int STDMETHODCALLTYPE Value() = 0;
};

std::atomic<int> g_probes_deleted{0};

class CProbe : public IProbe, public CUnknown {
 public:
  explicit CProbe(LPUNKNOWN outer) : CUnknown("CProbe", outer) {}
  ~CProbe() override { ++g_probes_deleted; }
  static CUnknown* Create(LPUNKNOWN outer, HRESULT* phr) {
    *phr = S_OK;
    return new CProbe(outer);
  }
  static CUnknown* Refuse(LPUNKNOWN, HRESULT*) { return nullptr; }  // no object, HRESULT left at S_OK
  DECLARE_IUNKNOWN
  HRESULT STDMETHODCALLTYPE NonDelegatingQueryInterface(REFIID riid, LPVOID* ppv) override {
    if (ppv && IsEqualIID(riid, kIidProbe)) return GetInterface(static_cast<IProbe*>(this), ppv);
    return CUnknown::NonDelegatingQueryInterface(riid, ppv);
  }
  int STDMETHODCALLTYPE Value() override { return 42; }
  LONG refs() const { return m_cRef.load(); }
};

const CFactoryTemplate kProbeTemplates[] = {
    {u"Probe", &kClsidProbe, CProbe::Create, nullptr},
    {u"Refused", &kClsidRefused, CProbe::Refuse, nullptr},
};

// An outer object that counts what its inner object's interfaces forward to it.
class Outer : public IUnknown {
 public:
  std::atomic<int> queries{0}, addrefs{0}, releases{0};
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID, void** ppv) override {
    ++queries;
    *ppv = nullptr;
    return E_NOINTERFACE;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return static_cast<ULONG>(++addrefs); }
  ULONG STDMETHODCALLTYPE Release() override { return static_cast<ULONG>(++releases); }
};

class FactoryTable : public ::testing::Test {
 protected:
  void SetUp() override {
    g_probes_deleted = 0;
    ASSERT_EQ(server_.GetClassObject(kClsidProbe, IID_IClassFactory, reinterpret_cast<void**>(&factory_)), S_OK);
  }
  void TearDown() override {
    if (factory_) factory_->Release();
    EXPECT_EQ(server_.CanUnloadNow(), S_OK);
  }
  CComServer server_{kProbeTemplates, 2};
  IClassFactory* factory_ = nullptr;
};

TEST_F(FactoryTable, ObjectsAndFactoriesAndLocksKeepTheLibrary) {
  EXPECT_EQ(server_.CanUnloadNow(), S_FALSE);  // the factory itself counts
  IProbe* probe = nullptr;
  ASSERT_EQ(factory_->CreateInstance(nullptr, kIidProbe, reinterpret_cast<void**>(&probe)), S_OK);
  EXPECT_EQ(probe->Value(), 42);
  EXPECT_EQ(server_.ObjectCount(), 2);
  factory_->Release();
  factory_ = nullptr;
  EXPECT_EQ(server_.CanUnloadNow(), S_FALSE);  // the object
  EXPECT_EQ(probe->Release(), 0u);
  EXPECT_EQ(g_probes_deleted.load(), 1);
  EXPECT_EQ(server_.CanUnloadNow(), S_OK);

  ASSERT_EQ(server_.GetClassObject(kClsidProbe, IID_IUnknown, reinterpret_cast<void**>(&factory_)), S_OK);
  factory_->LockServer(TRUE);
  factory_->Release();
  factory_ = nullptr;
  EXPECT_EQ(server_.ObjectCount(), 0);
  EXPECT_EQ(server_.CanUnloadNow(), S_FALSE);  // the lock
  ASSERT_EQ(server_.GetClassObject(kClsidProbe, IID_IClassFactory, reinterpret_cast<void**>(&factory_)), S_OK);
  factory_->LockServer(FALSE);
}

TEST_F(FactoryTable, ReferencesAreCountedAndTheLastReleaseDeletes) {
  IUnknown* unk = nullptr;
  ASSERT_EQ(factory_->CreateInstance(nullptr, IID_IUnknown, reinterpret_cast<void**>(&unk)), S_OK);
  IProbe* probe = nullptr;
  ASSERT_EQ(unk->QueryInterface(kIidProbe, reinterpret_cast<void**>(&probe)), S_OK);
  IUnknown* again = nullptr;
  ASSERT_EQ(probe->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&again)), S_OK);
  EXPECT_EQ(again, unk);  // one identity
  EXPECT_EQ(probe->AddRef(), 4u);
  EXPECT_EQ(probe->Release(), 3u);
  again->Release();
  probe->Release();
  EXPECT_EQ(g_probes_deleted.load(), 0);
  EXPECT_EQ(unk->Release(), 0u);
  EXPECT_EQ(g_probes_deleted.load(), 1);
}

TEST_F(FactoryTable, UnknownInterfacesAndClassesAreRefused) {
  void* p = reinterpret_cast<void*>(1);
  EXPECT_EQ(factory_->CreateInstance(nullptr, kSample, &p), E_NOINTERFACE);
  EXPECT_EQ(p, nullptr);
  EXPECT_EQ(g_probes_deleted.load(), 1);  // the refused object did not leak
  EXPECT_EQ(factory_->CreateInstance(nullptr, kIidProbe, nullptr), E_POINTER);

  p = reinterpret_cast<void*>(1);
  EXPECT_EQ(server_.GetClassObject(kSample, IID_IClassFactory, &p), CLASS_E_CLASSNOTAVAILABLE);
  EXPECT_EQ(p, nullptr);
  EXPECT_EQ(server_.GetClassObject(kClsidProbe, kIidProbe, &p), E_NOINTERFACE);

  // A create function that makes nothing and reports success is out of memory.
  IClassFactory* refused = nullptr;
  ASSERT_EQ(server_.GetClassObject(kClsidRefused, IID_IClassFactory, reinterpret_cast<void**>(&refused)), S_OK);
  EXPECT_EQ(refused->CreateInstance(nullptr, IID_IUnknown, &p), E_OUTOFMEMORY);
  refused->Release();
}

TEST_F(FactoryTable, AggregatedObjectForwardsToItsOuterUnknown) {
  Outer outer;
  void* p = nullptr;
  EXPECT_EQ(factory_->CreateInstance(&outer, kIidProbe, &p), CLASS_E_NOAGGREGATION);

  IUnknown* inner = nullptr;  // the inner object's non-delegating unknown
  ASSERT_EQ(factory_->CreateInstance(&outer, IID_IUnknown, reinterpret_cast<void**>(&inner)), S_OK);
  IProbe* probe = nullptr;
  ASSERT_EQ(inner->QueryInterface(kIidProbe, reinterpret_cast<void**>(&probe)), S_OK);
  EXPECT_EQ(outer.addrefs.load(), 1);  // handing out the interface added a reference to the outer
  probe->AddRef();
  EXPECT_EQ(outer.addrefs.load(), 2);
  void* other = nullptr;
  EXPECT_EQ(probe->QueryInterface(IID_IUnknown, &other), E_NOINTERFACE);  // the outer answered
  EXPECT_EQ(outer.queries.load(), 1);
  probe->Release();
  probe->Release();
  EXPECT_EQ(outer.releases.load(), 2);
  EXPECT_EQ(g_probes_deleted.load(), 0);
  EXPECT_EQ(inner->Release(), 0u);  // only the non-delegating count decides the lifetime
  EXPECT_EQ(g_probes_deleted.load(), 1);
}

// ---------------------------------------------- servers through the registry

std::u16string beside_test_program(const char16_t* file) {
  WCHAR self[1024];
  DWORD n = GetModuleFileNameW(nullptr, self, 1024);
  std::u16string path(self, n);
  return path.substr(0, path.find_last_of(u'\\') + 1) + file;
}

HKEY create_key(HKEY root, const std::u16string& path) {
  HKEY k = nullptr;
  EXPECT_EQ(RegCreateKeyExW(root, path.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &k, nullptr), ERROR_SUCCESS);
  return k;
}

void set_default(HKEY k, const std::u16string& value) {
  EXPECT_EQ(RegSetValueExW(k, nullptr, 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                           static_cast<DWORD>((value.size() + 1) * sizeof(WCHAR))),
            ERROR_SUCCESS);
}

// Registers `clsid` as served by the library at `path`.
void register_class(const CLSID& clsid, const std::u16string& path) {
  WCHAR text[39];
  StringFromGUID2(clsid, text, 39);
  HKEY k = create_key(HKEY_CLASSES_ROOT, u"CLSID\\" + std::u16string(text) + u"\\InprocServer32");
  set_default(k, path);
  RegCloseKey(k);
}

class InprocServer : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(CoInitialize(nullptr), S_OK);
    // Registered the way its own DllRegisterServer does it.
    HMODULE m = LoadLibraryW(beside_test_program(xqt::kTestServerFile).c_str());
    ASSERT_NE(m, nullptr);
    auto reg = reinterpret_cast<HRESULT(STDMETHODCALLTYPE*)()>(
        reinterpret_cast<void (*)()>(GetProcAddress(m, "DllRegisterServer")));
    ASSERT_NE(reg, nullptr);
    ASSERT_EQ(reg(), S_OK);
    FreeLibrary(m);
  }
  void TearDown() override { CoUninitialize(); }

  static bool server_loaded() { return GetModuleHandleW(xqt::kTestServerFile) != nullptr; }

  // The loaded server's own DllCanUnloadNow.
  static HRESULT can_unload_now() {
    HMODULE m = GetModuleHandleW(xqt::kTestServerFile);
    if (!m) return E_FAIL;
    auto fn = reinterpret_cast<HRESULT(STDMETHODCALLTYPE*)()>(
        reinterpret_cast<void (*)()>(GetProcAddress(m, "DllCanUnloadNow")));
    return fn ? fn() : E_FAIL;
  }
};

TEST_F(InprocServer, CreatesTheRegisteredClassAndUnloadsWhenUnused) {
  IASIO* driver = nullptr;
  ASSERT_EQ(CoCreateInstance(xqt::kTestDriverClsid, nullptr, CLSCTX_INPROC_SERVER, xqt::kTestDriverClsid,
                             reinterpret_cast<void**>(&driver)),
            S_OK);
  ASSERT_NE(driver, nullptr);
  EXPECT_EQ(driver->getDriverVersion(), xqt::kTestDriverVersion);
  ASSERT_TRUE(server_loaded());
  EXPECT_EQ(can_unload_now(), S_FALSE);
  CoFreeUnusedLibraries();
  EXPECT_TRUE(server_loaded());  // a live object keeps it

  // A second object comes from the same loaded library.
  IUnknown* second = nullptr;
  ASSERT_EQ(CoCreateInstance(xqt::kTestDriverClsid, nullptr, CLSCTX_ALL, IID_IUnknown,
                             reinterpret_cast<void**>(&second)),
            S_OK);
  second->Release();
  EXPECT_EQ(can_unload_now(), S_FALSE);
  EXPECT_EQ(driver->Release(), 0u);
  EXPECT_EQ(can_unload_now(), S_OK);
  CoFreeUnusedLibraries();
  EXPECT_FALSE(server_loaded());
}

TEST_F(InprocServer, ClassObjectLockKeepsTheLibrary) {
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

TEST_F(InprocServer, AggregationThroughCoCreateInstance) {
  Outer outer;
  void* p = reinterpret_cast<void*>(1);
  EXPECT_EQ(CoCreateInstance(xqt::kTestDriverClsid, &outer, CLSCTX_INPROC_SERVER, xqt::kTestDriverClsid, &p),
            CLASS_E_NOAGGREGATION);
  EXPECT_EQ(p, nullptr);
  IUnknown* inner = nullptr;
  ASSERT_EQ(CoCreateInstance(xqt::kTestDriverClsid, &outer, CLSCTX_INPROC_SERVER, IID_IUnknown,
                             reinterpret_cast<void**>(&inner)),
            S_OK);
  IASIO* driver = nullptr;
  ASSERT_EQ(inner->QueryInterface(xqt::kTestDriverClsid, reinterpret_cast<void**>(&driver)), S_OK);
  EXPECT_EQ(outer.addrefs.load(), 1);
  driver->QueryInterface(IID_IUnknown, &p);
  EXPECT_EQ(outer.queries.load(), 1);
  driver->Release();
  EXPECT_EQ(outer.releases.load(), 1);
  EXPECT_EQ(can_unload_now(), S_FALSE);
  EXPECT_EQ(inner->Release(), 0u);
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
  EXPECT_EQ(CoCreateInstance(xqt::kTestDriverClsid, nullptr, CLSCTX_INPROC_SERVER, kIidProbe, &p), E_NOINTERFACE);
  EXPECT_EQ(p, nullptr);
  // The library is registered for a class it does not serve.
  register_class(kClsidProbe, beside_test_program(xqt::kTestServerFile));
  EXPECT_EQ(CoCreateInstance(kClsidProbe, nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown, &p), CLASS_E_CLASSNOTAVAILABLE);
  // A library without DllGetClassObject.
  register_class(kClsidRefused, beside_test_program(xqt::kBareServerFile));
  EXPECT_EQ(CoCreateInstance(kClsidRefused, nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown, &p), CO_E_ERRORINDLL);
  EXPECT_EQ(GetModuleHandleW(xqt::kBareServerFile), nullptr);  // not kept loaded
  // A registered file that does not exist.
  register_class(kSample, beside_test_program(u"xqcomtest_missing.dll"));
  EXPECT_EQ(CoCreateInstance(kSample, nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown, &p),
            HRESULT_FROM_WIN32(ERROR_MOD_NOT_FOUND));
  EXPECT_EQ(p, nullptr);
}

}  // namespace
