// What the main window asks of the online update. The update controller is
// its own library; until it is linked these calls do nothing and the window
// keeps its pointer null.
#pragma once

#include <QString>

class MainWindow;
class UpdateSoftware;

// Made at the end of the window's construction; lives until the process ends.
UpdateSoftware* createUpdateSoftware(MainWindow* window);
void updateCheckFirmware(UpdateSoftware* update, const QString& deviceName, const QString& firmwareVersion);
bool updateIsAvailable(UpdateSoftware* update);
void updateCloseDialogs(UpdateSoftware* update);
void updateCheckSoftware(UpdateSoftware* update);
