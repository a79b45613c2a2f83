// The ASIO interface's slot order, the COM base classes and class-factory
// table, driver registration, and the installed-driver list with its loader by
// name. (Record sizes and offsets are checked at compile time in the header.)
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <string>
#include <vector>

#include "platform/asio/asio.h"
#include "platform/asio/asio_com.h"
#include "platform/asio/asio_list.h"
#include "platform/asio/asio_registry.h"
#include "tests/platform/com_test_ids.h"
#include "tests/platform/counting_outer.h"
#include "tests/testlib/testlib.h"

namespace {

using wstr = std::basic_string<WCHAR>;

// ------------------------------------------------------------ IASIO slots

// Records which method ran; the test reaches the methods through the raw
// vtable, as a driver built elsewhere would be reached.
class SlotDriver : public IASIO {
 public:
  // Name of the method that ran last; the slot test empties it before each call.
  const char* last = "";
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID, void** ppv) override {
    last = "QueryInterface";
    // COM wants the output null when an interface is refused.
    if (ppv) *ppv = nullptr;
    return E_NOINTERFACE;
  }
  // The comma operator stores the name and then yields the return value. The count is a constant
  // because the object lives on the test's stack and is not freed by Release.
  ULONG STDMETHODCALLTYPE AddRef() override { return last = "AddRef", 1; }
  ULONG STDMETHODCALLTYPE Release() override { return last = "Release", 1; }
  ASIOBool init(void*) override { return last = "init", ASIOTrue; }
  void getDriverName(char*) override { last = "getDriverName"; }
  int32_t getDriverVersion() override { return last = "getDriverVersion", 1; }
  void getErrorMessage(char*) override { last = "getErrorMessage"; }
  ASIOError start() override { return last = "start", ASE_OK; }
  ASIOError stop() override { return last = "stop", ASE_OK; }
  ASIOError getChannels(int32_t*, int32_t*) override { return last = "getChannels", ASE_OK; }
  ASIOError getLatencies(int32_t*, int32_t*) override { return last = "getLatencies", ASE_OK; }
  ASIOError getBufferSize(int32_t*, int32_t*, int32_t*, int32_t*) override { return last = "getBufferSize", ASE_OK; }
  // Answers ASE_OK only for the value the test sends, so an argument that arrives in the wrong
  // place shows up as an error. setSampleRate, setClockSource, createBuffers and future do
  // likewise.
  ASIOError canSampleRate(ASIOSampleRate r) override { return last = "canSampleRate", r == 48000.0 ? ASE_OK : 1; }
  ASIOError getSampleRate(ASIOSampleRate*) override { return last = "getSampleRate", ASE_OK; }
  ASIOError setSampleRate(ASIOSampleRate r) override { return last = "setSampleRate", r == 96000.0 ? ASE_OK : 1; }
  ASIOError getClockSources(ASIOClockSource*, int32_t*) override { return last = "getClockSources", ASE_OK; }
  ASIOError setClockSource(int32_t ref) override { return last = "setClockSource", ref == 3 ? ASE_OK : 1; }
  ASIOError getSamplePosition(ASIOSamples*, ASIOTimeStamp*) override { return last = "getSamplePosition", ASE_OK; }
  ASIOError getChannelInfo(ASIOChannelInfo*) override { return last = "getChannelInfo", ASE_OK; }
  ASIOError createBuffers(ASIOBufferInfo*, int32_t n, int32_t size, ASIOCallbacks*) override {
    return last = "createBuffers", (n == 2 && size == 64) ? ASE_OK : 1;
  }
  ASIOError disposeBuffers() override { return last = "disposeBuffers", ASE_OK; }
  ASIOError controlPanel() override { return last = "controlPanel", ASE_OK; }
  ASIOError future(int32_t sel, void*) override { return last = "future", sel == kAsioCanTimeInfo ? ASE_SUCCESS : 1; }
  ASIOError outputReady() override { return last = "outputReady", ASE_OK; }
};

// Calls vtable slot `slot` of `d` as the ABI does: the object as first argument.
template <typename R, typename... A>
R call_slot(IASIO* d, int slot, A... args) {
  // The object begins with its vtable pointer, and each virtual method takes one entry, in order
  // of declaration with the inherited ones first.
  void** vtable = *reinterpret_cast<void***>(d);
  // The function type is built from the deduced argument types and nothing is converted to the
  // method's real parameters. Callers must therefore pass exact types, which is why they write
  // int32_t{3} or static_cast<void*>(nullptr).
  return reinterpret_cast<R (*)(IASIO*, A...)>(vtable[slot])(d, args...);
}

