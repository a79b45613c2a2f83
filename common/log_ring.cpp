/*
 * Keeps debug text in a circular byte buffer under one lock: append writes at m_write, take_line
 * reads and clears from m_read, and equal indices mean empty. A full ring costs the oldest lines,
 * not a wait for the reader.
 */
#include "common/log_ring.h"

#include <cstring>
#include <new>

LogRing::LogRing(size_t size) : m_buffer(nullptr), m_size(size < 2 ? 2 : size) {
  m_buffer = new (std::nothrow) char[m_size]();
  if (!m_buffer) {  // without the memory the ring holds one empty byte pair
    m_size = 2;
    m_buffer = new char[m_size]();
  }
}

LogRing::~LogRing() { delete[] m_buffer; }

void LogRing::drop_oldest_locked() {
  while (m_read != m_write) {
    char c = m_buffer[m_read];
    m_buffer[m_read] = 0;
    m_read = (m_read + 1) % m_size;
    if (c == '\n' || c == 0) return;
  }
}

void LogRing::append(const char* line, size_t length) {
  if (!line) return;
  const bool add_feed = length == 0 || line[length - 1] != '\n';
  // One byte always stays free: read == write means empty.
  const size_t room = m_size - 1;
  size_t need = length + (add_feed ? 1 : 0);
  // Skipping from the front keeps the tail: with m_size 8, ten bytes without a feed need 11
  // against a room of 7, so 4 are skipped and 6 plus the feed remain.
  if (need > room) {
    line += need - room;
    length -= need - room;
    need = room;
  }
  // need is at most room by now, so the dropping loop ends at the latest with an empty ring.
  CCSLock lock(m_lock);
  while (room - held_locked() < need) drop_oldest_locked();
  for (size_t i = 0; i < length; ++i) {
    m_buffer[m_write] = line[i];
    m_write = (m_write + 1) % m_size;
  }
  if (add_feed) {
    m_buffer[m_write] = '\n';
    m_write = (m_write + 1) % m_size;
  }
}

// A line longer than capacity comes out in pieces over several calls. No terminator is added, so
// the caller must use the returned count.
size_t LogRing::take_line(char* out, size_t capacity) {
  CCSLock lock(m_lock);
  size_t n = 0;
  while (m_read != m_write && n < capacity) {
    char c = m_buffer[m_read];
    m_buffer[m_read] = 0;
    m_read = (m_read + 1) % m_size;
    out[n++] = c;
    if (c == '\n' || c == 0) break;
  }
  return n;
}

bool LogRing::empty() {
  CCSLock lock(m_lock);
  return m_read == m_write;
}

size_t LogRing::held() {
  CCSLock lock(m_lock);
  return held_locked();
}

LogRing& log_ring() {
  // Never destroyed: threads that outlive main may still log.
  static LogRing* ring = new LogRing();
  return *ring;
}
