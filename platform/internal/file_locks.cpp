#include "platform/internal/file_locks.h"

#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <cstdio>
#include <cstring>
#include <string>

namespace xq::k {
namespace {

struct LockLine {
  long pid = 0;
  unsigned major = 0, minor = 0;
  unsigned long inode = 0;
};

// Calls `fn` for every held lock of the table (waiters left out) until it returns true; false without a table.
template <class Fn>
bool each_lock(Fn fn) {
  FILE* f = std::fopen("/proc/locks", "re");
  if (!f) return false;
  char line[256];
  while (std::fgets(line, sizeof line, f)) {
    // "N: FLOCK  ADVISORY  READ  PID MAJ:MIN:INODE START END"; a waiter's line has "->" first.
    const char* at = std::strchr(line, ':');
    if (!at) continue;
    char kind[16];
    LockLine l;
    int n = std::sscanf(at + 1, " %15s %*s %*s %ld %x:%x:%lu", kind, &l.pid, &l.major, &l.minor, &l.inode);
    if (n < 2 || std::strcmp(kind, "->") == 0) continue;
    if (fn(l, n == 5)) break;
  }
  std::fclose(f);
  return true;
}

// A process that exists and is not a zombie.
bool living(long pid) {
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%ld/stat", pid);
  FILE* f = std::fopen(path, "re");
  if (!f) return false;
  char buf[512];
  size_t n = std::fread(buf, 1, sizeof buf - 1, f);
  std::fclose(f);
  buf[n] = '\0';
  const char* close = std::strrchr(buf, ')');  // the program name may hold blanks and parentheses
  if (!close || close[1] != ' ') return true;
  return close[2] != 'Z' && close[2] != 'X';
}

}  // namespace

bool holds_file_locks(pid_t pid) {
  bool held = false;
  each_lock([&](const LockLine& l, bool) { return held = l.pid == pid; });
  return held;
}

bool locked_by_living(int fd) {
  struct stat st;
  if (fstat(fd, &st) != 0) return true;
  // The table is read in pages, and a line can slip through while locks come
  // and go: only two readings that both show dead holders and no living one
  // count. A reading without any holder means the lock just went (or slipped
  // through): the lock itself is asked again.
  int dead_readings = 0;
  for (int reading = 0; reading < 8 && dead_readings < 2; ++reading) {
    bool living_holder = false, dead_holder = false;
    const bool table = each_lock([&](const LockLine& l, bool has_file) {
      if (!has_file || l.inode != st.st_ino || l.major != major(st.st_dev) || l.minor != minor(st.st_dev)) return false;
      if (l.pid <= 0 || living(l.pid)) living_holder = true;
      else dead_holder = true;
      return living_holder;
    });
    if (!table || living_holder) return true;
    if (dead_holder) {
      ++dead_readings;
    } else if (flock(fd, LOCK_EX | LOCK_NB) == 0) {
      flock(fd, LOCK_UN);
      return false;
    }
  }
  return dead_readings < 2;
}

}  // namespace xq::k
