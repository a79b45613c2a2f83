// The debug log's in-memory ring: whole text lines, the oldest dropped whole
// when a new one does not fit; a reader takes lines out one at a time.
#pragma once

#include <cstddef>

#include "common/ccs.h"

class LogRing {
 public:
  static constexpr size_t kDefaultSize = 16777216;  // 16 MiB
  static constexpr size_t kMaxTake = 4096;          // longest piece one take hands out

  explicit LogRing(size_t size = kDefaultSize);
  ~LogRing();
  LogRing(const LogRing&) = delete;
  LogRing& operator=(const LogRing&) = delete;

  // Appends one line (a line feed is added when it has none); a line longer
  // than the ring keeps its last part.
  void append(const char* line, size_t length);
  // Takes the oldest line out (bytes up to and including its line feed, at
  // most `capacity`); returns how many bytes were copied, 0 when empty.
  size_t take_line(char* out, size_t capacity);
  bool empty();
  size_t held();
  size_t size() const { return m_size; }

 private:
  size_t held_locked() const { return (m_write + m_size - m_read) % m_size; }
  void drop_oldest_locked();

  CCS m_lock;
  char* m_buffer;
  size_t m_size;
  size_t m_read = 0;
  size_t m_write = 0;
};

// The process-wide ring, made on first use and kept for the life of the process.
LogRing& log_ring();
