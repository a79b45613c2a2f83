// The library as an in-process server: its class factory, aggregation and
// unloading, and its self-registration through regsvr32, also for a user
// whom the machine's keys refuse; and the message boxes it shows.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

#include "platform/asio/asio.h"
#include "platform/registry.h"
#include "platform/sysroot.h"
#include "common/xq_names.h"
#include "tests/mixer_asio/agent_fixture.h"
#include "tests/platform/counting_outer.h"
#include "tests/testlib/before_each_test.h"
#include "tests/testlib/programs.h"
#include "tests/testlib/settings_key.h"
#include "tests/testlib/testlib.h"

namespace {

using wstr = xqt::wstring;
using xqt::beside_test_program;
using xqt::quoted;
using xqt::regsvr32;

// The COM class id, and also the interface id that yields the IASIO pointer: the tests below pass
// it to DllGetClassObject and to QueryInterface alike. kClassKey spells the same id as text, so
// the two must change together.
const CLSID kClsid = {0xEFC23804, 0xCCD8, 0x455E, {0xBA, 0xE4, 0x76, 0xA4, 0x0B, 0xDC, 0x52, 0x03}};
const wstr kClassKey = u"CLSID\\{EFC23804-CCD8-455E-BAE4-76A40BDC5203}";
const wstr kAsioKey = u"SOFTWARE\\ASIO\\XQ-Lark & XQ-Wren Mixing Driver";
// A neighbour of kAsioKey whose name is the beginning of that key's name. The first test puts a
// value here to see that unregistering the one leaves the other.
const wstr kDeviceAsioKey = u"SOFTWARE\\ASIO\\XQ-Lark & XQ-Wren";
const wstr kOtherFolder = u"C:\\other";

// The order counts. The denial variable goes first, since a test that stopped at an ASSERT may
// have left it set, and machine keys are deleted next. The files go before their folder because
// RemoveDirectoryW takes only an empty one, and a folder left behind would make the tests'
// CreateDirectoryW fail. The log is emptied so that messages() shows the current test's text
// alone.
const bool kCleanMachine = xqt::before_each_test([] {
  SetEnvironmentVariableW(WSTR(XQ_REG_MACHINE_DENIED_VAR), nullptr);
  RegDeleteTreeW(HKEY_CLASSES_ROOT, kClassKey.c_str());
  RegDeleteTreeW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\ASIO");
  for (const WCHAR* f : {u"C:\\other\\xqvasiodriver.dll", u"C:\\other\\renamed.dll"}) DeleteFileW(f);
  RemoveDirectoryW(kOtherFolder.c_str());
  std::ofstream(xq::sysroot::root() + "/messages.log", std::ios::trunc);
});

// An empty name reads the key's default value. A failed read and a type other than REG_SZ both
// give "<missing>", so neither passes for an empty string. Stored terminators are cut off: "kept"
// is written as 10 bytes, read as 5 characters and returned as 4.
wstr text_value(HKEY root, const wstr& path, const WCHAR* name) {
  xqt::settings::RawValue v = xqt::settings::read_raw(root, path.c_str(), name);
  if (v.error != ERROR_SUCCESS || v.type != REG_SZ) return u"<missing>";
  wstr s(reinterpret_cast<const WCHAR*>(v.data.data()), v.data.size() / 2);
  while (!s.empty() && s.back() == 0) s.pop_back();
  return s;
}

LONG put_text(HKEY root, const wstr& path, const WCHAR* name, const wstr& text) {
  return xqt::settings::write_raw(root, path.c_str(), name, REG_SZ, text.c_str(),
                                  static_cast<DWORD>((text.size() + 1) * sizeof(WCHAR)));
}

bool key_exists(HKEY root, const wstr& path) {
  HKEY k = nullptr;
  if (RegOpenKeyExW(root, path.c_str(), 0, KEY_READ, &k) != ERROR_SUCCESS) return false;
  RegCloseKey(k);
  return true;
}

wstr lower(wstr s) {
  CharLowerBuffW(s.data(), static_cast<DWORD>(s.size()));
  return s;
}

// A log that cannot be opened reads as empty text, the same as one in which nothing was written.
std::string messages() {
  std::ifstream in(xq::sysroot::root() + "/messages.log");
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The path is compared in lower case because the library registers it that way, whatever case it
// was loaded by. EXPECT instead of ASSERT lets one run report each value that differs.
void expect_registered_at(const wstr& library) {
  EXPECT_EQ(text_value(HKEY_CLASSES_ROOT, kClassKey, u""), u"XQ-Lark & XQ-Wren Mixing Driver");
  EXPECT_EQ(text_value(HKEY_CLASSES_ROOT, kClassKey + u"\\InprocServer32", u""), lower(library));
  EXPECT_EQ(text_value(HKEY_CLASSES_ROOT, kClassKey + u"\\InprocServer32", u"ThreadingModel"), u"Apartment");
  EXPECT_EQ(text_value(HKEY_LOCAL_MACHINE, kAsioKey, u"CLSID"), u"{EFC23804-CCD8-455E-BAE4-76A40BDC5203}");
  EXPECT_EQ(text_value(HKEY_LOCAL_MACHINE, kAsioKey, u"Description"), u"XQ-Lark & XQ-Wren Mixing Driver");
}

TEST(AgentRegistration, RegisterTwiceFromOnePathThenFromAnotherThenUnregister) {
  ASSERT_EQ(put_text(HKEY_LOCAL_MACHINE, kDeviceAsioKey, u"CLSID", u"device"), ERROR_SUCCESS);
  const wstr built = beside_test_program(u"xqvasiodriver.dll");
  ASSERT_EQ(regsvr32(u"/s " + quoted(built)), 0);
  expect_registered_at(built);

  // The marks show whether a key was kept or made anew, since an extra value is lost when its key
  // is deleted. Registering again from the same path keeps the class key but remakes the ASIO key.
  ASSERT_EQ(put_text(HKEY_CLASSES_ROOT, kClassKey, u"mark", u"kept"), ERROR_SUCCESS);
  ASSERT_EQ(put_text(HKEY_LOCAL_MACHINE, kAsioKey, u"mark", u"dropped"), ERROR_SUCCESS);
  ASSERT_EQ(regsvr32(u"/s " + quoted(built)), 0);
  EXPECT_EQ(text_value(HKEY_CLASSES_ROOT, kClassKey, u"mark"), u"kept");
  EXPECT_EQ(text_value(HKEY_LOCAL_MACHINE, kAsioKey, u"mark"), u"<missing>");
  expect_registered_at(built);

  // From a copy in another folder (its path in mixed case): the class key is made anew.
  ASSERT_TRUE(CreateDirectoryW(kOtherFolder.c_str(), nullptr));
  const wstr copy = u"C:\\Other\\XQVasioDriver.dll";
  ASSERT_TRUE(xqt::copy_file(built, copy));
  ASSERT_EQ(regsvr32(u"/s " + quoted(copy)), 0);
  EXPECT_EQ(text_value(HKEY_CLASSES_ROOT, kClassKey, u"mark"), u"<missing>");
  expect_registered_at(copy);

  ASSERT_EQ(regsvr32(u"/u /s " + quoted(copy)), 0);
  EXPECT_FALSE(key_exists(HKEY_CLASSES_ROOT, kClassKey));
  EXPECT_FALSE(key_exists(HKEY_LOCAL_MACHINE, kAsioKey));
  EXPECT_EQ(text_value(HKEY_LOCAL_MACHINE, kDeviceAsioKey, u"CLSID"), u"device");
  EXPECT_EQ(messages(), "");
}

TEST(AgentRegistration, ARenamedLibraryCannotFindItself) {
  ASSERT_TRUE(CreateDirectoryW(kOtherFolder.c_str(), nullptr));
  const wstr renamed = u"C:\\other\\renamed.dll";
  ASSERT_TRUE(xqt::copy_file(beside_test_program(u"xqvasiodriver.dll"), renamed));
  // 5 is regsvr32's exit code when the library loads but its register or unregister call fails. /s
  // silences regsvr32's own boxes, so the text found in the log comes from the library.
  EXPECT_EQ(regsvr32(u"/s " + quoted(renamed)), 5);
  EXPECT_FALSE(key_exists(HKEY_CLASSES_ROOT, kClassKey));
  EXPECT_NE(messages().find("Register Server failed ! (-101)"), std::string::npos) << messages();
  EXPECT_NE(messages().find("ASIO sample Driver"), std::string::npos);
  EXPECT_EQ(regsvr32(u"/u /s " + quoted(renamed)), 5);
  EXPECT_NE(messages().find("Unregister Server failed ! (-101)"), std::string::npos) << messages();
}

// A user whom HKLM refuses is told so, and nothing is half written.
TEST(AgentRegistration, RefusedMachineKeysFail) {
  const wstr built = beside_test_program(u"xqvasiodriver.dll");
  ASSERT_TRUE(SetEnvironmentVariableW(WSTR(XQ_REG_MACHINE_DENIED_VAR), u"1"));
  EXPECT_EQ(regsvr32(u"/s " + quoted(built)), 5);
  // The text stops after -10 so that any code beginning that way passes; the renamed library above
  // is held to -101 exactly.
  EXPECT_NE(messages().find("Register Server failed ! (-10"), std::string::npos) << messages();
  SetEnvironmentVariableW(WSTR(XQ_REG_MACHINE_DENIED_VAR), nullptr);
  EXPECT_FALSE(key_exists(HKEY_CLASSES_ROOT, kClassKey));
  EXPECT_FALSE(key_exists(HKEY_LOCAL_MACHINE, kAsioKey));

  // The refusal is now tried on a complete registration: the failed unregistering must leave both
  // keys with their values.
  ASSERT_EQ(regsvr32(u"/s " + quoted(built)), 0);
  ASSERT_TRUE(SetEnvironmentVariableW(WSTR(XQ_REG_MACHINE_DENIED_VAR), u"1"));
  EXPECT_EQ(regsvr32(u"/u /s " + quoted(built)), 5);
  EXPECT_NE(messages().find("Unregister Server failed ! (-10"), std::string::npos) << messages();
  SetEnvironmentVariableW(WSTR(XQ_REG_MACHINE_DENIED_VAR), nullptr);
  expect_registered_at(built);
}

// No engine mutex and no engine program: the launcher's box, and init fails.
TEST(AgentMessages, MissingEngineProgram) {
  // Another test may have installed a program under this name, and the launcher would then start
  // it instead of reporting it absent.
  DeleteFileW((wstr(xq_names::kInstallFolder) + u"xqvmix.exe").c_str());
  agentt::Driver d;
  EXPECT_EQ(d->init(nullptr), ASIOFalse);
  // The path stands between the two pieces searched for, so the folder's spelling is not tied down
  // here.
  EXPECT_NE(messages().find("file not found. PathFileExists("), std::string::npos) << messages();
  EXPECT_NE(messages().find("xqvmix.exe) is failed."), std::string::npos) << messages();
}

// Works on the built library through its exports, unlike agentt::Driver, which calls
// CXQAgent::CreateInstance directly. DllCanUnloadNow therefore answers for the objects made by
// this factory. Each test starts with one reference to the factory.
class AgentClassFactory : public ::testing::Test {
 protected:
  void SetUp() override {
    lib = LoadLibraryW(beside_test_program(u"xqvasiodriver.dll").c_str());
    ASSERT_NE(lib, nullptr);
    get = reinterpret_cast<GetClassObject>(reinterpret_cast<void*>(GetProcAddress(lib, "DllGetClassObject")));
    can_unload = reinterpret_cast<CanUnload>(reinterpret_cast<void*>(GetProcAddress(lib, "DllCanUnloadNow")));
    ASSERT_NE(get, nullptr);
    ASSERT_NE(can_unload, nullptr);
    ASSERT_EQ(get(kClsid, IID_IClassFactory, reinterpret_cast<void**>(&factory)), S_OK);
  }
  // Runs even when an ASSERT in SetUp failed, hence the null checks. The factory must go before
  // the library, because its Release is code inside that library.
  void TearDown() override {
    if (factory) factory->Release();
    if (lib) FreeLibrary(lib);
  }
  using GetClassObject = HRESULT(WINAPI*)(REFCLSID, REFIID, LPVOID*);
  using CanUnload = HRESULT(WINAPI*)();
  HMODULE lib = nullptr;
  GetClassObject get = nullptr;
  CanUnload can_unload = nullptr;
  IClassFactory* factory = nullptr;
};

TEST_F(AgentClassFactory, QueryInterfaceAndUnloading) {
  const CLSID other = {0x1, 0x2, 0x3, {4, 5, 6, 7, 8, 9, 10, 11}};
  IClassFactory* none = nullptr;
  EXPECT_EQ(get(other, IID_IClassFactory, reinterpret_cast<void**>(&none)), CLASS_E_CLASSNOTAVAILABLE);
  IUnknown* unk = nullptr;
  ASSERT_EQ(factory->CreateInstance(nullptr, IID_IUnknown, reinterpret_cast<void**>(&unk)), S_OK);
  EXPECT_EQ(can_unload(), S_FALSE);
  void* asio = nullptr;
  ASSERT_EQ(unk->QueryInterface(kClsid, &asio), S_OK);
  ASSERT_NE(asio, nullptr);
  char name[32] = {};
  static_cast<IASIO*>(asio)->getDriverName(name);
  EXPECT_STREQ(name, "xqvasiodriver");
  void* again = nullptr;
  EXPECT_EQ(static_cast<IASIO*>(asio)->QueryInterface(IID_IUnknown, &again), S_OK);
  // COM's identity rule: asking any interface of an object for IUnknown gives the same pointer
  // each time.
  EXPECT_EQ(again, unk);
  static_cast<IUnknown*>(again)->Release();
  // Starts as a non-null value so that the null seen afterwards proves the failed query cleared
  // it.
  void* wrong = &wrong;
  EXPECT_EQ(unk->QueryInterface(IID_IClassFactory, &wrong), E_NOINTERFACE);
  EXPECT_EQ(wrong, nullptr);
  EXPECT_EQ(unk->QueryInterface(kClsid, nullptr), E_POINTER);
  static_cast<IASIO*>(asio)->Release();
  EXPECT_EQ(can_unload(), S_FALSE);
  unk->Release();
  factory->Release();
  // Set to null because the test has already given up the reference that TearDown would otherwise
  // release again.
  factory = nullptr;
  EXPECT_EQ(can_unload(), S_OK);
}

// Aggregated, the IASIO side's IUnknown calls go to the outer object; the
// inner object lives until its non-delegating unknown is released.
TEST_F(AgentClassFactory, Aggregation) {
  xqt::CountingOuter outer;
  IUnknown* inner = nullptr;
  // COM lets an aggregated object be created only as IUnknown. What comes back is the
  // non-delegating unknown, so the query on the next lines is answered by the inner object and
  // does not count in outer.queries.
  ASSERT_EQ(factory->CreateInstance(&outer, IID_IUnknown, reinterpret_cast<void**>(&inner)), S_OK);
  void* asio = nullptr;
  ASSERT_EQ(inner->QueryInterface(kClsid, &asio), S_OK);
  // The query above may itself have counted on the outer object, so the check compares with this
  // figure and not with zero.
  const int addrefs = outer.addrefs;
  static_cast<IASIO*>(asio)->AddRef();
  static_cast<IASIO*>(asio)->Release();
  EXPECT_EQ(outer.addrefs, addrefs + 1);
  EXPECT_GE(outer.releases, 1);
  void* q = nullptr;
  static_cast<IASIO*>(asio)->QueryInterface(IID_IUnknown, &q);
  EXPECT_EQ(outer.queries, 1);
  EXPECT_EQ(static_cast<IASIO*>(asio)->getDriverVersion(), 2);
  EXPECT_EQ(can_unload(), S_FALSE);
  // The IASIO pointer's reference is counted on the outer object, so it does not keep the inner
  // one alive: this one release ends it, and the library can unload once the factory is gone too.
  inner->Release();
  factory->Release();
  factory = nullptr;
  EXPECT_EQ(can_unload(), S_OK);
}

}  // namespace
