// The mixer's companion program against the virtual audio driver and USB
// audio stand-ins and the settings panel's stand-in, each a process of its
// own. Conditions are waited for with generous bounds.
#include "tests/companion/companion_fixture.h"

namespace {

using xqt::wait_for;

const std::u16string kMd1 = kMixingDeviceDescription[0];
const std::u16string kMd2 = kMixingDeviceDescription[1];
constexpr int kBound = 30000;

class CompanionTest : public xqt::CompanionMachine {
 protected:
  // Whole output lines equal to `line`.
  size_t lines(const std::string& line) {
    std::stringstream s(text_of("sub.txt"));
    size_t n = 0;
    for (std::string l; std::getline(s, l);) n += l == line;
    return n;
  }
  DWORD setting(const WCHAR* name) {
    DWORD v = 77, size = sizeof v;
    if (RegGetValueW(HKEY_CURRENT_USER, DEVICE_SETTINGS_KEY_PATH, name, RRF_RT_REG_DWORD, nullptr, &v, &size) !=
        ERROR_SUCCESS)
      return 99;
    return v;
  }
  void hide_mixing_and_default_the_device() {
    ASSERT_EQ(xqt::run_xqsim({"endpoint", "hide", "Mixing Driver"}), 0);
    make_default("Sevrin XQ-");
  }
  xqt::Xqsim& companion() { return start("xqvmixsub.exe", "sub.txt"); }
};

TEST_F(CompanionTest, AtStartWithTheDeviceItShowsAndDefaultsTheMixingEndpointsWithoutThePanel) {
  usb.plug("lark");
  set_dword(WSTR("sub_afterinstall"), 1);
  hide_mixing_and_default_the_device();
  companion();
  EXPECT_TRUE(wait_for([&] { return mixing_visible(true) && default_everywhere(kMd1); }, kBound));
  EXPECT_TRUE(wait_for([&] { return lines("exist") >= 2; }, kBound));  // the 2nd and the 5th tick
  EXPECT_EQ(panel_starts(), 0u);
  EXPECT_EQ(setting(WSTR("sub_afterinstall")), 0u);
  EXPECT_EQ(lines("set visibility = 1"), 4u);  // shown once: two calls for each device
}

TEST_F(CompanionTest, UnplugHidesOnceAndReplugShowsAndStartsThePanelOnce) {
  usb.plug("lark");
  set_dword(WSTR("sub_afterinstall"), 1);
  companion();
  ASSERT_TRUE(wait_for([&] { return lines("exist") >= 2 && mixing_visible(true); }, kBound));
  usb.cmd("unplug");
  EXPECT_TRUE(wait_for([&] { return lines("not exist") >= 2 && mixing_visible(false); }, kBound));
  EXPECT_EQ(lines("set visibility = 0"), 4u);
  // A device of another maker comes and goes: absent passes change nothing.
  usb.plug("wren --id 7 --hwid USB\\VID_1234&PID_5678&MI_00");
  EXPECT_TRUE(wait_for([&] { return lines("not exist") >= 4; }, kBound));
  EXPECT_EQ(lines("set visibility = 0"), 4u);
  usb.cmd("unplug --id 7");
  usb.plug("lark");
  hide_mixing_and_default_the_device();
  EXPECT_TRUE(wait_for([&] { return mixing_visible(true) && default_everywhere(kMd1); }, kBound));
  EXPECT_TRUE(wait_for([&] { return panel_starts() == 1; }, kBound));
  EXPECT_TRUE(wait_for([&] { return lines("exist") >= 4; }, kBound));
  EXPECT_EQ(panel_starts(), 1u);
}

TEST_F(CompanionTest, DefaultsAlreadyOnTheSecondMixingDriverStayThere) {
  usb.plug("wren");
  set_dword(WSTR("sub_afterinstall"), 1);
  make_default("Mixing Driver 2");
  companion();
  ASSERT_TRUE(wait_for([&] { return lines("exist") >= 2; }, kBound));
  EXPECT_TRUE(default_everywhere(kMd2));
}

TEST_F(CompanionTest, DrvAutoSelToOneRerunsShowAndDefaultWithoutThePanelAndToZeroDoesNothing) {
  usb.plug("lark");
  set_dword(WSTR("sub_afterinstall"), 1);
  set_dword(WSTR("drvAutoSel"), 0);
  companion();
  ASSERT_TRUE(wait_for([&] { return lines("exist") >= 2 && mixing_visible(true); }, kBound));
  hide_mixing_and_default_the_device();
  set_dword(WSTR("drvAutoSel"), 1);
  EXPECT_TRUE(wait_for([&] { return mixing_visible(true) && default_everywhere(kMd1); }, kBound));
  hide_mixing_and_default_the_device();
  set_dword(WSTR("drvAutoSel"), 0);
  Sleep(1500);
  EXPECT_TRUE(mixing_visible(false));
  EXPECT_EQ(panel_starts(), 0u);
}

TEST_F(CompanionTest, AfterInstallTheFirstStartOnlyWritesAndTheNextStartsThePanelForADeviceWithTwoEndpoints) {
  struct Case {
    const char* plug;
    size_t panels;
  } cases[] = {{"lark", 1}, {"lark --no-inputs", 0}};
  for (auto& c : cases) {
    usb.plug(c.plug);
    delete_value(WSTR("sub_afterinstall"));
    size_t before = panel_starts();
    auto& first = companion();
    ASSERT_TRUE(wait_for([&] { return setting(WSTR("sub_afterinstall")) == 0; }, kBound)) << c.plug;
    ASSERT_TRUE(wait_for([&] { return lines("exist") >= 2; }, kBound));
    EXPECT_EQ(panel_starts(), before) << c.plug;
    EXPECT_NE(text_of("sub.txt").find("qmx_reg__set_dword(SOFTWARE\\Sevrin\\XQ-Lark & XQ-Wren, sub_afterinstall, 0,"),
              std::string::npos);
    ASSERT_EQ(xqt::run_xqsim({"close", "xqvmixsub.exe"}), 0);
    EXPECT_EQ(first.wait(), 0);
    auto& second = companion();
    EXPECT_TRUE(wait_for([&] { return lines("exist") >= 2; }, kBound));
    EXPECT_EQ(panel_starts(), before + c.panels) << c.plug;
    second.stop(SIGKILL);
    usb.cmd("unplug");
  }
}

TEST_F(CompanionTest, ADeviceNodeChangeGivesTwoPresencePasses) {
  usb.plug("lark");
  set_dword(WSTR("sub_afterinstall"), 1);
  companion();
  ASSERT_TRUE(wait_for([&] { return lines("exist") == 2; }, kBound));
  usb.plug("wren");
  EXPECT_TRUE(wait_for([&] { return lines("exist") == 4; }, kBound));
  Sleep(3000);  // the tick counter has passed 7: no third pass
  EXPECT_EQ(lines("exist"), 4u);
}

TEST_F(CompanionTest, ASecondInstanceEndsAtOnceAndCloseEndsTheFirstWithZero) {
  auto& first = companion();
  // The mutex comes before the window that the close is posted to: both must be there.
  ASSERT_TRUE(wait_for([&] {
    HANDLE m = OpenMutexW(SYNCHRONIZE, FALSE, WSTR("XQVMIX_Software_Mixer_Sub"));
    if (m) CloseHandle(m);
    return m != nullptr && FindWindowW(WSTR("xqvmix_softwaremixer_sub_window_class"), nullptr) != nullptr;
  }, kBound));
  EXPECT_EQ(start("xqvmixsub.exe", "second.txt").wait(), 0);
  EXPECT_EQ(xqt::run_xqsim({"close", "xqvmixsub.exe"}), 0);
  EXPECT_EQ(first.wait(), 0);
}

TEST_F(CompanionTest, BadSettingsShortIdsAndAnAbsentVirtualDriverChangeNothingElse) {
  // Values of another type read as missing: 1.
  set_text(WSTR("sub_afterinstall"), WSTR("0"));
  usb.plug("lark --hwid USB\\VID_F5E7&PID_01");  // shorter than a model's id
  usb.plug("wren --id 2 --hwid USB\\VID_0000&PID_0000,USB\\VID_F5E7&PID_0102&MI_00");  // only the first id counts
  ASSERT_EQ(xqt::run_xqsim({"vdev", "stop"}), 0);
  auto before = xq::endpoints::list();
  companion();
  ASSERT_TRUE(wait_for([&] { return setting(WSTR("sub_afterinstall")) == 0; }, kBound));
  ASSERT_TRUE(wait_for([&] { return lines("not exist") >= 2; }, kBound)) << text_of("sub.txt");
  EXPECT_EQ(lines("exist"), 0u);
  EXPECT_EQ(panel_starts(), 0u);
  // A device of the model but no virtual driver: every endpoint step fails (the first absent
  // pass's hiding, this pass's showing), nothing else changes; the device's arrival starts the panel.
  usb.plug("lark --id 3");
  EXPECT_TRUE(wait_for([&] { return lines("exist") >= 2; }, kBound));
  EXPECT_EQ(lines("error"), 8u);
  EXPECT_EQ(lines("ok"), 0u);
  for (auto& e : xq::endpoints::list())
    if (e.adapter == kMd1 || e.adapter == kMd2) {
      EXPECT_EQ(e.state, xq::endpoints::kNotPresent);
    }
  EXPECT_EQ(panel_starts(), 1u);
}

}  // namespace
