// The ASIO interface's slot order, driver registration, and the installed-driver
// list with its loader by name. (Record sizes and offsets are checked at compile
// time in the header.)
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "platform/asio/asio.h"
#include "platform/asio/asio_list.h"
#include "platform/asio/asio_registry.h"
#include "platform/asio/pending_tmp.h"  // TEMP
#include "tests/platform/com_test_ids.h"
#include "tests/testlib/testlib.h"

namespace {

// ------------------------------------------------------------ IASIO slots

// Records which method ran; the test reaches the methods through the raw
// vtable, as a driver built elsewhere would be reached.
class SlotDriver : public IASIO {
 public:
  const char* last = "";
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID, void** ppv) override {
    last = "QueryInterface";
    if (ppv) *ppv = nullptr;
    return E_NOINTERFACE;
  }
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
  void** vtable = *reinterpret_cast<void***>(d);
  return reinterpret_cast<R (*)(IASIO*, A...)>(vtable[slot])(d, args...);
}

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
      {"createBuffers", [&](int s) { return call_slot<ASIOError>(d, s, buffers, int32_t{2}, int32_t{64}, &callbacks); }},
      {"disposeBuffers", [&](int s) { return call_slot<ASIOError>(d, s); }},
      {"controlPanel", [&](int s) { return call_slot<ASIOError>(d, s); }},
      {"future", [&](int s) { return call_slot<ASIOError>(d, s, int32_t{kAsioCanTimeInfo}, out) - ASE_SUCCESS; }},
      {"outputReady", [&](int s) { return call_slot<ASIOError>(d, s); }},
  };
  for (size_t slot = 0; slot < slots.size(); ++slot) {
    fake.last = "";
    // The arguments arrive where the method expects them.
    EXPECT_EQ(slots[slot].call(static_cast<int>(slot)), 0) << slots[slot].name;
    EXPECT_STREQ(fake.last, slots[slot].name) << "slot " << slot;
  }
}

// ------------------------------------------------------- registry helpers

std::u16string beside_test_program(const char16_t* file) {
  WCHAR self[1024];
  DWORD n = GetModuleFileNameW(nullptr, self, 1024);
  std::u16string path(self, n);
  return path.substr(0, path.find_last_of(u'\\') + 1) + file;
}

std::u16string lower(std::u16string s) {
  CharLowerBuffW(s.data(), static_cast<DWORD>(s.size()));
  return s;
}

bool key_exists(HKEY root, const std::u16string& path) {
  HKEY k = nullptr;
  if (RegOpenKeyExW(root, path.c_str(), 0, KEY_READ, &k) != ERROR_SUCCESS) return false;
  RegCloseKey(k);
  return true;
}

// A REG_SZ value, or "<missing>" / "<type N>".
std::u16string get_string(HKEY root, const std::u16string& path, const char16_t* name) {
  HKEY k = nullptr;
  if (RegOpenKeyExW(root, path.c_str(), 0, KEY_READ, &k) != ERROR_SUCCESS) return u"<missing>";
  WCHAR buf[512] = {};
  DWORD type = 0, bytes = sizeof buf - sizeof(WCHAR);
  LONG rc = RegQueryValueExW(k, name, nullptr, &type, reinterpret_cast<BYTE*>(buf), &bytes);
  RegCloseKey(k);
  if (rc != ERROR_SUCCESS) return u"<missing>";
  if (type != REG_SZ) return u"<type " + xqt::to_u16(std::to_string(type)) + u">";
  return std::u16string(buf);
}

void put_string(HKEY root, const std::u16string& path, const char16_t* name, const std::u16string& value) {
  HKEY k = nullptr;
  ASSERT_EQ(RegCreateKeyExW(root, path.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &k, nullptr), ERROR_SUCCESS);
  ASSERT_EQ(RegSetValueExW(k, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                           static_cast<DWORD>((value.size() + 1) * sizeof(WCHAR))),
            ERROR_SUCCESS);
  RegCloseKey(k);
}

