// The registry store itself: the plain C++ API, the hive files and what
// happens to a damaged one. These look at this layer's files, so they are
// not Windows contract tests.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "platform/regstore.h"
#include "platform/sysroot.h"
#include "tests/testlib/testlib.h"

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;

std::string hive_path() { return xq::sysroot::root() + "/registry/HKCU.hive"; }

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void write_file(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

// Replaces the hive by a byte copy of itself (a new file), so this process must parse it again.
void reload_from_disk() {
  std::string text = read_file(hive_path());
  write_file(hive_path() + ".copy", text);
  fs::rename(hive_path() + ".copy", hive_path());
}

std::vector<std::string> damaged_files() {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(xq::sysroot::root() + "/registry"))
    if (e.path().filename().string().rfind("HKCU.hive.damaged-", 0) == 0) out.push_back(e.path().string());
  return out;
}

class RegStore : public ::testing::Test {
 protected:
  void SetUp() override {
    sub_ = u"Software\\" + xqt::unique_name("store");
    path_ = u"HKEY_CURRENT_USER\\" + sub_;
  }
  void TearDown() override {
    xq::reg::delete_key(path_);
    for (const std::string& f : damaged_files()) fs::remove(f);
  }
  std::u16string sub_, path_;
};

TEST_F(RegStore, PlainApiSharesTheStoreWithTheWindowsFunctions) {
  ASSERT_EQ(xq::reg::write_value(path_, u"rate", xq::reg::Value::dword(48000)), ERROR_SUCCESS);
  HKEY k = nullptr;
  ASSERT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, sub_.c_str(), 0, KEY_ALL_ACCESS, &k), ERROR_SUCCESS);
  DWORD v = 0, size = 4, type = 0;
  ASSERT_EQ(RegQueryValueExW(k, u"RATE", nullptr, &type, reinterpret_cast<BYTE*>(&v), &size), ERROR_SUCCESS);
  EXPECT_EQ(type, static_cast<DWORD>(REG_DWORD));
  EXPECT_EQ(v, 48000u);
  const char16_t text[] = u"selected device";
  ASSERT_EQ(RegSetValueExW(k, u"selected", 0, REG_SZ, reinterpret_cast<const BYTE*>(text), sizeof text),
            ERROR_SUCCESS);
  HKEY sub = nullptr;
  ASSERT_EQ(RegCreateKeyExW(k, u"Child", 0, nullptr, 0, KEY_READ, nullptr, &sub, nullptr), ERROR_SUCCESS);
  RegCloseKey(sub);
  RegCloseKey(k);

  // Roots by long or short name, any case.
  std::u16string short_path = u"hkcu\\" + sub_;
  xq::reg::Value got;
  ASSERT_EQ(xq::reg::read_value(short_path, u"selected", &got), ERROR_SUCCESS);
  EXPECT_EQ(got.as_string(), std::u16string(u"selected device"));
  EXPECT_EQ(got.data.size(), sizeof text);
  EXPECT_EQ(got.as_dword(), std::nullopt);
  ASSERT_EQ(xq::reg::read_value(path_, u"rate", &got), ERROR_SUCCESS);
  EXPECT_EQ(got.as_dword(), 48000u);

  std::vector<std::u16string> names;
  ASSERT_EQ(xq::reg::list_values(path_, &names), ERROR_SUCCESS);
  EXPECT_EQ(names, (std::vector<std::u16string>{u"rate", u"selected"}));
  ASSERT_EQ(xq::reg::list_subkeys(path_, &names), ERROR_SUCCESS);
  EXPECT_EQ(names, std::vector<std::u16string>{u"Child"});

  EXPECT_EQ(xq::reg::delete_value(path_, u"rate"), ERROR_SUCCESS);
  EXPECT_EQ(xq::reg::read_value(path_, u"rate", &got), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(xq::reg::read_value(path_ + u"\\nope", u"x", &got), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(xq::reg::read_value(u"HKEY_NOWHERE\\x", u"x", &got), ERROR_BAD_PATHNAME);
  EXPECT_EQ(xq::reg::delete_key(u"HKCU"), ERROR_ACCESS_DENIED);
  EXPECT_EQ(xq::reg::delete_key(path_), ERROR_SUCCESS);
  EXPECT_EQ(xq::reg::list_values(path_, &names), ERROR_FILE_NOT_FOUND);
}

TEST_F(RegStore, HiveFileRoundTripsEveryNameAndByte) {
  Bytes all_bytes(256);
  for (int i = 0; i < 256; ++i) all_bytes[i] = static_cast<uint8_t>(i);
  const std::u16string names[] = {
      u"", u"plain", u"with \"quotes\" and %41 percent", u"tab\tnewline\nreturn\r", u"back\\slash = x",
      u"caf\u00e9 \u20ac", u"\U0001F3B5 pair", std::u16string(1, char16_t(0xD800)) + u" lone", u"%u0041",
      std::u16string(16383, u'L'),
  };
  const std::u16string key = path_ + u"\\odd % \"key\" ] name\\caf\u00e9";
  for (size_t i = 0; i < std::size(names); ++i) {
    xq::reg::Value v;
    v.type = static_cast<DWORD>(i == 3 ? 0xABCDEF : REG_BINARY);
    v.data = i % 2 ? all_bytes : Bytes(i, 0);
    ASSERT_EQ(xq::reg::write_value(key, names[i], v), ERROR_SUCCESS) << i;
  }
  reload_from_disk();
  std::vector<std::u16string> listed;
  ASSERT_EQ(xq::reg::list_values(key, &listed), ERROR_SUCCESS);
  EXPECT_EQ(listed, std::vector<std::u16string>(std::begin(names), std::end(names)));
  for (size_t i = 0; i < std::size(names); ++i) {
    xq::reg::Value v;
    ASSERT_EQ(xq::reg::read_value(key, names[i], &v), ERROR_SUCCESS) << i;
    EXPECT_EQ(v.type, static_cast<DWORD>(i == 3 ? 0xABCDEF : REG_BINARY)) << i;
    EXPECT_EQ(v.data, i % 2 ? all_bytes : Bytes(i, 0)) << i;
  }
  ASSERT_EQ(xq::reg::list_subkeys(path_, &listed), ERROR_SUCCESS);
  EXPECT_EQ(listed, std::vector<std::u16string>{u"odd % \"key\" ] name"});

  // The file stays readable text.
  xq::reg::write_value(path_, u"sampling_rate", xq::reg::Value::dword(44100));
  EXPECT_NE(read_file(hive_path()).find("value \"sampling_rate\" REG_DWORD 4 44ac0000\n"), std::string::npos);
}

// A damaged hive is reported, kept aside byte for byte, and the hive starts anew.
TEST_F(RegStore, DamagedHiveIsReportedAndKeptAside) {
  struct Damage {
    const char* what;
    std::string (*apply)(const std::string&);
  };
  const Damage damages[] = {
      {"cut short", [](const std::string& t) { return t.substr(0, t.size() - 9); }},
      {"empty", [](const std::string&) { return std::string(); }},
      {"garbage", [](const std::string&) { return std::string("\x7f" "ELF\x02\x01\x01 not a hive\n"); }},
      {"bad hex", [](const std::string& t) {
         std::string s = t;
         size_t p = s.find("REG_DWORD 4 ");
         s[p + 12] = 'z';
         return s;
       }},
      {"size mismatch", [](const std::string& t) {
         std::string s = t;
         size_t p = s.find("REG_DWORD 4 ");
         s[p + 10] = '5';
         return s;
       }},
      {"key listed twice", [](const std::string& t) {
         std::string s = t;
         size_t start = s.find("\nkey ", s.find("\nkey ") + 1) + 1;
         size_t end = s.find('\n', start) + 1;
         return s.insert(end, s.substr(start, end - start));
       }},
  };
  for (const Damage& d : damages) {
    SCOPED_TRACE(d.what);
    ASSERT_EQ(xq::reg::write_value(path_, u"keep_me", xq::reg::Value::dword(7)), ERROR_SUCCESS);
    std::string broken = d.apply(read_file(hive_path()));
    write_file(hive_path() + ".broken", broken);
    fs::rename(hive_path() + ".broken", hive_path());

    testing::internal::CaptureStderr();
    xq::reg::Value v;
    LONG e = xq::reg::read_value(path_, u"keep_me", &v);
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(e, ERROR_FILE_NOT_FOUND);  // the hive starts empty
    EXPECT_NE(log.find(hive_path()), std::string::npos) << log;
    EXPECT_NE(log.find("damaged"), std::string::npos) << log;

    std::vector<std::string> aside = damaged_files();
    ASSERT_EQ(aside.size(), 1u);
    EXPECT_EQ(read_file(aside[0]), broken);
    EXPECT_NE(log.find(aside[0]), std::string::npos) << log;
    fs::remove(aside[0]);

    // The store works again and writes a sound file.
    ASSERT_EQ(xq::reg::write_value(path_, u"after", xq::reg::Value::dword(8)), ERROR_SUCCESS);
    reload_from_disk();
    ASSERT_EQ(xq::reg::read_value(path_, u"after", &v), ERROR_SUCCESS);
    EXPECT_EQ(v.as_dword(), 8u);
    EXPECT_TRUE(damaged_files().empty());
  }
}

TEST_F(RegStore, AWriteThatCannotReachTheDiskFailsAndIsDropped) {
  ASSERT_EQ(xq::reg::write_value(path_, u"before", xq::reg::Value::dword(1)), ERROR_SUCCESS);
  // A folder where the new hive file would be written makes the write fail, even for root.
  fs::create_directory(hive_path() + ".tmp");
  testing::internal::CaptureStderr();
  LONG e = xq::reg::write_value(path_, u"lost", xq::reg::Value::dword(2));
  std::string log = testing::internal::GetCapturedStderr();
  fs::remove(hive_path() + ".tmp");
  EXPECT_EQ(e, ERROR_CANTWRITE);
  EXPECT_NE(log.find(hive_path()), std::string::npos) << log;
  xq::reg::Value v;
  EXPECT_EQ(xq::reg::read_value(path_, u"lost", &v), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(xq::reg::read_value(path_, u"before", &v), ERROR_SUCCESS);
  EXPECT_EQ(xq::reg::write_value(path_, u"after", xq::reg::Value::dword(3)), ERROR_SUCCESS);
}

TEST_F(RegStore, AKeyHandleSurvivesTheHiveBeingReloaded) {
  HKEY k = nullptr;
  ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, sub_.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &k, nullptr),
            ERROR_SUCCESS);
  reload_from_disk();
  DWORD v = 3;
  EXPECT_EQ(RegSetValueExW(k, u"v", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&v), 4), ERROR_SUCCESS);
  xq::reg::Value got;
  ASSERT_EQ(xq::reg::read_value(path_, u"v", &got), ERROR_SUCCESS);
  EXPECT_EQ(got.as_dword(), 3u);
  RegCloseKey(k);
}

}  // namespace
