// The shared block of unnamed events' states: fixed-size cells in a memfd.
#include "platform/internal/event_pool.h"

#include <sys/mman.h>
#include <unistd.h>

#include <mutex>
#include <new>
#include <vector>

namespace xq::k::event_pool {
namespace {

constexpr size_t kCell = 64;
constexpr size_t kCells = 16384;  // 1 MiB of address space, touched as used
static_assert(sizeof(SyncState) <= kCell);

enum : uint8_t { kUnused = 0, kTaken = 1, kLent = 2, kRetired = 3 };

class Pool {
 public:
  SyncState* take() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!ready()) return nullptr;
    uint32_t index;
    if (!free_.empty()) {
      index = free_.back();
      free_.pop_back();
    } else if (next_ < kCells) {
      index = next_++;
    } else {
      return nullptr;
    }
    marks_[index] = kTaken;
    return new (base_ + static_cast<size_t>(index) * kCell) SyncState{};
  }

  void give_back(SyncState* s) {
    std::lock_guard<std::mutex> lock(mutex_);
    uint32_t index;
    if (!index_of(s, &index)) return;
    if (marks_[index] == kLent) {
      marks_[index] = kRetired;
      return;
    }
    try {
      free_.push_back(index);
      marks_[index] = kUnused;
    } catch (const std::bad_alloc&) {
      marks_[index] = kRetired;
    }
  }

  bool lend(SyncState* s, uint32_t* offset, int* fd) {
    std::lock_guard<std::mutex> lock(mutex_);
    uint32_t index;
    if (!index_of(s, &index) || marks_[index] == kUnused || marks_[index] == kRetired) return false;
    marks_[index] = kLent;
    *offset = static_cast<uint32_t>(index * kCell);
    *fd = fd_;
    return true;
  }

 private:
  bool ready() {
    if (base_) return true;
    if (failed_) return false;
    failed_ = true;
    int fd = memfd_create("xq-events", MFD_CLOEXEC);
    if (fd < 0) return false;
    void* p = MAP_FAILED;
    if (ftruncate(fd, static_cast<off_t>(kCell * kCells)) == 0)
      p = mmap(nullptr, kCell * kCells, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (p == MAP_FAILED) {
      close(fd);
      return false;
    }
    try {
      marks_.assign(kCells, kUnused);
      free_.reserve(256);
    } catch (const std::bad_alloc&) {
      munmap(p, kCell * kCells);
      close(fd);
      return false;
    }
    fd_ = fd;
    base_ = static_cast<char*>(p);
    failed_ = false;
    return true;
  }

  bool index_of(SyncState* s, uint32_t* index) const {
    const char* p = reinterpret_cast<const char*>(s);
    if (!base_ || p < base_ || p >= base_ + kCell * kCells) return false;
    *index = static_cast<uint32_t>(static_cast<size_t>(p - base_) / kCell);
    return true;
  }

  std::mutex mutex_;
  char* base_ = nullptr;
  int fd_ = -1;
  bool failed_ = false;
  uint32_t next_ = 0;
  std::vector<uint8_t> marks_;
  std::vector<uint32_t> free_;
};

Pool& pool() {
  static Pool* p = new Pool;  // never destroyed: events may end during exit
  return *p;
}

}  // namespace

SyncState* take() { return pool().take(); }
void give_back(SyncState* state) { pool().give_back(state); }
bool lend(SyncState* state, uint32_t* offset, int* fd) { return pool().lend(state, offset, fd); }

}  // namespace xq::k::event_pool