// Calls every slot by number and checks both which method ran and that its arguments arrived.
TEST(AsioInterface, SlotsAreInThePublishedOrder) {
  SlotDriver fake;
  IASIO* d = &fake;
  char text[128];
  int32_t a = 0, b = 0, c = 0, e = 0;
  double rate = 0;
  ASIOClockSource clocks[1];
  ASIOSamples pos;
  ASIOTimeStamp stamp;
  ASIOChannelInfo info;
  ASIOBufferInfo buffers[2];
  ASIOCallbacks callbacks{};
  void* out = nullptr;
  struct Case {
    const char* name;
    std::function<ASIOError(int)> call;  // returns what the slot answered (0 when nothing)
  };
  // The position in this table is the slot number: IUnknown takes 0 to 2, init is 3 and
  // outputReady is 23. Each entry brings its method's expected answer down to 0, for instance
  // AddRef's 1 minus 1, so one comparison serves them all.
  const std::vector<Case> slots = {
      {"QueryInterface", [&](int s) { return call_slot<HRESULT>(d, s, &IID_IUnknown, &out) == E_NOINTERFACE ? 0 : 1; }},
      {"AddRef", [&](int s) { return static_cast<ASIOError>(call_slot<ULONG>(d, s)) - 1; }},
      {"Release", [&](int s) { return static_cast<ASIOError>(call_slot<ULONG>(d, s)) - 1; }},
      {"init", [&](int s) { return call_slot<ASIOBool>(d, s, static_cast<void*>(nullptr)) - ASIOTrue; }},
      {"getDriverName", [&](int s) { return call_slot<void>(d, s, text), 0; }},
      {"getDriverVersion", [&](int s) { return call_slot<int32_t>(d, s) - 1; }},
      {"getErrorMessage", [&](int s) { return call_slot<void>(d, s, text), 0; }},
      {"start", [&](int s) { return call_slot<ASIOError>(d, s); }},
      {"stop", [&](int s) { return call_slot<ASIOError>(d, s); }},
      {"getChannels", [&](int s) { return call_slot<ASIOError>(d, s, &a, &b); }},
      {"getLatencies", [&](int s) { return call_slot<ASIOError>(d, s, &a, &b); }},
      {"getBufferSize", [&](int s) { return call_slot<ASIOError>(d, s, &a, &b, &c, &e); }},
      {"canSampleRate", [&](int s) { return call_slot<ASIOError>(d, s, 48000.0); }},
      {"getSampleRate", [&](int s) { return call_slot<ASIOError>(d, s, &rate); }},
      {"setSampleRate", [&](int s) { return call_slot<ASIOError>(d, s, 96000.0); }},
      {"getClockSources", [&](int s) { return call_slot<ASIOError>(d, s, clocks, &a); }},
      {"setClockSource", [&](int s) { return call_slot<ASIOError>(d, s, int32_t{3}); }},
      {"getSamplePosition", [&](int s) { return call_slot<ASIOError>(d, s, &pos, &stamp); }},
      {"getChannelInfo", [&](int s) { return call_slot<ASIOError>(d, s, &info); }},
      {"createBuffers",
       [&](int s) { return call_slot<ASIOError>(d, s, buffers, int32_t{2}, int32_t{64}, &callbacks); }},
      {"disposeBuffers", [&](int s) { return call_slot<ASIOError>(d, s); }},
      {"controlPanel", [&](int s) { return call_slot<ASIOError>(d, s); }},
      {"future", [&](int s) { return call_slot<ASIOError>(d, s, int32_t{kAsioCanTimeInfo}, out) - ASE_SUCCESS; }},
      {"outputReady", [&](int s) { return call_slot<ASIOError>(d, s); }},
  };
  for (size_t slot = 0; slot < slots.size(); ++slot) {
    // Without this a slot that recorded nothing could pass or fail on the name left by the slot
    // before.
    fake.last = "";
    // The arguments arrive where the method expects them.
    EXPECT_EQ(slots[slot].call(static_cast<int>(slot)), 0) << slots[slot].name;
    EXPECT_STREQ(fake.last, slots[slot].name) << "slot " << slot;
  }
}

// ------------------------------------------- base classes and factory table

const GUID kOtherIid = {0x01234567, 0x89AB, 0xCDEF, {0xFE, 0xDC, 0xBA, 0x98, 0x76, 0x54, 0x32, 0x10}};
// The probe ids differ only in their first field, so a comparison that skipped it would confuse
// them.
const IID kIidProbe = {0x8D2E4A21, 0x3C5B, 0x4E7F, {0x91, 0x0A, 0x2B, 0x3C, 0x4D, 0x5E, 0x6F, 0x70}};
const CLSID kClsidProbe = {0x8D2E4A22, 0x3C5B, 0x4E7F, {0x91, 0x0A, 0x2B, 0x3C, 0x4D, 0x5E, 0x6F, 0x70}};
const CLSID kClsidRefused = {0x8D2E4A23, 0x3C5B, 0x4E7F, {0x91, 0x0A, 0x2B, 0x3C, 0x4D, 0x5E, 0x6F, 0x70}};

struct IProbe : public IUnknown {
  virtual int STDMETHODCALLTYPE Value() = 0;
};

// Raised by each CProbe destructor and set to 0 before each factory test; it shows whether an
// object was really deleted, which a reference count alone does not.
std::atomic<int> g_probes_deleted{0};

// Two bases meet here: IProbe is what clients call, CUnknown keeps the count and the owner. Calls
// through IProbe go to the owner, which is the outer object when aggregated and the probe itself
// otherwise.
class CProbe : public IProbe, public CUnknown {
 public:
  explicit CProbe(LPUNKNOWN outer) : CUnknown("CProbe", outer) {}
  ~CProbe() override { ++g_probes_deleted; }
  // The table below holds this signature. The HRESULT goes out through phr, separately from the
  // pointer, so the factory has to cope with the two disagreeing, as Refuse makes them do.
  static CUnknown* Create(LPUNKNOWN outer, HRESULT* phr) {
    *phr = S_OK;
    return new CProbe(outer);
  }
  static CUnknown* Refuse(LPUNKNOWN, HRESULT*) { return nullptr; }  // no object, HRESULT left at S_OK
  static CUnknown* Fail(LPUNKNOWN, HRESULT* phr) {
    *phr = E_ACCESSDENIED;
    return nullptr;
  }
  DECLARE_IUNKNOWN
  HRESULT STDMETHODCALLTYPE NonDelegatingQueryInterface(REFIID riid, LPVOID* ppv) override {
    // The cast picks the IProbe part of the object. With two bases their addresses differ, and
    // handing out another one would make Value() run through the wrong vtable.
    if (ppv && IsEqualIID(riid, kIidProbe)) return GetInterface(static_cast<IProbe*>(this), ppv);
    // Everything else, IUnknown included, is left to the base class, which also gives the refusal
    // for unknown ids.
    return CUnknown::NonDelegatingQueryInterface(riid, ppv);
  }
  int STDMETHODCALLTYPE Value() override { return 42; }
};

