// Registration of the driver library (its own exports, regsvr32 and
// `xqsim install`), its class table, and controlPanel with the setup key.
#include <gtest/gtest.h>

#include <string>

#include "device_asio/control_panel.h"
#include "platform/asio/asio.h"
#include "platform/sysroot.h"
#include "tests/device_asio/reg_helpers.h"
#include "tests/platform/device_fixture.h"
#include "tests/testlib/programs.h"
#include "tests/testlib/testlib.h"

namespace {

using wstr = std::u16string;

const wstr kClsidText = u"{B6E6B5B9-9825-444E-8436-5ABFB48B828E}";
const wstr kClassKey = u"CLSID\\" + kClsidText;
const wstr kAsioKey = u"SOFTWARE\\ASIO\\XQ-Lark & XQ-Wren";
const CLSID kClsid = {0xB6E6B5B9, 0x9825, 0x444E, {0x84, 0x36, 0x5A, 0xBF, 0xB4, 0x8B, 0x82, 0x8E}};
const WCHAR* kSetupKey = u"SOFTWARE\\Sevrin\\XQ-Lark & XQ-Wren Setup";
const WCHAR* kInstalledLibrary = u"C:\\Program Files\\Sevrin\\XQ-Lark & XQ-Wren Mixing Driver\\XQ-Lark_XQ-Wren.dll";

// What a test leaves of the registration, the setup key and the probe's mark
// goes before the next test.
const bool kCleanMachine = xqt::before_each_test([] {
  RegDeleteTreeW(HKEY_CLASSES_ROOT, kClassKey.c_str());
  RegDeleteTreeW(HKEY_LOCAL_MACHINE, kAsioKey.c_str());
  RegDeleteTreeW(HKEY_LOCAL_MACHINE, kSetupKey);
  DeleteFileW(u"C:\\xq-panel-started.txt");
  DeleteFileW(u"C:\\renamed\\xq-driver.dll");
  RemoveDirectoryW(u"C:\\renamed");
});

using xqt::beside_test_program;

wstr lower(wstr s) {
  CharLowerBuffW(s.data(), static_cast<DWORD>(s.size()));
  return s;
}

int run(const wstr& exe, const wstr& args) { return xqt::run_program(exe, args); }

using xqt::copy_file;
using xqt::regsvr32;

wstr text_value(HKEY root, const wstr& path, const WCHAR* name) {
  drvt::RawValue v = drvt::read_raw(root, path.c_str(), name);
  if (v.error != ERROR_SUCCESS || v.type != REG_SZ) return u"<missing>";
  wstr s(reinterpret_cast<const WCHAR*>(v.data.data()), v.data.size() / 2);
  while (!s.empty() && s.back() == 0) s.pop_back();
  return s;
}

void expect_registered_at(const wstr& libraryPath) {
  EXPECT_EQ(text_value(HKEY_CLASSES_ROOT, kClassKey, u""), u"XQ-Lark & XQ-Wren");
  EXPECT_EQ(text_value(HKEY_CLASSES_ROOT, kClassKey + u"\\InprocServer32", u""), lower(libraryPath));
  EXPECT_EQ(text_value(HKEY_CLASSES_ROOT, kClassKey + u"\\InprocServer32", u"ThreadingModel"), u"Apartment");
  EXPECT_EQ(text_value(HKEY_LOCAL_MACHINE, kAsioKey, u"CLSID"), kClsidText);
  EXPECT_EQ(text_value(HKEY_LOCAL_MACHINE, kAsioKey, u"Description"), u"XQ-Lark & XQ-Wren");
}

LONG put_text(HKEY root, const wstr& path, const WCHAR* name, const wstr& text, DWORD type = REG_SZ) {
  return drvt::write_raw(root, path.c_str(), name, type, text.c_str(),
                         static_cast<DWORD>((text.size() + 1) * sizeof(WCHAR)));
}

TEST(Registration, RegisterAndUnregisterThroughRegsvr32) {
  const wstr built = beside_test_program(u"XQ-Lark_XQ-Wren.dll");
  ASSERT_EQ(regsvr32(u"/s \"" + built + u"\""), 0);
  expect_registered_at(built);

  // Again from the same path: the class entries stay as they are, the ASIO entry is written anew.
  ASSERT_EQ(put_text(HKEY_CLASSES_ROOT, kClassKey, u"mark", u"kept"), ERROR_SUCCESS);
  ASSERT_EQ(put_text(HKEY_LOCAL_MACHINE, kAsioKey, u"mark", u"dropped"), ERROR_SUCCESS);
  ASSERT_EQ(regsvr32(u"/s \"" + built + u"\""), 0);
  EXPECT_EQ(text_value(HKEY_CLASSES_ROOT, kClassKey, u"mark"), u"kept");
  EXPECT_EQ(text_value(HKEY_LOCAL_MACHINE, kAsioKey, u"mark"), u"<missing>");
  expect_registered_at(built);

  ASSERT_EQ(regsvr32(u"/u /s \"" + built + u"\""), 0);
  EXPECT_FALSE(drvt::key_exists(HKEY_CLASSES_ROOT, kClassKey.c_str()));
  EXPECT_FALSE(drvt::key_exists(HKEY_LOCAL_MACHINE, kAsioKey.c_str()));
  EXPECT_TRUE(drvt::key_exists(HKEY_LOCAL_MACHINE, u"SOFTWARE\\ASIO"));
  // Unregistering what is not registered succeeds as well.
  EXPECT_EQ(regsvr32(u"/u /s \"" + built + u"\""), 0);
}

TEST(Registration, XqsimInstallRegistersTheInstalledCopyAndReplacesAnotherPath) {
  const wstr built = beside_test_program(u"XQ-Lark_XQ-Wren.dll");
  ASSERT_EQ(regsvr32(u"/s \"" + built + u"\""), 0);
  ASSERT_EQ(put_text(HKEY_CLASSES_ROOT, kClassKey, u"mark", u"from the build folder"), ERROR_SUCCESS);
  WCHAR buildDir[1024];
  DWORD n = GetModuleFileNameW(nullptr, buildDir, 1024);
  wstr dir(buildDir, n);
  dir = dir.substr(0, dir.find_last_of(u'\\'));
  std::string linuxDir;  // xqsim is a tool of the simulated machine: it takes the build folder's own path
  ASSERT_TRUE(xq::sysroot::to_linux_path(dir, &linuxDir));
  ASSERT_EQ(run(beside_test_program(u"xqsim"), u"install \"" + xqt::to_u16(linuxDir) + u"\""), 0);
  expect_registered_at(kInstalledLibrary);
  EXPECT_EQ(text_value(HKEY_CLASSES_ROOT, kClassKey, u"mark"), u"<missing>");  // the old class tree went
}

TEST(Registration, ALibraryUnderAnotherFileNameCannotFindItselfAndWritesNothing) {
  const wstr built = beside_test_program(u"XQ-Lark_XQ-Wren.dll");
  const wstr renamed = u"C:\\renamed\\xq-driver.dll";
  ASSERT_TRUE(CreateDirectoryW(u"C:\\renamed", nullptr));
  ASSERT_TRUE(copy_file(built, renamed));
  EXPECT_EQ(regsvr32(u"/s \"" + renamed + u"\""), 5);
  EXPECT_FALSE(drvt::key_exists(HKEY_CLASSES_ROOT, kClassKey.c_str()));
  EXPECT_FALSE(drvt::key_exists(HKEY_LOCAL_MACHINE, kAsioKey.c_str()));
  ASSERT_EQ(regsvr32(u"/s \"" + built + u"\""), 0);
  EXPECT_EQ(regsvr32(u"/u /s \"" + renamed + u"\""), 5);
  EXPECT_TRUE(drvt::key_exists(HKEY_CLASSES_ROOT, kClassKey.c_str()));
}

// The class table: one class, one live object per process.
TEST(ClassTable, OneDriverObjectAtATimeAndUnloadOnlyWhenNoneLives) {
  HMODULE lib = LoadLibraryW(beside_test_program(u"XQ-Lark_XQ-Wren.dll").c_str());
  ASSERT_NE(lib, nullptr);
  using GetClassObject = HRESULT(WINAPI*)(REFCLSID, REFIID, LPVOID*);
  using CanUnload = HRESULT(WINAPI*)();
  auto get = reinterpret_cast<GetClassObject>(reinterpret_cast<void*>(GetProcAddress(lib, "DllGetClassObject")));
  auto canUnload = reinterpret_cast<CanUnload>(reinterpret_cast<void*>(GetProcAddress(lib, "DllCanUnloadNow")));
  ASSERT_NE(get, nullptr);
  ASSERT_NE(canUnload, nullptr);
  IClassFactory* factory = nullptr;
  const CLSID other = {0x1, 0x2, 0x3, {4, 5, 6, 7, 8, 9, 10, 11}};
  EXPECT_EQ(get(other, IID_IClassFactory, reinterpret_cast<void**>(&factory)), CLASS_E_CLASSNOTAVAILABLE);
  ASSERT_EQ(get(kClsid, IID_IClassFactory, reinterpret_cast<void**>(&factory)), S_OK);
  IUnknown* first = nullptr;
  IUnknown* second = nullptr;
  ASSERT_EQ(factory->CreateInstance(nullptr, kClsid, reinterpret_cast<void**>(&first)), S_OK);
  EXPECT_EQ(factory->CreateInstance(nullptr, kClsid, reinterpret_cast<void**>(&second)), E_OUTOFMEMORY);
  EXPECT_EQ(second, nullptr);
  factory->Release();
  EXPECT_EQ(canUnload(), S_FALSE);
  first->Release();
  EXPECT_EQ(canUnload(), S_OK);
  // The live object is gone: a new one may be made.
  ASSERT_EQ(get(kClsid, IID_IClassFactory, reinterpret_cast<void**>(&factory)), S_OK);
  ASSERT_EQ(factory->CreateInstance(nullptr, kClsid, reinterpret_cast<void**>(&first)), S_OK);
  first->Release();
  factory->Release();
  FreeLibrary(lib);
}

// controlPanel -------------------------------------------------------------------------

bool panel_started() {
  for (int i = 0; i < 1000; ++i) {
    if (GetFileAttributesW(u"C:\\xq-panel-started.txt") != INVALID_FILE_ATTRIBUTES) return true;
    Sleep(10);
  }
  return false;
}

bool panel_not_started() {
  Sleep(200);  // no program runs: nothing can appear
  return GetFileAttributesW(u"C:\\xq-panel-started.txt") == INVALID_FILE_ATTRIBUTES;
}

TEST(ControlPanelPath, OnlyAFittingRegSzCounts) {
  WCHAR path[128];
  DWORD size = sizeof path;
  EXPECT_FALSE(ReadControlPanelPath(path, &size));  // no setup key
  struct Case {
    wstr text;
    DWORD type;
    bool ok;
  } cases[] = {{u"C:\\Tools\\panel.exe", REG_SZ, true},
               {u"C:\\Tools\\panel.exe", REG_EXPAND_SZ, false},
               {wstr(127, u'p'), REG_SZ, true},
               {wstr(128, u'p'), REG_SZ, false},  // 258 bytes with the terminator: too long
               {u"", REG_SZ, true}};
  for (const Case& c : cases) {
    ASSERT_EQ(put_text(HKEY_LOCAL_MACHINE, kSetupKey, u"ControlPanel", c.text, c.type), ERROR_SUCCESS);
    size = sizeof path;
    std::memset(path, 0xCC, sizeof path);
    EXPECT_EQ(ReadControlPanelPath(path, &size), c.ok) << c.text.size();
    if (c.ok) {
      EXPECT_EQ(wstr(path), c.text);
    } else {
      EXPECT_EQ(path[0], 0);
    }
  }
  // A value stored without its terminator that fills the field is cut off, so refused.
  wstr full(128, u'q');
  ASSERT_EQ(drvt::write_raw(HKEY_LOCAL_MACHINE, kSetupKey, u"ControlPanel", REG_SZ, full.c_str(), 256), ERROR_SUCCESS);
  size = sizeof path;
  EXPECT_FALSE(ReadControlPanelPath(path, &size));
  EXPECT_FALSE(ReadControlPanelPath(nullptr, &size));
}

TEST(ControlPanelLaunch, StartsTheRecordedProgramAndReportsOnlyAMissingValue) {
  EXPECT_FALSE(LaunchControlPanel());
  ASSERT_EQ(put_text(HKEY_LOCAL_MACHINE, kSetupKey, u"ControlPanel", u"C:\\nothing\\here.exe"), ERROR_SUCCESS);
  EXPECT_TRUE(LaunchControlPanel());  // a program that cannot start still counts as success
  EXPECT_TRUE(panel_not_started());
  ASSERT_EQ(put_text(HKEY_LOCAL_MACHINE, kSetupKey, u"ControlPanel", beside_test_program(u"xqtest-panel-probe")),
            ERROR_SUCCESS);
  EXPECT_TRUE(LaunchControlPanel());
  EXPECT_TRUE(panel_started());
}

class ControlPanel : public xqt::DeviceTest {
 protected:
  void SetUp() override {
    DeviceTest::SetUp();
    if (HasFatalFailure()) return;
    const wstr built = beside_test_program(u"XQ-Lark_XQ-Wren.dll");
    ASSERT_EQ(regsvr32(u"/s \"" + built + u"\""), 0);
    ASSERT_EQ(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), S_OK);
    ASSERT_EQ(CoCreateInstance(kClsid, nullptr, CLSCTX_INPROC_SERVER, kClsid, reinterpret_cast<void**>(&driver)), S_OK);
  }
  void TearDown() override {
    if (driver) driver->Release();
    CoUninitialize();
    DeviceTest::TearDown();
  }
  void reset_mark() { DeleteFileW(u"C:\\xq-panel-started.txt"); }
  IASIO* driver = nullptr;
};

