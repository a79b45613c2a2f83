// The binding of the device parameter library: by full path from the given
// (or the program's own) folder, never from the working folder; a missing
// library or export leaves its slots null and gets the no-device answers.
#include <gtest/gtest.h>

#include "mixer/evr_function_table.h"
#include "tests/testlib/testlib.h"

namespace {

using xqt::wstring;

wstring own_bin() {
  WCHAR self[1024];
  DWORD n = GetModuleFileNameW(nullptr, self, 1024);
  wstring path(self, n);
  return path.substr(0, path.find_last_of(WCHAR('\\')) + 1);
}

wstring empty_folder() {
  WCHAR tmp[MAX_PATH];
  GetTempPathW(MAX_PATH, tmp);
  wstring folder = wstring(tmp) + xqt::unique_name("evr") + WSTR("\\");
  CreateDirectoryW(folder.c_str(), nullptr);
  return folder;
}

TEST(EvrBinding, TheOwnFolderGivesEveryExportAndNoDeviceAnswersZero) {
  EvrFunctionTable t;
  EXPECT_EQ(load_devparam(&t), kEvrFunctionCount);
  EXPECT_NE(t.module, nullptr);
  EXPECT_NE(t.EVR_get_sample, nullptr);
  EXPECT_NE(t.EVR_set_audio_input_onoff_4, nullptr);
  // No device plugged: the count is 0, so nothing further is called.
  unsigned char answer[8] = {1, 1, 1, 1, 1, 1, 1, 1};
  EXPECT_EQ(evr_get(t, &EvrFunctionTable::EVR_get_version, answer), 0);
  for (unsigned char b : answer) EXPECT_EQ(b, 0);
  EXPECT_FALSE(evr_set(t, &EvrFunctionTable::EVR_set_ERP2, 1));
  unload_devparam(&t);
  EXPECT_EQ(t.module, nullptr);
}

TEST(EvrBinding, AFolderWithoutTheLibraryBindsNothingWhateverTheWorkingFolder) {
  WCHAR cwd[1024];
  GetCurrentDirectoryW(1024, cwd);
  ASSERT_TRUE(SetCurrentDirectoryW(own_bin().c_str()));  // devparam.dll is here
  EvrFunctionTable t;
  EXPECT_EQ(load_devparam(&t, empty_folder().c_str()), 0);
  SetCurrentDirectoryW(cwd);
  EXPECT_EQ(t.module, nullptr);
  EXPECT_EQ(t.EVR_get_num_of_device, nullptr);
  EXPECT_EQ(evr_get(t, &EvrFunctionTable::EVR_get_devname), 0);
  EXPECT_FALSE(evr_set(t, &EvrFunctionTable::EVR_set_output_12, 2));
}

TEST(EvrBinding, ALibraryWithoutTheExportsLeavesTheirSlotsEmpty) {
  const wstring folder = empty_folder();
  // Any library of ours without the exports, under the library's name.
  ASSERT_TRUE(CopyFileW((own_bin() + WSTR("xqvasiohost.dll")).c_str(), (folder + WSTR("devparam.dll")).c_str(), FALSE));
  EvrFunctionTable t;
  EXPECT_EQ(load_devparam(&t, folder.c_str()), 0);
  EXPECT_NE(t.module, nullptr);
  EXPECT_EQ(evr_get(t, &EvrFunctionTable::EVR_get_ERP2), 0);
  unload_devparam(&t);
}

}  // namespace
