// Broadcasts between the processes of the simulated machine.
//
// A process with a top-level window binds a datagram socket "w-<pid>" in the
// runtime folder's "win" directory; a small thread receives broadcasts there
// and posts each to every top-level window of the process. Senders walk the
// directory and send without blocking: a receiver that does not keep up loses
// that broadcast (with a line on stderr), and the socket of a dead process is
// removed.
#include <dirent.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "platform/internal/msgqueue.h"
#include "platform/internal/window_registry.h"
#include "platform/sysroot.h"

namespace xq::win {
namespace {

struct Packet {
  uint32_t magic;
  uint32_t msg;
  uint64_t wparam;
  int64_t lparam;
};
constexpr uint32_t kMagic = 0x57425158;  // "XQBW"

// A message posted to one window of the receiving process.
struct TargetedPacket {
  uint32_t magic;
  uint32_t msg;
  uint64_t hwnd;
  uint64_t wparam;
  int64_t lparam;
};
constexpr uint32_t kTargetedMagic = 0x57505158;  // "XQPW"

bool make_address(const std::string& path, sockaddr_un* addr) {
  std::memset(addr, 0, sizeof *addr);
  addr->sun_family = AF_UNIX;
  if (path.size() >= sizeof addr->sun_path) return false;
  std::memcpy(addr->sun_path, path.c_str(), path.size() + 1);
  return true;
}

std::string socket_path(pid_t pid) { return sysroot::runtime_subdir("win") + "/w-" + std::to_string(pid); }

// Kept for the exit handler; never freed.
std::string* g_bound_path = nullptr;
pid_t g_bound_pid = 0;

void unlink_own_socket() {
  // A forked copy that exits must leave its parent's socket alone.
  if (g_bound_path && getpid() == g_bound_pid) unlink(g_bound_path->c_str());
}

void* receive_loop(void* arg) {
  const int fd = static_cast<int>(reinterpret_cast<intptr_t>(arg));
  for (;;) {
    union {
      Packet broadcast;
      TargetedPacket targeted;
    } u;
    ssize_t n = recv(fd, &u, sizeof u, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      std::fprintf(stderr, "xq: broadcast receiver stops: %s\n", std::strerror(errno));
      return nullptr;
    }
    if (n == static_cast<ssize_t>(sizeof(Packet)) && u.broadcast.magic == kMagic) {
      const Packet& p = u.broadcast;
      post_to_top_level(p.msg, static_cast<WPARAM>(p.wparam), static_cast<LPARAM>(p.lparam));
    } else if (n == static_cast<ssize_t>(sizeof(TargetedPacket)) && u.targeted.magic == kTargetedMagic) {
      const TargetedPacket& p = u.targeted;
      post_to_window(reinterpret_cast<HWND>(static_cast<uintptr_t>(p.hwnd)), p.msg, static_cast<WPARAM>(p.wparam),
                     static_cast<LPARAM>(p.lparam));
    }  // anything else is not one of ours
  }
}

// Sockets nobody receives on: left by processes that were killed. Each new
// receiver clears them away, so the folder does not grow.
void sweep_stale_sockets(const std::string& dir, const std::string& own) {
  DIR* d = opendir(dir.c_str());
  if (!d) return;
  int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  while (fd >= 0) {
    dirent* e = readdir(d);
    if (!e) break;
    if (std::strncmp(e->d_name, "w-", 2) != 0) continue;
    const std::string path = dir + "/" + e->d_name;
    sockaddr_un addr;
    if (path == own || !make_address(path, &addr)) continue;
    if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 && errno == ECONNREFUSED) unlink(path.c_str());
  }
  if (fd >= 0) close(fd);
  closedir(d);
}

void start_receiver() {
  try {
    const pid_t pid = getpid();
    const std::string path = socket_path(pid);
    sockaddr_un addr;
    if (!make_address(path, &addr)) {
      std::fprintf(stderr, "xq: broadcast socket path too long: %s\n", path.c_str());
      return;
    }
    int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
      std::fprintf(stderr, "xq: broadcast socket: %s\n", std::strerror(errno));
      return;
    }
    unlink(path.c_str());  // left by an earlier process with the same id
    sweep_stale_sockets(sysroot::runtime_subdir("win"), path);
    if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      std::fprintf(stderr, "xq: cannot bind %s: %s\n", path.c_str(), std::strerror(errno));
      close(fd);
      return;
    }
    // No signal for the process lands on this thread.
    sigset_t all, old;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &old);
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    // Normal scheduling, whatever the priority of the thread that made the first window.
    sched_param normal{};
    pthread_attr_setinheritsched(&attr, PTHREAD_EXPLICIT_SCHED);
    pthread_attr_setschedpolicy(&attr, SCHED_OTHER);
    pthread_attr_setschedparam(&attr, &normal);
    pthread_t thread;
    int rc = pthread_create(&thread, &attr, receive_loop, reinterpret_cast<void*>(static_cast<intptr_t>(fd)));
    pthread_attr_destroy(&attr);
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    if (rc != 0) {
      std::fprintf(stderr, "xq: broadcast receiver thread: %s\n", std::strerror(rc));
      unlink(path.c_str());
      close(fd);
      return;
    }
    g_bound_path = new std::string(path);
    g_bound_pid = pid;
    std::atexit(unlink_own_socket);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "xq: broadcast receiver: %s\n", e.what());
  }
}

}  // namespace

