// The main window's calls into the online-update controller.
#include "settings_panel/update_link.h"

#include "settings_panel/update/update_software.h"

UpdateSoftware* createUpdateSoftware(MainWindow*) { return new UpdateSoftware; }

void destroyUpdateSoftware(UpdateSoftware* update) { delete update; }

void updateCheckFirmware(UpdateSoftware* update, const QString& deviceName, const QString& firmwareVersion) {
  if (update) update->checkFirmware(deviceName, firmwareVersion);
}

bool updateIsAvailable(UpdateSoftware* update) { return update && update->isUpdateAvailable(); }

void updateCloseDialogs(UpdateSoftware* update) {
  if (update) update->closeDialogs();
}

void updateCheckSoftware(UpdateSoftware* update) {
  if (update) update->checkSoftware();
}
