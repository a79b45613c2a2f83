// launch_program's existence checks: a missing program or folder is shown in
// a message box (the simulated machine's messages.log) and nothing starts.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

#include "common/launcher.h"
#include "common/xq_names.h"
#include "platform/sysroot.h"
#include "tests/common/popup_records.h"

namespace {

using namespace xqt::popup;

std::string message_boxes() {
  std::ifstream in(xq::sysroot::root() + "/messages.log");
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(LaunchCheck, AMissingProgramOrFolderIsShownAndNothingStarts) {
  install(WSTR("xqvinfo.exe"), WSTR("xqvinfo.exe"));
  clear_starts();
  const std::basic_string<WCHAR> program = std::basic_string<WCHAR>(xq_names::kInstallFolder) + WSTR("xqvinfo.exe");
  EXPECT_EQ(launch_program(WSTR("C:\\Program Files\\missing.exe"), xq_names::kInstallFolder, true),
            static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
  EXPECT_EQ(launch_program(program.c_str(), WSTR("C:\\no such folder\\"), true),
            static_cast<DWORD>(ERROR_PATH_NOT_FOUND));
  const std::string boxes = message_boxes();
  EXPECT_NE(boxes.find("file not found. PathFileExists(C:\\Program Files\\missing.exe) is failed."), std::string::npos)
      << boxes;
  EXPECT_NE(boxes.find("file not found"), std::string::npos);
  EXPECT_NE(boxes.find("PathFileExists(C:\\no such folder\\) is failed."), std::string::npos) << boxes;
  EXPECT_NE(boxes.find("work dir found"), std::string::npos) << boxes;
  Sleep(200);
  EXPECT_TRUE(starts().empty());
}

}  // namespace
