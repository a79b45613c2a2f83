// `xqsim install-device`: Windows' device installer with the installed
// co-installer, for a plugged XQ-Lark or XQ-Wren.
#include <fstream>

#include "tests/msvad/vaudio_fixture.h"

namespace {

class DevinstallTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    ASSERT_TRUE(usb.start(&error)) << error;
    std::string out;
    ASSERT_EQ(xqt::run_xqsim({"install", devkit::program_dir()}, &out), 0) << out;
  }
  void TearDown() override {
    xqt::run_xqsim({"vdev", "stop"});
    usb.stop();
  }
  std::string root() { return std::getenv("XQ_SYSTEM_ROOT"); }
  xqt::StandIn usb;
};

std::string chosen(const std::string& out) {
  size_t at = out.find("chosen: ");
  return at == std::string::npos ? "" : out.substr(at + 11, out.find('\n', at) - at - 11);
}

TEST_F(DevinstallTest, ThePackagesDriverWinsOnlyWithTheCoinstaller) {
  struct Case {
    const char* model;
    std::vector<std::string> options;
    std::string choice;
  } cases[] = {
      {"lark", {}, "Orlune Corporation | XQ-Lark | Orlune Corporation"},
      {"wren", {}, "Orlune Corporation | XQ-Wren | Orlune Corporation"},
      {"lark", {"--no-coinstaller"}, "(Generic USB Audio) | USB Audio Device | Microsoft"},
      {"wren", {"--class"}, "Orlune Corporation | XQ-Wren | Orlune Corporation"},
  };
  for (auto& c : cases) {
    usb.plug(c.model);
    std::vector<std::string> args{"install-device"};
    args.insert(args.end(), c.options.begin(), c.options.end());
    std::string out;
    EXPECT_EQ(xqt::run_xqsim(args, &out), 0) << out;
    EXPECT_EQ(chosen(out), c.choice) << c.model << "\n" << out;
    usb.cmd("unplug");
  }
  std::ifstream log(root() + "/devinstall.log");
  std::string text((std::istreambuf_iterator<char>(log)), std::istreambuf_iterator<char>());
  EXPECT_NE(text.find("rank 0xFFFFFFFF"), std::string::npos);
}

TEST_F(DevinstallTest, AListWithoutThePackagesDriverKeepsEveryRank) {
  usb.plug("lark");
  std::string list = root() + "/drivers.txt";
  {
    std::ofstream f(list);
    f << "# two foreign drivers\n"
         "(Generic USB Audio)|USB Audio Device|Microsoft|06/21/2006|10.0.19041.1|0x00FF2001\n"
         "Other Maker|Lark Compatible|Other Maker|01/02/2023|1.0.0.0|0x00FF0001\n";
  }
  std::string out;
  EXPECT_EQ(xqt::run_xqsim({"install-device", "--drivers", list}, &out), 0) << out;
  EXPECT_EQ(out.find("0xFFFFFFFF"), std::string::npos) << out;
  EXPECT_EQ(chosen(out), "Other Maker | Lark Compatible | Other Maker") << out;
  // The package's driver among them, newer but ranked alike: the co-installer still decides.
  {
    std::ofstream f(list, std::ios::app);
    f << "Orlune Corporation|XQ-Lark|Orlune Corporation|05/20/2024|2.13.0.81|0xFF000001\n";
  }
  EXPECT_EQ(xqt::run_xqsim({"install-device", "--drivers", list}, &out), 0) << out;
  EXPECT_EQ(chosen(out), "Orlune Corporation | XQ-Lark | Orlune Corporation") << out;
  // A failing rank update: the installation goes on with the ranks as they were.
  EXPECT_EQ(xqt::run_xqsim({"install-device", "--fail", "SetupDiSetDriverInstallParamsA"}, &out), 0) << out;
  EXPECT_EQ(chosen(out), "(Generic USB Audio) | USB Audio Device | Microsoft") << out;
}

TEST_F(DevinstallTest, AMalformedDriverFileIsReportedByLineBeforeAnythingRuns) {
  usb.plug("wren");
  std::string list = root() + "/bad.txt";
  {
    std::ofstream f(list);
    f << "Orlune Corporation|XQ-Wren|Orlune Corporation|05/20/2024|2.13.0.81|1\n"
         "Orlune Corporation|XQ-Wren|Orlune|13/40/2024|2.13|x\n";
  }
  std::string out;
  EXPECT_EQ(xqt::run_xqsim({"install-device", "--drivers", list}, &out), 2);
  EXPECT_NE(out.find("line 2"), std::string::npos) << out;
  EXPECT_EQ(out.find("installing"), std::string::npos) << out;
  usb.cmd("unplug");
  EXPECT_EQ(xqt::run_xqsim({"install-device"}, &out), 1);
  EXPECT_NE(out.find("no device is plugged"), std::string::npos) << out;
}

}  // namespace
