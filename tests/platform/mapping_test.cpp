// File mappings on the paging file within one process: sizes, create-or-open,
// the errors of the API, and how long views keep a mapping.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>

#include "tests/testlib/codes.h"
#include "tests/testlib/handles.h"
#include "tests/testlib/testlib.h"

namespace {

using xqt::Handle;
using xqt::ViewPtr;

constexpr DWORD kGranularity = 64 * 1024;

HANDLE create(uint64_t size, const xqt::wstring& name = {}, DWORD protect = PAGE_READWRITE) {
  return CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, protect, static_cast<DWORD>(size >> 32),
                            static_cast<DWORD>(size), name.empty() ? nullptr : name.c_str());
}

// Every size maps whole when no length is given, reads as zeros to its last byte,
// and holds what is written there.
TEST(Mappings, SizesMapWholeAndZeroFilled) {
  const uint64_t sizes[] = {1, 4095, 4096, kGranularity + 1, 16u << 20};
  for (uint64_t size : sizes) {
    for (bool named : {false, true}) {
      SCOPED_TRACE(testing::Message() << "size " << size << (named ? " named" : " unnamed"));
      Handle m(create(size, named ? xqt::unique_name("size") : xqt::wstring()));
      ASSERT_NE(m.h, nullptr) << GetLastError();
      ViewPtr v(MapViewOfFile(m, FILE_MAP_WRITE, 0, 0, 0));
      ASSERT_NE(v.p, nullptr) << GetLastError();
      EXPECT_EQ(v.p[0], 0);
      EXPECT_EQ(v.p[size / 2], 0);
      EXPECT_EQ(v.p[size - 1], 0);
      v.p[size - 1] = 0x5A;
      ViewPtr w(MapViewOfFile(m, FILE_MAP_READ, 0, 0, static_cast<SIZE_T>(size)));
      ASSERT_NE(w.p, nullptr) << GetLastError();
      EXPECT_NE(w.p, v.p);
      EXPECT_EQ(w.p[size - 1], 0x5A);
    }
  }
}

// Every byte of a view lies within the mapping's size, also where the size
// ends within a page.
TEST(Mappings, AViewOneByteLongerThanTheMappingIsRefused) {
  const uint64_t sizes[] = {1, 4095, 4096, kGranularity + 1};
  for (uint64_t size : sizes) {
    for (bool named : {false, true}) {
      SCOPED_TRACE(testing::Message() << "size " << size << (named ? " named" : " unnamed"));
      Handle m(create(size, named ? xqt::unique_name("longer") : xqt::wstring()));
      ASSERT_NE(m.h, nullptr) << GetLastError();
      SetLastError(ERROR_SUCCESS);
      LPVOID v = MapViewOfFile(m, FILE_MAP_READ, 0, 0, static_cast<SIZE_T>(size + 1));
      EXPECT_EQ(v, nullptr);
      XQT_EXPECT_UNDOCUMENTED_CODE(ERROR_ACCESS_DENIED, GetLastError());
      if (v) UnmapViewOfFile(v);
    }
  }
}

// The high half of the size counts: a view near the end of a 4 GiB mapping works.
TEST(Mappings, SizeAbove4GiBUsesTheHighHalf) {
  const uint64_t size = (1ull << 32) + kGranularity;
  Handle m(create(size));
  if (!m.h && (GetLastError() == ERROR_COMMITMENT_LIMIT || GetLastError() == ERROR_NOT_ENOUGH_MEMORY))
    GTEST_SKIP() << "this machine cannot back 4 GiB";
  ASSERT_NE(m.h, nullptr) << GetLastError();
  ViewPtr tail(MapViewOfFile(m, FILE_MAP_WRITE, 1, 0, 0));  // offset 4 GiB: the last 64 KiB
  ASSERT_NE(tail.p, nullptr) << GetLastError();
  tail.p[kGranularity - 1] = 7;
  ViewPtr again(MapViewOfFile(m, FILE_MAP_READ, 1, 0, kGranularity));
  ASSERT_NE(again.p, nullptr);
  EXPECT_EQ(again.p[kGranularity - 1], 7);
  SetLastError(ERROR_SUCCESS);
  EXPECT_EQ(MapViewOfFile(m, FILE_MAP_READ, 1, kGranularity, 0), nullptr);  // an offset at the end
  XQT_EXPECT_UNDOCUMENTED_CODE(ERROR_ACCESS_DENIED, GetLastError());
}

