// The engine's debug mode through its standard input and output, as a console
// user drives it: switches, the status after every line, the help for an
// unknown command, the registry watch's rate in the log, and `xqsim close`.
#include <gtest/gtest.h>

#include <string>

#include "common/device_settings.h"
#include "platform/sysroot.h"
#include "tests/mixer/console_engine.h"
#include "tests/mixer/engine_install.h"

namespace {

using namespace xqt::engine;

int xqsim(const std::string& args) {
  WCHAR self[1024];
  DWORD n = GetModuleFileNameW(nullptr, self, 1024);
  std::string bin;
  xq::sysroot::to_linux_path(xqt::wstring(self, n), &bin);
  bin = bin.substr(0, bin.find_last_of('/') + 1);
  return std::system(("\"" + bin + "xqsim\" " + args + " >/dev/null").c_str()) == 0 ? 0 : 1;
}

TEST(EngineConsole, CommandsSwitchTheMixAndTheStatusFollowsEveryLine) {
  install_engine();
  ConsoleEngine engine;
  std::string started = engine.until("registry_watch_thread watching, rate:44100");
  ASSERT_NE(started.find("xqvmix_popup \"Sound Engine started\""), std::string::npos) << started;

  engine.send("s0\n");
  std::string status = engine.until("stored buffer size ... play:0 rec:0\n stored buffer size ... play:0 rec:0\n");
  EXPECT_NE(status.find(" mic:MONO\n"), std::string::npos) << status;
  EXPECT_NE(status.find(" loopback:OFF\n ext_effect:ON\n"), std::string::npos) << status;
  EXPECT_NE(status.find(" micmonitoring:1\n"), std::string::npos) << status;

  engine.send("m2\n");  // a known letter with neither 0 nor 1 changes nothing
  status = engine.until(" vaudio_state ... mixer:0, vasio:0, vwdm:0 \n");
  EXPECT_NE(status.find(" micmonitoring:1\n"), std::string::npos) << status;
  EXPECT_EQ(status.find("unsupported"), std::string::npos) << status;

  engine.send("w1\n");
  status = engine.until(" ms:");
  EXPECT_NE(status.find(" loopback:ON\n"), std::string::npos) << status;

  engine.send("x\n");
  status = engine.until(" loopback:");
  EXPECT_NE(status.find("unsupported command.\n"
                        "小文字の a [return] : ステータス表示\n"
                        "w0, w1 [return] : mode(broadcast, daw)きりかえ\n"
                        "q0, q1 [return] : asio(OFF, ON)きりかえ\n"
                        "s0, s1 [return] : mic in(mono, stereo)きりかえ\n"
                        "o0, o1 [return] : 最終output(mono, stereo)きりかえ\n"
                        "m0, m1 [return] : mic monitor出力(OFF, ON)きりかえ\n"),
            std::string::npos)
      << status;

  // The registry watch: a new rate reaches the window.
  HKEY k;
  ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, DEVICE_SETTINGS_KEY_PATH, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &k,
                            nullptr),
            ERROR_SUCCESS);
  DWORD rate = 88200;
  RegSetValueExW(k, kSettingSamplingRate.name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&rate), sizeof rate);
  RegCloseKey(k);
  std::string log = engine.until("WndProc rate:88200");
  EXPECT_NE(log.find("WndProc rate:88200"), std::string::npos) << log;

  // The clean stop, as taskkill without /F: threads joined, exit code 0.
  ASSERT_EQ(xqsim("close xqvmix.exe"), 0);
  log = engine.until("message loop ended");
  EXPECT_NE(log.find("registry watch: ended"), std::string::npos) << log;
  EXPECT_NE(log.find("debug pipe: ended"), std::string::npos) << log;
  EXPECT_EQ(engine.wait_exit(), 0);
  EXPECT_FALSE(mutex_exists());
}

}  // namespace
