// Named file mappings shared by several processes: the 16 MiB shared block
// read intact on the other side, a view that outlives its handle, and a
// mapping that ends with the process holding it.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "tests/testlib/testlib.h"

namespace {

constexpr DWORD kPatience = 30000;  // only against hangs
constexpr uint64_t kSize = 16u << 20;

struct Handle {
  HANDLE h = nullptr;
  explicit Handle(HANDLE v) : h(v) {}
  ~Handle() { close(); }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  operator HANDLE() const { return h; }
  void close() {
    if (h) CloseHandle(h);
    h = nullptr;
  }
};

struct ViewPtr {
  void* p = nullptr;
  explicit ViewPtr(LPVOID v) : p(v) {}
  ~ViewPtr() { unmap(); }
  ViewPtr(const ViewPtr&) = delete;
  ViewPtr& operator=(const ViewPtr&) = delete;
  void unmap() {
    if (p) UnmapViewOfFile(p);
    p = nullptr;
  }
};

class Child {
 public:
  explicit Child(const std::u16string& args) : h_(xqt::spawn_child(args)) {}
  ~Child() {
    if (h_) xqt::wait_child(h_, 0);  // kills it if still running
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  bool started() const { return h_ != nullptr; }
  HANDLE handle() const { return h_; }
  int wait() {
    HANDLE h = h_;
    h_ = nullptr;
    return xqt::wait_child(h, kPatience);
  }
  int kill(UINT code) {
    TerminateProcess(h_, code);
    return wait();
  }

 private:
  HANDLE h_;
};

struct Signal {
  std::u16string name;
  Handle h;
  explicit Signal(const char* stem) : name(xqt::unique_name(stem)), h(CreateEventW(nullptr, FALSE, FALSE, name.c_str())) {}
};

bool signalled_by(HANDLE event, const Child& child) {
  HANDLE hs[2] = {event, child.handle()};
  return WaitForMultipleObjects(2, hs, FALSE, kPatience) == WAIT_OBJECT_0;
}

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

std::u16string num(uint64_t v) { return xqt::to_u16(std::to_string(v)); }

// The parent fills 16 MiB; the child checks all of it and writes another
// pattern, which the parent reads through a view whose handle it closed.
TEST(MappingsAcrossProcesses, SixteenMiBCrossIntactBothWays) {
  std::u16string name = xqt::unique_name("map16");
  Handle m(CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, static_cast<DWORD>(kSize),
                              name.c_str()));
  ASSERT_NE(m.h, nullptr) << GetLastError();
  ViewPtr view(MapViewOfFile(m, FILE_MAP_ALL_ACCESS, 0, 0, 0));
  ASSERT_NE(view.p, nullptr) << GetLastError();
  write_pattern(view.p, kSize, 0x1234567u);

  Signal ready("ready");
  Signal go("go");
  Child c(u"map_rewrite " + name + u" " + num(kSize) + u" " + num(0x1234567u) + u" " + num(0xBEEF0000u) +
          u" " + ready.name + u" " + go.name);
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
    std::u16string name = xqt::unique_name("held");
    Signal held("held");
    Signal go("go");
    const uint64_t size = 3 * 65536 + 100;
    Child c(u"map_hold " + name + u" " + num(size) + u" 77 " + held.name + u" " + go.name);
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
