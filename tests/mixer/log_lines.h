// The engine log as tests read it: the lines the ring holds, taken out.
#pragma once

#include <string>
#include <vector>

#include "common/log_ring.h"

namespace xqt::enginelog {

inline std::vector<std::string> take() {
  std::vector<std::string> out;
  char buf[LogRing::kMaxTake];
  while (size_t n = log_ring().take_line(buf, sizeof buf)) out.emplace_back(buf, n);
  return out;
}

// The index of the first line at or after `from` that contains `text`, or -1.
inline int find(const std::vector<std::string>& lines, const std::string& text, int from = 0) {
  for (int i = from; i < static_cast<int>(lines.size()); ++i)
    if (lines[i].find(text) != std::string::npos) return i;
  return -1;
}

// True when the texts appear in this order.
inline bool in_order(const std::vector<std::string>& lines, const std::vector<std::string>& texts) {
  int at = 0;
  for (const std::string& t : texts) {
    at = find(lines, t, at);
    if (at < 0) return false;
    ++at;
  }
  return true;
}

}  // namespace xqt::enginelog
