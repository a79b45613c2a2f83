// A program of the build folder run through the shell, as a user types it,
// with what it printed on both streams. Linux only (POSIX shell and popen).
#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>

namespace xqt {

struct ProgramOutput {
  int code = -1;  // the exit code; -1 when it did not run or did not exit
  std::string text;
};

// Runs `program` (a file beside the test program) with `args` (shell words).
inline ProgramOutput run_with_output(const std::string& program, const std::string& args) {
  char self[4096];
  ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) return {-1, "no program path"};
  std::string dir(self, static_cast<size_t>(n));
  dir = dir.substr(0, dir.find_last_of('/') + 1);
  FILE* p = popen(("'" + dir + program + "' " + args + " 2>&1").c_str(), "r");
  if (!p) return {-1, "popen failed"};
  ProgramOutput out;
  char buf[4096];
  size_t got;
  while ((got = fread(buf, 1, sizeof buf, p)) > 0) out.text.append(buf, got);
  int status = pclose(p);
  out.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return out;
}

}  // namespace xqt