const CLSID kClsidFailing = {0x8D2E4A24, 0x3C5B, 0x4E7F, {0x91, 0x0A, 0x2B, 0x3C, 0x4D, 0x5E, 0x6F, 0x70}};

// The order matters: one test builds a server over the first entry alone, and the fixture passes
// the length 3 by hand, so a new entry needs that number raised.
const CFactoryTemplate kProbeTemplates[] = {
    {WSTR("Probe"), &kClsidProbe, CProbe::Create, nullptr},
    {WSTR("Refused"), &kClsidRefused, CProbe::Refuse, nullptr},
    {WSTR("Failing"), &kClsidFailing, CProbe::Fail, nullptr},
};

using Outer = xqt::CountingOuter;

// Gives each test a fresh server and a factory for the probe class. Teardown expects the library
// to be unloadable, so a test that leaves an object, a factory or a lock behind fails there.
class FactoryTable : public ::testing::Test {
 protected:
  void SetUp() override {
    g_probes_deleted = 0;
    ASSERT_EQ(server_.GetClassObject(kClsidProbe, IID_IClassFactory, reinterpret_cast<void**>(&factory_)), S_OK);
  }
  void TearDown() override {
    // A test that releases the factory itself must set factory_ to null, or it would be released
    // twice.
    if (factory_) factory_->Release();
    EXPECT_EQ(server_.CanUnloadNow(), S_OK);
  }
  CComServer server_{kProbeTemplates, 3};
  IClassFactory* factory_ = nullptr;
};

TEST_F(FactoryTable, ObjectsFactoriesAndLocksKeepTheLibrary) {
  EXPECT_EQ(server_.CanUnloadNow(), S_FALSE);  // the factory itself counts
  IProbe* probe = nullptr;
  ASSERT_EQ(factory_->CreateInstance(nullptr, kIidProbe, reinterpret_cast<void**>(&probe)), S_OK);
  EXPECT_EQ(probe->Value(), 42);
  // The factory and the probe, one each.
  EXPECT_EQ(server_.ObjectCount(), 2);
  factory_->Release();
  factory_ = nullptr;
  EXPECT_EQ(server_.CanUnloadNow(), S_FALSE);  // the object
  // The factory is already gone, so the probe alone kept the library; its last release both
  // deletes it and makes unloading possible.
  EXPECT_EQ(probe->Release(), 0u);
  EXPECT_EQ(g_probes_deleted.load(), 1);
  EXPECT_EQ(server_.CanUnloadNow(), S_OK);

  ASSERT_EQ(server_.GetClassObject(kClsidProbe, IID_IUnknown, reinterpret_cast<void**>(&factory_)), S_OK);
  // A lock outlives the factory that took it. After the release the object count is 0, yet the
  // server must still refuse to unload, so locks are counted apart from objects.
  factory_->LockServer(TRUE);
  factory_->Release();
  factory_ = nullptr;
  EXPECT_EQ(server_.ObjectCount(), 0);
  EXPECT_EQ(server_.CanUnloadNow(), S_FALSE);  // the lock
  // The factory that took the lock is gone, so a new one removes it. That one stays in factory_
  // for teardown, which then checks that nothing holds the library any more.
  ASSERT_EQ(server_.GetClassObject(kClsidProbe, IID_IClassFactory, reinterpret_cast<void**>(&factory_)), S_OK);
  factory_->LockServer(FALSE);
}

TEST_F(FactoryTable, ObjectsCountForTheServerThatMadeThem) {
  // A second server over the same table, limited to its first entry; it must keep its own count
  // although the classes are shared.
  CComServer other(kProbeTemplates, 1);
  IClassFactory* f = nullptr;
  ASSERT_EQ(other.GetClassObject(kClsidProbe, IID_IClassFactory, reinterpret_cast<void**>(&f)), S_OK);
  IUnknown* obj = nullptr;
  ASSERT_EQ(f->CreateInstance(nullptr, IID_IUnknown, reinterpret_cast<void**>(&obj)), S_OK);
  // With its factory released, the object alone makes up the count of 1 below.
  f->Release();
  EXPECT_EQ(other.ObjectCount(), 1);
  EXPECT_EQ(server_.ObjectCount(), 1);  // only its factory
  // The process-wide number includes objects of both servers, so the test compares it with this
  // starting value rather than with a fixed one.
  LONG live = CBaseObject::ObjectsActive();
  {
    // Lives on the stack and is destroyed at the end of the block, without passing through
    // Release.
    CProbe loose(nullptr);  // made outside any factory: counts for the process only
    EXPECT_EQ(CBaseObject::ObjectsActive(), live + 1);
    EXPECT_EQ(other.ObjectCount(), 1);
    EXPECT_STREQ(loose.Name(), "CProbe");
  }
  obj->Release();
  EXPECT_EQ(other.CanUnloadNow(), S_OK);
}