TEST(Mappings, ViewsAtOffsetsAndThroughDuplicatedHandlesShareTheMemory) {
  Handle m(create(4 * kGranularity));
  ASSERT_NE(m.h, nullptr);
  ViewPtr whole(MapViewOfFile(m, FILE_MAP_ALL_ACCESS, 0, 0, 0));
  ASSERT_NE(whole.p, nullptr);
  ViewPtr third(MapViewOfFile(m, FILE_MAP_WRITE, 0, 2 * kGranularity, 100));
  ASSERT_NE(third.p, nullptr);
  third.p[5] = 0x42;
  EXPECT_EQ(whole.p[2 * kGranularity + 5], 0x42);

  HANDLE dup = nullptr;
  ASSERT_TRUE(DuplicateHandle(GetCurrentProcess(), m, GetCurrentProcess(), &dup, 0, FALSE, DUPLICATE_SAME_ACCESS));
  Handle d(dup);
  ViewPtr other(MapViewOfFile(d, FILE_MAP_READ, 0, 0, 0));
  ASSERT_NE(other.p, nullptr);
  EXPECT_EQ(other.p[2 * kGranularity + 5], 0x42);

  // Two unnamed mappings are two memories.
  Handle n(create(4 * kGranularity));
  ViewPtr foreign(MapViewOfFile(n, FILE_MAP_READ, 0, 0, 0));
  ASSERT_NE(foreign.p, nullptr);
  EXPECT_EQ(foreign.p[2 * kGranularity + 5], 0);
}

TEST(Mappings, CopyViewKeepsItsWritesToItself) {
  Handle m(create(kGranularity));
  ViewPtr shared(MapViewOfFile(m, FILE_MAP_WRITE, 0, 0, 0));
  ASSERT_NE(shared.p, nullptr);
  shared.p[10] = 1;
  ViewPtr copy(MapViewOfFile(m, FILE_MAP_COPY, 0, 0, 0));
  ASSERT_NE(copy.p, nullptr);
  EXPECT_EQ(copy.p[10], 1);
  copy.p[10] = 2;
  copy.p[11] = 3;
  EXPECT_EQ(shared.p[10], 1);
  EXPECT_EQ(shared.p[11], 0);
}

// A second create opens the first: same memory, its own size and protection.
TEST(NamedMappings, CreateOpensAnExistingOneWithItsOwnSizeAndProtection) {
  xqt::wstring name = xqt::unique_name("map");
  Handle a(create(kGranularity, name));
  ASSERT_NE(a.h, nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SUCCESS));
  ViewPtr va(MapViewOfFile(a, FILE_MAP_WRITE, 0, 0, 0));
  ASSERT_NE(va.p, nullptr);
  std::memcpy(va.p, "hello", 6);

  Handle b(create(16 * kGranularity, name));
  ASSERT_NE(b.h, nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ALREADY_EXISTS));
  ViewPtr vb(MapViewOfFile(b, FILE_MAP_READ, 0, 0, 0));
  ASSERT_NE(vb.p, nullptr);
  EXPECT_STREQ(reinterpret_cast<const char*>(vb.p), "hello");
  EXPECT_EQ(MapViewOfFile(b, FILE_MAP_READ, 0, 0, 2 * kGranularity), nullptr);  // still 64 KiB
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));

  // The session prefix and the ANSI calls name the same object.
  Handle c(OpenFileMappingW(FILE_MAP_READ, FALSE, (WSTR("Local\\") + name).c_str()));
  EXPECT_NE(c.h, nullptr);
  std::string narrow = "Local\\" + xqt::to_utf8(name);
  Handle d(CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 1, narrow.c_str()));
  ASSERT_NE(d.h, nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ALREADY_EXISTS));
  Handle e(OpenFileMappingA(FILE_MAP_ALL_ACCESS, FALSE, narrow.c_str()));
  ASSERT_NE(e.h, nullptr);
  ViewPtr ve(MapViewOfFile(e, FILE_MAP_WRITE, 0, 0, 0));
  ASSERT_NE(ve.p, nullptr);
  ve.p[0] = 'j';
  EXPECT_EQ(va.p[0], 'j');
}

TEST(NamedMappings, AnExistingMappingKeepsItsProtection) {
  xqt::wstring ro = xqt::unique_name("ro");
  Handle r(create(kGranularity, ro, PAGE_READONLY));
  ASSERT_NE(r.h, nullptr);
  Handle rw(create(kGranularity, ro, PAGE_READWRITE));
  ASSERT_NE(rw.h, nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ALREADY_EXISTS));
  SetLastError(ERROR_SUCCESS);
  EXPECT_EQ(MapViewOfFile(rw, FILE_MAP_WRITE, 0, 0, 0), nullptr);
  XQT_EXPECT_UNDOCUMENTED_CODE(ERROR_ACCESS_DENIED, GetLastError());
}

