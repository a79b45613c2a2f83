// The fixture of the device driver's tests: a stand-in device, the registered
// driver and a host in this process.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "tests/platform/device_fixture.h"
#include "tests/system/asio_host.h"
#include "tests/testlib/testlib.h"

namespace xqt {

class AsioDriverTest : public DeviceTest {
 protected:
  void SetUp() override {
    DeviceTest::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_EQ(register_driver(), S_OK);
    // Each test begins with a user who has no device settings yet.
    RegDeleteTreeW(HKEY_CURRENT_USER, u"SOFTWARE\\Sevrin\\XQ-Lark & XQ-Wren");
    ASSERT_TRUE(SUCCEEDED(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED)));
    coInitialized_ = true;
    if (getenv("XQT_DRIVER_TRACE")) xq::trace::enable(kTraceGuid, 5, 1);
  }
  static constexpr GUID kTraceGuid = {0x62A006D9, 0x82C7, 0x4FBA, {0x8C, 0x7B, 0xAC, 0x84, 0xCD, 0xA4, 0x5D, 0x2A}};
  void TearDown() override {
    release();
    if (getenv("XQT_DRIVER_TRACE")) {
      std::string cmd = "cat '" + xq::trace::records_path(kTraceGuid) + "'";
      if (system(cmd.c_str())) {}
    }
    if (coInitialized_) CoUninitialize();
    DeviceTest::TearDown();
  }

  // The driver object of the host; created on first use.
  IASIO* driver() {
    if (!host.driver) host.driver = create_driver();
    return host.driver;
  }
  void release() {
    if (host.driver) host.driver->Release();
    host.driver = nullptr;
  }
  // Plugs a device and initialises the driver on it.
  void init_on(const std::string& plug_args) {
    instance = standin.plug(plug_args);
    ASSERT_FALSE(instance.empty());
    ASSERT_NE(driver(), nullptr);
    ASSERT_EQ(driver()->init(nullptr), ASIOTrue) << error_text(driver());
  }
  void prepare_all(int32_t size) { ASSERT_EQ(host.create_all(size), ASE_OK); }
  void run_all(int32_t size) {
    prepare_all(size);
    ASSERT_EQ(driver()->start(), ASE_OK);
    ASSERT_TRUE(host.wait_switches(3));
  }

  // The device settings key of the user.
  static LSTATUS store_dword(const char16_t* name, DWORD value) {
    HKEY key;
    LSTATUS r = RegCreateKeyExW(HKEY_CURRENT_USER, u"SOFTWARE\\Sevrin\\XQ-Lark & XQ-Wren", 0, nullptr, 0,
                                KEY_WRITE | KEY_WOW64_64KEY, nullptr, &key, nullptr);
    if (r != ERROR_SUCCESS) return r;
    r = RegSetValueExW(key, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), sizeof value);
    RegCloseKey(key);
    return r;
  }
  static DWORD stored_dword(const char16_t* name) {
    DWORD value = 0, size = sizeof value;
    if (RegGetValueW(HKEY_CURRENT_USER, u"SOFTWARE\\Sevrin\\XQ-Lark & XQ-Wren", name, RRF_RT_REG_DWORD, nullptr,
                     &value, &size) != ERROR_SUCCESS)
      return 0xFFFFFFFF;
    return value;
  }

  // How often the device log lists an I/O control since the last clear.
  int ioctl_count(const std::string& code) {
    std::string log = standin.cmd("log");
    int n = 0;
    for (size_t at = log.find(code); at != std::string::npos; at = log.find(code, at + 1)) ++n;
    return n;
  }

  AsioHost host;
  std::u16string instance;

 private:
  bool coInitialized_ = false;
};

}  // namespace xqt
