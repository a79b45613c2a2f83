// One sleep on futex words and socket readiness together, through a small
// io_uring of the calling thread: a thread waiting for its own pipe requests
// finishes them itself instead of through the I/O engine.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace xq::k::ring {

struct FdWatch {
  int fd;
  uint32_t events;  // POLLIN, POLLOUT, POLLRDHUP
};

// Makes the calling thread's ring if it has none; false when the kernel gives
// none (then the thread's requests stay with the I/O engine).
bool ready();

// Sleeps until a word differs from its expected value, a descriptor is ready,
// a wake-up, or the absolute CLOCK_MONOTONIC deadline (negative = none).
// Needs ready(); false when the ring failed (the caller then sleeps briefly).
// `*fired` gets a bit for each descriptor (by index) found ready.
bool wait(std::atomic<uint32_t>* const* words, const uint32_t* expected, size_t n, const FdWatch* fds, size_t nfds,
          int64_t deadline_ns, uint32_t* fired);

// Ends what is left of the thread's waits (a poll would hold a socket open);
// called once a waiting call returns. Usually nothing is left: the completion
// that ends the wait also sets the words it watched.
void settle();

}  // namespace xq::k::ring
