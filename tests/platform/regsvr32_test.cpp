// regsvr32 as its own process: registering, unregistering, and its exit codes.
#include <gtest/gtest.h>

#include <string>

#include "tests/platform/com_test_ids.h"
#include "tests/testlib/testlib.h"

namespace {

using wstr = std::basic_string<WCHAR>;

wstr beside_test_program(const WCHAR* file) {
  WCHAR self[1024];
  DWORD n = GetModuleFileNameW(nullptr, self, 1024);
  wstr path(self, n);
  return path.substr(0, path.find_last_of(WCHAR('\\')) + 1) + file;
}

// Runs regsvr32 with the given arguments; its exit code, or -1.
int regsvr32(const wstr& args) {
#if defined(_WIN32)
  WCHAR system[MAX_PATH];
  UINT n = GetSystemDirectoryW(system, MAX_PATH);
  wstr exe = wstr(system, n) + WSTR("\\regsvr32.exe");
#else
  wstr exe = beside_test_program(WSTR("regsvr32"));  // the stand-in of sim/
#endif
  wstr cmd = WSTR("\"") + exe + WSTR("\" ") + args;
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  if (!CreateProcessW(exe.c_str(), cmd.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi)) return -1;
  CloseHandle(pi.hThread);
  return xqt::wait_child(pi.hProcess);
}

bool key_exists(HKEY root, const wstr& path) {
  HKEY k = nullptr;
  if (RegOpenKeyExW(root, path.c_str(), 0, KEY_READ, &k) != ERROR_SUCCESS) return false;
  RegCloseKey(k);
  return true;
}

wstr quoted(const wstr& s) { return WSTR("\"") + s + WSTR("\""); }

TEST(Regsvr32, RegistersAndUnregistersAServer) {
  const wstr server = quoted(beside_test_program(xqt::kTestServerFile));
  const wstr class_key = WSTR("CLSID\\") + wstr(xqt::kTestDriverClsidText) + WSTR("\\InprocServer32");
  const wstr asio_key = WSTR("SOFTWARE\\ASIO\\") + wstr(xqt::kTestDriverName);
  ASSERT_EQ(regsvr32(WSTR("/s ") + server), 0);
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

  ASSERT_EQ(regsvr32(WSTR("/u /s ") + server), 0);
  EXPECT_FALSE(key_exists(HKEY_CLASSES_ROOT, class_key));
  EXPECT_FALSE(key_exists(HKEY_LOCAL_MACHINE, asio_key));
}

TEST(Regsvr32, ExitCodesTellWhatFailed) {
  const wstr bare = quoted(beside_test_program(xqt::kBareServerFile));
  EXPECT_EQ(regsvr32(WSTR("/s")), 1);                                                     // no library named
  EXPECT_EQ(regsvr32(WSTR("/s ") + quoted(beside_test_program(WSTR("xq_missing.dll")))), 3);  // does not load
  EXPECT_EQ(regsvr32(WSTR("/u /s ") + bare), 4);                                          // no DllUnregisterServer
  EXPECT_EQ(regsvr32(WSTR("/s ") + bare), 5);                                             // DllRegisterServer failed
}

}  // namespace
