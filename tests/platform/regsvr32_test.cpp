// regsvr32 as its own process: registering, unregistering, and its exit codes.
#include <gtest/gtest.h>

#include <string>

#include "platform/asio/pending_tmp.h"  // TEMP
#include "tests/platform/com_test_ids.h"
#include "tests/testlib/testlib.h"

namespace {

std::u16string beside_test_program(const char16_t* file) {
  WCHAR self[1024];
  DWORD n = GetModuleFileNameW(nullptr, self, 1024);
  std::u16string path(self, n);
  return path.substr(0, path.find_last_of(u'\\') + 1) + file;
}

// Runs regsvr32 with the given arguments; its exit code, or -1.
int regsvr32(const std::u16string& args) {
  std::u16string exe = beside_test_program(u"regsvr32");
  std::u16string cmd = u"\"" + exe + u"\" " + args;
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  if (!CreateProcessW(exe.c_str(), cmd.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi)) return -1;
  CloseHandle(pi.hThread);
  return xqt::wait_child(pi.hProcess);
}

bool key_exists(HKEY root, const std::u16string& path) {
  HKEY k = nullptr;
  if (RegOpenKeyExW(root, path.c_str(), 0, KEY_READ, &k) != ERROR_SUCCESS) return false;
  RegCloseKey(k);
  return true;
}

std::u16string quoted(const std::u16string& s) { return u"\"" + s + u"\""; }

TEST(Regsvr32, RegistersAndUnregistersAServer) {
  const std::u16string server = quoted(beside_test_program(xqt::kTestServerFile));
  const std::u16string class_key = u"CLSID\\" + std::u16string(xqt::kTestDriverClsidText) + u"\\InprocServer32";
  const std::u16string asio_key = u"SOFTWARE\\ASIO\\" + std::u16string(xqt::kTestDriverName);
  ASSERT_EQ(regsvr32(u"/s " + server), 0);
  EXPECT_TRUE(key_exists(HKEY_CLASSES_ROOT, class_key));
  EXPECT_TRUE(key_exists(HKEY_LOCAL_MACHINE, asio_key));

  // What it registered creates objects in this process.
  ASSERT_EQ(CoInitialize(nullptr), S_OK);
  IUnknown* unk = nullptr;
  EXPECT_EQ(CoCreateInstance(xqt::kTestDriverClsid, nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown,
                             reinterpret_cast<void**>(&unk)),
            S_OK);
  if (unk) unk->Release();
  CoUninitialize();

  ASSERT_EQ(regsvr32(u"/u /s " + server), 0);
  EXPECT_FALSE(key_exists(HKEY_CLASSES_ROOT, class_key));
  EXPECT_FALSE(key_exists(HKEY_LOCAL_MACHINE, asio_key));
}

TEST(Regsvr32, ExitCodesTellWhatFailed) {
  const std::u16string bare = quoted(beside_test_program(xqt::kBareServerFile));
  EXPECT_EQ(regsvr32(u"/s"), 1);                                                     // no library named
  EXPECT_EQ(regsvr32(u"/s " + quoted(beside_test_program(u"xq_missing.dll"))), 3);  // does not load
  EXPECT_EQ(regsvr32(u"/u /s " + bare), 4);                                          // no DllUnregisterServer
  EXPECT_EQ(regsvr32(u"/s " + bare), 5);                                             // DllRegisterServer failed
}

}  // namespace
