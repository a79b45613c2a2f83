// Named kernel objects: files of the runtime folder, alive while locked.
#include "platform/internal/named.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>

#include "platform/internal/file_locks.h"
#include "platform/sysroot.h"
#include "platform/internal/wide.h"

namespace xq::k {
namespace {

constexpr uint32_t kMagic = 0x4F515851;  // "QXQO"
constexpr size_t kHeaderSize = 4096;
constexpr size_t kStateOffset = 1024;

struct Header {
  uint32_t magic;
  uint32_t type;
  uint32_t name_len;
  uint32_t reserved;
  uint64_t data_size;
  char16_t name[MAX_PATH + 1];
};
static_assert(sizeof(Header) <= kStateOffset);
static_assert(kStateOffset + sizeof(SyncState) <= kHeaderSize);

// Serialises namespace changes: across processes by a lock file, across threads by a mutex.
class NamespaceLock {
 public:
  // Re-entrant: a block may end (and take the lock) while its thread holds it.
  NamespaceLock() {
    mutex().lock();
    if (depth()++ == 0) {
      int fd = lock_fd();
      while (flock(fd, LOCK_EX) != 0 && errno == EINTR) {
      }
    }
  }
  ~NamespaceLock() {
    if (--depth() == 0) flock(lock_fd(), LOCK_UN);
    mutex().unlock();
  }
  static const std::string& dir() {
    static const std::string d = sysroot::runtime_subdir("obj");
    return d;
  }

 private:
  static std::recursive_mutex& mutex() {
    static std::recursive_mutex* m = new std::recursive_mutex;
    return *m;
  }
  static int& depth() {
    thread_local int d = 0;
    return d;
  }
  static int lock_fd() {
    static int fd = [] {
      std::string p = dir() + "/.lock";
      int f = open(p.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
      if (f < 0) {
        std::fprintf(stderr, "xq: cannot open %s: %s\n", p.c_str(), std::strerror(errno));
        std::abort();
      }
      return f;
    }();
    return fd;
  }
};

// This process's open named blocks, so that several handles share one mapping.
std::map<std::u16string, std::weak_ptr<NamedBlock>>& open_blocks() {
  static auto* m = new std::map<std::u16string, std::weak_ptr<NamedBlock>>;
  return *m;
}

uint64_t hash_name(const std::u16string& name) {
  uint64_t h = 1469598103934665603ull;
  for (char16_t c : name) {
    h ^= static_cast<uint8_t>(c & 0xFF);
    h *= 1099511628211ull;
    h ^= static_cast<uint8_t>(c >> 8);
    h *= 1099511628211ull;
  }
  return h;
}

std::string path_for(const std::u16string& name, int probe) {
  char buf[48];
  std::snprintf(buf, sizeof buf, "/%016llx-%d", static_cast<unsigned long long>(hash_name(name)), probe);
  return NamespaceLock::dir() + buf;
}

// True when no process holds the file: it names no living object.
bool unheld(int fd) {
  if (flock(fd, LOCK_EX | LOCK_NB) == 0) return true;
  return false;
}

bool map_block(NamedBlock* b, int fd, uint64_t data_size, void** header, SyncState** state, void** data) {
  void* h = mmap(nullptr, kHeaderSize, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (h == MAP_FAILED) return false;
  *header = h;
  *state = reinterpret_cast<SyncState*>(static_cast<char*>(h) + kStateOffset);
  *data = nullptr;
  if (data_size) {
    void* d = mmap(nullptr, data_size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, kHeaderSize);
    if (d == MAP_FAILED) {
      munmap(h, kHeaderSize);
      return false;
    }
    *data = d;
  }
  (void)b;
  return true;
}

enum class Found { None, Match, OtherType, Collision };

// Looks at the file for `name` at one probe slot. On Match/OtherType returns an
// fd holding LOCK_SH (a living object). Stale files are removed, also those
// whose only holders died and whose locks the kernel has not let go yet: a
// killed holder frees its objects at once, whoever waits for it or not.
Found look(const std::string& path, const std::u16string& name, ObjType type, int* fd_out, uint64_t* size_out) {
  int fd = open(path.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) return Found::None;
  if (unheld(fd) || !locked_by_living(fd)) {
    unlink(path.c_str());
    close(fd);
    return Found::None;
  }
  Header hdr{};
  if (pread(fd, &hdr, sizeof hdr, 0) != static_cast<ssize_t>(sizeof hdr) || hdr.magic != kMagic ||
      hdr.name_len != name.size() || std::memcmp(hdr.name, name.data(), name.size() * sizeof(char16_t)) != 0) {
    close(fd);
    return Found::Collision;
  }
  while (flock(fd, LOCK_SH) != 0 && errno == EINTR) {
  }
  *fd_out = fd;
  *size_out = hdr.data_size;
  return hdr.type == static_cast<uint32_t>(type) ? Found::Match : Found::OtherType;
}

}  // namespace

std::shared_ptr<NamedBlock> adopt_block(int fd, const std::string& path, const std::u16string& name, ObjType type,
                                        uint64_t data_size, DWORD* error) {
  auto b = std::shared_ptr<NamedBlock>(new NamedBlock);
  if (!map_block(b.get(), fd, data_size, &b->header_, &b->state_, &b->data_)) {
    close(fd);
    *error = ERROR_NOT_ENOUGH_MEMORY;
    return nullptr;
  }
  b->fd_ = fd;
  b->path_ = path;
  b->name_ = name;
  b->type_ = type;
  b->data_size_ = data_size;
  open_blocks()[name] = b;
  return b;
}

namespace {

NamedResult find_existing(ObjType type, const std::u16string& name) {
  NamedResult r;
  auto& blocks = open_blocks();
  if (auto it = blocks.find(name); it != blocks.end()) {
    if (auto b = it->second.lock()) {
      if (b->type() != type) {
        r.error = ERROR_INVALID_HANDLE;
        return r;
      }
      r.block = b;
      r.existed = true;
      return r;
    }
  }
  for (int probe = 0; probe < 8; ++probe) {
    std::string path = path_for(name, probe);
    int fd = -1;
    uint64_t size = 0;
    switch (look(path, name, type, &fd, &size)) {
      case Found::None:
        continue;
      case Found::Collision:
        continue;
      case Found::OtherType:
        close(fd);
        r.error = ERROR_INVALID_HANDLE;
        return r;
      case Found::Match:
        r.block = adopt_block(fd, path, name, type, size, &r.error);
        r.existed = r.block != nullptr;
        return r;
    }
  }
  r.error = ERROR_FILE_NOT_FOUND;
  return r;
}

}  // namespace

NamedBlock::~NamedBlock() {
  NamespaceLock lock;
  auto& blocks = open_blocks();
  if (auto it = blocks.find(name_); it != blocks.end() && it->second.expired()) blocks.erase(it);
  if (data_) munmap(data_, data_size_);
  if (header_) munmap(header_, kHeaderSize);
  if (fd_ >= 0) {
    // The last holder anywhere removes the name.
    if (unheld(fd_)) unlink(path_.c_str());
    close(fd_);
  }
}

uint64_t NamedBlock::data_offset() { return kHeaderSize; }

NameCheck check_object_name(const WCHAR* name, std::u16string* stripped) {
  stripped->clear();
  if (!name || !*name) return NameCheck::Unnamed;
  std::u16string_view v = wview(name);
  if (v.size() > MAX_PATH) return NameCheck::TooLong;
  // One session: the global and local namespaces are the same here.
  for (std::u16string_view prefix : {std::u16string_view(u"Global\\"), std::u16string_view(u"Local\\")}) {
    if (v.size() >= prefix.size() && v.substr(0, prefix.size()) == prefix) {
      v.remove_prefix(prefix.size());
      break;
    }
  }
  if (v.empty()) return NameCheck::BadPath;
  if (v.find(u'\\') != std::u16string_view::npos) return NameCheck::BadPath;
  stripped->assign(v);
  return NameCheck::Ok;
}

NamedResult named_open(ObjType type, const std::u16string& name) {
  NamespaceLock lock;
  return find_existing(type, name);
}

namespace {

// Objects of killed holders under names nobody looks up again: the first
// create of each process clears them away, so the folder does not grow.
void sweep_unheld_once() {
  static bool swept = false;
  if (swept) return;
  swept = true;
  DIR* d = opendir(NamespaceLock::dir().c_str());
  if (!d) return;
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] == '.') continue;
    const std::string path = NamespaceLock::dir() + "/" + e->d_name;
    int fd = open(path.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) continue;
    if (unheld(fd)) unlink(path.c_str());
    close(fd);
  }
  closedir(d);
}

}  // namespace