TEST_F(FactoryTable, ReferencesAreCountedAndTheLastReleaseDeletes) {
  IUnknown* unk = nullptr;
  ASSERT_EQ(factory_->CreateInstance(nullptr, IID_IUnknown, reinterpret_cast<void**>(&unk)), S_OK);
  IProbe* probe = nullptr;
  ASSERT_EQ(unk->QueryInterface(kIidProbe, reinterpret_cast<void**>(&probe)), S_OK);
  IUnknown* again = nullptr;
  ASSERT_EQ(probe->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&again)), S_OK);
  // COM tells objects apart by their IUnknown pointer, so asking through any interface must give
  // the same address.
  EXPECT_EQ(again, unk);  // one identity
  // Creation, the two queries and this call make 4. Releasing this one, again and probe leaves 1,
  // held by unk, so nothing is deleted until the last line.
  EXPECT_EQ(probe->AddRef(), 4u);
  EXPECT_EQ(probe->Release(), 3u);
  again->Release();
  probe->Release();
  EXPECT_EQ(g_probes_deleted.load(), 0);
  EXPECT_EQ(unk->Release(), 0u);
  EXPECT_EQ(g_probes_deleted.load(), 1);
}

TEST_F(FactoryTable, RefusalsGiveTheirHresults) {
  // A non-null start value, so the null seen afterwards must have been written by the failing
  // call.
  void* p = reinterpret_cast<void*>(1);
  EXPECT_EQ(factory_->CreateInstance(nullptr, kOtherIid, &p), E_NOINTERFACE);
  EXPECT_EQ(p, nullptr);
  // The probe was built before its interface was asked for, so the refusal has to delete it again.
  EXPECT_EQ(g_probes_deleted.load(), 1);  // the refused object did not leak
  EXPECT_EQ(factory_->CreateInstance(nullptr, kIidProbe, nullptr), E_POINTER);

  p = reinterpret_cast<void*>(1);
  EXPECT_EQ(server_.GetClassObject(kOtherIid, IID_IClassFactory, &p), CLASS_E_CLASSNOTAVAILABLE);
  EXPECT_EQ(p, nullptr);
  // The class is known here but its factory has no such interface, which is a different answer
  // from an unknown class.
  EXPECT_EQ(server_.GetClassObject(kClsidProbe, kIidProbe, &p), E_NOINTERFACE);

  // A create function that makes nothing: its HRESULT, or out of memory when it told success.
  for (const CLSID* c : {&kClsidRefused, &kClsidFailing}) {
    IClassFactory* f = nullptr;
    ASSERT_EQ(server_.GetClassObject(*c, IID_IClassFactory, reinterpret_cast<void**>(&f)), S_OK);
    EXPECT_EQ(f->CreateInstance(nullptr, IID_IUnknown, &p), c == &kClsidRefused ? E_OUTOFMEMORY : E_ACCESSDENIED);
    f->Release();
  }
}

TEST_F(FactoryTable, AnAggregatedObjectForwardsToItsOuterUnknown) {
  // Declared first so that it outlives the inner object, which calls back into it.
  Outer outer;
  void* p = nullptr;
  // Under aggregation only IUnknown may be asked for at creation, since the outer object needs the
  // inner one's own unknown to control its lifetime.
  EXPECT_EQ(factory_->CreateInstance(&outer, kIidProbe, &p), CLASS_E_NOAGGREGATION);

  IUnknown* inner = nullptr;  // the inner object's non-delegating unknown
  ASSERT_EQ(factory_->CreateInstance(&outer, IID_IUnknown, reinterpret_cast<void**>(&inner)), S_OK);
  IProbe* probe = nullptr;
  ASSERT_EQ(inner->QueryInterface(kIidProbe, reinterpret_cast<void**>(&probe)), S_OK);
  // The query went to the inner object, but the reference it added was counted by the outer one,
  // because the IProbe handed out delegates.
  EXPECT_EQ(outer.addrefs.load(), 1);
  EXPECT_EQ(probe->Value(), 42);
  void* other = nullptr;
  EXPECT_EQ(probe->QueryInterface(IID_IUnknown, &other), E_NOINTERFACE);  // the outer answered
  EXPECT_EQ(outer.queries.load(), 1);
  // Goes to the outer object as well, so the inner count does not move and the probe stays alive
  // until inner itself is released.
  probe->Release();
  EXPECT_EQ(outer.releases.load(), 1);
  EXPECT_EQ(g_probes_deleted.load(), 0);
  EXPECT_EQ(inner->Release(), 0u);
  EXPECT_EQ(g_probes_deleted.load(), 1);
}

// ------------------------------------------------------- registry helpers

wstr beside_test_program(const WCHAR* file) {
  WCHAR self[1024];
  DWORD n = GetModuleFileNameW(nullptr, self, 1024);
  wstr path(self, n);
  // Keeps the folder with its last backslash: in c:\t\a.exe that is position 4, so five characters
  // remain and the file name follows. Without a backslash npos + 1 wraps to 0 and the file name
  // stands alone.
  return path.substr(0, path.find_last_of(WCHAR('\\')) + 1) + file;
}

// Works on its own copy and by length, so the caller's text is unchanged. Used where paths or key
// names must compare without regard to case.
wstr lower(wstr s) {
  CharLowerBuffW(s.data(), static_cast<DWORD>(s.size()));
  return s;
}

