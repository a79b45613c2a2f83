#include "settings_panel/update/write_ini_value.h"

#include <QSettings>

void writeIniValue(const QString& group, const QString& key, const QVariant& value) {
  QSettings settings(QSettings::IniFormat, QSettings::UserScope, QStringLiteral("Sevrin"),
                     QStringLiteral("XQ VIRTUAL MIXER"));
  settings.setIniCodec("UTF-8");
  settings.beginGroup(group);
  settings.setValue(key, value);
  settings.endGroup();
}