void ensure_broadcast_receiver() {
  static std::once_flag once;
  std::call_once(once, start_receiver);
}

int broadcast_remote(UINT msg, WPARAM wp, LPARAM lp) {
  const std::string dir = sysroot::runtime_subdir("win");
  DIR* d = opendir(dir.c_str());
  if (!d) return 0;
  int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    closedir(d);
    return 0;
  }
  const Packet p{kMagic, msg, static_cast<uint64_t>(wp), static_cast<int64_t>(lp)};
  const pid_t self = getpid();
  int reached = 0;
  while (dirent* e = readdir(d)) {
    if (std::strncmp(e->d_name, "w-", 2) != 0) continue;
    char* end = nullptr;
    long pid = std::strtol(e->d_name + 2, &end, 10);
    if (!end || *end || pid <= 0 || pid == self) continue;
    const std::string path = dir + "/" + e->d_name;
    sockaddr_un addr;
    if (!make_address(path, &addr)) continue;
    ssize_t n;
    do n = sendto(fd, &p, sizeof p, MSG_DONTWAIT | MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    while (n < 0 && errno == EINTR);
    if (n == static_cast<ssize_t>(sizeof p)) {
      ++reached;
    } else if (errno == EAGAIN || errno == EWOULDBLOCK || errno == ENOBUFS) {
      std::fprintf(stderr, "xq: broadcast 0x%x to process %ld dropped: its receiver is not keeping up\n", msg, pid);
    } else if (errno == ECONNREFUSED || errno == ENOENT) {
      // Nobody reads there: a process that ended without cleaning up.
      if (kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH) unlink(path.c_str());
    }
  }
  close(fd);
  closedir(d);
  return reached;
}

DWORD post_remote(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
  PublishedWindow w;
  if (!find_published(hwnd, &w)) return ERROR_INVALID_WINDOW_HANDLE;
  sockaddr_un addr;
  if (!make_address(socket_path(static_cast<pid_t>(w.pid)), &addr)) return ERROR_INVALID_WINDOW_HANDLE;
  int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return ERROR_NOT_ENOUGH_MEMORY;
  const TargetedPacket p{kTargetedMagic, msg, static_cast<uint64_t>(reinterpret_cast<uintptr_t>(hwnd)),
                         static_cast<uint64_t>(wp), static_cast<int64_t>(lp)};
  ssize_t n;
  // A full receiver is waited for, as a posted message is never lost on Windows
  // short of the queue limit.
  do n = sendto(fd, &p, sizeof p, MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  while (n < 0 && errno == EINTR);
  const int error = errno;
  close(fd);
  if (n == static_cast<ssize_t>(sizeof p)) return ERROR_SUCCESS;
  return error == ECONNREFUSED || error == ENOENT ? ERROR_INVALID_WINDOW_HANDLE : ERROR_NOT_ENOUGH_QUOTA;
}

}  // namespace xq::win
