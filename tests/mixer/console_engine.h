// The installed engine in debug mode ("msg") with its standard input and
// output on pipes, as a console user runs it. A reader thread takes all it
// prints as it comes, so a test that looks only now and then never stalls
// the engine's loggers on a full pipe.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include "common/xq_names.h"
#include "platform/sysroot.h"

extern char** environ;

namespace xqt::engine {

class ConsoleEngine {
 public:
  ConsoleEngine() {
    std::string exe, folder;
    EXPECT_TRUE(xq::sysroot::to_linux_path(xq_names::kEngineProgram, &exe));
    EXPECT_TRUE(xq::sysroot::to_linux_path(xq_names::kInstallFolder, &folder));
    int in[2], out[2];
    EXPECT_EQ(pipe2(in, O_CLOEXEC), 0);
    EXPECT_EQ(pipe2(out, O_CLOEXEC), 0);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_addchdir_np(&fa, folder.c_str());
    char* argv[] = {exe.data(), const_cast<char*>("msg"), nullptr};
    EXPECT_EQ(posix_spawn(&pid_, exe.c_str(), &fa, nullptr, argv, environ), 0);
    posix_spawn_file_actions_destroy(&fa);
    close(in[0]);
    close(out[1]);
    to_ = in[1];
    reader_ = std::thread([this, from = out[0]] {
      char buf[4096];
      // Programs the engine starts may hold its output open after it ends: look for the stop now and then.
      while (!stop_) {
        pollfd p{from, POLLIN, 0};
        if (poll(&p, 1, 100) == 0) continue;
        ssize_t n = read(from, buf, sizeof buf);
        std::lock_guard<std::mutex> lock(mutex_);
        if (n <= 0) {
          ended_ = true;
          changed_.notify_all();
          break;
        }
        seen_.append(buf, static_cast<size_t>(n));
        changed_.notify_all();
      }
      close(from);
    });
  }
  ~ConsoleEngine() {
    close(to_);
    if (pid_ > 0 && waitpid(pid_, nullptr, WNOHANG) == 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    stop_ = true;
    reader_.join();
  }
  ConsoleEngine(const ConsoleEngine&) = delete;
  ConsoleEngine& operator=(const ConsoleEngine&) = delete;

  pid_t pid() const { return pid_; }
  void send(const std::string& line) {
    ASSERT_EQ(write(to_, line.data(), line.size()), static_cast<ssize_t>(line.size()));
  }
  // Waits until `text` has come (after what was taken before); returns what
  // came up to and including it, or what came with "(timed out) " or "(ended) " before it.
  std::string until(const std::string& text, int ms = 20000) {
    std::unique_lock<std::mutex> lock(mutex_);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    for (;;) {
      size_t at = seen_.find(text, used_);
      if (at != std::string::npos) {
        std::string part = seen_.substr(used_, at + text.size() - used_);
        used_ = at + text.size();
        return part;
      }
      if (ended_) return "(ended) " + seen_.substr(used_);
      if (changed_.wait_until(lock, deadline) == std::cv_status::timeout && seen_.find(text, used_) == std::string::npos)
        return "(timed out) " + seen_.substr(used_);
    }
  }
  // Everything printed so far.
  std::string all() {
    std::lock_guard<std::mutex> lock(mutex_);
    return seen_;
  }
  // The exit code; -1 when it did not end within `ms` (it is killed then) or did not exit normally.
  int wait_exit(int ms = 30000) {
    int status = 0;
    for (int waited = 0; waited <= ms; waited += 10) {
      pid_t r = waitpid(pid_, &status, WNOHANG);
      if (r == pid_) {
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      }
      if (r < 0) return -1;
      usleep(10000);
    }
    return -1;
  }

 private:
  pid_t pid_ = -1;
  int to_ = -1;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::string seen_;
  size_t used_ = 0;
  bool ended_ = false;
  std::atomic<bool> stop_{false};
  std::thread reader_;
};

}  // namespace xqt::engine
