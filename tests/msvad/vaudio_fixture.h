// The virtual audio device stand-in of the test's own system root (and the USB
// one beside it), the xqsim programs that play into and record from it, and
// the error lines the virtual audio device API prints.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "msvad/xqagent_wdm_api.h"
#include "platform/sysroot.h"
#include "tests/platform/device_fixture.h"

extern char** environ;

namespace xqt {

// Standard output of this process while it lives, read back as text.
class StdoutCapture {
 public:
  StdoutCapture() {
    std::fflush(stdout);
    path_ = std::string(std::getenv("XQ_SYSTEM_ROOT")) + "/stdout-" + std::to_string(counter()++) + ".txt";
    int fd = open(path_.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    saved_ = dup(1);
    dup2(fd, 1);
    close(fd);
  }
  ~StdoutCapture() { restore(); }
  std::string text() {
    std::fflush(stdout);
    std::ifstream in(path_);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  void restore() {
    if (saved_ < 0) return;
    std::fflush(stdout);
    dup2(saved_, 1);
    close(saved_);
    saved_ = -1;
  }

 private:
  static int& counter() {
    static int n = 0;
    return n;
  }
  std::string path_;
  int saved_ = -1;
};

inline std::string error_line(int step) { return "xqagent_wdm_api:" + std::to_string(step) + ":ERROR:\n"; }

// Waits until `done` holds, polling every 10 ms; false after `ms`.
inline bool wait_for(const std::function<bool()>& done, int ms = 10000) {
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// A child process of the test's system root (xqsim unless another program is
// named), ended on every path.
class Xqsim {
 public:
  explicit Xqsim(const std::vector<std::string>& args, const std::string& out = "", std::string program = "") {
    if (program.empty()) program = devkit::program_dir() + "/xqsim";
    std::vector<char*> argv{const_cast<char*>(program.c_str())};
    for (auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    if (!out.empty()) {
      posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      posix_spawn_file_actions_adddup2(&fa, 1, 2);
    }
    if (posix_spawn(&pid_, program.c_str(), &fa, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
  }
  ~Xqsim() { stop(SIGKILL); }
  // Waits for the exit code (-1 on time-out: killed).
  int wait(int ms = 30000) {
    if (pid_ <= 0) return -1;
    int status = 0;
    for (int waited = 0; waited < ms; waited += 5) {
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      usleep(5000);
    }
    stop(SIGKILL);
    return -1;
  }
  void stop(int sig) {
    if (pid_ <= 0) return;
    kill(pid_, sig);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
};

inline int run_xqsim(const std::vector<std::string>& args, std::string* output = nullptr) {
  std::string out = std::string(std::getenv("XQ_SYSTEM_ROOT")) + "/xqsim-out.txt";
  int rc = Xqsim(args, out).wait();
  if (output) {
    std::ifstream in(out);
    std::stringstream s;
    s << in.rdbuf();
    *output = s.str();
  }
  return rc;
}

// What the machine keeps between tests of one program: the endpoint store, a
// registered policy server of a test's own. Each test starts without them.
inline void forget_endpoint_state() {
  std::remove((std::string(std::getenv("XQ_SYSTEM_ROOT")) + "/endpoints.txt").c_str());
  RegDeleteTreeW(HKEY_CLASSES_ROOT, WSTR("CLSID\\{294935CE-F637-4E7C-A41B-AB255460B862}"));
  RegDeleteTreeW(HKEY_CURRENT_USER, WSTR("Software\\XQTest"));
}

class VaudioTest : public ::testing::Test {
 public:
  void SetUp() override {
    forget_endpoint_state();
    std::string error;
    ASSERT_TRUE(vaudio.start(&error)) << error;
  }
  void TearDown() override {
    for (HANDLE h : handles)
      if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
    vaudio.stop();
    usb.stop();
  }
  HANDLE open(int index) {
    HANDLE h = open_mixing_device_asio(index);
    handles.push_back(h);
    return h;
  }
  StandIn vaudio{"vaudio", "xq-vaudio", "stop"};
  StandIn usb;
  std::vector<HANDLE> handles;
};

inline uint32_t u32_at(const BYTE* p, size_t at) {
  uint32_t v;
  std::memcpy(&v, p + at, 4);
  return v;
}
inline uint16_t u16_at(const BYTE* p, size_t at) {
  uint16_t v;
  std::memcpy(&v, p + at, 2);
  return v;
}

}  // namespace xqt
