// The I/O engine: one epoll thread per process, started on first use.
#include "platform/internal/iomgr.h"

#include <pthread.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <vector>

namespace xq::k::iomgr {
namespace {

constexpr uint64_t kWakeId = ~0ull;

struct Slot {
  uint32_t gen = 1;
  int fd = -1;
  std::shared_ptr<Source> source;
};

struct Work {
  void (*fn)(void*) = nullptr;
  void* arg = nullptr;
  std::shared_ptr<void> keep;
};

class Engine {
 public:
  Engine() {
    epfd_ = epoll_create1(EPOLL_CLOEXEC);
    wake_fd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (epfd_ < 0 || wake_fd_ < 0) {
      std::fprintf(stderr, "xq: cannot start the I/O engine\n");
      std::abort();
    }
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = kWakeId;
    epoll_ctl(epfd_, EPOLL_CTL_ADD, wake_fd_, &ev);
    slots_.reserve(64);
    work_.reserve(16);
    batch_.reserve(16);
    // The engine thread takes no signals: they belong to the program's threads.
    sigset_t all, old;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &old);
    pthread_t t;
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    int rc = pthread_create(&t, &attr, &Engine::thread_main, this);
    pthread_attr_destroy(&attr);
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    if (rc != 0) {
      std::fprintf(stderr, "xq: cannot start the I/O engine thread\n");
      std::abort();
    }
  }

  Token watch(int fd, uint32_t events, std::shared_ptr<Source> source) {
    std::lock_guard<std::mutex> lock(mutex_);
    uint32_t index;
    if (!free_.empty()) {
      index = free_.back();
      free_.pop_back();
    } else {
      index = static_cast<uint32_t>(slots_.size());
      slots_.emplace_back();
    }
    Slot& s = slots_[index];
    Token token = (static_cast<uint64_t>(s.gen) << 32) | (index + 1u);
    epoll_event ev{};
    ev.events = events;
    ev.data.u64 = token;
    if (epoll_ctl(epfd_, EPOLL_CTL_ADD, fd, &ev) != 0) {
      free_.push_back(index);
      return 0;
    }
    s.fd = fd;
    s.source = std::move(source);
    return token;
  }

  bool rewatch(Token token, uint32_t events) {
    std::lock_guard<std::mutex> lock(mutex_);
    Slot* s = find(token);
    if (!s) {
      errno = ENOENT;
      return false;
    }
    epoll_event ev{};
    ev.events = events;
    ev.data.u64 = token;
    return epoll_ctl(epfd_, EPOLL_CTL_MOD, s->fd, &ev) == 0;
  }

  void unwatch(Token token) {
    std::shared_ptr<Source> gone;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      Slot* s = find(token);
      if (!s) return;
      epoll_ctl(epfd_, EPOLL_CTL_DEL, s->fd, nullptr);
      gone = std::move(s->source);
      s->fd = -1;
      ++s->gen;
      if (s->gen == 0) s->gen = 1;
      free_.push_back(static_cast<uint32_t>((token & 0xFFFFFFFFu) - 1));
    }
    // The source may end here, outside the engine lock.
  }

  void post(void (*fn)(void*), void* arg, std::shared_ptr<void> keep) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      Work w;
      w.fn = fn;
      w.arg = arg;
      w.keep = std::move(keep);
      work_.push_back(std::move(w));
    }
    uint64_t one = 1;
    ssize_t r = write(wake_fd_, &one, sizeof one);
    (void)r;
  }

  bool on_thread() const { return pthread_equal(pthread_self(), thread_.load(std::memory_order_acquire)) != 0; }

 private:
  Slot* find(Token token) {
    uint64_t index = (token & 0xFFFFFFFFu);
    if (index == 0 || index > slots_.size()) return nullptr;
    Slot& s = slots_[index - 1];
    if (s.gen != static_cast<uint32_t>(token >> 32) || !s.source) return nullptr;
    return &s;
  }

  static void* thread_main(void* self) {
    static_cast<Engine*>(self)->run();
    return nullptr;
  }

  void run() {
    thread_.store(pthread_self(), std::memory_order_release);
    pthread_setname_np(pthread_self(), "xq-io");
    epoll_event events[64];
    for (;;) {
      int n = epoll_wait(epfd_, events, 64, -1);
      if (n < 0) continue;  // EINTR
      for (int i = 0; i < n; ++i) {
        if (events[i].data.u64 == kWakeId) {
          run_work();
          continue;
        }
        std::shared_ptr<Source> source;
        {
          std::lock_guard<std::mutex> lock(mutex_);
          if (Slot* s = find(events[i].data.u64)) source = s->source;
        }
        if (source) source->on_io(events[i].events);
      }
    }
  }

  void run_work() {
    uint64_t count;
    while (read(wake_fd_, &count, sizeof count) > 0) {
    }
    {
      std::lock_guard<std::mutex> lock(mutex_);
      batch_.swap(work_);
    }
    for (Work& w : batch_) w.fn(w.arg);
    batch_.clear();  // ends the kept objects outside the lock
  }

  int epfd_ = -1;
  int wake_fd_ = -1;
  std::atomic<pthread_t> thread_{};
  std::mutex mutex_;
  std::vector<Slot> slots_;
  std::vector<uint32_t> free_;
  std::vector<Work> work_;
  std::vector<Work> batch_;
};

Engine& engine() {
  static Engine* e = new Engine;  // never destroyed: requests may complete during exit
  return *e;
}

}  // namespace

Token watch(int fd, uint32_t events, std::shared_ptr<Source> source) {
  return engine().watch(fd, events, std::move(source));
}

bool rewatch(Token token, uint32_t events) { return engine().rewatch(token, events); }

void unwatch(Token token) {
  if (token) engine().unwatch(token);
}

void post(void (*fn)(void*), void* arg, std::shared_ptr<void> keep) { engine().post(fn, arg, std::move(keep)); }

bool on_engine_thread() { return engine().on_thread(); }

}  // namespace xq::k::iomgr
