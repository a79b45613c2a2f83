// Windows paths on the simulated machine: where "C:\..." and "Z:\..." land,
// case-insensitive lookups, and the way back to Windows form.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "platform/sysroot.h"
#include "tests/testlib/testlib.h"

namespace fs = std::filesystem;

namespace {

class PathMapping : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ASSERT_TRUE(xq::sysroot::init(nullptr));
    const std::string c = xq::sysroot::root() + "/drive_c";
    fs::create_directories(c + "/Program Files/Sevrin/XQ-Lark & XQ-Wren Mixing Driver");
    std::ofstream(c + "/Program Files/Sevrin/XQ-Lark & XQ-Wren Mixing Driver/XQ-Lark_XQ-Wren.dll") << "x";
    // Two names that differ only in case: the exact one wins, else the smallest.
    fs::create_directories(c + "/Twins/Dup");
    fs::create_directories(c + "/Twins/dup");
    fs::create_directories(c + "/Ünïcode Folder");
  }
  static std::string c(const std::string& rest) { return xq::sysroot::root() + "/drive_c" + rest; }
};

struct Case {
  const char16_t* windows;
  std::string linux_path;  // empty: not a drive path
};

TEST_F(PathMapping, WindowsPathsLandWhereTheyShould) {
  const std::string driver = c("/Program Files/Sevrin/XQ-Lark & XQ-Wren Mixing Driver");
  const Case cases[] = {
      // The lower-cased path a registration wrote finds the installed file.
      {u"c:\\program files\\sevrin\\xq-lark & xq-wren mixing driver\\xq-lark_xq-wren.dll",
       driver + "/XQ-Lark_XQ-Wren.dll"},
      {u"C:\\PROGRAM FILES\\SEVRIN\\XQ-LARK & XQ-WREN MIXING DRIVER", driver},
      // Missing components keep the case given; existing ones before them are found.
      {u"C:\\program files\\NewVendor\\Sub\\File.TXT", c("/Program Files/NewVendor/Sub/File.TXT")},
      // Mixed separators, "." and "..", doubled separators.
      {u"C:/Program Files\\Sevrin/./..\\Sevrin//XQ-Lark & XQ-Wren Mixing Driver/", driver},
      {u"C:\\Windows\\System32\\..\\..\\Program Files", c("/Program Files")},
      // ".." never climbs out of the drive.
      {u"C:\\..\\..\\..\\Program Files", c("/Program Files")},
      {u"C:\\", c("")},
      {u"c:", c("")},
      {u"\\\\?\\C:\\Program Files", c("/Program Files")},
      // A trailing dot or space is not part of a name.
      {u"C:\\Windows\\notes.txt. ", c("/Windows/notes.txt")},
      {u"C:\\Twins\\DUP", c("/Twins/Dup")},
      {u"C:\\Twins\\dup", c("/Twins/dup")},
      {u"C:\\Twins\\Dup", c("/Twins/Dup")},
      // Case mapping beyond ASCII.
      {u"C:\\üNÏCODE FOLDER", c("/Ünïcode Folder")},
      // Z: is the Linux root.
      {u"Z:\\", "/"},
      {u"z:\\usr\\..\\etc", "/etc"},
      {u"Z:/tmp", "/tmp"},
      // Not drive paths.
      {u"\\\\.\\pipe\\xq-engine", ""},
      {u"\\\\.\\C:\\Windows", ""},
      {u"\\\\server\\share\\file", ""},
      {u"\\\\?\\usb#vid_1234&pid_5678#{00000000-0000-0000-0000-000000000000}", ""},
      {u"D:\\data", ""},
      {u"", ""},
      // Characters Windows refuses in names.
      {u"C:\\Windows\\a<b", ""},
      {u"C:\\Windows\\what?", ""},
      {u"C:\\Windows\\x:stream", ""},
  };
  for (const Case& k : cases) {
    std::string out = "unchanged";
    bool ok = xq::sysroot::to_linux_path(k.windows, &out);
    SCOPED_TRACE(xqt::to_utf8(k.windows));
    if (k.linux_path.empty()) {
      EXPECT_FALSE(ok) << out;
    } else {
      EXPECT_TRUE(ok);
      EXPECT_EQ(out, k.linux_path);
    }
  }
}

