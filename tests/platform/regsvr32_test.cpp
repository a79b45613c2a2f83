// regsvr32 as its own process: registering, unregistering, and its exit codes.
#include <gtest/gtest.h>

#include <string>

#include "tests/platform/com_test_ids.h"
#include "tests/testlib/programs.h"
#include "tests/testlib/testlib.h"

namespace {

using wstr = std::basic_string<WCHAR>;

using xqt::beside_test_program;
using xqt::quoted;
using xqt::regsvr32;

// An open that fails for whatever reason reads as absent, not just a missing key, and the handle
// is closed before returning.
bool key_exists(HKEY root, const wstr& path) {
  HKEY k = nullptr;
  if (RegOpenKeyExW(root, path.c_str(), 0, KEY_READ, &k) != ERROR_SUCCESS) return false;
  RegCloseKey(k);
  return true;
}


// Registration is written to the machine's own registry by a child process, so the unregister step
// at the end is also the cleanup for later tests.
TEST(Regsvr32, RegistersAndUnregistersAServer) {
  const wstr server = quoted(beside_test_program(xqt::kTestServerFile));
  const wstr class_key = WSTR("CLSID\\") + wstr(xqt::kTestDriverClsidText) + WSTR("\\InprocServer32");
  const wstr asio_key = WSTR("SOFTWARE\\ASIO\\") + wstr(xqt::kTestDriverName);
  ASSERT_EQ(regsvr32(WSTR("/s ") + server), 0);
  EXPECT_TRUE(key_exists(HKEY_CLASSES_ROOT, class_key));
  EXPECT_TRUE(key_exists(HKEY_LOCAL_MACHINE, asio_key));

  // What it registered creates objects in this process.
  ASSERT_EQ(CoInitialize(nullptr), S_OK);
  // Stays null if creation fails, so the Release below is skipped and the test still goes on to
  // unregister the server.
  IUnknown* unk = nullptr;
  EXPECT_EQ(CoCreateInstance(xqt::kTestDriverClsid, nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown,
                             reinterpret_cast<void**>(&unk)),
            S_OK);
  if (unk) unk->Release();
  CoUninitialize();

  // Runs after the object is released and COM is shut down, with the same two keys now expected to
  // be gone.
  ASSERT_EQ(regsvr32(WSTR("/u /s ") + server), 0);
  EXPECT_FALSE(key_exists(HKEY_CLASSES_ROOT, class_key));
  EXPECT_FALSE(key_exists(HKEY_LOCAL_MACHINE, asio_key));
}

// The codes rise with the stage reached: 1 for arguments, 3 for loading, 4 for finding the entry
// point, 5 for the entry point's own result.
TEST(Regsvr32, ExitCodesTellWhatFailed) {
  const wstr bare = quoted(beside_test_program(xqt::kBareServerFile));
  EXPECT_EQ(regsvr32(WSTR("/s")), 1);                                                     // no library named
  EXPECT_EQ(regsvr32(WSTR("/s ") + quoted(beside_test_program(WSTR("xq_missing.dll")))), 3);  // does not load
  EXPECT_EQ(regsvr32(WSTR("/u /s ") + bare), 4);                                          // no DllUnregisterServer
  EXPECT_EQ(regsvr32(WSTR("/s ") + bare), 5);                                             // DllRegisterServer failed
}

}  // namespace
