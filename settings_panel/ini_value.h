// Writes one key of the mixer settings file at once.
#pragma once

#include <QString>
#include <QVariant>

void writeIniValue(const QString& group, const QString& key, const QVariant& value);
