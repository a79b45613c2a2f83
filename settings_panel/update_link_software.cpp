// The online update's controller behind the main window's calls.
#include <QCoreApplication>

#include "settings_panel/update/update_software.h"
#include "settings_panel/update_link.h"

// Owned by the application object, not by the window: it lives until the program ends.
UpdateSoftware* createUpdateSoftware(MainWindow*) {
  auto* update = new UpdateSoftware();
  update->setParent(QCoreApplication::instance());
  return update;
}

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
