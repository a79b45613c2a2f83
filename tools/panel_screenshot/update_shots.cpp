/*
 * Drives the update windows through their states without a server: a hand-made JSON reply opens
 * the information and software boxes, then the firmware, download and error windows are brought up
 * in turn. Each is closed or hidden after its shot. Failures gather in ok, and since &= still
 * evaluates its right side, one failed shot does not skip the later ones.
 */
#include "tools/panel_screenshot/update_shots.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QProgressBar>
#include <QPushButton>

#include "settings_panel/update/update_software.h"
#include "tools/panel_screenshot/shoot.h"

bool shootUpdateWindows(const QString& folder) {
  // An endpoint without a host: the controller fetches nothing.
  UpdateSoftware update{UpdateEndpoint()};
  QJsonObject lark{{"firmware_version_major", 1}, {"firmware_version_minor", 3}};
  QJsonObject version{{"windows_software_version_major", 2},
                      {"windows_software_version_minor", 14},
                      {"XQ-Lark", lark},
                      {"messages", QJsonObject{{"English", "<b>Latest information</b><br>New drivers for the "
                                                           "XQ-Lark and the XQ-Wren are out."}}}};
  update.saveInformation(
      QString::fromUtf8(QJsonDocument(QJsonObject{{"XQ-Lark_XQ-Wren_version1", version}}).toJson()));
  bool ok = update.informationBox.isVisible() && update.softwareBox.isVisible();
  ok &= shoot(update.informationBox, folder, "update-information");
  ok &= shoot(update.softwareBox, folder, "update-software");
  update.informationBox.close();
  update.cancelSoftware();
  // The firmware box is expected to open here: the JSON above offers 1.3 against the 1.02 passed
  // in.
  update.checkFirmware("Sevrin XQ-Lark", "1.02");
  ok &= update.firmwareBox.isVisible();
  ok &= shoot(update.firmwareBox, folder, "update-firmware");
  update.firmwareBox.close();

  update.openDownloadFileInfo();
  update.progressBar->setValue(42);
  update.enableCanselButton(42);
  ok &= shoot(*update.downloadWindow, folder, "update-download");
  update.closeDownloadFileInfo();

  update.errorBox.show();
  ok &= shoot(update.errorBox, folder, "update-error");
  update.errorBox.hide();
  return ok;
}
