// The [Update] group of the mixer settings file: which version or message the
// user asked not to be told of again.
#pragma once

#include <QString>

QString readIniString(const QString& group, const QString& key);

QString softDialogSetting();
QString firmDialogSetting();
QString infoDialogSetting();
void setSoftDialogSetting(const QString& value);
void setFirmDialogSetting(const QString& value);
void setInfoDialogSetting(const QString& value);