std::u16string guid_text(const GUID& g) {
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
    ASSERT_TRUE(reg_ && unreg_);
    WCHAR path[1024];
    DWORD n = GetModuleFileNameW(module_, path, 1024);
    ASSERT_GT(n, 0u);
    path_ = lower(std::u16string(path, n));
  }
  void TearDown() override {
    if (module_) FreeLibrary(module_);
  }

  const std::u16string class_key_ = u"CLSID\\" + std::u16string(xqt::kTestDriverClsidText);
  const std::u16string server_key_ = class_key_ + u"\\InprocServer32";
  const std::u16string asio_key_ = u"SOFTWARE\\ASIO\\" + std::u16string(xqt::kTestDriverName);
  HMODULE module_ = nullptr;
  Export reg_ = nullptr, unreg_ = nullptr;
  std::u16string path_;
};

TEST_F(Registration, WritesTheClassAndTheAsioEntries) {
  ASSERT_EQ(reg_(), S_OK);
  EXPECT_EQ(get_string(HKEY_CLASSES_ROOT, class_key_, nullptr), xqt::kTestDriverName);
  EXPECT_EQ(get_string(HKEY_CLASSES_ROOT, server_key_, nullptr), path_);
  EXPECT_EQ(get_string(HKEY_CLASSES_ROOT, server_key_, u"ThreadingModel"), u"Apartment");
  EXPECT_EQ(get_string(HKEY_LOCAL_MACHINE, asio_key_, u"CLSID"), xqt::kTestDriverClsidText);
  EXPECT_EQ(get_string(HKEY_LOCAL_MACHINE, asio_key_, u"Description"), xqt::kTestDriverName);
  // HKCR is the machine's Software\Classes.
  EXPECT_EQ(get_string(HKEY_LOCAL_MACHINE, u"Software\\Classes\\" + server_key_, nullptr), path_);
}

TEST_F(Registration, SamePathKeepsTheClassKeyAndRewritesTheAsioKey) {
  ASSERT_EQ(reg_(), S_OK);
  put_string(HKEY_CLASSES_ROOT, class_key_, u"Marker", u"kept");
  put_string(HKEY_LOCAL_MACHINE, asio_key_, u"Marker", u"dropped");
  // The stored path in another case is still the same path.
  put_string(HKEY_CLASSES_ROOT, server_key_, nullptr, [&] {
    std::u16string upper = path_;
    CharUpperBuffW(upper.data(), static_cast<DWORD>(upper.size()));
    return upper;
  }());
  ASSERT_EQ(reg_(), S_OK);
  EXPECT_EQ(get_string(HKEY_CLASSES_ROOT, class_key_, u"Marker"), u"kept");
  EXPECT_EQ(get_string(HKEY_LOCAL_MACHINE, asio_key_, u"Marker"), u"<missing>");
  EXPECT_EQ(get_string(HKEY_LOCAL_MACHINE, asio_key_, u"CLSID"), xqt::kTestDriverClsidText);
}

TEST_F(Registration, AnotherPathReplacesTheClassKey) {
  ASSERT_EQ(reg_(), S_OK);
  put_string(HKEY_CLASSES_ROOT, server_key_, nullptr, u"c:\\elsewhere\\xqcomtest.dll");
  put_string(HKEY_CLASSES_ROOT, class_key_ + u"\\Extra\\Deeper", u"Marker", u"gone");
  ASSERT_EQ(reg_(), S_OK);
  EXPECT_FALSE(key_exists(HKEY_CLASSES_ROOT, class_key_ + u"\\Extra"));
  EXPECT_EQ(get_string(HKEY_CLASSES_ROOT, server_key_, nullptr), path_);
  EXPECT_EQ(get_string(HKEY_CLASSES_ROOT, class_key_, nullptr), xqt::kTestDriverName);
}

TEST_F(Registration, UnregisterRemovesBothTreesButKeepsTheAsioKey) {
  ASSERT_EQ(reg_(), S_OK);
  put_string(HKEY_LOCAL_MACHINE, asio_key_ + u"\\Sub", u"Marker", u"x");
  ASSERT_EQ(unreg_(), S_OK);
  EXPECT_FALSE(key_exists(HKEY_CLASSES_ROOT, class_key_));
  EXPECT_FALSE(key_exists(HKEY_LOCAL_MACHINE, asio_key_));
  EXPECT_TRUE(key_exists(HKEY_LOCAL_MACHINE, u"SOFTWARE\\ASIO"));
  EXPECT_EQ(unreg_(), S_OK);  // nothing left to remove is no failure
}

