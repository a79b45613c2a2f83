// A hive file of the system root's registry/ folder, shared by every process.
//
// Readers keep a parsed copy and re-read the file only when its header shows a
// new generation (or a new file). Writers take an flock on the hive's lock file,
// bring the copy up to date, change it, write a new file and rename() it over
// the old one, so no process ever sees half a write and no write is lost.
// After each commit the machine-wide change word is bumped and woken, which
// is what RegNotifyChangeKeyValue waits on in every process.
#pragma once

#include <atomic>
#include <mutex>
#include <string>

#include "platform/internal/hive.h"
#include "platform/winerror.h"

namespace xq::hive {

enum class HiveId { Machine = 0, User = 1 };

// Declared before Store, which uses it.
void wake_change_waiters();

class Store {
 public:
  static Store& get(HiveId id);

  // Runs fn(const Tree&) on an up-to-date copy and returns its result.
  template <class F>
  DWORD read(F&& fn) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (DWORD e = refresh(false)) return e;
    return fn(static_cast<const Tree&>(tree_));
  }

  // Runs fn(Tree&, uint64_t gen, bool* changed) under the file lock on an
  // up-to-date copy; `gen` is the generation the change will carry. When fn sets
  // *changed the tree is written out. fn must leave the tree untouched when it
  // fails.
  template <class F>
  DWORD write(F&& fn) {
    DWORD result;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      FileLock file_lock;
      if (DWORD e = lock_file(&file_lock)) return e;
      if (DWORD e = refresh(true)) return e;
      try {
        bool changed = false;
        result = fn(tree_, tree_.gen + 1, &changed);
        if (result != ERROR_SUCCESS || !changed) return result;
        if (DWORD e = commit()) return e;
      } catch (...) {
        valid_ = false;  // a change may be half made: reload what is on disk
        throw;
      }
    }
    wake_change_waiters();
    return result;
  }

  const std::string& path() const { return path_; }

 private:
  struct FileLock {
    int fd = -1;
    ~FileLock();
  };

  Store(HiveId id, const char* file_name);
  DWORD lock_file(FileLock* lock);
  DWORD refresh(bool have_file_lock);
  DWORD load_from(int fd, bool have_file_lock, bool* retry);
  DWORD commit();
  bool set_aside(const std::string& why);
  void reset_to_base();

  HiveId id_;
  std::string dir_;
  std::string path_;
  std::string lock_path_;
  std::mutex mutex_;
  Tree tree_;
  bool valid_ = false;     // tree_ matches the file described by the stamp below
  bool have_file_ = false;  // false: no hive file yet, tree_ is the base tree
  uint64_t dev_ = 0, ino_ = 0;
};

// The machine-wide word that changes after every commit of any hive (a futex in shared memory).
std::atomic<uint32_t>* change_word();
// wake_change_waiters() bumps and wakes it (also used to wake waiters of this process).

// A random non-zero id for a new key.
uint64_t new_key_id();

}  // namespace xq::hive