// Any failure to open counts as absent, not only a missing key.
bool key_exists(HKEY root, const wstr& path) {
  HKEY k = nullptr;
  if (RegOpenKeyExW(root, path.c_str(), 0, KEY_READ, &k) != ERROR_SUCCESS) return false;
  RegCloseKey(k);
  return true;
}

// A REG_SZ value, or "<missing>" / "<type N>".
wstr get_string(HKEY root, const wstr& path, const WCHAR* name) {
  HKEY k = nullptr;
  if (RegOpenKeyExW(root, path.c_str(), 0, KEY_READ, &k) != ERROR_SUCCESS) return WSTR("<missing>");
  WCHAR buf[512] = {};
  // One character is held back from the zeroed buffer, so the text ends in a null even if it was
  // stored without one. That leaves 1022 bytes, or 511 characters; a longer value makes the query
  // fail and reads as "<missing>".
  DWORD type = 0, bytes = sizeof buf - sizeof(WCHAR);
  // A null name asks for the key's default value.
  LONG rc = RegQueryValueExW(k, name, nullptr, &type, reinterpret_cast<BYTE*>(buf), &bytes);
  RegCloseKey(k);
  if (rc != ERROR_SUCCESS) return WSTR("<missing>");
  if (type != REG_SZ) return WSTR("<type ") + xqt::to_u16(std::to_string(type)) + WSTR(">");
  return wstr(buf);
}

// Creates the key, with any parents it lacks, before writing. A failed ASSERT returns from this
// helper only, so the calling test carries on.
void put_string(HKEY root, const wstr& path, const WCHAR* name, const wstr& value) {
  HKEY k = nullptr;
  ASSERT_EQ(RegCreateKeyExW(root, path.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &k, nullptr), ERROR_SUCCESS);
  // The size is in bytes and includes the terminating null: "kept" is (4 + 1) * 2 = 10.
  ASSERT_EQ(RegSetValueExW(k, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                           static_cast<DWORD>((value.size() + 1) * sizeof(WCHAR))),
            ERROR_SUCCESS);
  RegCloseKey(k);
}

wstr guid_text(const GUID& g) {
  // The braced text form has 38 characters, plus the null.
  WCHAR text[39];
  StringFromGUID2(g, text, 39);
  return text;
}

using Export = HRESULT(STDMETHODCALLTYPE*)();

// The test server loaded for the whole test, and its registration exports.
class Registration : public ::testing::Test {
 protected:
  void SetUp() override {
    module_ = LoadLibraryW(beside_test_program(xqt::kTestServerFile).c_str());
    ASSERT_NE(module_, nullptr);
    reg_ = reinterpret_cast<Export>(reinterpret_cast<void (*)()>(GetProcAddress(module_, "DllRegisterServer")));
    unreg_ = reinterpret_cast<Export>(reinterpret_cast<void (*)()>(GetProcAddress(module_, "DllUnregisterServer")));
    // The casts give no sign of a missing export, so the pointers are checked here before a test
    // calls through them.
    ASSERT_TRUE(reg_ && unreg_);
    WCHAR path[1024];
    DWORD n = GetModuleFileNameW(module_, path, 1024);
    ASSERT_GT(n, 0u);
    // Registration stores the path in lower case, and the tests compare it with this text as it
    // stands.
    path_ = lower(wstr(path, n));
  }
  void TearDown() override {
    // The export pointers are dead from here on, so nothing may call them after teardown.
    if (module_) FreeLibrary(module_);
  }

  // Must stay declared before server_key_, which is built from it: members are initialised in
  // order of declaration.
  const wstr class_key_ = WSTR("CLSID\\") + wstr(xqt::kTestDriverClsidText);
  const wstr server_key_ = class_key_ + WSTR("\\InprocServer32");
  const wstr asio_key_ = WSTR("SOFTWARE\\ASIO\\") + wstr(xqt::kTestDriverName);
  HMODULE module_ = nullptr;
  Export reg_ = nullptr, unreg_ = nullptr;
  wstr path_;
};

TEST_F(Registration, WritesTheClassAndTheAsioEntries) {
  ASSERT_EQ(reg_(), S_OK);
  EXPECT_EQ(get_string(HKEY_CLASSES_ROOT, class_key_, nullptr), xqt::kTestDriverName);
  // An exact comparison, so it also pins the lower case of the stored path.
  EXPECT_EQ(get_string(HKEY_CLASSES_ROOT, server_key_, nullptr), path_);
  EXPECT_EQ(get_string(HKEY_CLASSES_ROOT, server_key_, WSTR("ThreadingModel")), WSTR("Apartment"));
  EXPECT_EQ(get_string(HKEY_LOCAL_MACHINE, asio_key_, WSTR("CLSID")), xqt::kTestDriverClsidText);
  EXPECT_EQ(get_string(HKEY_LOCAL_MACHINE, asio_key_, WSTR("Description")), xqt::kTestDriverName);
  // HKCR is the machine's Software\Classes.
  EXPECT_EQ(get_string(HKEY_LOCAL_MACHINE, WSTR("Software\\Classes\\") + server_key_, nullptr), path_);
}