TEST_F(Registration, ALibraryUnderAnotherNameFindsNothingAndWritesNothing) {
  const CLSID other = {0x5B7D9F01, 0x2A3C, 0x4E5F, {0x81, 0x92, 0xA3, 0xB4, 0xC5, 0xD6, 0xE7, 0xF8}};
  EXPECT_EQ(RegisterAsioDriver(other, u"renamed.dll", u"Renamed", u"Renamed", u"Apartment"), kAsioRegModuleNotFound);
  EXPECT_FALSE(key_exists(HKEY_CLASSES_ROOT, u"CLSID\\" + guid_text(other)));
  EXPECT_FALSE(key_exists(HKEY_LOCAL_MACHINE, u"SOFTWARE\\ASIO\\Renamed"));
  EXPECT_EQ(UnregisterAsioDriver(other, u"renamed.dll", u"Renamed"), kAsioRegModuleNotFound);
}

// ------------------------------------------------------- installed drivers

const CLSID kUnserved = {0x5B7D9F02, 0x2A3C, 0x4E5F, {0x81, 0x92, 0xA3, 0xB4, 0xC5, 0xD6, 0xE7, 0xF8}};

GUID numbered_clsid(int n) {
  GUID g = {0x5B7D9F10, 0x2A3C, 0x4E5F, {0x81, 0x92, 0xA3, 0xB4, 0xC5, 0xD6, 0xE7, 0x00}};
  g.Data4[7] = static_cast<uint8_t>(n);
  return g;
}

// An ASIO entry; `server` empty registers no class for it.
void add_driver(const std::u16string& subkey, const std::u16string& clsid_text, const char16_t* description,
                const std::u16string& server) {
  put_string(HKEY_LOCAL_MACHINE, u"SOFTWARE\\ASIO\\" + subkey, u"CLSID", clsid_text);
  if (description) put_string(HKEY_LOCAL_MACHINE, u"SOFTWARE\\ASIO\\" + subkey, u"Description", description);
  if (!server.empty()) put_string(HKEY_CLASSES_ROOT, u"CLSID\\" + clsid_text + u"\\InprocServer32", nullptr, server);
}

std::vector<std::u16string> asio_subkeys_in_order() {
  std::vector<std::u16string> out;
  HKEY k = nullptr;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\ASIO", 0, KEY_READ, &k) != ERROR_SUCCESS) return out;
  for (DWORD i = 0;; ++i) {
    WCHAR name[256];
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
    RegDeleteTreeW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\ASIO");
    existing_ = beside_test_program(xqt::kTestServerFile);
  }
  std::u16string existing_;
};

TEST_F(DriverList, KeepsRegisteredDriversWithTheirNames) {
  const std::u16string name31 = u"ABCDEFGHIJKLMNOPQRSTUVWXYZ01234";  // 31 characters: kept whole
  const std::u16string name32 = u"ABCDEFGHIJKLMNOPQRSTUVWXYZ012345";
  struct Expected {
    std::u16string subkey;
    int n;
    std::string name;  // empty: not in the list
  };
  const std::vector<Expected> drivers = {
      {u"Alpha", 1, "Alpha Driver"},
      {u"Beta", 2, "Beta"},                                          // no description: the subkey name
      {u"Gamma", 3, ""},                                             // its library file is missing
      {u"Delta", 4, ""},                                             // no class registered
      {u"Epsilon", 5, ""},                                           // CLSID is no class id
      {u"Zeta", 6, xqt::to_utf8(name31)},
      {u"Eta", 7, "ABCDEFGHIJKLMNOPQRSTUVWXYZ01..."},                // 32 characters: cut to 28 and "..."
  };
  add_driver(u"Alpha", guid_text(numbered_clsid(1)), u"Alpha Driver", existing_);
  add_driver(u"Beta", guid_text(numbered_clsid(2)), nullptr, existing_);
  add_driver(u"Gamma", guid_text(numbered_clsid(3)), u"Gamma", beside_test_program(u"xq_no_such_driver.dll"));
  add_driver(u"Delta", guid_text(numbered_clsid(4)), u"Delta", u"");
  add_driver(u"Epsilon", u"not-a-clsid", u"Epsilon", u"");
  add_driver(u"Zeta", guid_text(numbered_clsid(6)), name31.c_str(), existing_);
  add_driver(u"Eta", guid_text(numbered_clsid(7)), name32.c_str(), existing_);

  AsioDriverList list;
  std::vector<const Expected*> want;  // in the registry's enumeration order
  for (const std::u16string& sub : asio_subkeys_in_order())
    for (const Expected& e : drivers)
      if (lower(e.subkey) == lower(sub) && !e.name.empty()) want.push_back(&e);
  ASSERT_EQ(want.size(), 4u);
  ASSERT_EQ(list.asioGetNumDev(), 4);
  for (int i = 0; i < 4; ++i) {
    char name[64];
    ASSERT_EQ(list.asioGetDriverName(i, name, sizeof name), 0);
    EXPECT_EQ(std::string(name), want[i]->name);
    CLSID clsid{};
    ASSERT_EQ(list.asioGetDriverCLSID(i, &clsid), 0);
    EXPECT_TRUE(clsid == numbered_clsid(want[i]->n));
    EXPECT_EQ(list.entries()[i].index, i);
    EXPECT_EQ(lower(list.entries()[i].dllPath), lower(existing_));
  }
  char name[8];
  EXPECT_EQ(list.asioGetDriverName(4, name, sizeof name), DRVERR_DEVICE_NOT_FOUND);
  ASSERT_EQ(list.asioGetDriverName(0, name, 4), 0);  // cut to the buffer
  EXPECT_EQ(std::string(name).size(), 3u);
}

