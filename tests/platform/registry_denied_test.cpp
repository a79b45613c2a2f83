// The layer's test switch that plays a user without administrator rights:
// HKLM (and HKCR within it) refuses every change, reading stays possible.
#include <gtest/gtest.h>

#include <cstring>

#include "platform/registry.h"
#include "tests/testlib/testlib.h"

namespace {

struct DeniedSwitch {
  DeniedSwitch() { SetEnvironmentVariableW(WSTR(XQ_REG_MACHINE_DENIED_VAR), WSTR("1")); }
  ~DeniedSwitch() { SetEnvironmentVariableW(WSTR(XQ_REG_MACHINE_DENIED_VAR), nullptr); }
};

LSTATUS create(HKEY root, const WCHAR* path, REGSAM sam, HKEY* out) {
  return RegCreateKeyExW(root, path, 0, nullptr, 0, sam, nullptr, out, nullptr);
}

TEST(RegistryDenied, MachineChangesRefusedUserKeysAndReadsUntouched) {
  const WCHAR kPath[] = WSTR("SOFTWARE\\XqDenied");
  HKEY k = nullptr;
  ASSERT_EQ(create(HKEY_LOCAL_MACHINE, kPath, KEY_ALL_ACCESS, &k), ERROR_SUCCESS);
  const WCHAR v[] = WSTR("kept");
  ASSERT_EQ(RegSetValueExW(k, WSTR("a"), 0, REG_SZ, reinterpret_cast<const BYTE*>(v), sizeof(v)), ERROR_SUCCESS);
  {
    DeniedSwitch on;
    HKEY h = nullptr;
    // Handles opened before keep their rights on Windows too, but every change
    // is checked against the switch here; these are the calls a user makes.
    EXPECT_EQ(create(HKEY_LOCAL_MACHINE, WSTR("SOFTWARE\\XqDenied\\New"), KEY_READ, &h), ERROR_ACCESS_DENIED);
    EXPECT_EQ(create(HKEY_LOCAL_MACHINE, kPath, KEY_WRITE, &h), ERROR_ACCESS_DENIED);
    EXPECT_EQ(create(HKEY_CLASSES_ROOT, WSTR("CLSID\\{XqDenied}"), KEY_ALL_ACCESS, &h), ERROR_ACCESS_DENIED);
    EXPECT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, kPath, 0, KEY_SET_VALUE, &h), ERROR_ACCESS_DENIED);
    EXPECT_EQ(RegSetValueExW(k, WSTR("a"), 0, REG_SZ, reinterpret_cast<const BYTE*>(WSTR("x")), 4),
              ERROR_ACCESS_DENIED);
    EXPECT_EQ(RegDeleteValueW(k, WSTR("a")), ERROR_ACCESS_DENIED);
    EXPECT_EQ(RegDeleteTreeW(HKEY_LOCAL_MACHINE, kPath), ERROR_ACCESS_DENIED);
    EXPECT_EQ(RegDeleteKeyW(HKEY_LOCAL_MACHINE, kPath), ERROR_ACCESS_DENIED);

    // Reading works, and what was stored is there.
    ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, kPath, 0, KEY_READ, &h), ERROR_SUCCESS);
    WCHAR buf[16] = {};
    DWORD n = sizeof(buf);
    EXPECT_EQ(RegQueryValueExW(h, WSTR("a"), nullptr, nullptr, reinterpret_cast<BYTE*>(buf), &n), ERROR_SUCCESS);
    EXPECT_EQ(std::memcmp(buf, v, sizeof(v)), 0);
    RegCloseKey(h);

    // The user's own hive is not the machine's.
    ASSERT_EQ(create(HKEY_CURRENT_USER, WSTR("Software\\XqDenied"), KEY_ALL_ACCESS, &h), ERROR_SUCCESS);
    EXPECT_EQ(RegSetValueExW(h, WSTR("a"), 0, REG_SZ, reinterpret_cast<const BYTE*>(v), sizeof(v)), ERROR_SUCCESS);
    RegCloseKey(h);
  }
  // Switched off, changes go through again.
  EXPECT_EQ(RegDeleteTreeW(HKEY_LOCAL_MACHINE, kPath), ERROR_SUCCESS);
  RegCloseKey(k);
}

TEST(RegistryDenied, ZeroMeansOff) {
  SetEnvironmentVariableW(WSTR(XQ_REG_MACHINE_DENIED_VAR), WSTR("0"));
  HKEY h = nullptr;
  EXPECT_EQ(create(HKEY_LOCAL_MACHINE, WSTR("SOFTWARE\\XqDeniedOff"), KEY_ALL_ACCESS, &h), ERROR_SUCCESS);
  RegCloseKey(h);
  SetEnvironmentVariableW(WSTR(XQ_REG_MACHINE_DENIED_VAR), nullptr);
}

}  // namespace
