// Per-thread counts that show whether a thread keeps to real-time rules: calls
// of the heap and lock acquisitions in the process, as the layer sees them
// (this system's own check; Linux only). A sanitizer that replaces the heap and
// the locks hides them from the counts, which then stay 0.
#pragma once

#include <cstdint>

#include "platform/wintypes.h"

namespace xq::rt {

struct Counts {
  uint64_t heap = 0;               // malloc, calloc, realloc and free (and so new and delete)
  uint64_t locks = 0;              // mutex and read-write lock acquisitions and tries, critical sections apart
  uint64_t critical_sections = 0;  // EnterCriticalSection and TryEnterCriticalSection
};

// The calling thread's counts since it started.
XQ_CPP_API Counts this_thread_counts();

// Holds the process's I/O engine thread until released, as a starved machine
// would (tests of the paths that must not need it).
XQ_CPP_API void hold_io_engine(bool hold);

// True when a thread that waits for its own pipe requests watches their sockets
// itself (the kernel's wait rings take futex words); otherwise the engine serves them.
XQ_CPP_API bool waits_watch_sockets();

}  // namespace xq::rt
