// Named file mappings shared by several processes: the 16 MiB shared block
// read intact on the other side, a view that outlives its handle, and a
// mapping that ends with the process holding it.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "tests/testlib/handles.h"
#include "tests/testlib/testlib.h"

namespace {

using xqt::Handle;
using xqt::ViewPtr;
using xqt::Child;
using xqt::Signal;
using xqt::signalled_by;

constexpr uint64_t kSize = 16u << 20;

// The helper writes and checks the same pattern (tests/helpers/child_mapping.cpp).
uint32_t pattern_word(uint64_t index, uint32_t seed) {
  return static_cast<uint32_t>(index * 2654435761u) ^ seed ^ static_cast<uint32_t>(index >> 20);
}

void write_pattern(void* view, uint64_t size, uint32_t seed) {
  uint32_t* w = static_cast<uint32_t*>(view);
  for (uint64_t i = 0; i < size / 4; ++i) w[i] = pattern_word(i, seed);
}

// The index of the first word that differs, or -1.
int64_t first_difference(const void* view, uint64_t size, uint32_t seed) {
  const uint32_t* w = static_cast<const uint32_t*>(view);
  for (uint64_t i = 0; i < size / 4; ++i)
    if (w[i] != pattern_word(i, seed)) return static_cast<int64_t>(i);
  return -1;
}

xqt::wstring num(uint64_t v) { return xqt::to_u16(std::to_string(v)); }

// The parent fills 16 MiB; the child checks all of it and writes another
// pattern, which the parent reads through a view whose handle it closed.
TEST(MappingsAcrossProcesses, SixteenMiBCrossIntactBothWays) {
  xqt::wstring name = xqt::unique_name("map16");
  Handle m(CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, static_cast<DWORD>(kSize),
                              name.c_str()));
  ASSERT_NE(m.h, nullptr) << GetLastError();
  ViewPtr view(MapViewOfFile(m, FILE_MAP_ALL_ACCESS, 0, 0, 0));
  ASSERT_NE(view.p, nullptr) << GetLastError();
  write_pattern(view.p, kSize, 0x1234567u);

  Signal ready("ready");
  Signal go("go");
  Child c(WSTR("map_rewrite ") + name + WSTR(" ") + num(kSize) + WSTR(" ") + num(0x1234567u) + WSTR(" ") + num(0xBEEF0000u) +
          WSTR(" ") + ready.name + WSTR(" ") + go.name);
  ASSERT_TRUE(c.started()) << GetLastError();
  ASSERT_TRUE(signalled_by(ready.h, c));
  m.close();  // the child holds the mapping now; this process keeps only its view
  ASSERT_TRUE(SetEvent(go.h));
  ASSERT_EQ(c.wait(), 0);
  EXPECT_EQ(first_difference(view.p, kSize, 0xBEEF0000u), -1);

  view.unmap();
  EXPECT_EQ(OpenFileMappingW(FILE_MAP_READ, FALSE, name.c_str()), nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
}

// A mapping made by a child is opened by the parent while the child holds it,
// and is gone once the child ended, by returning or killed.
TEST(MappingsAcrossProcesses, MappingOfAChildLivesWhileItHoldsIt) {
  for (bool killed : {false, true}) {
    SCOPED_TRACE(killed ? "holder killed" : "holder returns");
    xqt::wstring name = xqt::unique_name("held");
    Signal held("held");
    Signal go("go");
    const uint64_t size = 3 * 65536 + 4096;  // whole pages: one byte more is another page
    Child c(WSTR("map_hold ") + name + WSTR(" ") + num(size) + WSTR(" 77 ") + held.name + WSTR(" ") + go.name);
    ASSERT_TRUE(c.started());
    ASSERT_TRUE(signalled_by(held.h, c));
    {
      Handle m(OpenFileMappingW(FILE_MAP_READ, FALSE, name.c_str()));
      ASSERT_NE(m.h, nullptr) << GetLastError();
      ViewPtr view(MapViewOfFile(m, FILE_MAP_READ, 0, 0, 0));
      ASSERT_NE(view.p, nullptr) << GetLastError();
      EXPECT_EQ(first_difference(view.p, size, 77), -1);
      // Its size is the child's: one byte more does not map.
      EXPECT_EQ(MapViewOfFile(m, FILE_MAP_READ, 0, 0, static_cast<SIZE_T>(size + 1)), nullptr);
      EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
    }
    if (killed) {
      EXPECT_EQ(c.kill(9), 9);
    } else {
      SetEvent(go.h);
      EXPECT_EQ(c.wait(), 0);
    }
    EXPECT_EQ(OpenFileMappingW(FILE_MAP_READ, FALSE, name.c_str()), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
  }
}

}  // namespace
