// The update dialogs' texts in seven languages, one row per language.
#pragma once

#include <QLocale>
#include <QString>

enum UpdateText {
  TextOk = 0,
  TextCancel,
  TextUpdateNow,
  TextUpdateLater,
  TextDontShowAgain,
  TextUpdateInformationTitle,
  TextCurrentVersion,
  TextLatestVersion,
  TextSoftwareReleased,
  TextFirmwareReleased,
  TextLatestInformationTitle,
  TextDownloadFailed,
  TextDownloading,
};

constexpr int kUpdateTextRows = 7;
constexpr int kUpdateTextRoles = 13;

// The row of a language: French 1, Spanish 2, German 3, Italian 4, Japanese 5,
// Chinese 6, any other 0 (English).
int updateLanguageIndex(QLocale::Language language);

// One text of the table; a row outside 0..6 reads row 0.
QString updateText(int languageIndex, UpdateText role);
