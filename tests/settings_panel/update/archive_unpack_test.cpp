/*
 * Builds small zips in memory, unpacks them in throwaway folders and checks both the verdict and
 * what is left on disk. A helper writes the bytes to temp.zip inside a target folder, runs
 * unpackArchive there and lists the folder and its parent, so a test can see an entry that escaped
 * as well as one that was written too early. The last test does without archives and checks which
 * file firstTopLevelProgram picks from a folder.
 */
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include "settings_panel/update/archive_unpack.h"
#include "tests/settings_panel/update/update_test_support.h"

namespace {

// An archive in a folder of its own, unpacked there, with what came out.
struct Unpacked {
  bool ok = false;
  QString reason;
  QStringList files;      // everything in the folder afterwards, but the archive
  QStringList outside;    // anything that appeared beside the folder
};

// The target lies one level below the temporary folder, so an entry that climbs out by one ../
// lands in the parent, where outside picks it up. Both folders are deleted on return; the result
// carries names, not paths to open.
Unpacked unpack(const QByteArray& zip, const ArchiveLimits& limits = ArchiveLimits()) {
  QTemporaryDir parent;
  QDir(parent.path()).mkdir("target");
  const QString folder = parent.filePath("target");
  QFile file(folder + "/temp.zip");
  file.open(QIODevice::WriteOnly);
  file.write(zip);
  file.close();
  Unpacked result;
  result.ok = unpackArchive(file.fileName(), folder, limits, &result.reason);
  QFile::remove(file.fileName());
  QDir dir(folder);
  // QDir::System adds broken links and special files to the listing, so a link whose target is
  // missing still counts as something left behind.
  for (const QFileInfo& info : dir.entryInfoList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::System))
    result.files << info.fileName();
  result.outside = QDir(parent.path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::System);
  result.outside.removeAll("target");
  return result;
}

TEST(ArchiveUnpack, UnpacksFilesAndFolders) {
  const Unpacked result = unpack(makeZip({{"Setup.exe", "program"}, {"data/readme.txt", "text"}, {"b.exe", "b"}}));
  ASSERT_TRUE(result.ok) << result.reason.toStdString();
  QStringList files = result.files;
  files.sort();
  EXPECT_EQ(files, (QStringList{"Setup.exe", "b.exe", "data"}));
}

TEST(ArchiveUnpack, RefusesWhatCouldLeaveTheFolderOrGrowWithoutBound) {
  ArchiveLimits small;
  // Four one-byte files break the entry limit alone, 1001 bytes break the size limit alone, and
  // 600 + 600 = 1200 bytes break it although either file would fit by itself.
  small.maxEntries = 3;
  small.maxUnpackedBytes = 1000;
  const struct {
    const char* name;
    QByteArray zip;
  } cases[] = {
      {"parent part", makeZip({{"Setup.exe", "ok"}, {"../evil.exe", "evil"}})},
      {"parent part inside", makeZip({{"a/../../evil.exe", "evil"}})},
      {"backslash parent", makeZip({{"..\\evil.exe", "evil"}})},
      {"absolute", makeZip({{"/tmp/evil.exe", "evil"}})},
      {"drive letter", makeZip({{"C:/evil.exe", "evil"}})},
      {"link", makeZip({{"Setup.exe", "/etc/passwd", true}})},
      {"encrypted", makeZip({{"Setup.exe", "secret", false, "pw"}})},
      {"too many entries", makeZip({{"1.exe", "1"}, {"2.exe", "2"}, {"3.exe", "3"}, {"4.exe", "4"}})},
      {"too large", makeZip({{"Setup.exe", QByteArray(1001, 'x')}})},
      {"too large together", makeZip({{"a.exe", QByteArray(600, 'x')}, {"b.exe", QByteArray(600, 'x')}})},
      {"not a zip", QByteArray("PK\x03\x04 this is not an archive")},
      {"truncated", makeZip({{"Setup.exe", QByteArray(500, 'x')}}).left(60)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Unpacked result = unpack(c.zip, small);
    EXPECT_FALSE(result.ok);
    EXPECT_FALSE(result.reason.isEmpty());
    EXPECT_TRUE(result.files.isEmpty()) << result.files.join(' ').toStdString();  // checked before writing
    EXPECT_TRUE(result.outside.isEmpty());
  }
}

TEST(ArchiveUnpack, ADamagedEntryFailsTheUnpack) {
  // The name has 9 letters, so the header and name take 30 + 9 = 39 bytes and index 45 lies behind
  // them.
  QByteArray zip = makeZip({{"Setup.exe", QByteArray(4000, 'a') + QByteArray(4000, 'b')}});
  // Spoil the compressed data behind the local header (30 bytes and the name).
  for (int i = 45; i < 70; ++i) zip[i] = char(zip[i] ^ 0x5a);
  const Unpacked result = unpack(zip);
  EXPECT_FALSE(result.ok);
}

TEST(ArchiveUnpack, TheProgramIsTheFirstTopLevelExeByName) {
  QTemporaryDir dir;
  for (const char* name : {"z.exe", "B.EXE", "a.txt"}) {
    QFile f(dir.filePath(name));
    f.open(QIODevice::WriteOnly);
  }
  QDir(dir.path()).mkpath("0sub");
  // 0sub/0.exe would sort before both programs, so it would win if subfolders were searched. B.EXE
  // before z.exe also shows that an upper-case extension counts.
  QFile inner(dir.filePath("0sub/0.exe"));
  inner.open(QIODevice::WriteOnly);
  EXPECT_EQ(QFileInfo(firstTopLevelProgram(dir.path())).fileName(), QStringLiteral("B.EXE"));
  QTemporaryDir none;
  QDir(none.path()).mkpath("sub");
  QFile deep(none.filePath("sub/Setup.exe"));
  deep.open(QIODevice::WriteOnly);
  EXPECT_TRUE(firstTopLevelProgram(none.path()).isEmpty());
}

}  // namespace
