// The engine's reader of the mixer settings file, one small file per case.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "mixer/mixer_ini_reader.h"
#include "tests/testlib/testlib.h"

namespace {

using xqt::wstring;

// The values run in the order that values() below fills them by position. All nine are int32_t, so
// a member moved here but not there still compiles and compares the wrong settings. The initial
// numbers are what the reader must hold when a file gives it nothing.
struct Values {
  int32_t Loopback = 0, ExtEffect = 1, StereoOutput = 1, IN1 = 64, IN2 = 64, Play = 64, Rec = 64, MonoStereo = 1,
          Mic = 1;
  // Compares all nine members, so a case also fails when its file changes a setting that it should
  // have left alone.
  bool operator==(const Values&) const = default;
};

Values values(const MixerIniReader& r) {
  return {r.Loopback, r.ExtEffect, r.StereoOutput, r.MixFader_IN1, r.MixFader_IN2, r.MixFader_Play, r.MixFader_Rec,
          r.MonoStereo, r.MicInputToHeadphone};
}

// GoogleTest finds this by argument-dependent lookup and prints a failed comparison as nine
// numbers in member order; the defaults print as 0,1,1,64,64,64,64,1,1.
void PrintTo(const Values& v, std::ostream* os) {
  *os << v.Loopback << "," << v.ExtEffect << "," << v.StereoOutput << "," << v.IN1 << "," << v.IN2 << "," << v.Play
      << "," << v.Rec << "," << v.MonoStereo << "," << v.Mic;
}

// Makes a new folder for each call. The subfolder has to exist before write_file runs, because
// CreateFileW creates files but no folders. GetTempPathW ends its path with a backslash, so the
// name is appended directly.
wstring temp_folder() {
  WCHAR tmp[MAX_PATH];
  GetTempPathW(MAX_PATH, tmp);
  wstring folder = wstring(tmp) + xqt::unique_name("ini");
  CreateDirectoryW(folder.c_str(), nullptr);
  CreateDirectoryW((folder + WSTR("\\Sevrin")).c_str(), nullptr);
  return folder;
}

// Returns void because ASSERT_NE needs that; a failure leaves only this function and the caller
// goes on. Empty content still creates a file of zero bytes, which is a different case from no
// file.
void write_file(const wstring& path, const std::string& content) {
  HANDLE h = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  DWORD n = 0;
  if (!content.empty()) WriteFile(h, content.data(), static_cast<DWORD>(content.size()), &n, nullptr);
  CloseHandle(h);
}

struct Case {
  const char* name;
  const char* content;  // null: no file
  Values expected;
};

TEST(MixerIni, TheTwoSectionsAndTheNineKeysAsTheFileGivesThem) {
  const Values d;  // the engine's defaults
  // Changes a copy of the defaults, so a row names only the settings that its file should alter
  // and d stays fit for the next row.
  auto with = [&](auto change) {
    Values v = d;
    change(v);
    return v;
  };
  // Switches turn only the exact text true into 1 and otherwise take the leading number, so TRUE
  // gives 0 and 2 gives 2. Faders are parsed the same way and then limited: 100 becomes 64, -5
  // becomes 0 and +12abc becomes 12.
  const std::vector<Case> cases = {
      {"no file", nullptr, d},
      {"an empty file", "", d},
      {"a one-byte file", "[", d},
      {"[Custom] is not read", "[Custom]\nLoopback=true\n", d},
      {"[Mixer] is", "[Mixer]\nLoopback=true\n", with([](Values& v) { v.Loopback = 1; })},
      {"blanks around = match no key", "[Mixer]\nLoopback = true\n", d},
      {"a blank before true reads 0", "[Mixer]\nExtEffect= true\n", with([](Values& v) { v.ExtEffect = 0; })},
      {"TRUE in capitals reads 0", "[Interface]\nExtEffect=TRUE\n", with([](Values& v) { v.ExtEffect = 0; })},
      {"2 reads 2", "[Interface]\nExtEffect=2\n", with([](Values& v) { v.ExtEffect = 2; })},
      {"false reads 0", "[Interface]\nStereoOutput=false\nMicInputToHeadphone=0\n",
       with([](Values& v) { v.StereoOutput = 0, v.Mic = 0; })},
      {"the panel's 64 for MonoStereo", "[Mixer]\nMonoStereo=64\n", with([](Values& v) { v.MonoStereo = 64; })},
      {"faders kept within 0..64", "[Mixer]\nMixFader_IN1=100\nMixFader_Rec=-5\nMixFader_IN2=+12abc\n",
       with([](Values& v) { v.IN1 = 64, v.Rec = 0, v.IN2 = 12; })},
      {"a key before any section", "Loopback=true\n[Mixer]\n", d},
      {"a later section closes the earlier", "[Interface]\n[Custom]\nLoopback=1\n", d},
      {"the last of duplicates", "[Mixer]\nMixFader_Play=10\n[Interface]\nMixFader_Play=20\n",
       with([](Values& v) { v.Play = 20; })},
      {"CRLF lines", "[Mixer]\r\nLoopback=true\r\nMixFader_IN2=12\r\n",
       with([](Values& v) { v.Loopback = 1, v.IN2 = 12; })},
      {"no final line feed", "[Mixer]\nMixFader_Rec=33", with([](Values& v) { v.Rec = 33; })},
      {"case counts in keys", "[Mixer]\nloopback=true\n", d},
  };
  for (const Case& c : cases) {
    // A new folder and a new reader for each row keep the settings of one file out of the next.
    const wstring folder = temp_folder();
    MixerIniReader r;
    // Has to come before write_file, which takes its target from r.path. For a null content the
    // path is set all the same and names a file that does not exist.
    ASSERT_TRUE(mixer_ini_path(&r, folder.c_str()));
    if (c.content) write_file(r.path, c.content);
    read_mixer_ini(&r);
    EXPECT_EQ(values(r), c.expected) << c.name;
  }
}

TEST(MixerIni, APathBeyond260CharactersReadsNothing) {
  MixerIniReader r;
  // 260 - 1 - 28 = 231 characters, one being kept for the terminating zero. 231 + 28 + 1 fills the
  // 260 exactly, and one character more needs 261.
  const wstring fits(260 - 1 - 28, WCHAR('x'));  // 28: "\Sevrin\XQ VIRTUAL MIXER.ini"
  EXPECT_TRUE(mixer_ini_path(&r, fits.c_str()));
  const wstring longer = fits + WSTR("x");
  EXPECT_FALSE(mixer_ini_path(&r, longer.c_str()));
  // The reader still held the path of the successful call, so this shows that a refusal clears it.
  EXPECT_EQ(r.path[0], 0);
}

TEST(MixerIni, WithoutAPathTheRoamingApplicationDataFileIsRead) {
  WCHAR appdata[MAX_PATH];
  ASSERT_EQ(SHGetFolderPathW(nullptr, CSIDL_APPDATA, nullptr, 0, appdata), S_OK);
  const wstring folder = wstring(appdata) + WSTR("\\Sevrin");
  CreateDirectoryW(folder.c_str(), nullptr);
  write_file(folder + WSTR("\\XQ VIRTUAL MIXER.ini"), "[Mixer]\nLoopback=true\nMixFader_Rec=20\n");
  MixerIniReader r;
  // mixer_ini_path was not called for this reader, so the reading function has to find the folder
  // itself.
  read_mixer_ini(&r);
  EXPECT_EQ(r.Loopback, 1);
  MixSwitches s;
  apply_mixer_ini(r, &s);
  EXPECT_EQ(s.m_mixer_f_daw, 1);
  // One Rec fader drives both channels. Play is not in the file, so its default of 64 must arrive
  // in the switches below.
  EXPECT_EQ(s.m_mixer_feder_broadcast_volume[0], 20);
  EXPECT_EQ(s.m_mixer_feder_broadcast_volume[1], 20);
  EXPECT_EQ(s.m_mixer_feder_pc_audio_out[1], 64);
  DeleteFileW((folder + WSTR("\\XQ VIRTUAL MIXER.ini")).c_str());
}

}  // namespace
