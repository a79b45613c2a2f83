// Hive files: cached reads, locked read-modify-write with atomic replace, and
// damaged files kept aside.
#include "platform/internal/hive_store.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <random>

#include "platform/internal/object.h"
#include "platform/sysroot.h"

namespace xq::hive {
namespace {

bool make_dir(const std::string& path) {
  if (mkdir(path.c_str(), 0700) == 0 || errno == EEXIST) return true;
  if (errno != ENOENT) return false;
  size_t slash = path.find_last_of('/');
  if (slash == 0 || slash == std::string::npos || !make_dir(path.substr(0, slash))) return false;
  return mkdir(path.c_str(), 0700) == 0 || errno == EEXIST;
}

bool read_all(int fd, std::string* out) {
  out->clear();
  char buf[65536];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) return true;
    out->append(buf, static_cast<size_t>(n));
  }
}

bool write_all(int fd, const std::string& text) {
  size_t done = 0;
  while (done < text.size()) {
    ssize_t n = write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

uint64_t random64() {
  static std::mutex m;
  static std::mt19937_64 rng = [] {
    std::random_device rd;
    std::seed_seq seq{rd(), rd(), rd(), rd(), static_cast<unsigned>(getpid()), static_cast<unsigned>(time(nullptr))};
    return std::mt19937_64(seq);
  }();
  std::lock_guard<std::mutex> lock(m);
  return rng();
}

}  // namespace

Store& Store::get(HiveId id) {
  // Never destroyed: other threads and static destructors may still use the registry at exit.
  static Store* const stores[2] = {new Store(HiveId::Machine, "HKLM"), new Store(HiveId::User, "HKCU")};
  return *stores[static_cast<int>(id)];
}

Store::Store(HiveId id, const char* file_name) : id_(id) {
  dir_ = xq::sysroot::root() + "/registry";
  path_ = dir_ + "/" + file_name + ".hive";
  lock_path_ = dir_ + "/" + file_name + ".lock";
  reset_to_base();
  valid_ = false;
}

Store::FileLock::~FileLock() {
  if (fd >= 0) close(fd);  // closing drops the flock
}

DWORD Store::lock_file(FileLock* lock) {
  if (!make_dir(dir_)) {
    std::fprintf(stderr, "xq registry: cannot make %s: %s\n", dir_.c_str(), std::strerror(errno));
    return ERROR_CANTOPEN;
  }
  lock->fd = open(lock_path_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (lock->fd < 0) {
    std::fprintf(stderr, "xq registry: cannot open %s: %s\n", lock_path_.c_str(), std::strerror(errno));
    return ERROR_CANTOPEN;
  }
  while (flock(lock->fd, LOCK_EX) != 0) {
    if (errno != EINTR) return ERROR_CANTOPEN;
  }
  return ERROR_SUCCESS;
}

void Store::reset_to_base() {
  tree_ = base_tree(id_ == HiveId::Machine ? Kind::Machine : Kind::User);
  have_file_ = false;
  valid_ = true;
  dev_ = ino_ = 0;
}

DWORD Store::refresh(bool have_file_lock) {
  // A retry happens only when another process replaced a damaged file meanwhile.
  for (int attempt = 0; attempt < 16; ++attempt) {
    int fd = open(path_.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      if (errno != ENOENT) return ERROR_CANTREAD;
      if (have_file_ || !valid_) reset_to_base();
      return ERROR_SUCCESS;
    }
    bool retry = false;
    DWORD e = load_from(fd, have_file_lock, &retry);
    close(fd);
    if (!retry) return e;
  }
  return ERROR_CANTREAD;
}

DWORD Store::load_from(int fd, bool have_file_lock, bool* retry) {
  struct stat st;
  if (fstat(fd, &st) != 0) return ERROR_CANTREAD;
  char head[512];
  ssize_t n;
  do n = pread(fd, head, sizeof head, 0);
  while (n < 0 && errno == EINTR);
  if (n < 0) return ERROR_CANTREAD;
  uint64_t lineage = 0, gen = 0;
  if (valid_ && have_file_ && static_cast<uint64_t>(st.st_dev) == dev_ && static_cast<uint64_t>(st.st_ino) == ino_ &&
      parse_header(std::string_view(head, static_cast<size_t>(n)), &lineage, &gen) && lineage == tree_.lineage &&
      gen == tree_.gen)
    return ERROR_SUCCESS;  // our copy is current

  std::string text;
  if (!read_all(fd, &text)) return ERROR_CANTREAD;
  Tree parsed;
  std::string why;
  if (parse(text, &parsed, &why)) {
    tree_ = std::move(parsed);
    have_file_ = true;
    valid_ = true;
    dev_ = static_cast<uint64_t>(st.st_dev);
    ino_ = static_cast<uint64_t>(st.st_ino);
    return ERROR_SUCCESS;
  }

  // Damaged. Set it aside under the file lock, and only if the path still names
  // this file (a writer may have replaced it since we opened it).
  FileLock lock;
  if (!have_file_lock) {
    if (DWORD e = lock_file(&lock)) return e;
    struct stat now;
    if (stat(path_.c_str(), &now) != 0 || now.st_ino != st.st_ino || now.st_dev != st.st_dev) {
      *retry = true;
      return ERROR_SUCCESS;
    }
  }
  if (!set_aside(why)) {
    valid_ = false;
    return ERROR_REGISTRY_CORRUPT;
  }
  reset_to_base();
  return ERROR_SUCCESS;
}

bool Store::set_aside(const std::string& why) {
  char stamp[32];
  time_t now = time(nullptr);
  struct tm tm_now;
  localtime_r(&now, &tm_now);
  strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &tm_now);
  std::string aside = path_ + ".damaged-" + stamp;
  for (int i = 2; access(aside.c_str(), F_OK) == 0 && i < 1000; ++i)
    aside = path_ + ".damaged-" + stamp + "-" + std::to_string(i);
  if (rename(path_.c_str(), aside.c_str()) != 0) {
    std::fprintf(stderr, "xq registry: hive file %s is damaged (%s) and cannot be set aside: %s\n", path_.c_str(),
                 why.c_str(), std::strerror(errno));
    return false;
  }
  std::fprintf(stderr, "xq registry: hive file %s is damaged (%s); kept aside as %s; the hive starts empty\n",
               path_.c_str(), why.c_str(), aside.c_str());
  return true;
}

DWORD Store::commit() {
  tree_.gen += 1;
  while (tree_.lineage == 0) tree_.lineage = random64();
  std::string text = serialize(tree_);
  std::string tmp = path_ + ".tmp";
  struct stat st{};
  const char* step = nullptr;
  int err = 0;
  int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) {
    step = "create";
  } else {
    if (!write_all(fd, text)) step = "write";
    else if (fstat(fd, &st) != 0) step = "stat";
    if (step) err = errno;
    if (close(fd) != 0 && !step) step = "close";
  }
  if (!step && rename(tmp.c_str(), path_.c_str()) != 0) step = "rename";
  if (step) {
    if (err == 0) err = errno;
    std::fprintf(stderr, "xq registry: cannot write %s (%s %s): %s\n", path_.c_str(), step, tmp.c_str(),
                 std::strerror(err));
    unlink(tmp.c_str());
    valid_ = false;  // drop the change: the next access reloads what is on disk
    return ERROR_CANTWRITE;
  }
  have_file_ = true;
  valid_ = true;
  dev_ = static_cast<uint64_t>(st.st_dev);
  ino_ = static_cast<uint64_t>(st.st_ino);
  return ERROR_SUCCESS;
}

std::atomic<uint32_t>* change_word() {
  static std::atomic<uint32_t>* const word = []() -> std::atomic<uint32_t>* {
    static std::atomic<uint32_t> local{0};  // only when the shared word cannot be made
    std::string path = xq::sysroot::runtime_subdir("reg") + "/changes";
    int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return &local;
    struct stat st;
    constexpr off_t kSize = 4096;
    if (fstat(fd, &st) != 0 || (st.st_size < kSize && ftruncate(fd, kSize) != 0)) {
      close(fd);
      return &local;
    }
    void* p = mmap(nullptr, kSize, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    close(fd);
    if (p == MAP_FAILED) return &local;
    return static_cast<std::atomic<uint32_t>*>(p);
  }();
  return word;
}

void wake_change_waiters() {
  std::atomic<uint32_t>* w = change_word();
  w->fetch_add(1, std::memory_order_seq_cst);
  xq::k::futex_wake(w);
}

uint64_t new_key_id() {
  for (;;) {
    uint64_t id = random64();
    if (id > 0xFFFF) return id;
  }
}

}  // namespace xq::hive
