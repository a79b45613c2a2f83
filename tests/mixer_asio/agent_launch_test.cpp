// The driver and the programs of the install folder: the engine started on
// demand when its mutex is absent, and "ASIO in use" shown through the pop-up
// program while another ASIO program holds the engine.
#include <gtest/gtest.h>

#include <string>

#include "common/launcher.h"
#include "common/xq_names.h"
#include "tests/common/popup_records.h"
#include "tests/mixer_asio/agent_fixture.h"

namespace {

using agentt::Driver;
using namespace xqt::popup;

TEST(AgentLaunch, BusyEngineShowsAsioInUse) {
  install(WSTR("xqvinfo.exe"), WSTR("xqvinfo.exe"));
  set_linger(0);
  clear_starts();
  fake::FakeEngine engine;
  Driver first;
  ASSERT_EQ(first->init(nullptr), ASIOTrue);
  Driver second;
  const DWORD start = GetTickCount();
  EXPECT_EQ(second->init(nullptr), ASIOFalse);
  // Ten tries 100 ms apart: it gives up after about a second, not at once.
  EXPECT_GE(GetTickCount() - start, 900u);
  ASSERT_TRUE(wait_starts(1));
  const std::vector<Start> s = starts();
  ASSERT_EQ(s.size(), 1u);
  EXPECT_EQ(s[0].messages, std::vector<std::string>{"ASIO in use"});
}

TEST(AgentLaunch, AbsentEngineIsStartedFromTheInstallFolder) {
  install(WSTR("fake_xqvmix.exe"), WSTR("xqvmix.exe"));
  const xqt::wstring log = xqt::wstring(xq_names::kInstallFolder) + WSTR("fake_xqvmix.log");
  DeleteFileW(log.c_str());
  {
    Driver d;
    ASSERT_EQ(d->init(nullptr), ASIOTrue);
    int32_t in = 0, out = 0;
    EXPECT_EQ(d->getChannels(&in, &out), ASE_OK);
    EXPECT_EQ(in, 4);
  }
  // It ran in the install folder, under its installed name.
  const std::string bytes = read_text(log);
  xqt::wstring text(reinterpret_cast<const WCHAR*>(bytes.data()), bytes.size() / sizeof(WCHAR));
  CharLowerBuffW(text.data(), static_cast<DWORD>(text.size()));
  xqt::wstring folder = xq_names::kInstallFolder;
  CharLowerBuffW(folder.data(), static_cast<DWORD>(folder.size()));
  const xqt::wstring want = folder + WSTR("xqvmix.exe\n") + folder.substr(0, folder.size() - 1);
  EXPECT_EQ(xqt::to_utf8(text), xqt::to_utf8(want));
  for (DWORD waited = 0; is_process_running(WSTR("xqvmix.exe")) && waited < 30000; waited += 20) Sleep(20);
  EXPECT_FALSE(is_process_running(WSTR("xqvmix.exe")));
}

}  // namespace