TEST_F(ControlPanel, AnswersOkInEveryStateAndStartsTheProgramWhenRecorded) {
  // Nothing recorded: nothing starts, still ASE_OK, before init too.
  EXPECT_EQ(driver->controlPanel(), ASE_OK);
  ASSERT_EQ(put_text(HKEY_LOCAL_MACHINE, kSetupKey, u"ControlPanel", beside_test_program(u"xqtest-panel-probe"),
                     REG_EXPAND_SZ),
            ERROR_SUCCESS);
  EXPECT_EQ(driver->controlPanel(), ASE_OK);
  EXPECT_TRUE(panel_not_started());

  ASSERT_EQ(put_text(HKEY_LOCAL_MACHINE, kSetupKey, u"ControlPanel", beside_test_program(u"xqtest-panel-probe")),
            ERROR_SUCCESS);
  EXPECT_EQ(driver->controlPanel(), ASE_OK);  // LOADED
  EXPECT_TRUE(panel_started());

  standin.plug("lark");
  ASSERT_EQ(driver->init(nullptr), ASIOTrue);
  reset_mark();
  EXPECT_EQ(driver->controlPanel(), ASE_OK);  // INITIALIZED
  EXPECT_TRUE(panel_started());

  ASIOBufferInfo buffers[2] = {};
  buffers[0].isInput = ASIOTrue;
  buffers[1].isInput = ASIOFalse;
  ASIOCallbacks callbacks{};
  callbacks.bufferSwitch = [](int32_t, ASIOBool) {};
  callbacks.sampleRateDidChange = [](ASIOSampleRate) {};
  callbacks.asioMessage = [](int32_t, int32_t, void*, double*) -> int32_t { return 0; };
  callbacks.bufferSwitchTimeInfo = [](ASIOTime* t, int32_t, ASIOBool) { return t; };
  ASSERT_EQ(driver->createBuffers(buffers, 2, 256, &callbacks), ASE_OK);
  reset_mark();
  EXPECT_EQ(driver->controlPanel(), ASE_OK);  // PREPARED
  EXPECT_TRUE(panel_started());
  ASSERT_EQ(driver->start(), ASE_OK);
  reset_mark();
  EXPECT_EQ(driver->controlPanel(), ASE_OK);  // RUNNING
  EXPECT_TRUE(panel_started());
  EXPECT_EQ(driver->stop(), ASE_OK);
  EXPECT_EQ(driver->disposeBuffers(), ASE_OK);
}

}  // namespace
