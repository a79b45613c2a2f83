// The kernel-streaming helper classes without a device: argument checks, a
// filter that is not open or cannot be opened, a handle whose driver serves no
// property requests, and a filter walk that finds nothing. Windows API only
// (the device's filter is tested in tests/system/device_ks_test.cpp).
#include <gtest/gtest.h>

#include "platform/ks/ks_helpers.h"
#include "tests/testlib/testlib.h"

namespace {

const GUID kNoSuchSet = {0x3A5E61C2, 0x7F0B, 0x4D2E, {0x9C, 0x41, 0x58, 0x0D, 0xB7, 0x23, 0xE6, 0x19}};

// A target over a handle of the test's choosing.
struct Target : CKsIrpTarget {
  explicit Target(HANDLE h) { m_handle = h; }
};

TEST(KsHelpers, AFilterThatIsNotOpenChecksArgumentsThenAnswersEHandle) {
  CKsAudFilter filter(WSTR("\\\\?\\no#such#filter"));
  EXPECT_EQ(xqt::wstring(filter.GetPath()), WSTR("\\\\?\\no#such#filter"));
  EXPECT_FALSE(filter.IsValid());
  EXPECT_EQ(filter.GetHandle(), INVALID_HANDLE_VALUE);

  ULONG value = 0xAAAAAAAA, returned = 0xAAAAAAAA;
  const ULONG instance = 1;
  // Bad pointers are refused before the handle is looked at.
  EXPECT_EQ(filter.GetPropertySimple(kNoSuchSet, 1, nullptr, 4), E_POINTER);
  EXPECT_EQ(filter.GetPropertySimple(kNoSuchSet, 1, &value, 4, nullptr, 4), E_POINTER);
  EXPECT_EQ(filter.SetPropertySimple(kNoSuchSet, 1, nullptr, 4), E_POINTER);
  EXPECT_EQ(filter.SetPropertySimple(kNoSuchSet, 1, nullptr, 0, nullptr, 4), E_POINTER);
  EXPECT_EQ(filter.GetPropertyMulti(kNoSuchSet, 1, nullptr), E_POINTER);
  KSMULTIPLE_ITEM sentinel{};
  KSMULTIPLE_ITEM* items = &sentinel;
  EXPECT_EQ(filter.GetPropertyMulti(kNoSuchSet, 1, &items, nullptr, 4), E_POINTER);
  EXPECT_EQ(items, nullptr);

  EXPECT_EQ(filter.GetPropertySimple(kNoSuchSet, 1, &value, sizeof value, &instance, sizeof instance, &returned),
            E_HANDLE);
  EXPECT_EQ(value, 0xAAAAAAAAu);
  EXPECT_EQ(filter.SetPropertySimple(kNoSuchSet, 1, nullptr, 0, &instance, sizeof instance), E_HANDLE);
  EXPECT_EQ(filter.GetPropertyMulti(kNoSuchSet, 1, &items), E_HANDLE);
  EXPECT_EQ(items, nullptr);
  EXPECT_EQ(filter.EnumeratePins(), E_HANDLE);
  EXPECT_TRUE(filter.m_pins.empty() && filter.m_renderPins.empty() && filter.m_capturePins.empty());
}

TEST(KsHelpers, AFilterThatCannotBeOpenedGivesTheOpeningError) {
  CKsFilter filter(WSTR("\\\\?\\no#such#filter"));
  HRESULT hr = filter.Instantiate();
  EXPECT_TRUE(FAILED(hr));
  EXPECT_EQ(HRESULT_FACILITY(hr), FACILITY_WIN32);
  EXPECT_EQ(hr, HRESULT_FROM_WIN32(GetLastError()));
  EXPECT_FALSE(filter.IsValid());

  CKsFilter unnamed(nullptr);
  EXPECT_EQ(xqt::wstring(unnamed.GetPath()), xqt::wstring());
  EXPECT_TRUE(FAILED(unnamed.Instantiate()));
  EXPECT_FALSE(unnamed.IsValid());
}

// A plain file is no kernel-streaming filter: its property requests fail and
// hand nothing back; closing the target closes its handle.
TEST(KsHelpers, RequestsOnAHandleThatServesNoPropertiesFail) {
  WCHAR dir[MAX_PATH + 1];
  DWORD n = GetTempPathW(MAX_PATH + 1, dir);
  ASSERT_TRUE(n > 0 && n <= MAX_PATH);
  xqt::wstring path = xqt::wstring(dir, n) + xqt::unique_name("ks") + WSTR(".bin");
  HANDLE h =
      CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_FLAG_OVERLAPPED, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE) << GetLastError();
  {
    Target target(h);
    ULONG value = 0xAAAAAAAA, returned = 0xAAAAAAAA;
    HRESULT hr = target.GetPropertySimple(kNoSuchSet, 1, &value, sizeof value, nullptr, 0, &returned);
    EXPECT_TRUE(FAILED(hr)) << std::hex << hr;
    EXPECT_EQ(HRESULT_FACILITY(hr), FACILITY_WIN32) << std::hex << hr;
    EXPECT_EQ(value, 0xAAAAAAAAu);
    EXPECT_EQ(returned, 0u);
    EXPECT_TRUE(FAILED(target.SetPropertySimple(kNoSuchSet, 1, &value, sizeof value)));
    KSMULTIPLE_ITEM* items = nullptr;
    EXPECT_TRUE(FAILED(target.GetPropertyMulti(kNoSuchSet, 1, &items)));
    EXPECT_EQ(items, nullptr);
    target.Close();
    EXPECT_FALSE(target.IsValid());
    target.Close();  // a second close does nothing
  }
  // Opened without sharing: deleting it works only once the handle is closed.
  EXPECT_TRUE(DeleteFileW(path.c_str())) << GetLastError();
}

TEST(KsHelpers, AFilterWalkChecksItsCategoriesAndFindsNothingWhereNoDeviceIs) {
  CKsEnumFilters filters;
  const GUID categories[] = {kNoSuchSet};
  EXPECT_EQ(filters.EnumFilters(nullptr, 1), E_INVALIDARG);
  EXPECT_EQ(filters.EnumFilters(categories, 0), E_INVALIDARG);
  EXPECT_EQ(filters.EnumFilters(categories, 1), E_FAIL);
  EXPECT_TRUE(filters.m_listFilters.empty());
  filters.DestroyLists();
  EXPECT_TRUE(filters.m_listFilters.empty());
}

}  // namespace