TEST_F(DriverList, ANonEmptyListInitialisesComOnItsThread) {
  HANDLE t = CreateThread(
      nullptr, 0,
      [](LPVOID) -> DWORD {
        {
          AsioDriverList empty;
          EXPECT_EQ(empty.asioGetNumDev(), 0);
          EXPECT_EQ(CoInitialize(nullptr), S_OK);  // the empty list did not initialise
          CoUninitialize();
        }
        add_driver(u"Alpha", guid_text(numbered_clsid(1)), nullptr, beside_test_program(xqt::kTestServerFile));
        {
          AsioDriverList list;
          EXPECT_EQ(list.asioGetNumDev(), 1);
          EXPECT_EQ(CoInitialize(nullptr), S_FALSE);
          CoUninitialize();
        }
        EXPECT_EQ(CoInitialize(nullptr), S_OK);  // the list balanced its initialisation
        CoUninitialize();
        return 0;
      },
      nullptr, 0, nullptr);
  ASSERT_NE(t, nullptr);
  ASSERT_EQ(WaitForSingleObject(t, 30000), WAIT_OBJECT_0);
  CloseHandle(t);
}

class DriverLoader : public DriverList {
 protected:
  void SetUp() override {
    DriverList::SetUp();
    HMODULE m = LoadLibraryW(existing_.c_str());
    ASSERT_NE(m, nullptr);
    auto reg = reinterpret_cast<Export>(reinterpret_cast<void (*)()>(GetProcAddress(m, "DllRegisterServer")));
    ASSERT_NE(reg, nullptr);
    ASSERT_EQ(reg(), S_OK);
    FreeLibrary(m);
    // A driver whose library exists but does not serve its class.
    add_driver(u"Broken", guid_text(kUnserved), nullptr, existing_);
  }

  static std::string driver_name(IASIO* d) {
    char name[32] = {};
    d->getDriverName(name);
    return name;
  }
};

TEST_F(DriverLoader, LoadsByExactNameAndRemoves) {
  AsioDrivers drivers;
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
  EXPECT_EQ(drivers.currentDriver(), d);

  d->AddRef();
  drivers.removeCurrentDriver();
  EXPECT_EQ(drivers.currentDriver(), nullptr);
  EXPECT_EQ(drivers.getCurrentDriverIndex(), -1);
  EXPECT_EQ(d->Release(), 0u);  // the list's reference was released
}

TEST_F(DriverLoader, AFailedLoadReopensThePreviousDriver) {
  AsioDrivers drivers;
  EXPECT_FALSE(drivers.loadDriver("Broken"));
  EXPECT_EQ(drivers.currentDriver(), nullptr);
  ASSERT_TRUE(drivers.loadDriver(xqt::kTestDriverNameA));
  EXPECT_FALSE(drivers.loadDriver("Broken"));
  ASSERT_NE(drivers.currentDriver(), nullptr);
  EXPECT_EQ(driver_name(drivers.currentDriver()), xqt::kTestDriverNameA);
  void* p = nullptr;
  EXPECT_EQ(drivers.asioOpenDriver(drivers.getCurrentDriverIndex(), &p), DRVERR_DEVICE_ALREADY_OPEN);
}

}  // namespace
