// The settings-panel launcher: it starts the panel from its own folder, also
// while another launcher holds its mutex, and ends with 0 whatever happened.
#include "tests/companion/companion_fixture.h"

namespace {

class LauncherTest : public xqt::CompanionMachine {};

TEST_F(LauncherTest, StartsThePanelInItsOwnFolderEvenWhileAnotherLauncherHoldsTheMutex) {
  EXPECT_EQ(start("xqlarkwrensp.exe", "sp1.txt").wait(), 0);
  ASSERT_TRUE(xqt::wait_for([&] { return panel_starts() == 1; }));
  HANDLE mutex = CreateMutexW(nullptr, FALSE, WSTR("XQ-Fennmoss_Software_Mixer"));
  ASSERT_NE(mutex, nullptr);
  EXPECT_EQ(start("xqlarkwrensp.exe", "sp2.txt").wait(), 0);
  EXPECT_TRUE(xqt::wait_for([&] { return panel_starts() == 2; }));
  CloseHandle(mutex);
  std::ifstream log(folder + "/popups.log");
  std::string line;
  std::getline(log, line);
  // Name, working folder, command line: the quoted program path only.
  EXPECT_NE(line.find("\tC:\\Program Files\\Sevrin\\XQ-Lark & XQ-Wren Mixing Driver"), std::string::npos) << line;
  EXPECT_NE(line.find("\t\"C:\\Program Files\\Sevrin\\XQ-Lark & XQ-Wren Mixing Driver\\XQ-Lark_XQ-Wren_SettingsPanel.exe\""),
            std::string::npos)
      << line;
}

TEST_F(LauncherTest, AMissingPanelGivesTheFailureLineAndNoMessageBox) {
  std::filesystem::remove(folder + "/XQ-Lark_XQ-Wren_SettingsPanel.exe");
  EXPECT_EQ(start("xqlarkwrensp.exe", "sp.txt").wait(), 0);
  EXPECT_EQ(text_of("sp.txt"),
            "failure in CreateProcess(C:\\Program Files\\Sevrin\\XQ-Lark & XQ-Wren "
            "Mixing Driver\\XQ-Lark_XQ-Wren_SettingsPanel.exe, , C:\\Program Files\\Sevrin\\XQ-Lark & XQ-Wren Mixing "
            "Driver\\) :2:\n");
  EXPECT_FALSE(std::filesystem::exists(root() + "/messages.log"));
}

}  // namespace
