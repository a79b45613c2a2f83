// The debug log's ring and line format: whole oldest lines dropped, a line
// feed added, order kept, lines that fill the ring exactly or exceed it, and
// one take per line.
#include <gtest/gtest.h>

#include <cstring>
#include <cctype>
#include <string>
#include <vector>

#include "common/dbg_log.h"
#include "common/log_ring.h"

namespace {

std::vector<std::string> drain(LogRing& ring, size_t capacity = LogRing::kMaxTake) {
  std::vector<std::string> out;
  std::string buf(capacity, '\0');
  while (size_t n = ring.take_line(buf.data(), capacity)) out.emplace_back(buf.data(), n);
  return out;
}

struct RingCase {
  const char* name;
  size_t size;
  std::vector<std::string> appended;
  std::vector<std::string> kept;
};

TEST(LogRing, KeepsWholeLinesInOrderAndDropsTheOldestWhole) {
  const std::vector<RingCase> cases = {
      {"all fit", 64, {"a\n", "bb\n", "ccc\n"}, {"a\n", "bb\n", "ccc\n"}},
      {"a line feed is added", 64, {"one", "two\n"}, {"one\n", "two\n"}},
      {"oldest dropped whole", 16, {"aaaa\n", "bbbb\n", "cccc\n", "dddd\n"}, {"bbbb\n", "cccc\n", "dddd\n"}},
      {"as many old lines as needed", 16, {"a\n", "b\n", "c\n", "ddddddddddddd\n"}, {"ddddddddddddd\n"}},
      {"a line that fills the ring exactly", 8, {"xx\n", "abcdef\n"}, {"abcdef\n"}},
      {"the added line feed counts", 8, {"xx\n", "abcdef"}, {"abcdef\n"}},
      {"a line longer than the ring keeps its end", 8, {"0123456789\n"}, {"456789\n"}},
      {"wrapping keeps order", 12, {"aaa\n", "bbb\n", "ccc\n", "ddd\n", "eee\n"}, {"ddd\n", "eee\n"}},
  };
  for (const RingCase& c : cases) {
    LogRing ring(c.size);
    for (const std::string& line : c.appended) ring.append(line.data(), line.size());
    EXPECT_EQ(drain(ring), c.kept) << c.name;
    EXPECT_TRUE(ring.empty()) << c.name;
  }
}

TEST(LogRing, ATakeEndsAtItsCapacityOrAtAZeroByte) {
  LogRing ring(64);
  const std::string long_line = "0123456789\n";
  ring.append(long_line.data(), long_line.size());
  EXPECT_EQ(drain(ring, 4), (std::vector<std::string>{"0123", "4567", "89\n"}));
  const char with_zero[] = {'a', 'b', '\0', 'c', 'd', '\n'};
  ring.append(with_zero, sizeof with_zero);
  EXPECT_EQ(drain(ring), (std::vector<std::string>{std::string("ab\0", 3), "cd\n"}));
}

TEST(LogRing, AFullRingOfManyLinesNeverHoldsMoreThanItsSize) {
  LogRing ring(1000);
  for (int i = 0; i < 5000; ++i) {
    std::string line = "line " + std::to_string(i) + "\n";
    ring.append(line.data(), line.size());
    ASSERT_LT(ring.held(), ring.size());
  }
  std::vector<std::string> kept = drain(ring);
  ASSERT_FALSE(kept.empty());
  EXPECT_EQ(kept.back(), "line 4999\n");
  // Consecutive, ending with the newest: nothing in between was lost.
  for (size_t i = 0; i < kept.size(); ++i)
    EXPECT_EQ(kept[i], "line " + std::to_string(5000 - kept.size() + i) + "\n");
}

// "%8x MM/DD|hh:mm:ss.mmm: [Ti:TID] " at the start of a line; the rest returned.
bool split_head(const std::string& line, const std::string& tid, std::string* rest) {
  if (line.size() < 9 + 18 + 2) return false;
  for (size_t i = 0; i < 8; ++i)
    if (!std::isxdigit(static_cast<unsigned char>(line[i])) && line[i] != ' ') return false;
  const std::string when = line.substr(9, 18);  // 12/31|12:00:00.000
  const char* shape = "dd/dd|dd:dd:dd.ddd";
  for (size_t i = 0; i < when.size(); ++i)
    if (shape[i] == 'd' ? !std::isdigit(static_cast<unsigned char>(when[i])) : when[i] != shape[i]) return false;
  const std::string ti = ": [Ti:" + tid + "] ";
  if (line.compare(27, ti.size(), ti) != 0) return false;
  *rest = line.substr(27 + ti.size());
  return true;
}

TEST(DebugLog, LinesCarryCounterTimeThreadTagPlaceAndText) {
  LogRing& ring = log_ring();
  drain(ring);
  dbg_set_module_tag("[XQ_T]");
  dbg_log("Place::here", "some text");
  dbg_log(nullptr, nullptr);
  dbg_logf("fmt", "value:%d", 42);
  dbg_set_module_tag(nullptr);
  dbg_log("after", "reset");
  dbg_log_quiet("quiet", "ring only");
  std::vector<std::string> lines = drain(ring);
  ASSERT_EQ(lines.size(), 5u);
  char tid[16];
  std::snprintf(tid, sizeof tid, "%x", static_cast<unsigned>(GetCurrentThreadId()));
  const char* const rests[] = {"[XQ_T]: Place::here some text\n", "[XQ_T]:  \n", "[XQ_T]: fmt value:42\n",
                               " : after reset\n", " : quiet ring only\n"};
  for (size_t i = 0; i < 5; ++i) {
    std::string rest;
    ASSERT_TRUE(split_head(lines[i], tid, &rest)) << lines[i];
    EXPECT_EQ(rest, rests[i]);
  }
  // The counter goes up by one a line.
  unsigned first = std::stoul(lines[0].substr(0, 8), nullptr, 16);
  EXPECT_EQ(std::stoul(lines[3].substr(0, 8), nullptr, 16), first + 3);
}

TEST(DebugLog, HexDumpAndErrorText) {
  const unsigned char bytes[] = {0x00, 0x7f, 0xab, 0xff};
  char out[32];
  hex_dump(bytes, 4, out, sizeof out);
  EXPECT_STREQ(out, "00 7f ab ff ");
  char small[8];
  hex_dump(bytes, 4, small, sizeof small);  // two whole entries fit
  EXPECT_STREQ(small, "00 7f ");
  char text[256];
  error_text(ERROR_FILE_NOT_FOUND, text, sizeof text);
  EXPECT_GT(std::strlen(text), 0u);
  EXPECT_NE(text[std::strlen(text) - 1], '\n');
}

}  // namespace
