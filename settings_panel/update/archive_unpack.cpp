#include "settings_panel/update/archive_unpack.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStringList>
#include <QVector>
#include <quazip.h>
#include <quazipfile.h>
#include <quazipfileinfo.h>

namespace {

bool isSafeEntryName(const QString& name) {
  if (name.isEmpty() || name.startsWith(QLatin1Char('/')) || name.startsWith(QLatin1Char('\\'))) return false;
  if (name.size() >= 2 && name[1] == QLatin1Char(':')) return false;  // a drive letter
  QString slashes = name;
  slashes.replace(QLatin1Char('\\'), QLatin1Char('/'));
  for (const QString& part : slashes.split(QLatin1Char('/')))
    if (part == QStringLiteral("..")) return false;
  return true;
}

// Reads every entry's header and refuses the archive on the first bad one.
bool checkEntries(QuaZip& zip, const ArchiveLimits& limits, QVector<QuaZipFileInfo64>* entries, QString* reason) {
  qint64 total = 0;
  for (bool more = zip.goToFirstFile(); more; more = zip.goToNextFile()) {
    QuaZipFileInfo64 info;
    if (!zip.getCurrentFileInfo(&info)) break;
    if (entries->size() >= limits.maxEntries) {
      *reason = QStringLiteral("too many entries");
      return false;
    }
    if (!isSafeEntryName(info.name)) {
      *reason = QStringLiteral("entry outside the folder: ") + info.name;
      return false;
    }
    if (info.isSymbolicLink()) {
      *reason = QStringLiteral("link entry: ") + info.name;
      return false;
    }
    if (info.flags & 1) {
      *reason = QStringLiteral("encrypted entry: ") + info.name;
      return false;
    }
    total += qint64(info.uncompressedSize);
    if (info.uncompressedSize > quint64(limits.maxUnpackedBytes) || total > limits.maxUnpackedBytes) {
      *reason = QStringLiteral("unpacked size over the limit");
      return false;
    }
    entries->append(info);
  }
  if (zip.getZipError() != UNZ_OK) {
    *reason = QStringLiteral("damaged archive");
    return false;
  }
  return true;
}

// Writes one entry, counting what really comes out against the limit: a header
// may understate its size.
bool extractEntry(QuaZip& zip, const QuaZipFileInfo64& info, const QString& folder, qint64* written,
                  const ArchiveLimits& limits, QString* reason) {
  const QString target = QDir(folder).filePath(info.name);
  if (info.name.endsWith(QLatin1Char('/')) || info.name.endsWith(QLatin1Char('\\'))) {
    if (QDir().mkpath(target)) return true;
    *reason = QStringLiteral("cannot make folder ") + info.name;
    return false;
  }
  QDir().mkpath(QFileInfo(target).absolutePath());
  zip.setCurrentFile(info.name, QuaZip::csSensitive);
  QuaZipFile in(&zip);
  QFile out(target);
  if (!in.open(QIODevice::ReadOnly) || !out.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
    *reason = QStringLiteral("cannot unpack ") + info.name;
    return false;
  }
  char buffer[64 * 1024];
  for (;;) {
    const qint64 n = in.read(buffer, sizeof buffer);
    if (n < 0) {
      *reason = QStringLiteral("damaged entry ") + info.name;
      return false;
    }
    if (n == 0) break;
    *written += n;
    if (*written > limits.maxUnpackedBytes) {
      *reason = QStringLiteral("unpacked size over the limit");
      return false;
    }
    if (out.write(buffer, n) != n) {
      *reason = QStringLiteral("cannot write ") + info.name;
      return false;
    }
  }
  in.close();
  if (in.getZipError() != UNZ_OK) {
    *reason = QStringLiteral("damaged entry ") + info.name;
    return false;
  }
  return true;
}

}  // namespace

bool unpackArchive(const QString& archivePath, const QString& folder, const ArchiveLimits& limits,
                   QString* reason) {
  QuaZip zip(archivePath);
  if (!zip.open(QuaZip::mdUnzip)) {
    *reason = QStringLiteral("not a zip archive");
    return false;
  }
  QVector<QuaZipFileInfo64> entries;
  if (!checkEntries(zip, limits, &entries, reason)) return false;
  qint64 written = 0;
  for (const QuaZipFileInfo64& info : entries)
    if (!extractEntry(zip, info, folder, &written, limits, reason)) return false;
  return true;
}

QString firstTopLevelProgram(const QString& folder) {
  const QFileInfoList programs = QDir(folder).entryInfoList(
      {QStringLiteral("*.exe")}, QDir::Files | QDir::NoSymLinks | QDir::Hidden, QDir::Name);
  return programs.isEmpty() ? QString() : programs.first().absoluteFilePath();
}
