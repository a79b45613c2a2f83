// The mixer settings file: three readers on the window's long-lived QSettings
// and a writer that stores each key at once.
#include <QSettings>

#include "common/sp_cmd.h"
#include "settings_panel/mainwindow.h"
#include "settings_panel/panel_constants.h"

namespace {

constexpr int kDefaultInt = 64;

// Reads one key and synchronises, so the next read sees what the writers stored in between.
QVariant readIniValue(QSettings* settings, const QString& group, const QString& key, const QVariant& fallback) {
  settings->setIniCodec("UTF-8");
  settings->beginGroup(group);
  const QVariant value = settings->value(key, fallback);
  settings->endGroup();
  settings->sync();
  return value;
}

}  // namespace

void writeIniValue(const QString& group, const QString& key, const QVariant& value) {
  QSettings file(QSettings::IniFormat, QSettings::UserScope, panel::kSettingsOrganisation,
                 panel::kSettingsApplication);
  file.setIniCodec("UTF-8");
  file.beginGroup(group);
  file.setValue(key, value);
  file.endGroup();
}

quint16 MainWindow::readIniInt(const QString& group, const QString& key) {
  return static_cast<quint16>(readIniValue(settings, group, key, kDefaultInt).toInt());
}

bool MainWindow::readIniBoolDefaultTrue(const QString& group, const QString& key) {
  return readIniValue(settings, group, key, true).toBool();
}

bool MainWindow::readIniBoolDefaultFalse(const QString& group, const QString& key) {
  return readIniValue(settings, group, key, false).toBool();
}

quint16 MainWindow::readIniFader(const QString& key) {
  return static_cast<quint16>(qBound(0, readIniValue(settings, "Mixer", key, kDefaultInt).toInt(), int(SP_FADER_MAX)));
}