TEST_F(Registration, SamePathKeepsTheClassKeyAndRewritesTheAsioKey) {
  ASSERT_EQ(reg_(), S_OK);
  // Registration writes no value called Marker, so what becomes of it shows whether a key was kept
  // or deleted and made again.
  put_string(HKEY_CLASSES_ROOT, class_key_, WSTR("Marker"), WSTR("kept"));
  put_string(HKEY_LOCAL_MACHINE, asio_key_, WSTR("Marker"), WSTR("dropped"));
  // The stored path in another case is still the same path.
  put_string(HKEY_CLASSES_ROOT, server_key_, nullptr, [&] {
    wstr upper = path_;
    CharUpperBuffW(upper.data(), static_cast<DWORD>(upper.size()));
    return upper;
  }());
  // The stored path differs from the module's only in case; treating it as another path would drop
  // the class key together with its marker.
  ASSERT_EQ(reg_(), S_OK);
  EXPECT_EQ(get_string(HKEY_CLASSES_ROOT, class_key_, WSTR("Marker")), WSTR("kept"));
  EXPECT_EQ(get_string(HKEY_LOCAL_MACHINE, asio_key_, WSTR("Marker")), WSTR("<missing>"));
  EXPECT_EQ(get_string(HKEY_LOCAL_MACHINE, asio_key_, WSTR("CLSID")), xqt::kTestDriverClsidText);
}

TEST_F(Registration, AnotherPathReplacesTheClassKey) {
  ASSERT_EQ(reg_(), S_OK);
  // Makes the class look as if it belonged to another library, the condition under which
  // registration removes the whole class key first.
  put_string(HKEY_CLASSES_ROOT, server_key_, nullptr, WSTR("c:\\elsewhere\\xqcomtest.dll"));
  // Two levels deep, because Windows refuses to delete a key that still has subkeys with a plain
  // RegDeleteKey; the removal has to go down the tree.
  put_string(HKEY_CLASSES_ROOT, class_key_ + WSTR("\\Extra\\Deeper"), WSTR("Marker"), WSTR("gone"));
  ASSERT_EQ(reg_(), S_OK);
  EXPECT_FALSE(key_exists(HKEY_CLASSES_ROOT, class_key_ + WSTR("\\Extra")));
  EXPECT_EQ(get_string(HKEY_CLASSES_ROOT, server_key_, nullptr), path_);
  EXPECT_EQ(get_string(HKEY_CLASSES_ROOT, class_key_, nullptr), xqt::kTestDriverName);
}

TEST_F(Registration, UnregisterRemovesBothTreesButKeepsTheAsioKey) {
  ASSERT_EQ(reg_(), S_OK);
  // The subkey makes this a tree too, so removing the entry must be recursive here as well.
  put_string(HKEY_LOCAL_MACHINE, asio_key_ + WSTR("\\Sub"), WSTR("Marker"), WSTR("x"));
  ASSERT_EQ(unreg_(), S_OK);
  EXPECT_FALSE(key_exists(HKEY_CLASSES_ROOT, class_key_));
  EXPECT_FALSE(key_exists(HKEY_LOCAL_MACHINE, asio_key_));
  // The parent is shared with the entries of other drivers and has to survive the removal of one.
  EXPECT_TRUE(key_exists(HKEY_LOCAL_MACHINE, WSTR("SOFTWARE\\ASIO")));
  EXPECT_EQ(unreg_(), S_OK);  // nothing left to remove is no failure
}

TEST_F(Registration, ALibraryUnderAnotherNameFindsNothingAndWritesNothing) {
  // An id used nowhere else in this file, so a key found under it could only come from the call
  // below.
  const CLSID other = {0x5B7D9F01, 0x2A3C, 0x4E5F, {0x81, 0x92, 0xA3, 0xB4, 0xC5, 0xD6, 0xE7, 0xF8}};
  // No library of this name is loaded in the test process. The failure must come before the first
  // write, which the two key checks confirm.
  EXPECT_EQ(RegisterAsioDriver(other, WSTR("renamed.dll"), WSTR("Renamed"), WSTR("Renamed"), WSTR("Apartment")),
            kAsioRegModuleNotFound);
  EXPECT_FALSE(key_exists(HKEY_CLASSES_ROOT, WSTR("CLSID\\") + guid_text(other)));
  EXPECT_FALSE(key_exists(HKEY_LOCAL_MACHINE, WSTR("SOFTWARE\\ASIO\\Renamed")));
  EXPECT_EQ(UnregisterAsioDriver(other, WSTR("renamed.dll"), WSTR("Renamed")), kAsioRegModuleNotFound);
}

// ------------------------------------------------------- installed drivers

const CLSID kUnserved = {0x5B7D9F02, 0x2A3C, 0x4E5F, {0x81, 0x92, 0xA3, 0xB4, 0xC5, 0xD6, 0xE7, 0xF8}};

GUID numbered_clsid(int n) {
  GUID g = {0x5B7D9F10, 0x2A3C, 0x4E5F, {0x81, 0x92, 0xA3, 0xB4, 0xC5, 0xD6, 0xE7, 0x00}};
  // Only the last byte varies: n = 7 gives an id ending in 07. Values from 0 to 255 stay distinct;
  // 256 would wrap to 0.
  g.Data4[7] = static_cast<uint8_t>(n);
  return g;
}

// An ASIO entry; `server` empty registers no class for it.
void add_driver(const wstr& subkey, const wstr& clsid_text, const WCHAR* description,
                const wstr& server) {
  // The list entry and the class live in different places: the entry under SOFTWARE\ASIO only
  // names a class id, and the library path is stored under that class.
  put_string(HKEY_LOCAL_MACHINE, WSTR("SOFTWARE\\ASIO\\") + subkey, WSTR("CLSID"), clsid_text);
  if (description) put_string(HKEY_LOCAL_MACHINE, WSTR("SOFTWARE\\ASIO\\") + subkey, WSTR("Description"), description);
  if (!server.empty())
    put_string(HKEY_CLASSES_ROOT, WSTR("CLSID\\") + clsid_text + WSTR("\\InprocServer32"), nullptr, server);
}