// Views hold the mapping: after every handle is closed they still share one
// memory; once the views are unmapped too, the name is free for a new mapping.
TEST(Mappings, ViewsKeepTheMappingAfterItsHandlesAreClosed) {
  for (bool named : {false, true}) {
    SCOPED_TRACE(named ? "named" : "unnamed");
    xqt::wstring name = named ? xqt::unique_name("life") : xqt::wstring();
    Handle m(create(kGranularity, name));
    ASSERT_NE(m.h, nullptr);
    ViewPtr v(MapViewOfFile(m, FILE_MAP_WRITE, 0, 0, 0));
    ASSERT_NE(v.p, nullptr);
    ViewPtr w(MapViewOfFile(m, FILE_MAP_READ, 0, 0, 0));
    ASSERT_NE(w.p, nullptr);
    m.close();
    v.p[100] = 0x77;
    v.p[kGranularity - 1] = 0x78;
    EXPECT_EQ(w.p[100], 0x77);
    EXPECT_EQ(w.p[kGranularity - 1], 0x78);
    v.unmap();
    EXPECT_EQ(w.p[100], 0x77);  // the other view still holds it
    w.unmap();
    if (!named) continue;

    EXPECT_EQ(OpenFileMappingW(FILE_MAP_READ, FALSE, name.c_str()), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
    // A new mapping of the name starts from zeros.
    Handle fresh(create(kGranularity, name));
    ASSERT_NE(fresh.h, nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SUCCESS));
    ViewPtr f(MapViewOfFile(fresh, FILE_MAP_READ, 0, 0, 0));
    ASSERT_NE(f.p, nullptr);
    EXPECT_EQ(f.p[100], 0);
  }
}

struct ErrorCase {
  const char* what;
  std::function<bool()> fails;  // true when the call failed
  DWORD error;
};

