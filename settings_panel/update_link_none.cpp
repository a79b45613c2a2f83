// No update controller linked: no update is ever on offer.
#include "settings_panel/update_link.h"

UpdateSoftware* createUpdateSoftware(MainWindow*) { return nullptr; }
void updateCheckFirmware(UpdateSoftware*, const QString&, const QString&) {}
bool updateIsAvailable(UpdateSoftware*) { return false; }
void updateCloseDialogs(UpdateSoftware*) {}
void updateCheckSoftware(UpdateSoftware*) {}
