// Processes: CreateProcessW on posix_spawn, process objects whose end one
// watcher thread notices through pidfds, the process list of the simulated
// machine, the environment and consoles.
//
// The process list: every process that loads this library keeps one file in
// the runtime folder's "proc" folder, named by its pid and flock'ed for its
// whole life, so an entry left by a killed process is seen (unlocked) and
// removed by whoever finds it. A child started by CreateProcessW gets its entry
// from the parent, made and locked before the spawn and inherited as an open
// descriptor, so it is listed as soon as CreateProcessW returns, as on Windows,
// even when the program is not one of ours. The entry also carries the
// process's full 32-bit exit code, which Linux exit statuses cut to 8 bits.
#include "platform/process.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/epoll.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/pidfd.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/cmdline.h"
#include "platform/internal/api_result.h"
#include "platform/internal/file_locks.h"
#include "platform/internal/object.h"
#include "platform/internal/proc.h"
#include "platform/internal/thread_ctx.h"
#include "platform/internal/wide.h"
#include "platform/module.h"
#include "platform/sysroot.h"
#include "platform/thread.h"

#ifndef P_PIDFD
#define P_PIDFD 3
#endif

extern char** environ;

namespace xq::k {
namespace {

const HANDLE kCurrentProcess = reinterpret_cast<HANDLE>(static_cast<intptr_t>(-1));

// What another process's main program answers as its module handle (not an address we can use).
const HMODULE kForeignMainModule = reinterpret_cast<HMODULE>(static_cast<uintptr_t>(0x140000000ull));

// Exit code of a process that was not our child and ended without leaving one
// (killed by a signal, or _exit without ExitProcess).
constexpr DWORD kUnknownExitCode = 255;

// The process list ------------------------------------------------------------------

constexpr uint32_t kRecordMagic = 0x50515843u;
enum RecordState : uint32_t { kRunning = 0, kExited = 1, kTerminated = 2 };
struct Record {
  uint32_t magic;
  uint32_t pid;
  uint32_t state;
  uint32_t exit_code;
  uint32_t handles;  // the owner's open layer handles, kept current through a shared mapping
};

std::string proc_dir() { return xq::sysroot::runtime_subdir("proc"); }

bool same_file(int fd, const char* path) {
  struct stat a, b;
  return fstat(fd, &a) == 0 && stat(path, &b) == 0 && a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Opens (creating it) and locks an entry. Whoever finds an entry unlocked may
// remove it, so once locked the name must still lead to our file.
int lock_entry(const std::string& path) {
  for (int attempt = 0; attempt < 1000; ++attempt) {
    int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return -1;
    if (flock(fd, LOCK_EX | LOCK_NB) == 0 && same_file(fd, path.c_str())) return fd;
    close(fd);
    sched_yield();
  }
  return -1;
}

void write_record(int fd, uint32_t pid) {
  Record r{kRecordMagic, pid, kRunning, 0, 0};
  [[maybe_unused]] ssize_t n = pwrite(fd, &r, sizeof r, 0);
}

// The pid alone: the state may already hold an exit code (a child quicker than its parent).
void write_pid(int fd, uint32_t pid) {
  [[maybe_unused]] ssize_t n = pwrite(fd, &pid, sizeof pid, offsetof(Record, pid));
}

void write_exit(int fd, uint32_t state, uint32_t code) {
  [[maybe_unused]] ssize_t n = pwrite(fd, &code, sizeof code, offsetof(Record, exit_code));
  n = pwrite(fd, &state, sizeof state, offsetof(Record, state));
}

bool read_record(int fd, Record* r) {
  return fd >= 0 && pread(fd, r, sizeof *r, 0) == static_cast<ssize_t>(sizeof *r) && r->magic == kRecordMagic;
}

// True while the entry's owner lives; a stale entry is removed on the way.
bool entry_alive(const std::string& path) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  bool alive;
  if (flock(fd, LOCK_EX | LOCK_NB) == 0) {
    if (same_file(fd, path.c_str())) unlink(path.c_str());
    alive = false;
  } else {
    alive = errno == EWOULDBLOCK;
  }
  close(fd);
  return alive;
}

// The entry of a live process, opened for its record; -1 when it has none.
int open_live_entry(DWORD pid) {
  std::string path = proc_dir() + "/" + std::to_string(pid);
  int fd = open(path.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) return -1;
  if (flock(fd, LOCK_SH | LOCK_NB) == 0 || errno != EWOULDBLOCK) {
    close(fd);
    return -1;
  }
  return fd;
}

std::vector<DWORD> list_processes() {
  std::vector<DWORD> pids;
  const std::string dir = proc_dir();
  DIR* d = opendir(dir.c_str());
  if (!d) return pids;
  while (dirent* e = readdir(d)) {
    const char* name = e->d_name;
    if (name[0] == '.') continue;
    bool numeric = true;
    for (const char* p = name; *p; ++p) numeric = numeric && *p >= '0' && *p <= '9';
    const std::string path = dir + "/" + name;
    if (numeric) {
      if (entry_alive(path)) pids.push_back(static_cast<DWORD>(std::strtoul(name, nullptr, 10)));
    } else if (std::strncmp(name, "new-", 4) == 0) {
      entry_alive(path);  // an entry whose spawn never finished
    }
  }
  closedir(d);
  std::sort(pids.begin(), pids.end());
  return pids;
}

// This process's own entry. Plain memory only: the exit handler runs after
// static destructors may have run.
struct SelfEntry {
  std::mutex mutex;
  int fd = -1;
  pid_t pid = 0;  // a forked copy of the process inherits the entry but is not its owner
  bool tried = false;
  char path[PATH_MAX] = {};
};

SelfEntry& self_entry() {
  static SelfEntry* s = new SelfEntry;
  return *s;
}

void leave_list(uint32_t state, uint32_t code) {
  SelfEntry& s = self_entry();
  if (s.fd < 0 || s.pid != getpid()) return;
  write_exit(s.fd, state, code);
  if (same_file(s.fd, s.path)) unlink(s.path);
}

// exit() hands its status here in full, so the list keeps the whole 32-bit code.
void on_process_exit(int status, void*) { leave_list(kExited, static_cast<uint32_t>(status)); }

// Other processes read our handle count from the entry (GetProcessHandleCount).
void publish_handles(int fd) {
  struct stat st;
  if (fstat(fd, &st) != 0 || (st.st_size < static_cast<off_t>(sizeof(Record)) && ftruncate(fd, sizeof(Record)) != 0))
    return;
  void* map = mmap(nullptr, sizeof(Record), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (map == MAP_FAILED) return;
  publish_handle_count(&static_cast<Record*>(map)->handles);
}

void install_entry(SelfEntry& s, int fd, const std::string& path) {
  std::snprintf(s.path, sizeof s.path, "%s", path.c_str());
  s.fd = fd;
  s.pid = getpid();
  s.tried = true;
  on_exit(&on_process_exit, nullptr);
  publish_handles(fd);
  // Killed processes leave their entries: each new one clears them away, so the list does not grow.
  list_processes();
}

void ensure_listed() {
  SelfEntry& s = self_entry();
  std::lock_guard<std::mutex> lock(s.mutex);
  if (s.tried) return;
  s.tried = true;
  const std::string path = proc_dir() + "/" + std::to_string(getpid());
  if (path.size() >= sizeof s.path) return;
  int fd = lock_entry(path);
  if (fd < 0) return;
  write_record(fd, static_cast<uint32_t>(getpid()));
  install_entry(s, fd, path);
}

std::string real_dir(const std::string& dir) {
  char buf[PATH_MAX];
  return realpath(dir.c_str(), buf) ? std::string(buf) : dir;
}

constexpr const char* kEntryFdVar = "XQ_PROC_FD";

// Takes over the entry our parent made for us. A program started some other
// way may have inherited the variable from an ancestor: only an entry of this
// root that names this pid, or is still waiting for its name, is ours.
bool adopt_inherited_entry() {
  const char* v = std::getenv(kEntryFdVar);
  if (!v || !*v) return false;
  char* end = nullptr;
  long n = std::strtol(v, &end, 10);
  if (*end || n < 3 || n > INT_MAX) return false;
  const int fd = static_cast<int>(n);
  if (fcntl(fd, F_GETFD) < 0) return false;
  char link[PATH_MAX];
  const std::string fd_path = "/proc/self/fd/" + std::to_string(fd);
  ssize_t len = readlink(fd_path.c_str(), link, sizeof link - 1);
  if (len <= 0) return false;
  link[len] = '\0';
  const std::string target(link);
  const std::string dir = real_dir(proc_dir());
  if (target.size() <= dir.size() + 1 || target.compare(0, dir.size(), dir) != 0 || target[dir.size()] != '/')
    return false;
  const std::string base = target.substr(dir.size() + 1);
  const std::string mine = std::to_string(getpid());
  if (base != mine && base.compare(0, 4, "new-") != 0) return false;
  fcntl(fd, F_SETFD, FD_CLOEXEC);
  if (flock(fd, LOCK_EX | LOCK_NB) != 0) return false;
  write_pid(fd, static_cast<uint32_t>(getpid()));
  const std::string path = dir + "/" + mine;
  if (base != mine) rename(target.c_str(), path.c_str());  // the parent may be doing the same
  SelfEntry& s = self_entry();
  std::lock_guard<std::mutex> lock(s.mutex);
  install_entry(s, fd, path);
  return true;
}

// At load time. A process started without a system root waits for its first
// use of the list: test programs choose their root only once running.
struct LoadTimeListing {
  LoadTimeListing() {
    try {
      if (adopt_inherited_entry()) return;
      const char* root = std::getenv("XQ_SYSTEM_ROOT");
      if (root && *root) ensure_listed();
    } catch (...) {
    }
  }
};
LoadTimeListing g_load_time_listing;

// Process objects and the watcher ---------------------------------------------------------

class ProcessObject : public LocalWaitable {
 public:
  ProcessObject() : LocalWaitable(ObjType::Process) {}
  ~ProcessObject() override {
    if (pidfd >= 0) close(pidfd);
    if (record_fd >= 0) close(record_fd);
  }
  pid_t pid = 0;
  bool child = false;     // ours to reap
  bool self = false;      // this process (OpenProcess of our own id)
  int pidfd = -1;         // kept open for the object's life: signals never reach a reused pid
  int record_fd = -1;     // the process's list entry, for its exit code
  std::atomic<DWORD> exit_code{STILL_ACTIVE};
  std::shared_ptr<ThreadObject> thread;  // the primary thread's handle; ends with the process
  void on_handle_closed() override;

  std::mutex mutex;
  bool ended = false;
  bool terminated = false;  // by TerminateProcess through this object
  DWORD terminate_code = 0;
};

struct Outcome {
  bool known = false;   // we reaped it and have its status
  bool exited = false;  // normal exit (value = status) or signal (value = signal number)
  int value = 0;
};

DWORD decide_exit_code(ProcessObject& p, const Outcome& o) {
  Record r{};
  const bool recorded = read_record(p.record_fd, &r) && r.state != kRunning;
  std::lock_guard<std::mutex> lock(p.mutex);
  if (o.known && o.exited) {
    // Linux keeps 8 bits of the status; the entry has the whole code when the program told it.
    if (recorded && (r.exit_code & 0xFFu) == static_cast<uint32_t>(o.value)) return r.exit_code;
    return static_cast<DWORD>(o.value);
  }
  if (p.terminated) return p.terminate_code;
  if (recorded && (!o.known || r.state == kTerminated)) return r.exit_code;
  // Killed by a signal nobody explains: 128 + the signal number, as shells report it.
  if (o.known) return 128u + static_cast<DWORD>(o.value);
  return kUnknownExitCode;
}

struct Children {
  std::mutex mutex;
  std::unordered_map<pid_t, std::weak_ptr<ProcessObject>> map;
};

Children& children() {
  static Children* c = new Children;
  return *c;
}

// A Windows process object is signalled once the process's handles are
// closed. The kernel can let a dead process's files go some milliseconds after
// it was reaped, and its named objects and list entry live by file locks: so
// its end waits (at most 2 s) until the last of them is gone.
void await_files_released(pid_t pid) {
  for (int i = 0; i < 2000 && xq::k::holds_file_locks(pid); ++i) usleep(1000);
}

void finish(const std::shared_ptr<ProcessObject>& p, const Outcome& o) {
  if (p->pid > 0 && !p->self) await_files_released(p->pid);
  const DWORD code = decide_exit_code(*p, o);
  p->exit_code.store(code, std::memory_order_release);
  {
    std::lock_guard<std::mutex> lock(p->mutex);
    p->ended = true;
  }
  if (p->child) {
    Children& c = children();
    std::lock_guard<std::mutex> lock(c.mutex);
    auto it = c.map.find(p->pid);
    if (it != c.map.end()) {
      auto q = it->second.lock();
      if (!q || q == p) c.map.erase(it);
    }
  }
  // A killed process leaves its entry behind: whoever saw it end removes it.
  // (The folder is not made again here: at exit it may be gone already.)
  if (p->record_fd >= 0) entry_alive(xq::sysroot::runtime_dir() + "/proc/" + std::to_string(p->pid));
  if (p->thread) {
    p->thread->exit_code.store(code, std::memory_order_release);
    p->thread->signal_ended();
  }
  p->signal_ended();
}

Outcome reap(const std::shared_ptr<ProcessObject>& p) {
  Outcome o;
  if (!p->child) return o;
  siginfo_t info{};
  int rc;
  do {
    rc = waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(p->pidfd), &info, WEXITED);
  } while (rc < 0 && errno == EINTR);
  if (rc == 0) {
    o.known = true;
    o.exited = info.si_code == CLD_EXITED;
    o.value = info.si_status;
  }
  return o;
}

struct Watcher {
  std::mutex mutex;
  int epfd = -1;
  bool started = false;
  std::unordered_map<int, std::shared_ptr<ProcessObject>> watched;  // by pidfd
};

Watcher& watcher() {
  static Watcher* w = new Watcher;
  return *w;
}

void* watcher_main(void*) {
  Watcher& w = watcher();
  epoll_event events[16];
  for (;;) {
    int n = epoll_wait(w.epfd, events, 16, -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      return nullptr;
    }
    for (int i = 0; i < n; ++i) {
      const int fd = events[i].data.fd;
      std::shared_ptr<ProcessObject> p;
      {
        std::lock_guard<std::mutex> lock(w.mutex);
        auto it = w.watched.find(fd);
        if (it == w.watched.end()) continue;
        p = std::move(it->second);
        w.watched.erase(it);
        epoll_ctl(w.epfd, EPOLL_CTL_DEL, fd, nullptr);
      }
      finish(p, reap(p));
    }
  }
}

// Runs `fn` on a new detached thread with every signal blocked (a signal meant
// for the program must not land on our helper).
bool start_helper_thread(void* (*fn)(void*), void* arg) {
  sigset_t all, old;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &old);
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  pthread_attr_setstacksize(&attr, 256 * 1024);
  pthread_t t;
  int rc = pthread_create(&t, &attr, fn, arg);
  pthread_attr_destroy(&attr);
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  return rc == 0;
}

bool watch(const std::shared_ptr<ProcessObject>& p) {
  Watcher& w = watcher();
  std::lock_guard<std::mutex> lock(w.mutex);
  if (!w.started) {
    if (w.epfd < 0) w.epfd = epoll_create1(EPOLL_CLOEXEC);
    if (w.epfd < 0 || !start_helper_thread(&watcher_main, nullptr)) return false;
    w.started = true;
  }
  w.watched[p->pidfd] = p;
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.fd = p->pidfd;
  if (epoll_ctl(w.epfd, EPOLL_CTL_ADD, p->pidfd, &ev) != 0) {
    w.watched.erase(p->pidfd);
    return false;
  }
  return true;
}

// A process opened by id that no handle names any more needs no watching: no
// one can wait for it, and the watch would keep its two descriptors for as
// long as it lives. Children are watched to their end, to be reaped.
void ProcessObject::on_handle_closed() {
  if (child || self || open_handles.load(std::memory_order_relaxed) != 0) return;
  Watcher& w = watcher();
  std::shared_ptr<ProcessObject> watched;  // let go of after the lock
  std::lock_guard<std::mutex> lock(w.mutex);
  auto it = w.watched.find(pidfd);
  if (it == w.watched.end() || it->second.get() != this) return;
  epoll_ctl(w.epfd, EPOLL_CTL_DEL, pidfd, nullptr);
  watched = std::move(it->second);
  w.watched.erase(it);
}

// Without a pidfd (old kernels, or out of descriptors): a thread of its own
// waits for the child.
void* reaper_main(void* arg) {
  auto* holder = static_cast<std::shared_ptr<ProcessObject>*>(arg);
  std::shared_ptr<ProcessObject> p = std::move(*holder);
  delete holder;
  int status = 0;
  pid_t r;
  do {
    r = waitpid(p->pid, &status, 0);
  } while (r < 0 && errno == EINTR);
  Outcome o;
  if (r == p->pid) {
    o.known = true;
    o.exited = WIFEXITED(status);
    o.value = o.exited ? WEXITSTATUS(status) : WTERMSIG(status);
  }
  finish(p, o);
  return nullptr;
}

bool start_reaper(const std::shared_ptr<ProcessObject>& p) {
  auto* holder = new std::shared_ptr<ProcessObject>(p);
  if (start_helper_thread(&reaper_main, holder)) return true;
  delete holder;
  return false;
}

std::shared_ptr<ProcessObject> self_object() {
  static std::shared_ptr<ProcessObject>* s = [] {
    auto p = std::make_shared<ProcessObject>();
    p->pid = getpid();
    p->self = true;
    return new std::shared_ptr<ProcessObject>(std::move(p));
  }();
  return *s;
}

// The process behind a handle, the pseudo handle included.
std::shared_ptr<ProcessObject> lookup_process(HANDLE h) {
  if (h == kCurrentProcess) return self_object();
  auto p = lookup_as<ProcessObject>(h);
  if (!p) SetLastError(ERROR_INVALID_HANDLE);
  return p;
}

[[noreturn]] void end_this_process(uint32_t state, UINT code) {
  std::fflush(nullptr);
  leave_list(state, code);
  _exit(static_cast<int>(code & 0xFFu));
}

// Paths and program lookup ---------------------------------------------------------------

std::string current_dir() {
  char buf[PATH_MAX];
  return getcwd(buf, sizeof buf) ? std::string(buf) : std::string();
}

bool is_sep(char16_t c) { return c == u'\\' || c == u'/'; }

// A Windows path to the Linux path it names: drive paths through the system
// root, relative ones against the current folder.
bool map_path(std::u16string_view w, std::string* out) {
  if (w.empty()) return false;
  if (xq::sysroot::to_linux_path(w, out)) return true;
  if (w.size() >= 2 && is_sep(w[0]) && is_sep(w[1])) return false;  // UNC and device paths
  if (w.size() >= 2 && w[1] == u':') return false;
  const std::string cwd = current_dir();
  if (cwd.empty()) return false;
  if (is_sep(w[0])) {
    // The root of the current drive.
    std::u16string drive = xq::sysroot::to_windows_path(cwd).substr(0, 2);
    return xq::sysroot::to_linux_path(drive + std::u16string(w), out);
  }
  std::string rel = u16_to_utf8(w);
  std::replace(rel.begin(), rel.end(), '\\', '/');
  *out = cwd + "/" + rel;
  return true;
}

bool is_dir(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool exists(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0;
}

bool is_file(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

std::string parent_of(const std::string& path) {
  size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

std::string own_program_dir() {
  char buf[PATH_MAX];
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return {};
  buf[n] = '\0';
  return parent_of(buf);
}

// Where a bare program name is looked for, in Windows's order: the parent's
// program folder, the current folder, System32, Windows, then PATH.
std::vector<std::string> search_dirs() {
  std::vector<std::string> dirs;
  if (std::string d = own_program_dir(); !d.empty()) dirs.push_back(d);
  if (std::string d = current_dir(); !d.empty()) dirs.push_back(d);
  std::string p;
  if (xq::sysroot::to_linux_path(u"C:\\Windows\\System32", &p)) dirs.push_back(p);
  if (xq::sysroot::to_linux_path(u"C:\\Windows", &p)) dirs.push_back(p);
  if (const char* path = std::getenv("PATH")) {
    std::string all(path);
    size_t start = 0;
    while (start <= all.size()) {
      size_t end = all.find(':', start);
      if (end == std::string::npos) end = all.size();
      if (end > start) dirs.push_back(all.substr(start, end - start));
      start = end + 1;
    }
  }
  return dirs;
}

// The names a module name may stand for: without an extension ".exe" is
// appended (and, for Linux programs, the bare name is tried after it); a
// name ending in a dot means the name without it.
std::vector<std::u16string> name_variants(std::u16string_view name) {
  size_t last = name.find_last_of(u"\\/");
  std::u16string_view file = last == std::u16string_view::npos ? name : name.substr(last + 1);
  if (!file.empty() && file.back() == u'.') {
    std::u16string_view trimmed = name;
    while (!trimmed.empty() && trimmed.back() == u'.') trimmed.remove_suffix(1);
    return {std::u16string(trimmed)};
  }
  if (file.find(u'.') == std::u16string_view::npos) return {std::u16string(name) + u".exe", std::u16string(name)};
  return {std::u16string(name)};
}

bool find_module(std::u16string_view name, std::string* out) {
  if (name.empty()) return false;
  const bool has_dir = name.find_first_of(u"\\/") != std::u16string_view::npos || (name.size() >= 2 && name[1] == u':');
  const std::vector<std::u16string> variants = name_variants(name);
  if (has_dir) {
    for (const auto& v : variants) {
      std::string p;
      if (map_path(v, &p) && is_file(p)) {
        *out = p;
        return true;
      }
    }
    return false;
  }
  const std::vector<std::string> dirs = search_dirs();
  for (const auto& v : variants) {
    const std::string file = u16_to_utf8(v);
    for (const auto& d : dirs) {
      std::string p = d + "/" + file;
      if (is_file(p)) {
        *out = p;
        return true;
      }
    }
  }
  return false;
}

DWORD missing_error(std::u16string_view name) {
  std::string p;
  if (map_path(name, &p) && !is_dir(parent_of(p))) return ERROR_PATH_NOT_FOUND;
  return ERROR_FILE_NOT_FOUND;
}

// lpApplicationName: a full or partial path with its extension; no search.
DWORD resolve_application_name(std::u16string_view app, std::string* out) {
  std::string p;
  if (!map_path(app, &p)) return ERROR_PATH_NOT_FOUND;
  if (!exists(p)) return is_dir(parent_of(p)) ? ERROR_FILE_NOT_FOUND : ERROR_PATH_NOT_FOUND;
  *out = p;
  return 0;
}

// No lpApplicationName: the command line's first token. Quoted, it is the
// text inside the quotes; unquoted, a path with blanks is found by trying
// successively longer blank-ended prefixes.
DWORD resolve_command_line(std::u16string_view cmd, std::string* out) {
  size_t i = 0;
  while (i < cmd.size() && (cmd[i] == u' ' || cmd[i] == u'\t')) ++i;
  if (i >= cmd.size()) return ERROR_FILE_NOT_FOUND;
  if (cmd[i] == u'"') {
    size_t end = cmd.find(u'"', i + 1);
    std::u16string_view token = cmd.substr(i + 1, end == std::u16string_view::npos ? std::u16string_view::npos : end - i - 1);
    if (find_module(token, out)) return 0;
    return token.empty() ? ERROR_FILE_NOT_FOUND : missing_error(token);
  }
  std::vector<size_t> ends;
  for (size_t j = i + 1; j < cmd.size(); ++j) {
    if ((cmd[j] == u' ' || cmd[j] == u'\t') && cmd[j - 1] != u' ' && cmd[j - 1] != u'\t') ends.push_back(j);
  }
  size_t last = cmd.size();
  while (last > i && (cmd[last - 1] == u' ' || cmd[last - 1] == u'\t')) --last;
  if (ends.empty() || ends.back() != last) ends.push_back(last);
  for (size_t end : ends) {
    if (find_module(cmd.substr(i, end - i), out)) return 0;
  }
  return ends.size() == 1 ? missing_error(cmd.substr(i, ends[0] - i)) : ERROR_FILE_NOT_FOUND;
}

// Windows has no execute bit: a file that is no program at all is a bad
// format there, while a program we may not run is access denied.
DWORD check_executable(const std::string& program) {
  struct stat st;
  if (stat(program.c_str(), &st) != 0) return ERROR_FILE_NOT_FOUND;
  if (S_ISDIR(st.st_mode)) return ERROR_ACCESS_DENIED;
  if (!S_ISREG(st.st_mode)) return ERROR_BAD_EXE_FORMAT;
  if (access(program.c_str(), X_OK) == 0) return 0;
  int fd = open(program.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return ERROR_ACCESS_DENIED;
  char head[4] = {};
  ssize_t n = read(fd, head, sizeof head);
  close(fd);
  const bool program_like =
      (n == 4 && std::memcmp(head, "\x7f" "ELF", 4) == 0) || (n >= 2 && head[0] == '#' && head[1] == '!');
  return program_like ? ERROR_ACCESS_DENIED : ERROR_BAD_EXE_FORMAT;
}

DWORD spawn_error(int e) {
  switch (e) {
    case ENOENT:
    case ENOTDIR:
      return ERROR_FILE_NOT_FOUND;
    case EACCES:
    case EPERM:
    case EISDIR:
      return ERROR_ACCESS_DENIED;
    case ENOEXEC:
    case ELIBBAD:
    case ELIBACC:
      return ERROR_BAD_EXE_FORMAT;
    case ENOMEM:
    case EAGAIN:
      return ERROR_NOT_ENOUGH_MEMORY;
    case E2BIG:
      return ERROR_INVALID_PARAMETER;
    case ETXTBSY:
      return ERROR_SHARING_VIOLATION;
    case EMFILE:
    case ENFILE:
      return ERROR_TOO_MANY_OPEN_FILES;
    default:
      return ERROR_GEN_FAILURE;
  }
}

// The environment ---------------------------------------------------------------------

std::mutex& env_mutex() {
  static std::mutex* m = new std::mutex;
  return *m;
}

bool starts_with(const char* s, const char* prefix) { return std::strncmp(s, prefix, std::strlen(prefix)) == 0; }

// The variable's name as the environment spells it: Windows names are case-insensitive.
// Called with env_mutex held.
bool find_env_name(const std::string& name, std::string* actual) {
  if (std::getenv(name.c_str())) {
    *actual = name;
    return true;
  }
  const std::u16string wanted = utf8_to_u16(name);
  for (char** e = environ; e && *e; ++e) {
    const char* eq = std::strchr(*e, '=');
    if (!eq || eq == *e) continue;
    std::string n(*e, static_cast<size_t>(eq - *e));
    if (wequal_nocase(utf8_to_u16(n), wanted)) {
      *actual = std::move(n);
      return true;
    }
  }
  return false;
}

std::vector<std::string> child_environment(const std::string& command_line, int entry_fd) {
  std::vector<std::string> out;
  {
    std::lock_guard<std::mutex> lock(env_mutex());
    for (char** e = environ; e && *e; ++e) {
      if (starts_with(*e, "XQ_COMMAND_LINE=") || starts_with(*e, "XQ_PROC_FD=") || starts_with(*e, "XQ_SYSTEM_ROOT="))
        continue;
      out.emplace_back(*e);
    }
  }
  // The child lives on the same simulated machine, whatever folder it starts in.
  out.push_back("XQ_SYSTEM_ROOT=" + xq::sysroot::root());
  out.push_back(std::string(xq::proc::kCommandLineVar) + "=" + command_line);
  if (entry_fd >= 0) out.push_back(std::string(kEntryFdVar) + "=" + std::to_string(entry_fd));
  return out;
}

// CreateProcessW ------------------------------------------------------------------------

// A list entry for a child not yet started, under a temporary name until its pid is known.
int make_child_entry(std::string* path) {
  static std::atomic<unsigned> counter{0};
  *path = proc_dir() + "/new-" + std::to_string(getpid()) + "-" + std::to_string(counter.fetch_add(1));
  int fd = lock_entry(*path);
  if (fd >= 0) write_record(fd, 0);
  return fd;
}

void drop_entry(int fd, const std::string& path) {
  if (fd < 0) return;
  if (same_file(fd, path.c_str())) unlink(path.c_str());
  close(fd);
}

BOOL create_process(LPCWSTR app, LPWSTR cmd, DWORD flags, LPVOID environment, LPCWSTR dir, LPSTARTUPINFOW si,
                    LPPROCESS_INFORMATION pi) {
  if ((!app && !cmd) || !si || !pi) return fail(ERROR_INVALID_PARAMETER);
  if (environment) return fail(ERROR_NOT_SUPPORTED);       // children inherit ours only
  if (flags & CREATE_SUSPENDED) return fail(ERROR_NOT_SUPPORTED);
  // CREATE_NEW_CONSOLE, CREATE_NO_WINDOW, DETACHED_PROCESS: the child shares our terminal.

  const std::u16string_view command_line = cmd ? wview(cmd) : wview(app);
  std::string program;
  DWORD err = app ? resolve_application_name(wview(app), &program) : resolve_command_line(wview(cmd), &program);
  if (err) return fail(err);
  if (program[0] != '/') program = current_dir() + "/" + program;  // the child changes folder before exec

  std::string folder;
  if (dir && (!map_path(wview(dir), &folder) || !is_dir(folder))) return fail(ERROR_DIRECTORY);

  err = check_executable(program);
  if (err) return fail(err);

  std::string entry_path;
  int entry_fd = make_child_entry(&entry_path);

  const std::vector<std::string> args = xq::proc::linux_argv(command_line);
  const std::vector<std::string> env = child_environment(u16_to_utf8(command_line), entry_fd);
  std::vector<char*> argv, envp;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (!folder.empty()) posix_spawn_file_actions_addchdir_np(&actions, folder.c_str());
  // Duplicating a descriptor onto itself clears its close-on-exec flag in the child only.
  if (entry_fd >= 0) posix_spawn_file_actions_adddup2(&actions, entry_fd, entry_fd);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  sigaddset(&defaults, SIGCHLD);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  pid_t pid = 0;
  int rc = posix_spawn(&pid, program.c_str(), &actions, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) {
    drop_entry(entry_fd, entry_path);
    return fail(spawn_error(rc));
  }

  auto p = std::make_shared<ProcessObject>();
  p->pid = pid;
  p->child = true;
  p->pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
  if (entry_fd >= 0) {
    write_pid(entry_fd, static_cast<uint32_t>(pid));
    rename(entry_path.c_str(), (proc_dir() + "/" + std::to_string(pid)).c_str());  // the child may have done it
    // A description of our own to read the exit code from: the lock stays the child's alone.
    const std::string fd_path = "/proc/self/fd/" + std::to_string(entry_fd);
    p->record_fd = open(fd_path.c_str(), O_RDWR | O_CLOEXEC);
    close(entry_fd);
  }
  auto t = std::make_shared<ThreadObject>();
  t->external = true;
  t->started = true;
  t->gate = 1;
  t->tid = pid;  // the main thread's id is the pid
  p->thread = t;
  {
    Children& c = children();
    std::lock_guard<std::mutex> lock(c.mutex);
    c.map[pid] = p;
  }
  const bool watched = (p->pidfd >= 0 && watch(p)) || start_reaper(p);
  HANDLE hp = insert_handle(p);
  HANDLE ht = hp ? insert_handle(t) : nullptr;
  if (!watched || !ht) {
    // The child runs already; it cannot be handed out, so it must not run on.
    if (p->pidfd >= 0) syscall(SYS_pidfd_send_signal, p->pidfd, SIGKILL, nullptr, 0);
    else if (!watched) kill(pid, SIGKILL);
    if (hp) remove_handle(hp);
    return fail(watched ? ERROR_TOO_MANY_OPEN_FILES : ERROR_NOT_ENOUGH_MEMORY);
  }
  pi->hProcess = hp;
  pi->hThread = ht;
  pi->dwProcessId = static_cast<DWORD>(pid);
  pi->dwThreadId = static_cast<DWORD>(pid);
  return TRUE;
}

// The process's main program file name, from /proc/PID/exe (comm is cut at 15 characters).
DWORD image_base_name(const std::shared_ptr<ProcessObject>& p, HMODULE module, std::u16string* name) {
  const bool self = p->self || p->pid == getpid();
  std::string link = self ? "/proc/self/exe" : "/proc/" + std::to_string(p->pid) + "/exe";
  if (!self) {
    std::lock_guard<std::mutex> lock(p->mutex);
    if (p->ended) return ERROR_PARTIAL_COPY;
  }
  if (self && module && module != GetModuleHandleW(nullptr)) {
    // Another module of ours: its file name's last part.
    std::u16string path(32768, u'\0');
    DWORD n = GetModuleFileNameW(module, path.data(), static_cast<DWORD>(path.size()));
    if (n == 0) return ERROR_INVALID_HANDLE;
    path.resize(n);
    size_t slash = path.find_last_of(u"\\/");
    *name = slash == std::u16string::npos ? path : path.substr(slash + 1);
    return 0;
  }
  if (!self && module && module != kForeignMainModule) return ERROR_INVALID_HANDLE;
  char buf[PATH_MAX];
  ssize_t n = readlink(link.c_str(), buf, sizeof buf - 1);
  if (n <= 0) return ERROR_PARTIAL_COPY;
  std::string path(buf, static_cast<size_t>(n));
  static constexpr std::string_view kDeleted = " (deleted)";
  if (path.size() > kDeleted.size() && path.compare(path.size() - kDeleted.size(), kDeleted.size(), kDeleted) == 0)
    path.resize(path.size() - kDeleted.size());
  if (!self && p->pidfd >= 0) {
    // The pid may have been reused since: the name counts only if the process still runs.
    pollfd pfd{p->pidfd, POLLIN, 0};
    if (poll(&pfd, 1, 0) != 0) return ERROR_PARTIAL_COPY;
  }
  *name = utf8_to_u16(path.substr(path.find_last_of('/') + 1));
  return 0;
}

}  // namespace
}  // namespace xq::k

using namespace xq::k;

XQ_API BOOL WINAPI CreateProcessW(LPCWSTR lpApplicationName, LPWSTR lpCommandLine, LPSECURITY_ATTRIBUTES,
                                  LPSECURITY_ATTRIBUTES, BOOL /*bInheritHandles: our handles are never inherited*/,
                                  DWORD dwCreationFlags, LPVOID lpEnvironment, LPCWSTR lpCurrentDirectory,
                                  LPSTARTUPINFOW lpStartupInfo, LPPROCESS_INFORMATION lpProcessInformation) {
  try {
    return create_process(lpApplicationName, lpCommandLine, dwCreationFlags, lpEnvironment, lpCurrentDirectory,
                          lpStartupInfo, lpProcessInformation);
  } catch (const std::bad_alloc&) {
    return fail(ERROR_NOT_ENOUGH_MEMORY);
  }
}

XQ_API DWORD WINAPI GetProcessId(HANDLE Process) {
  auto p = lookup_process(Process);
  return p ? static_cast<DWORD>(p->pid) : 0;
}

XQ_API HANDLE WINAPI OpenProcess(DWORD, BOOL, DWORD dwProcessId) {
  try {
    if (dwProcessId == 0 || dwProcessId > static_cast<DWORD>(INT_MAX)) {
      SetLastError(ERROR_INVALID_PARAMETER);
      return nullptr;
    }
    std::shared_ptr<ProcessObject> p;
    if (dwProcessId == static_cast<DWORD>(getpid())) {
      p = self_object();
    } else {
      Children& c = children();
      std::lock_guard<std::mutex> lock(c.mutex);
      auto it = c.map.find(static_cast<pid_t>(dwProcessId));
      if (it != c.map.end()) p = it->second.lock();
    }
    if (!p) {
      // Any process of the simulated machine: it has a live entry in the list.
      int pidfd = static_cast<int>(syscall(SYS_pidfd_open, static_cast<pid_t>(dwProcessId), 0));
      if (pidfd < 0) {
        SetLastError(errno == EMFILE || errno == ENFILE ? ERROR_TOO_MANY_OPEN_FILES
                     : errno == ENOSYS                  ? ERROR_NOT_SUPPORTED
                                                        : ERROR_INVALID_PARAMETER);
        return nullptr;
      }
      int record = open_live_entry(dwProcessId);
      if (record < 0) {
        close(pidfd);
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
      }
      p = std::make_shared<ProcessObject>();
      p->pid = static_cast<pid_t>(dwProcessId);
      p->pidfd = pidfd;
      p->record_fd = record;
      if (!watch(p)) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
      }
    }
    HANDLE h = insert_handle(p);
    if (!h) SetLastError(ERROR_TOO_MANY_OPEN_FILES);
    return h;
  } catch (const std::bad_alloc&) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
}

XQ_API BOOL WINAPI GetExitCodeProcess(HANDLE hProcess, LPDWORD lpExitCode) {
  auto p = lookup_process(hProcess);
  if (!p) return FALSE;
  if (!lpExitCode) return fail(ERROR_INVALID_PARAMETER);
  *lpExitCode = p->exit_code.load(std::memory_order_acquire);
  return TRUE;
}

namespace {

// Open descriptors of a process; -1 with errno when its folder cannot be read.
long count_descriptors(pid_t pid, bool self) {
  const std::string dir = self ? std::string("/proc/self/fd") : "/proc/" + std::to_string(pid) + "/fd";
  DIR* d = opendir(dir.c_str());
  if (!d) return -1;
  long n = 0;
  while (dirent* e = readdir(d))
    if (e->d_name[0] != '.') ++n;
  closedir(d);
  return self ? n - 1 : n;  // our own listing's descriptor is not one of the program's
}

bool has_ended(const std::shared_ptr<ProcessObject>& p) {
  {
    std::lock_guard<std::mutex> lock(p->mutex);
    if (p->ended) return true;
  }
  pollfd pfd{p->pidfd, POLLIN, 0};
  return p->pidfd >= 0 && poll(&pfd, 1, 0) != 0;
}

}  // namespace

// The layer's handles of the process (published through its list entry) and
// its descriptors. An ended process has no handle table any more: 0.
XQ_API BOOL WINAPI GetProcessHandleCount(HANDLE hProcess, PDWORD pdwHandleCount) {
  // The buffer is probed before the handle, as the system does.
  if (!pdwHandleCount) return fail(ERROR_NOACCESS);
  return guarded<BOOL>(FALSE, [&]() -> BOOL {
    auto p = lookup_process(hProcess);
    if (!p) return FALSE;
    const bool self = p->self || p->pid == getpid();
    if (self) {
      const long fds = count_descriptors(getpid(), true);
      *pdwHandleCount = open_handle_count() + static_cast<DWORD>(fds > 0 ? fds : 0);
      return TRUE;
    }
    if (has_ended(p)) {
      *pdwHandleCount = 0;
      return TRUE;
    }
    uint32_t handles = 0;
    if (p->record_fd >= 0 &&
        pread(p->record_fd, &handles, sizeof handles, offsetof(Record, handles)) != static_cast<ssize_t>(sizeof handles))
      handles = 0;  // a program without the layer publishes none
    const long fds = count_descriptors(p->pid, false);
    if (fds < 0) {
      if (errno == EACCES || errno == EPERM) return fail(ERROR_ACCESS_DENIED);
      *pdwHandleCount = 0;  // gone while we looked
      return TRUE;
    }
    // The pid may have been reused while we counted.
    if (has_ended(p)) {
      *pdwHandleCount = 0;
      return TRUE;
    }
    *pdwHandleCount = handles + static_cast<DWORD>(fds);
    return TRUE;
  });
}

XQ_API BOOL WINAPI TerminateProcess(HANDLE hProcess, UINT uExitCode) {
  auto p = lookup_process(hProcess);
  if (!p) return FALSE;
  if (p->self) end_this_process(kTerminated, uExitCode);
  std::lock_guard<std::mutex> lock(p->mutex);
  if (p->ended) return fail(ERROR_ACCESS_DENIED);
  // The code goes into the entry first, so that every process watching sees it.
  Record r{};
  if (read_record(p->record_fd, &r) && r.state == kRunning) write_exit(p->record_fd, kTerminated, uExitCode);
  p->terminated = true;
  p->terminate_code = uExitCode;
  long rc = p->pidfd >= 0 ? syscall(SYS_pidfd_send_signal, p->pidfd, SIGKILL, nullptr, 0) : kill(p->pid, SIGKILL);
  if (rc != 0) {
    p->terminated = false;
    return fail(ERROR_ACCESS_DENIED);  // it has ended already
  }
  return TRUE;
}

XQ_API void WINAPI ExitProcess(UINT uExitCode) {
  // Other threads are not stopped first as on Windows, so static destructors
  // would race them: the process ends at once, its output flushed.
  end_this_process(kExited, uExitCode);
}

XQ_API BOOL WINAPI EnumProcesses(DWORD* lpidProcess, DWORD cb, LPDWORD lpcbNeeded) {
  if (!lpcbNeeded || (!lpidProcess && cb)) return fail(ERROR_INVALID_PARAMETER);
  try {
    ensure_listed();
    const std::vector<DWORD> pids = list_processes();
    // As many as fit; lpcbNeeded tells the bytes returned (equal to cb: try a larger array).
    const size_t fit = std::min<size_t>(pids.size(), cb / sizeof(DWORD));
    std::copy(pids.begin(), pids.begin() + static_cast<ptrdiff_t>(fit), lpidProcess);
    *lpcbNeeded = static_cast<DWORD>(fit * sizeof(DWORD));
    return TRUE;
  } catch (const std::bad_alloc&) {
    return fail(ERROR_NOT_ENOUGH_MEMORY);
  }
}

XQ_API BOOL WINAPI EnumProcessModules(HANDLE hProcess, HMODULE* lphModule, DWORD cb, LPDWORD lpcbNeeded) {
  auto p = lookup_process(hProcess);
  if (!p) return FALSE;
  if (!lpcbNeeded || (!lphModule && cb)) return fail(ERROR_INVALID_PARAMETER);
  if (!p->self) {
    std::lock_guard<std::mutex> lock(p->mutex);
    if (p->ended) return fail(ERROR_PARTIAL_COPY);
  }
  // The main program only: the first module is all the system asks for.
  *lpcbNeeded = sizeof(HMODULE);
  if (cb >= sizeof(HMODULE)) *lphModule = p->self ? GetModuleHandleW(nullptr) : kForeignMainModule;
  return TRUE;
}

// The checks and the name both forms share: 0 with the last error set on failure.
static DWORD module_base_name(HANDLE hProcess, HMODULE hModule, const void* buffer, DWORD nSize, std::u16string* name) {
  auto p = lookup_process(hProcess);
  if (!p) return 0;
  if (!buffer || nSize == 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  if (DWORD err = image_base_name(p, hModule, name)) {
    SetLastError(err);
    return 0;
  }
  return 1;
}

XQ_API DWORD WINAPI GetModuleBaseNameW(HANDLE hProcess, HMODULE hModule, LPWSTR lpBaseName, DWORD nSize) {
  return guarded<DWORD>(0, [&]() -> DWORD {
    std::u16string name;
    if (!module_base_name(hProcess, hModule, lpBaseName, nSize, &name)) return 0;
    // A longer name is cut to the buffer, still terminated.
    const size_t n = std::min<size_t>(name.size(), nSize - 1);
    std::memcpy(lpBaseName, name.data(), n * sizeof(WCHAR));
    lpBaseName[n] = u'\0';
    return static_cast<DWORD>(n);
  });
}

XQ_API DWORD WINAPI GetModuleBaseNameA(HANDLE hProcess, HMODULE hModule, LPSTR lpBaseName, DWORD nSize) {
  return guarded<DWORD>(0, [&]() -> DWORD {
    std::u16string wide;
    if (!module_base_name(hProcess, hModule, lpBaseName, nSize, &wide)) return 0;
    const std::string name = u16_to_utf8(wide);
    size_t n = std::min<size_t>(name.size(), nSize - 1);
    while (n > 0 && n < name.size() && (static_cast<unsigned char>(name[n]) & 0xC0) == 0x80) --n;  // whole characters
    std::memcpy(lpBaseName, name.data(), n);
    lpBaseName[n] = '\0';
    return static_cast<DWORD>(n);
  });
}

XQ_API DWORD WINAPI GetEnvironmentVariableW(LPCWSTR lpName, LPWSTR lpBuffer, DWORD nSize) {
  if (!lpName) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  try {
    std::u16string value;
    {
      std::lock_guard<std::mutex> lock(env_mutex());
      std::string actual;
      if (!*lpName || !find_env_name(u16_to_utf8(wview(lpName)), &actual)) {
        SetLastError(ERROR_ENVVAR_NOT_FOUND);
        return 0;
      }
      value = utf8_to_u16(std::getenv(actual.c_str()));
    }
    // Too small: the size needed, terminator included, and nothing copied.
    if (!lpBuffer || nSize <= value.size()) return static_cast<DWORD>(value.size() + 1);
    std::memcpy(lpBuffer, value.data(), value.size() * sizeof(WCHAR));
    lpBuffer[value.size()] = u'\0';
    if (value.empty()) SetLastError(ERROR_SUCCESS);  // tells an empty value from a missing one
    return static_cast<DWORD>(value.size());
  } catch (const std::bad_alloc&) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return 0;
  }
}

XQ_API BOOL WINAPI SetEnvironmentVariableW(LPCWSTR lpName, LPCWSTR lpValue) {
  if (!lpName || !*lpName) return fail(ERROR_INVALID_PARAMETER);
  try {
    const std::string name = u16_to_utf8(wview(lpName));
    if (name.find('=', 1) != std::string::npos || name[0] == '=') return fail(ERROR_INVALID_PARAMETER);
    std::lock_guard<std::mutex> lock(env_mutex());
    std::string actual;
    if (!find_env_name(name, &actual)) actual = name;
    if (!lpValue) {
      unsetenv(actual.c_str());  // deleting a missing variable succeeds too
      return TRUE;
    }
    if (setenv(actual.c_str(), u16_to_utf8(wview(lpValue)).c_str(), 1) != 0)
      return fail(errno == ENOMEM ? ERROR_NOT_ENOUGH_MEMORY : ERROR_INVALID_PARAMETER);
    return TRUE;
  } catch (const std::bad_alloc&) {
    return fail(ERROR_NOT_ENOUGH_MEMORY);
  }
}

namespace {
std::atomic<bool> g_console_allocated{false};
}

XQ_API BOOL WINAPI AllocConsole(void) {
  if (g_console_allocated.exchange(true)) return fail(ERROR_ACCESS_DENIED);
  return TRUE;
}

XQ_API BOOL WINAPI FreeConsole(void) {
  g_console_allocated.store(false);
  return TRUE;
}