TEST(Mappings, ErrorsOfTheApi) {
  xqt::wstring name = xqt::unique_name("err");
  xqt::wstring event_name = xqt::unique_name("ev");
  Handle rw(create(2 * kGranularity, name));
  Handle ro(create(kGranularity, {}, PAGE_READONLY));
  Handle ev(CreateEventW(nullptr, TRUE, FALSE, event_name.c_str()));
  Handle read_only_handle(OpenFileMappingW(FILE_MAP_READ, FALSE, name.c_str()));
  ASSERT_TRUE(rw.h && ro.h && ev.h && read_only_handle.h);
  HANDLE closed = create(kGranularity);
  CloseHandle(closed);
  int on_stack = 0;

  auto create_fails = [](HANDLE file, DWORD protect, DWORD high, DWORD low, const xqt::wstring& n) {
    return [=] {
      HANDLE h = CreateFileMappingW(file, nullptr, protect, high, low, n.empty() ? nullptr : n.c_str());
      if (h) CloseHandle(h);
      return h == nullptr;
    };
  };
  auto open_fails = [](DWORD access, const xqt::wstring& n, bool null_name = false) {
    return [=] {
      HANDLE h = OpenFileMappingW(access, FALSE, null_name ? nullptr : n.c_str());
      if (h) CloseHandle(h);
      return h == nullptr;
    };
  };
  auto map_fails = [](HANDLE m, DWORD access, DWORD high, DWORD low, SIZE_T bytes) {
    return [=] {
      LPVOID p = MapViewOfFile(m, access, high, low, bytes);
      if (p) UnmapViewOfFile(p);
      return p == nullptr;
    };
  };
  const ErrorCase cases[] = {
      {"zero size", create_fails(INVALID_HANDLE_VALUE, PAGE_READWRITE, 0, 0, {}), ERROR_INVALID_PARAMETER},
      {"zero size, named", create_fails(INVALID_HANDLE_VALUE, PAGE_READWRITE, 0, 0, xqt::unique_name("z")),
       ERROR_INVALID_PARAMETER},
      {"no protection", create_fails(INVALID_HANDLE_VALUE, 0, 0, 4096, {}), ERROR_INVALID_PARAMETER},
      {"unknown namespace", create_fails(INVALID_HANDLE_VALUE, PAGE_READWRITE, 0, 4096, WSTR("Nowhere\\x")),
       ERROR_PATH_NOT_FOUND},
      {"name of an event", create_fails(INVALID_HANDLE_VALUE, PAGE_READWRITE, 0, 4096, event_name),
       ERROR_INVALID_HANDLE},
      {"closed file handle", create_fails(closed, PAGE_READWRITE, 0, 4096, {}), ERROR_INVALID_HANDLE},
      {"event as file", create_fails(ev, PAGE_READWRITE, 0, 4096, {}), ERROR_INVALID_HANDLE},
      {"open unknown name", open_fails(FILE_MAP_READ, xqt::unique_name("none")), ERROR_FILE_NOT_FOUND},
      {"open without name", open_fails(FILE_MAP_READ, {}, true), ERROR_INVALID_PARAMETER},
      {"open an event's name", open_fails(FILE_MAP_READ, event_name), ERROR_INVALID_HANDLE},
      {"open unknown namespace", open_fails(FILE_MAP_READ, WSTR("Nowhere\\x")), ERROR_PATH_NOT_FOUND},
      {"map closed handle", map_fails(closed, FILE_MAP_READ, 0, 0, 0), ERROR_INVALID_HANDLE},
      {"map an event", map_fails(ev, FILE_MAP_READ, 0, 0, 0), ERROR_INVALID_HANDLE},
      {"offset not on 64 KiB", map_fails(rw, FILE_MAP_READ, 0, 4096, 16), ERROR_MAPPED_ALIGNMENT},
      {"length beyond the size", map_fails(rw, FILE_MAP_READ, 0, kGranularity, kGranularity + 1),
       ERROR_ACCESS_DENIED},
      {"write a read-only mapping", map_fails(ro, FILE_MAP_WRITE, 0, 0, 0), ERROR_ACCESS_DENIED},
      {"all access to a read-only mapping", map_fails(ro, FILE_MAP_ALL_ACCESS, 0, 0, 0), ERROR_ACCESS_DENIED},
      {"write through a read handle", map_fails(read_only_handle, FILE_MAP_WRITE, 0, 0, 0), ERROR_ACCESS_DENIED},
      {"unmap a stack address", [&] { return !UnmapViewOfFile(&on_stack); }, ERROR_INVALID_ADDRESS},
      {"unmap null", [] { return !UnmapViewOfFile(nullptr); }, ERROR_INVALID_ADDRESS},
  };
  for (const ErrorCase& c : cases) {
    SetLastError(0xDEAD);
    EXPECT_TRUE(c.fails()) << c.what;
    EXPECT_EQ(GetLastError(), c.error) << c.what;
  }

  // What a read-only mapping and a read handle do allow.
  ViewPtr r(MapViewOfFile(ro, FILE_MAP_READ, 0, 0, 0));
  EXPECT_NE(r.p, nullptr);
  ViewPtr c(MapViewOfFile(ro, FILE_MAP_COPY, 0, 0, 0));
  ASSERT_NE(c.p, nullptr);
  c.p[0] = 1;
  EXPECT_EQ(r.p[0], 0);
  ViewPtr through(MapViewOfFile(read_only_handle, FILE_MAP_READ, 0, kGranularity, 0));
  EXPECT_NE(through.p, nullptr);

  // A view is unmapped once.
  LPVOID v = MapViewOfFile(rw, FILE_MAP_READ, 0, 0, 0);
  ASSERT_NE(v, nullptr);
  EXPECT_TRUE(UnmapViewOfFile(v));
  EXPECT_FALSE(UnmapViewOfFile(v));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_ADDRESS));
}

// Names past MAX_PATH, views that start at or past the end, and waits on a mapping.
TEST(Mappings, OutOfRangeNamesOffsetsAndWaitsAreRefused) {
  Handle rw(create(2 * kGranularity));
  ASSERT_NE(rw.h, nullptr);
#if !defined(_WIN32)
  // This layer's rule: the MAX_PATH limit that events, mutexes and semaphores
  // document holds for the mapping names of their namespace too.
  xqt::wstring too_long(MAX_PATH + 1, WSTR('m'));
  SetLastError(0xDEAD);
  HANDLE named = CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 4096, too_long.c_str());
  EXPECT_EQ(named, nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILENAME_EXCED_RANGE));
  if (named) CloseHandle(named);
#endif

  const struct {
    const char* what;
    DWORD high, low;
  } offsets[] = {{"offset at the size", 0, 2 * kGranularity}, {"offset beyond 4 GiB", 1, 0}};
  for (const auto& o : offsets) {
    SCOPED_TRACE(o.what);
    SetLastError(ERROR_SUCCESS);
    LPVOID p = MapViewOfFile(rw, FILE_MAP_READ, o.high, o.low, 0);
    EXPECT_EQ(p, nullptr);
    XQT_EXPECT_UNDOCUMENTED_CODE(ERROR_ACCESS_DENIED, GetLastError());
    if (p) UnmapViewOfFile(p);
  }

  // A mapping is no object to wait for.
  SetLastError(ERROR_SUCCESS);
  EXPECT_EQ(WaitForSingleObject(rw, 0), WAIT_FAILED);
  XQT_EXPECT_UNDOCUMENTED_CODE(ERROR_INVALID_HANDLE, GetLastError());
}

}  // namespace
