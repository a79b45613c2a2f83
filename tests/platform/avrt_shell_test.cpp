// Multimedia class scheduler joins and the user's shell folders.
#include <gtest/gtest.h>

#include <string>

#include "platform/avrt.h"
#include "platform/shell.h"
#include "tests/testlib/testlib.h"

namespace {

TEST(Mmcss, JoinSetPriorityRevertAndRefusal) {
  DWORD index = 0;
  HANDLE h = AvSetMmThreadCharacteristicsW(u"Pro Audio", &index);
  ASSERT_NE(h, nullptr);
  EXPECT_NE(index, 0u);
  EXPECT_TRUE(AvSetMmThreadPriority(h, AVRT_PRIORITY_CRITICAL));
  EXPECT_FALSE(AvSetMmThreadPriority(h, static_cast<AVRT_PRIORITY>(7)));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
  EXPECT_TRUE(AvRevertMmThreadCharacteristics(h));
  EXPECT_FALSE(xq::avrt::thread_is_realtime());
  EXPECT_FALSE(AvRevertMmThreadCharacteristics(h));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));

  EXPECT_EQ(AvSetMmThreadCharacteristicsW(u"No Such Task", &index), nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_TASK_NAME));
  EXPECT_EQ(AvSetMmThreadCharacteristicsA("Pro Audio", nullptr), nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));

  xq::avrt::set_failure(ERROR_ACCESS_DENIED);
  EXPECT_EQ(AvSetMmThreadCharacteristicsA("Pro Audio", &index), nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
  xq::avrt::set_failure(0);
}

TEST(ShellFolders, AppDataIsInDriveCAndTheIdListGivesTheSamePath) {
  WCHAR path[MAX_PATH];
  ASSERT_EQ(SHGetFolderPathW(nullptr, CSIDL_APPDATA | CSIDL_FLAG_CREATE, nullptr, SHGFP_TYPE_CURRENT, path), S_OK);
  std::u16string p(path);
  EXPECT_EQ(p.rfind(u"C:\\Users\\", 0), 0u);
  EXPECT_NE(p.find(u"\\AppData\\Roaming"), std::u16string::npos);
  EXPECT_NE(GetFileAttributesW(path), INVALID_FILE_ATTRIBUTES);

  PIDLIST_ABSOLUTE pidl = nullptr;
  ASSERT_EQ(SHGetSpecialFolderLocation(nullptr, CSIDL_APPDATA, &pidl), S_OK);
  WCHAR again[MAX_PATH];
  ASSERT_TRUE(SHGetPathFromIDListW(pidl, again));
  EXPECT_EQ(std::u16string(again), p);
  ILFree(pidl);

  EXPECT_EQ(SHGetFolderPathW(nullptr, 0x7F, nullptr, 0, path), E_INVALIDARG);
  EXPECT_EQ(SHGetSpecialFolderLocation(nullptr, CSIDL_APPDATA, nullptr), E_INVALIDARG);
}

}  // namespace
