// The shared audio mapping: slot numbers and addresses, and who made the
// mapping when two views open it.
#include <gtest/gtest.h>

#include <cstring>

#include "common/vasio_audio_map.h"
#include "common/xq_names.h"

namespace {

struct MapView {
  VASIO_MAP_VIEW m;
  DWORD error = vasio_map_open(&m);
  ~MapView() { vasio_map_close(&m); }
};

TEST(VasioAudioMap, SlotsAndTheirOffsets) {
  struct {
    int32_t channel, isInput;
    int slot0, slot1;
    uint32_t off0, off1;
  } const cases[] = {
      {0, 0, 0, 32, 0x000000, 0x400000},  {3, 0, 3, 35, 0x060000, 0x460000},
      {31, 0, 31, 63, 0x3E0000, 0x7E0000}, {0, 1, 64, 96, 0x800000, 0xC00000},
      {2, 1, 66, 98, 0x840000, 0xC40000},  {31, -1, 95, 127, 0xBE0000, 0xFE0000},
  };
  MapView map;
  ASSERT_EQ(map.error, 0u);
  const auto* base = reinterpret_cast<const char*>(map.m.view);
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.channel << "/" << c.isInput);
    EXPECT_EQ(vasio_slot_number(c.channel, c.isInput, 0), c.slot0);
    EXPECT_EQ(vasio_slot_number(c.channel, c.isInput, 1), c.slot1);
    EXPECT_EQ(reinterpret_cast<const char*>(map.m.view->slot[c.slot0]) - base, c.off0);
    EXPECT_EQ(reinterpret_cast<const char*>(map.m.view->slot[c.slot1]) - base, c.off1);
  }
}

TEST(VasioAudioMap, OutOfRangeHasNoSlot) {
  const int32_t bad[][3] = {{32, 0, 0}, {-1, 0, 0}, {0x7FFFFFFF, 1, 1}, {0, 0, 2}, {0, 1, -1}};
  for (const auto& b : bad) EXPECT_EQ(vasio_slot_number(b[0], b[1], b[2]), -1) << b[0] << " " << b[1] << " " << b[2];
}

// The first open makes the mapping; a second sees the same memory and knows it
// did not make it; once both are gone the next open makes it anew, all zeros.
TEST(VasioAudioMap, CreatedOnlyByTheFirstOpen) {
  {
    MapView a;
    ASSERT_EQ(a.error, 0u);
    EXPECT_TRUE(a.m.created);
    a.m.view->slot[127][VASIO_SLOT_SAMPLES - 1] = 0x12345678;
    MapView b;
    ASSERT_EQ(b.error, 0u);
    EXPECT_FALSE(b.m.created);
    EXPECT_NE(b.m.view, a.m.view);
    EXPECT_EQ(b.m.view->slot[127][VASIO_SLOT_SAMPLES - 1], 0x12345678);
    vasio_map_clear(&b.m);
    EXPECT_EQ(a.m.view->slot[127][VASIO_SLOT_SAMPLES - 1], 0);
  }
  MapView c;
  ASSERT_EQ(c.error, 0u);
  EXPECT_TRUE(c.m.created);
  EXPECT_EQ(c.m.view->slot[127][VASIO_SLOT_SAMPLES - 1], 0);
}

// A mapping of that name made smaller by someone else cannot be mapped whole:
// the open fails and leaves nothing open.
TEST(VasioAudioMap, ExistingSmallerMappingFails) {
  HANDLE small = CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 4096, xq_names::kAudioMapping);
  ASSERT_NE(small, nullptr);
  MapView a;
  EXPECT_NE(a.error, 0u);
  EXPECT_EQ(a.m.view, nullptr);
  EXPECT_EQ(a.m.handle, nullptr);
  CloseHandle(small);
  MapView b;
  EXPECT_EQ(b.error, 0u);
}

TEST(VasioAudioMap, CloseOfANeverOpenedViewIsHarmless) {
  VASIO_MAP_VIEW m;
  vasio_map_close(&m);
  vasio_map_clear(&m);
  EXPECT_EQ(m.view, nullptr);
}

}  // namespace
