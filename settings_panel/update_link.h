// What the main window asks of the online update, whose controller is its own
// library.
#pragma once

#include <QString>

class MainWindow;
class UpdateSoftware;

// Made at the end of the window's construction, destroyed with the window.
UpdateSoftware* createUpdateSoftware(MainWindow* window);
void destroyUpdateSoftware(UpdateSoftware* update);
void updateCheckFirmware(UpdateSoftware* update, const QString& deviceName, const QString& firmwareVersion);
bool updateIsAvailable(UpdateSoftware* update);
void updateCloseDialogs(UpdateSoftware* update);
void updateCheckSoftware(UpdateSoftware* update);