NamedResult named_create(ObjType type, const std::u16string& name, uint64_t data_size,
                         void (*init)(SyncState*, const void*), const void* init_arg) {
  NamespaceLock lock;
  sweep_unheld_once();
  NamedResult r = find_existing(type, name);
  if (r.block || r.error != ERROR_FILE_NOT_FOUND) return r;
  r.error = ERROR_SUCCESS;
  for (int probe = 0; probe < 8; ++probe) {
    std::string path = path_for(name, probe);
    int fd = open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) {
      if (errno == EEXIST) continue;  // a collision slot: try the next
      r.error = errno == ENOSPC ? ERROR_NOT_ENOUGH_MEMORY : ERROR_ACCESS_DENIED;
      return r;
    }
    if (ftruncate(fd, static_cast<off_t>(kHeaderSize + data_size)) != 0) {
      close(fd);
      unlink(path.c_str());
      r.error = ERROR_NOT_ENOUGH_MEMORY;
      return r;
    }
    flock(fd, LOCK_SH);
    Header hdr{};
    hdr.magic = kMagic;
    hdr.type = static_cast<uint32_t>(type);
    hdr.name_len = static_cast<uint32_t>(name.size());
    hdr.data_size = data_size;
    std::memcpy(hdr.name, name.data(), name.size() * sizeof(char16_t));
    if (pwrite(fd, &hdr, sizeof hdr, 0) != static_cast<ssize_t>(sizeof hdr)) {
      close(fd);
      unlink(path.c_str());
      r.error = ERROR_NOT_ENOUGH_MEMORY;
      return r;
    }
    r.block = adopt_block(fd, path, name, type, data_size, &r.error);
    if (!r.block) {
      unlink(path.c_str());
      return r;
    }
    SyncState* s = r.block->state();
    s->type.store(static_cast<uint32_t>(type));
    if (init) init(s, init_arg);
    r.existed = false;
    return r;
  }
  r.error = ERROR_ALREADY_EXISTS;
  return r;
}

}  // namespace xq::k