std::vector<wstr> asio_subkeys_in_order() {
  std::vector<wstr> out;
  HKEY k = nullptr;
  // A missing ASIO key gives an empty list, not a failure.
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, WSTR("SOFTWARE\\ASIO"), 0, KEY_READ, &k) != ERROR_SUCCESS) return out;
  for (DWORD i = 0;; ++i) {
    // Key names have at most 255 characters, so 256 with the null always suffice.
    WCHAR name[256];
    // Set again on each pass, because the call replaces the capacity with the length of the name
    // it returned.
    DWORD n = 256;
    if (RegEnumKeyExW(k, i, name, &n, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) break;
    out.emplace_back(name, n);
  }
  RegCloseKey(k);
  return out;
}

class DriverList : public ::testing::Test {
 protected:
  void SetUp() override {
    // Drops the entries left by earlier tests, so each test knows exactly what is listed. The
    // result is ignored, as the key may not exist. Class keys are not cleared and can survive from
    // one test to the next.
    RegDeleteTreeW(HKEY_LOCAL_MACHINE, WSTR("SOFTWARE\\ASIO"));
    existing_ = beside_test_program(xqt::kTestServerFile);
  }
  wstr existing_;
};

TEST_F(DriverList, KeepsRegisteredDriversWithTheirNames) {
  // Names are held to 31 characters. One more and the name becomes its first 28 plus three dots,
  // which is 31 again.
  const wstr name31 = WSTR("ABCDEFGHIJKLMNOPQRSTUVWXYZ01234");  // 31 characters: kept whole
  const wstr name32 = WSTR("ABCDEFGHIJKLMNOPQRSTUVWXYZ012345");
  struct Expected {
    wstr subkey;
    // The number handed to numbered_clsid, by which the test finds the class id that belongs to
    // the name.
    int n;
    std::string name;  // empty: not in the list
  };
  const std::vector<Expected> drivers = {
      {WSTR("Alpha"), 1, "Alpha Driver"},
      {WSTR("Beta"), 2, "Beta"},                                          // no description: the subkey name
      {WSTR("Gamma"), 3, ""},                                             // its library file is missing
      {WSTR("Delta"), 4, ""},                                             // no class registered
      {WSTR("Epsilon"), 5, ""},                                           // CLSID is no class id
      {WSTR("Zeta"), 6, xqt::to_utf8(name31)},
      {WSTR("Eta"), 7, "ABCDEFGHIJKLMNOPQRSTUVWXYZ01..."},                // 32 characters: cut to 28 and "..."
  };
  add_driver(WSTR("Alpha"), guid_text(numbered_clsid(1)), WSTR("Alpha Driver"), existing_);
  add_driver(WSTR("Beta"), guid_text(numbered_clsid(2)), nullptr, existing_);
  add_driver(WSTR("Gamma"), guid_text(numbered_clsid(3)), WSTR("Gamma"),
             beside_test_program(WSTR("xq_no_such_driver.dll")));
  // Class keys outlive a test, so this case holds only while no test gives number 4 a server.
  add_driver(WSTR("Delta"), guid_text(numbered_clsid(4)), WSTR("Delta"), WSTR(""));
  add_driver(WSTR("Epsilon"), WSTR("not-a-clsid"), WSTR("Epsilon"), WSTR(""));
  add_driver(WSTR("Zeta"), guid_text(numbered_clsid(6)), name31.c_str(), existing_);
  add_driver(WSTR("Eta"), guid_text(numbered_clsid(7)), name32.c_str(), existing_);

  AsioDriverList list;
  // The registry need not return keys in the order they were added, so the expected order is read
  // back from it.
  std::vector<const Expected*> want;  // in the registry's enumeration order
  for (const wstr& sub : asio_subkeys_in_order())
    for (const Expected& e : drivers)
      if (lower(e.subkey) == lower(sub) && !e.name.empty()) want.push_back(&e);
  // Alpha, Beta, Zeta and Eta. Checked before want is indexed, so the loop below cannot run past
  // its end.
  ASSERT_EQ(want.size(), 4u);
  ASSERT_EQ(list.asioGetNumDev(), 4);
  for (int i = 0; i < 4; ++i) {
    char name[64];
    ASSERT_EQ(list.asioGetDriverName(i, name, sizeof name), 0);
    EXPECT_EQ(std::string(name), want[i]->name);
    CLSID clsid{};
    ASSERT_EQ(list.asioGetDriverCLSID(i, &clsid), 0);
    EXPECT_TRUE(clsid == numbered_clsid(want[i]->n));
    // Skipped entries leave no gaps: indexes count the drivers kept, not the registry keys seen.
    EXPECT_EQ(list.entries()[i].index, i);
    EXPECT_EQ(lower(list.entries()[i].dllPath), lower(existing_));
  }
  char name[8];
  // The valid indexes are 0 to 3, so 4 is the first one past the end.
  EXPECT_EQ(list.asioGetDriverName(4, name, sizeof name), DRVERR_DEVICE_NOT_FOUND);
  // Room for three characters and the null; a short buffer shortens the name and is no error.
  ASSERT_EQ(list.asioGetDriverName(0, name, 4), 0);  // cut to the buffer
  EXPECT_EQ(std::string(name).size(), 3u);
}

