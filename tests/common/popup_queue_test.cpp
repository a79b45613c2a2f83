// The pop-up queue and the launcher against the pop-up program's stand-in in
// the install folder: repeated messages, messages that gather while a pop-up
// is shown, the queue's bound, and program starts with blanks and "&" in
// their paths.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/launcher.h"
#include "common/popup_queue.h"
#include "common/xq_names.h"
#include "tests/common/popup_records.h"

namespace {

using namespace xqt::popup;
using Messages = std::vector<std::string>;

class Popups : public ::testing::Test {
 protected:
  void SetUp() override {
    install(WSTR("xqvinfo.exe"), WSTR("xqvinfo.exe"));
    set_linger(0);
    ASSERT_TRUE(wait_starts(0));
    flush_popup_queue();  // forgets any last message of an earlier test
    ASSERT_TRUE(wait_starts(0));
    clear_starts();
  }
};

TEST_F(Popups, AMessageQueuedTwiceInARowIsShownOnceAndAgainAfterAFlush) {
  // The first pop-up stays up, so the repeats meet a running pop-up however
  // the machine schedules this thread.
  set_linger(3000);
  popup_message("Sound Engine started");
  ASSERT_TRUE(wait_recorded(1));
  popup_message("Sound Engine started");  // queued behind the running pop-up
  popup_message("Sound Engine started");  // still the last message: left out
  set_linger(0);
  ASSERT_TRUE(wait_starts(1));
  flush_popup_queue();  // shows the one queued copy
  ASSERT_TRUE(wait_starts(2));
  flush_popup_queue();  // nothing queued: the last message is forgotten
  popup_message("Sound Engine started");
  ASSERT_TRUE(wait_starts(3));
  std::vector<Start> s = starts();
  ASSERT_EQ(s.size(), 3u);
  for (const Start& one : s) EXPECT_EQ(one.messages, Messages{"Sound Engine started"});
  // The program path quoted, each message in its quotes followed by a blank.
  char program[1024];
  narrow_text(xq_names::kPopupProgram, program, sizeof program);
  EXPECT_EQ(s[0].command, std::string("\"") + program + "\" \"Sound Engine started\" ");
  EXPECT_EQ(s[0].program, "xqvinfo.exe");
  // The working folder is the starting program's own folder.
  WCHAR own[1024];
  own_folder(own, 1024);
  char folder[1024];
  narrow_text(own, folder, sizeof folder);
  std::string recorded = s[0].folder;
  if (!recorded.empty() && recorded.back() != '\\') recorded += '\\';
  EXPECT_EQ(recorded, folder);
}

TEST_F(Popups, MessagesGatherWhileThePopupRunsAndAreShownTogether) {
  set_linger(3000);
  popup_message("first");
  ASSERT_TRUE(wait_recorded(1));  // shown, and running for a while yet
  set_linger(0);
  popup_message("WDM PLAYBACK Sampling rate mismatch");
  popup_message("WDM REC Sampling rate mismatch");
  popup_message("WDM REC Sampling rate mismatch");  // the same as the last: left out
  flush_popup_queue();                               // still running: stays queued
  ASSERT_TRUE(wait_starts(1));
  EXPECT_EQ(starts().size(), 1u);
  flush_popup_queue();
  ASSERT_TRUE(wait_starts(2));
  std::vector<Start> s = starts();
  ASSERT_EQ(s.size(), 2u);
  EXPECT_EQ(s[0].messages, Messages{"first"});
  EXPECT_EQ(s[1].messages, (Messages{"WDM PLAYBACK Sampling rate mismatch", "WDM REC Sampling rate mismatch"}));
}

TEST_F(Popups, TheQueueHoldsWholeMessagesUpToItsBound) {
  set_linger(3000);
  popup_message("hold");  // shows at once and keeps the pop-up running
  ASSERT_TRUE(wait_recorded(1));
  set_linger(0);
  // 4096 bytes exactly: 40 messages of 99 characters (102 bytes each with
  // quotes and blank) and one of 13 (16 bytes).
  Messages queued;
  for (int i = 0; i < 40; ++i) {
    std::string m = std::to_string(100 + i) + std::string(96, 'x');
    popup_message(m.c_str());
    queued.push_back(m);
  }
  const std::string last = "last-one-fits";
  popup_message(last.c_str());
  queued.push_back(last);
  popup_message("no room");  // left out whole, never cut
  ASSERT_TRUE(wait_starts(1));
  flush_popup_queue();
  ASSERT_TRUE(wait_starts(2));
  std::vector<Start> s = starts();
  ASSERT_EQ(s.size(), 2u);
  EXPECT_EQ(s[1].messages, queued);
}

struct LaunchCase {
  const char* name;
  const WCHAR* program;
  const WCHAR* folder;
  DWORD result;
};

TEST_F(Popups, LaunchProgramStartsByFullPathInTheGivenFolderAndReportsTheError) {
  const std::basic_string<WCHAR> program = std::basic_string<WCHAR>(xq_names::kInstallFolder) + WSTR("xqvinfo.exe");
  const std::basic_string<WCHAR> odd = WSTR("C:\\odd & folder\\with blanks\\");
  const std::basic_string<WCHAR> missing = std::basic_string<WCHAR>(xq_names::kInstallFolder) + WSTR("missing.exe");
  make_folders(odd);
  const std::vector<LaunchCase> cases = {
      {"check off, program there", program.c_str(), odd.c_str(), 0},
      {"check on, program and folder there", program.c_str(), xq_names::kInstallFolder, 0},
      {"no folder given: the own folder", program.c_str(), nullptr, 0},
      {"check off, program missing", missing.c_str(), odd.c_str(), ERROR_FILE_NOT_FOUND},
      {"check off, its folder missing", WSTR("C:\\no such\\program.exe"), odd.c_str(), ERROR_PATH_NOT_FOUND},
  };
  size_t expected_starts = 0;
  for (const LaunchCase& c : cases) {
    EXPECT_EQ(launch_program(c.program, c.folder, c.folder == xq_names::kInstallFolder), c.result) << c.name;
    if (c.result == 0) {
      ASSERT_TRUE(wait_starts(++expected_starts)) << c.name;
    }
  }
  std::vector<Start> s = starts();
  ASSERT_EQ(s.size(), 3u);
  char quoted[1024];
  narrow_text(program.c_str(), quoted, sizeof quoted);
  EXPECT_EQ(s[0].command, std::string("\"") + quoted + "\"");
  EXPECT_TRUE(s[0].messages.empty());
  EXPECT_EQ(s[0].folder.rfind("C:\\odd & folder\\with blanks", 0), 0u) << s[0].folder;
}

}  // namespace
