#include "settings_panel/update/update_version.h"

#include <QStringList>
#include <cmath>
#include <limits>

namespace {

bool readNumber(const QString& text, int* value) {
  if (text.isEmpty()) return false;
  for (const QChar c : text)
    if (c < QLatin1Char('0') || c > QLatin1Char('9')) return false;
  bool ok = false;
  *value = text.toInt(&ok);
  return ok;
}

}  // namespace

UpdateVersion readVersionText(const QString& text) {
  const QStringList parts = text.split(QLatin1Char('.'));
  UpdateVersion version;
  if (parts.size() != 2 || !readNumber(parts[0], &version.major) || !readNumber(parts[1], &version.minor))
    return UpdateVersion();
  return version;
}

int readJsonInteger(const QJsonValue& value) {
  if (!value.isDouble()) return 0;
  const double d = value.toDouble();
  if (!std::isfinite(d) || d != std::floor(d) || d < std::numeric_limits<int>::min() ||
      d > std::numeric_limits<int>::max())
    return 0;
  return static_cast<int>(d);
}

QString minorText(int minor) {
  QString text = QString::number(minor);
  if (text.size() == 1) text.prepend(QLatin1Char('0'));
  return text;
}

bool isNewerVersion(const UpdateVersion& current, const UpdateVersion& offered) {
  if (current.major != offered.major) return current.major < offered.major;
  return current.minor < offered.minor;
}

bool isSuppressedBy(const UpdateVersion& stored, const UpdateVersion& offered) {
  if (stored.major != offered.major) return stored.major > offered.major;
  return stored.minor >= offered.minor;
}