TEST_F(DriverList, ANonEmptyListInitialisesComOnItsThread) {
  // COM is initialised per thread, so a new thread starts without it and the results of
  // CoInitialize below depend on the lists alone.
  HANDLE t = CreateThread(
      nullptr, 0,
      [](LPVOID) -> DWORD {
        {
          AsioDriverList empty;
          EXPECT_EQ(empty.asioGetNumDev(), 0);
          // S_OK means this call was the first on the thread; S_FALSE would mean that COM was
          // already initialised.
          EXPECT_EQ(CoInitialize(nullptr), S_OK);  // the empty list did not initialise
          CoUninitialize();
        }
        // The lambda captures nothing, as it must to become a plain thread function, so the path
        // is worked out again instead of read from existing_.
        add_driver(WSTR("Alpha"), guid_text(numbered_clsid(1)), nullptr, beside_test_program(xqt::kTestServerFile));
        {
          AsioDriverList list;
          EXPECT_EQ(list.asioGetNumDev(), 1);
          EXPECT_EQ(CoInitialize(nullptr), S_FALSE);
          // A CoInitialize that answers S_FALSE needs its CoUninitialize just the same, or the
          // last check would see a count left over.
          CoUninitialize();
        }
        // Runs after the block has destroyed the list; S_OK here needs its destructor to have
        // given back what it took.
        EXPECT_EQ(CoInitialize(nullptr), S_OK);  // the list balanced its initialisation
        CoUninitialize();
        return 0;
      },
      nullptr, 0, nullptr);
  ASSERT_NE(t, nullptr);
  // The thread's checks are complete only once it ends, so the test waits for it before returning.
  ASSERT_EQ(WaitForSingleObject(t, 30000), WAIT_OBJECT_0);
  CloseHandle(t);
}

// Adds two entries to the emptied list: the test server's own driver, which loads, and "Broken",
// which is listed but fails to load.
class DriverLoader : public DriverList {
 protected:
  void SetUp() override {
    // Has to come first, since it deletes the ASIO key that the registration below writes to.
    DriverList::SetUp();
    HMODULE m = LoadLibraryW(existing_.c_str());
    ASSERT_NE(m, nullptr);
    auto reg = reinterpret_cast<Export>(reinterpret_cast<void (*)()>(GetProcAddress(m, "DllRegisterServer")));
    ASSERT_NE(reg, nullptr);
    ASSERT_EQ(reg(), S_OK);
    // The library was needed only to register itself; the loader finds it again through the
    // registry.
    FreeLibrary(m);
    // A driver whose library exists but does not serve its class.
    add_driver(WSTR("Broken"), guid_text(kUnserved), nullptr, existing_);
  }

  static std::string driver_name(IASIO* d) {
    // getDriverName is given no size, so the buffer must be large enough for the name and its
    // null.
    char name[32] = {};
    d->getDriverName(name);
    return name;
  }
};

TEST_F(DriverLoader, LoadsByExactNameAndRemoves) {
  AsioDrivers drivers;
  // "Broken" is counted too: its library file exists, and that the class is not served shows only
  // on loading.
  ASSERT_EQ(drivers.asioGetNumDev(), 2);
  EXPECT_FALSE(drivers.loadDriver("xq test driver"));  // the case counts
  EXPECT_EQ(drivers.currentDriver(), nullptr);
  ASSERT_TRUE(drivers.loadDriver(xqt::kTestDriverNameA));
  IASIO* d = drivers.currentDriver();
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(driver_name(d), xqt::kTestDriverNameA);
  EXPECT_EQ(d->getDriverVersion(), xqt::kTestDriverVersion);
  char name[32];
  ASSERT_TRUE(drivers.getCurrentDriverName(name));
  EXPECT_STREQ(name, xqt::kTestDriverNameA);
  EXPECT_EQ(drivers.entries()[drivers.getCurrentDriverIndex()].name, xqt::kTestDriverNameA);

  // An unknown name leaves the open driver open.
  EXPECT_FALSE(drivers.loadDriver("No Such Driver"));
  // The same pointer as before: the name is looked up before the open driver is touched.
  EXPECT_EQ(drivers.currentDriver(), d);

  // An extra reference keeps the object valid past its removal, so the final count can be read
  // from it.
  d->AddRef();
  drivers.removeCurrentDriver();
  EXPECT_EQ(drivers.currentDriver(), nullptr);
  // -1 stands for no open driver.
  EXPECT_EQ(drivers.getCurrentDriverIndex(), -1);
  EXPECT_EQ(d->Release(), 0u);  // the list's reference was released
}

TEST_F(DriverLoader, AFailedLoadReopensThePreviousDriver) {
  AsioDrivers drivers;
  // Nothing was open before, so there is nothing to go back to and the current driver stays null.
  EXPECT_FALSE(drivers.loadDriver("Broken"));
  EXPECT_EQ(drivers.currentDriver(), nullptr);
  ASSERT_TRUE(drivers.loadDriver(xqt::kTestDriverNameA));
  // Unlike an unknown name, this one is in the list, so the failure comes only while opening. The
  // checks below compare the name and not the pointer, since the reopened driver may be a new
  // object.
  EXPECT_FALSE(drivers.loadDriver("Broken"));
  ASSERT_NE(drivers.currentDriver(), nullptr);
  EXPECT_EQ(driver_name(drivers.currentDriver()), xqt::kTestDriverNameA);
  void* p = nullptr;
  // The reopened driver counts as open at its index, so opening that index directly is refused.
  EXPECT_EQ(drivers.asioOpenDriver(drivers.getCurrentDriverIndex(), &p), DRVERR_DEVICE_ALREADY_OPEN);
}

}  // namespace
