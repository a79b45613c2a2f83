// Unpacks a downloaded zip archive into its own folder, refusing anything that
// could land outside it or grow without bound.
#pragma once

#include <QString>
#include <QtGlobal>

struct ArchiveLimits {
  int maxEntries = 1000;
  qint64 maxUnpackedBytes = qint64(1) << 30;
};

// Every entry is checked before one byte is written: no absolute path, no ".."
// part, no link, no encryption, within the limits. Returns false with a reason.
bool unpackArchive(const QString& archivePath, const QString& folder, const ArchiveLimits& limits,
                   QString* reason);

// The first "*.exe" file at the folder's top level in name order, or empty.
QString firstTopLevelProgram(const QString& folder);
