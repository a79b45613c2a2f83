// The machine the companion programs run on: the package installed into the
// test's system root (which starts the virtual audio driver), a USB audio
// stand-in, and the settings panel played by a copy of the pop-up program's
// stand-in, which records each start.
#pragma once

#include <filesystem>

#include "common/device_settings.h"
#include "platform/endpoints.h"
#include "platform/sysroot.h"
#include "tests/msvad/vaudio_fixture.h"

namespace xqt {

class CompanionMachine : public ::testing::Test {
 protected:
  void SetUp() override {
    forget_endpoint_state();
    RegDeleteTreeW(HKEY_CURRENT_USER, DEVICE_SETTINGS_KEY_PATH);
    std::string error, out;
    ASSERT_TRUE(usb.start(&error)) << error;
    ASSERT_EQ(run_xqsim({"install", devkit::program_dir()}, &out), 0) << out;
    ASSERT_TRUE(xq::sysroot::to_linux_path(u"C:\\Program Files\\Sevrin\\XQ-Lark & XQ-Wren Mixing Driver", &folder));
    std::filesystem::copy_file(devkit::program_dir() + "/xqvinfo.exe", folder + "/XQ-Lark_XQ-Wren_SettingsPanel.exe",
                               std::filesystem::copy_options::overwrite_existing);
    std::filesystem::remove(folder + "/popups.log");
    std::filesystem::remove(root() + "/messages.log");
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, DEVICE_SETTINGS_KEY_PATH, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                              &key, nullptr),
              ERROR_SUCCESS);
    RegCloseKey(key);
  }
  void TearDown() override {
    for (auto& p : programs) p->stop(SIGKILL);
    programs.clear();
    run_xqsim({"vdev", "stop"});
    usb.stop();
  }
  std::string root() { return std::getenv("XQ_SYSTEM_ROOT"); }
  // Starts an installed program; its output goes to a file of its own.
  Xqsim& start(const std::string& exe, const std::string& out_name) {
    std::string out = root() + "/" + out_name;
    programs.push_back(std::make_unique<Xqsim>(std::vector<std::string>{}, out, folder + "/" + exe));
    return *programs.back();
  }
  std::string text_of(const std::string& name) {
    std::ifstream in(root() + "/" + name);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  static size_t count(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
  }
  // The settings panel's starts so far.
  size_t panel_starts() {
    std::ifstream in(folder + "/popups.log");
    std::string line;
    size_t n = 0;
    while (std::getline(in, line)) n += line.rfind("XQ-Lark_XQ-Wren_SettingsPanel.exe\t", 0) == 0;
    return n;
  }
  void set_dword(const WCHAR* name, DWORD value) {
    HKEY key = nullptr;
    ASSERT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, DEVICE_SETTINGS_KEY_PATH, 0, KEY_SET_VALUE, &key), ERROR_SUCCESS);
    RegSetValueExW(key, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), sizeof value);
    RegCloseKey(key);
  }
  void delete_value(const WCHAR* name) {
    HKEY key = nullptr;
    ASSERT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, DEVICE_SETTINGS_KEY_PATH, 0, KEY_SET_VALUE, &key), ERROR_SUCCESS);
    RegDeleteValueW(key, name);
    RegCloseKey(key);
  }
  void set_text(const WCHAR* name, const WCHAR* text) {
    HKEY key = nullptr;
    ASSERT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, DEVICE_SETTINGS_KEY_PATH, 0, KEY_SET_VALUE, &key), ERROR_SUCCESS);
    DWORD n = 0;
    while (text[n]) ++n;
    RegSetValueExW(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(text), (n + 1) * sizeof(WCHAR));
    RegCloseKey(key);
  }
  std::vector<DWORD> states(const std::u16string& adapter) {
    std::vector<DWORD> s;
    for (auto& e : xq::endpoints::list())
      if (e.adapter == adapter) s.push_back(e.state);
    return s;
  }
  bool mixing_visible(bool visible) {
    DWORD want = visible ? xq::endpoints::kActive : xq::endpoints::kDisabled;
    for (const WCHAR* d : kMixingDeviceDescription)
      if (states(d) != std::vector<DWORD>{want, want}) return false;
    return true;
  }
  // Whether every role of both flows has this adapter's endpoint as default.
  bool default_everywhere(const std::u16string& adapter) {
    for (int flow = 0; flow < 2; ++flow)
      for (int role = 0; role < 3; ++role) {
        xq::endpoints::Endpoint e;
        if (!xq::endpoints::get_default(flow, role, &e) || e.adapter != adapter) return false;
      }
    return true;
  }
  void make_default(const std::string& name) { ASSERT_EQ(run_xqsim({"endpoint", "default", name}), 0); }

  StandIn usb;
  std::string folder;
  std::vector<std::unique_ptr<Xqsim>> programs;
};

}  // namespace xqt
