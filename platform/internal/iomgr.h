// The process's I/O engine: one thread with an epoll set that completes the
// asynchronous requests of pipe (and later device) handles.
//
// A handle family watches a descriptor and gets a readiness call on the engine
// thread; it does its own request bookkeeping. Blocking calls never go through
// the engine: they wait in the calling thread.
#pragma once

#include <cstdint>
#include <memory>

namespace xq::k::iomgr {

class Source {
 public:
  virtual ~Source() = default;
  // Runs on the engine thread with the epoll bits that were reported.
  virtual void on_io(uint32_t events) = 0;
};

// Names one watch; 0 is never a valid token.
using Token = uint64_t;

// Watches `fd` for `events` (EPOLLIN, EPOLLOUT, EPOLLRDHUP, EPOLLET, ...). The engine
// keeps `source` alive while the watch lasts. Starts the engine on first use.
// Returns 0 with errno set on failure.
Token watch(int fd, uint32_t events, std::shared_ptr<Source> source);
// Changes the watched events.
bool rewatch(Token token, uint32_t events);
// Ends a watch; the descriptor may be closed once this returns. A call to
// on_io that had already started may still be running or about to run on the
// engine thread, so a source checks its own state in on_io.
void unwatch(Token token);

// Runs fn(arg) on the engine thread soon; `keep` lives until it ran.
void post(void (*fn)(void* arg), void* arg, std::shared_ptr<void> keep = nullptr);

// True on the engine thread.
bool on_engine_thread();

}  // namespace xq::k::iomgr
