// Saving one window of the panel as a PNG, for the screenshot tool.
#pragma once

#include <QString>

class QWidget;

// Lets the event loop run for ms milliseconds.
void settle(int ms);
// Saves the window as FOLDER/NAME.png and prints its path and size.
bool shoot(QWidget& window, const QString& folder, const char* name);
