/*
 * Keeps the three remembered answers of the update windows in one group of the user's ini file.
 * Each read makes a fresh QSettings in readIniString(), and each write goes through
 * writeIniValue().
 */
#include "settings_panel/update/update_settings.h"

#include <QSettings>

#include "settings_panel/ini_value.h"
#include "settings_panel/panel_constants.h"

namespace {

const char kGroup[] = "Update";

}  // namespace

QString readIniString(const QString& group, const QString& key) {
  QSettings settings(QSettings::IniFormat, QSettings::UserScope, panel::kSettingsOrganisation,
                     panel::kSettingsApplication);
  // Has to come before the first read, or text outside ASCII, such as a stored message, would be
  // decoded as Latin-1.
  settings.setIniCodec("UTF-8");
  settings.beginGroup(group);
  // A missing key gives an empty string, the same as a key stored empty.
  const QString value = settings.value(key, QString()).toString();
  settings.endGroup();
  return value;
}

QString softDialogSetting() { return readIniString(QString::fromLatin1(kGroup), QStringLiteral("SoftDialog")); }
QString firmDialogSetting() { return readIniString(QString::fromLatin1(kGroup), QStringLiteral("FirmDialog")); }
QString infoDialogSetting() { return readIniString(QString::fromLatin1(kGroup), QStringLiteral("InfoDialog")); }

void setSoftDialogSetting(const QString& value) {
  writeIniValue(QString::fromLatin1(kGroup), QStringLiteral("SoftDialog"), value);
}
void setFirmDialogSetting(const QString& value) {
  writeIniValue(QString::fromLatin1(kGroup), QStringLiteral("FirmDialog"), value);
}
void setInfoDialogSetting(const QString& value) {
  writeIniValue(QString::fromLatin1(kGroup), QStringLiteral("InfoDialog"), value);
}
