// The co-installer where nothing is to be done: an empty device information
// set, requests other than the best-driver choice, no live set, no context.
// Windows API only: it runs under Wine too.
#include "tests/coinstaller/coinst_lib.h"

namespace {

TEST(CoinstallerEmpty, EveryRequestOnAnEmptySetOrNoneAnswersNoError) {
  coinst_test::Coinstaller lib;
  ASSERT_TRUE(lib.load());
  HDEVINFO set = SetupDiCreateDeviceInfoList(nullptr, nullptr);
  ASSERT_NE(set, INVALID_HANDLE_VALUE);
  const DI_FUNCTION requests[] = {DIF_SELECTBESTCOMPATDRV, DIF_ALLOW_INSTALL, DIF_INSTALLDEVICEFILES,
                                  DIF_REGISTER_COINSTALLERS, DIF_INSTALLINTERFACES, DIF_INSTALLDEVICE,
                                  DIF_NEWDEVICEWIZARD_FINISHINSTALL, DIF_REMOVE, DIF_PROPERTIES, 0x7FFF};
  for (DI_FUNCTION r : requests) {
    COINSTALLER_CONTEXT_DATA context{};
    EXPECT_EQ(lib.entry(r, set, nullptr, &context), static_cast<DWORD>(NO_ERROR)) << r;
    EXPECT_EQ(lib.entry(r, set, nullptr, nullptr), static_cast<DWORD>(NO_ERROR)) << r;
    EXPECT_EQ(lib.entry(r, nullptr, nullptr, nullptr), static_cast<DWORD>(NO_ERROR)) << r;
  }
  // A set that was destroyed is no live set.
  EXPECT_TRUE(SetupDiDestroyDeviceInfoList(set));
  EXPECT_EQ(lib.entry(DIF_SELECTBESTCOMPATDRV, set, nullptr, nullptr), static_cast<DWORD>(NO_ERROR));
}

TEST(CoinstallerEmpty, AnEmptySetHasNoDriversAndRefusesWrongStructureSizes) {
  HDEVINFO set = SetupDiCreateDeviceInfoList(nullptr, nullptr);
  ASSERT_NE(set, INVALID_HANDLE_VALUE);
  SP_DRVINFO_DATA_V2_A d{};
  d.cbSize = sizeof d;
  EXPECT_FALSE(SetupDiEnumDriverInfoA(set, nullptr, SPDIT_CLASSDRIVER, 0, &d));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NO_MORE_ITEMS));
  d.cbSize = 796 == sizeof d ? 800 : 796;  // the other bitness's size
  EXPECT_FALSE(SetupDiEnumDriverInfoA(set, nullptr, SPDIT_CLASSDRIVER, 0, &d));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_USER_BUFFER));
  SP_DEVINSTALL_PARAMS_A p{};
  p.cbSize = sizeof p;
  EXPECT_TRUE(SetupDiGetDeviceInstallParamsA(set, nullptr, &p));
  p.cbSize = sizeof p - 24;
  EXPECT_FALSE(SetupDiGetDeviceInstallParamsA(set, nullptr, &p));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_USER_BUFFER));
  EXPECT_TRUE(SetupDiDestroyDeviceInfoList(set));
  d.cbSize = sizeof d;
  EXPECT_FALSE(SetupDiEnumDriverInfoA(set, nullptr, SPDIT_CLASSDRIVER, 0, &d));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
}

}  // namespace