TEST_F(PathMapping, RelativePathsResolveAgainstTheCurrentFolder) {
  WCHAR saved[1024];
  ASSERT_GT(GetCurrentDirectoryW(1024, saved), 0u);
  ASSERT_TRUE(SetCurrentDirectoryW(u"c:\\program files\\sevrin"));
  WCHAR now[1024];
  ASSERT_GT(GetCurrentDirectoryW(1024, now), 0u);
  EXPECT_EQ(std::u16string(now), u"C:\\Program Files\\Sevrin");  // the case on disk, no trailing separator

  const Case cases[] = {
      {u"xq-lark & xq-wren mixing driver", c("/Program Files/Sevrin/XQ-Lark & XQ-Wren Mixing Driver")},
      {u".\\new.txt", c("/Program Files/Sevrin/new.txt")},
      {u"..\\..\\Windows", c("/Windows")},
      {u"\\Windows", c("/Windows")},  // the root of the current drive
      {u"C:Sub", c("/Program Files/Sevrin/Sub")},  // the current folder of the current drive
      {u"Z:tmp", "/tmp"},  // another drive's relative path starts at its root
  };
  for (const Case& k : cases) {
    std::string out;
    SCOPED_TRACE(xqt::to_utf8(k.windows));
    EXPECT_TRUE(xq::sysroot::to_linux_path(k.windows, &out));
    EXPECT_EQ(out, k.linux_path);
  }
  ASSERT_TRUE(SetCurrentDirectoryW(saved));
}

TEST_F(PathMapping, LinuxPathsShowAsCInsideDriveCAndZElsewhere) {
  const std::string root = xq::sysroot::root();
  struct Back {
    std::string linux_path;
    std::u16string windows;
  };
  const Back cases[] = {
      {root + "/drive_c", u"C:\\"},
      {root + "/drive_c/", u"C:\\"},
      {root + "/drive_c/Program Files/Sevrin", u"C:\\Program Files\\Sevrin"},
      {root + "/drive_c/Windows/../Program Files", u"C:\\Program Files"},
      {root + "/drive_c_other/x", u"Z:" + xqt::to_u16(root + "/drive_c_other/x")},
      {"/", u"Z:\\"},
      {"/tmp/x y/z.txt", u"Z:\\tmp\\x y\\z.txt"},
  };
  for (const Back& k : cases) {
    SCOPED_TRACE(k.linux_path);
    std::u16string expected = k.windows;
    for (char16_t& ch : expected)
      if (ch == u'/') ch = u'\\';
    EXPECT_EQ(xq::sysroot::to_windows_path(k.linux_path), expected);
  }
  // There and back again, with the case on disk.
  std::string out;
  ASSERT_TRUE(xq::sysroot::to_linux_path(u"C:\\PROGRAM FILES\\sevrin", &out));
  EXPECT_EQ(xq::sysroot::to_windows_path(out), u"C:\\Program Files\\Sevrin");
  ASSERT_TRUE(xq::sysroot::to_linux_path(xq::sysroot::to_windows_path("/tmp"), &out));
  EXPECT_EQ(out, "/tmp");
}

TEST_F(PathMapping, RenameThatChangesOnlyTheCaseRenamesOnDisk) {
  { std::ofstream(c("/Windows/lower.txt")) << "data"; }
  ASSERT_TRUE(fs::exists(c("/Windows/lower.txt")));
  ASSERT_TRUE(MoveFileExW(u"C:\\Windows\\lower.txt", u"C:\\Windows\\LOWER.txt", 0));
  EXPECT_TRUE(fs::exists(c("/Windows/LOWER.txt")));
  EXPECT_FALSE(fs::exists(c("/Windows/lower.txt")));
  // A new file made under another case of an existing name opens the existing one.
  HANDLE h = CreateFileW(u"C:\\WINDOWS\\lower.TXT", GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  char buf[8] = {};
  DWORD n = 0;
  EXPECT_TRUE(ReadFile(h, buf, sizeof buf, &n, nullptr));
  EXPECT_EQ(std::string(buf, n), "data");
  CloseHandle(h);
}

TEST_F(PathMapping, TempPathAndProgramFolderAreLinuxFoldersInZForm) {
  WCHAR tmp[1024];
  DWORD n = GetTempPathW(1024, tmp);
  ASSERT_GT(n, 0u);
  std::string expected = fs::temp_directory_path().string();
  if (expected.back() != '/') expected += '/';
  std::u16string want = xq::sysroot::to_windows_path(expected);
  if (want.back() != u'\\') want += u'\\';
  EXPECT_EQ(std::u16string(tmp, n), want);
  EXPECT_EQ(tmp[0], u'Z');
}

}  // namespace
