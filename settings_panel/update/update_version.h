// Version numbers of the update checks: a major and a minor integer.
#pragma once

#include <QJsonValue>
#include <QString>

struct UpdateVersion {
  int major = 0;
  int minor = 0;
};

// "2.13" is 2 and 13, "1.05" 1 and 5, "10.00" 10 and 0; a text that is not two
// decimal numbers joined by a point reads 0.0.
UpdateVersion readVersionText(const QString& text);

// A whole JSON number that fits an int; anything else (a string, a fraction,
// a huge number, nothing) is 0.
int readJsonInteger(const QJsonValue& value);

// The shown form of a minor number: at least two digits (5 is "05").
QString minorText(int minor);

bool isNewerVersion(const UpdateVersion& current, const UpdateVersion& offered);

// A stored version suppresses every offer that is not newer than itself.
bool isSuppressedBy(const UpdateVersion& stored, const UpdateVersion& offered);
