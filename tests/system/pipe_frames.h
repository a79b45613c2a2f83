// Frames that the multi-process pipe tests send through byte pipes: a 64-byte
// header and a body whose every byte follows from the frame's sequence number,
// so either end can check a frame exactly.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "platform/win32.h"

namespace xqt::frames {

struct Header {
  uint32_t magic;
  uint32_t seq;
  uint32_t body_size;
  uint32_t body_sum;  // FNV-1a of the body
  uint32_t last;      // 1 on the final frame
  uint8_t reserved[44];
};
static_assert(sizeof(Header) == 64);

constexpr uint32_t kMagic = 0x52465158;  // "XQFR"
constexpr uint32_t kMaxBody = 1u << 20;

inline uint8_t body_byte(uint32_t seq, uint32_t i) { return static_cast<uint8_t>(seq * 131u + i * 7u + (i >> 8)); }

inline uint32_t fnv1a(const uint8_t* p, size_t n) {
  uint32_t h = 2166136261u;
  for (size_t i = 0; i < n; ++i) h = (h ^ p[i]) * 16777619u;
  return h;
}

// Body sizes that cross the interesting edges (empty, header-sized, page and
// buffer sizes) and a spread of others.
inline uint32_t body_size(uint32_t seq) {
  static const uint32_t edges[] = {0, 1, 63, 64, 65, 4095, 4096, 4097, 65535, 65536, 65537, 300000};
  if (seq < sizeof edges / sizeof edges[0]) return edges[seq];
  uint32_t x = seq * 2654435761u;
  x ^= x >> 15;
  return x % (seq % 16 == 0 ? 200000u : 9000u);
}

inline void make(uint32_t seq, bool last, Header* h, std::vector<uint8_t>* body) {
  body->resize(body_size(seq));
  for (uint32_t i = 0; i < body->size(); ++i) (*body)[i] = body_byte(seq, i);
  std::memset(h, 0, sizeof *h);
  h->magic = kMagic;
  h->seq = seq;
  h->body_size = static_cast<uint32_t>(body->size());
  h->body_sum = fnv1a(body->data(), body->size());
  h->last = last ? 1 : 0;
}

// Blocking helpers: every byte or false.
inline bool write_all(HANDLE h, const void* p, size_t n) {
  const char* c = static_cast<const char*>(p);
  while (n) {
    DWORD done = 0;
    if (!WriteFile(h, c, static_cast<DWORD>(n), &done, nullptr)) return false;
    c += done;
    n -= done;
  }
  return true;
}

inline bool read_exact(HANDLE h, void* p, size_t n) {
  char* c = static_cast<char*>(p);
  while (n) {
    DWORD done = 0;
    if (!ReadFile(h, c, static_cast<DWORD>(n), &done, nullptr) || done == 0) return false;
    c += done;
    n -= done;
  }
  return true;
}

// Reads one frame and checks it against what frame `seq` must be; an empty
// string means good, anything else says what was wrong.
inline std::string read_frame(HANDLE h, uint32_t seq, Header* hdr, std::vector<uint8_t>* body) {
  if (!read_exact(h, hdr, sizeof *hdr)) return "header read failed: " + std::to_string(GetLastError());
  if (hdr->magic != kMagic) return "bad magic";
  if (hdr->seq != seq) return "frame " + std::to_string(hdr->seq) + " where " + std::to_string(seq) + " was due";
  if (hdr->body_size > kMaxBody || hdr->body_size != body_size(seq)) return "bad body size";
  body->resize(hdr->body_size);
  if (!read_exact(h, body->data(), body->size())) return "body read failed: " + std::to_string(GetLastError());
  if (fnv1a(body->data(), body->size()) != hdr->body_sum) return "body sum differs";
  for (uint32_t i = 0; i < body->size(); ++i)
    if ((*body)[i] != body_byte(seq, i)) return "body byte " + std::to_string(i) + " differs";
  return {};
}

// Echoes frames until the last one: what an echo peer in a child does. 0 when all were intact.
inline int echo_frames(HANDLE h) {
  Header hdr;
  std::vector<uint8_t> body;
  for (uint32_t seq = 0;; ++seq) {
    if (!read_frame(h, seq, &hdr, &body).empty()) return 10;
    if (!write_all(h, &hdr, sizeof hdr)) return 11;
    if (!write_all(h, body.data(), body.size())) return 12;
    if (hdr.last) return FlushFileBuffers(h) ? 0 : 13;
  }
}

}  // namespace xqt::frames
