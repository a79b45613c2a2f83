// Pictures of the update's windows as the user sees them, for people to look
// at: saved as PNGs in XQ_SCREENSHOT_DIR (default: screenshots/update below
// the test's folder).
#include <gtest/gtest.h>

#include <QDir>
#include <QProgressBar>
#include <QSettings>

#include "settings_panel/update/update_software.h"
#include "tests/settings_panel/update/update_test_support.h"

namespace {

// The folder is created on demand, so saving works on the first run too.
QString screenshotDir() {
  const QString dir = qEnvironmentVariableIsSet("XQ_SCREENSHOT_DIR")
                          ? QString::fromLocal8Bit(qgetenv("XQ_SCREENSHOT_DIR"))
                          : QDir::current().filePath("screenshots/update");
  QDir().mkpath(dir);
  return dir;
}

// Pending layout and paint events are run before the grab. The size is compared in image pixels,
// so a display scaled by 2 would give 1140 x 320 for a 570 x 160 box and fail, though the picture
// is still saved.
void save(QWidget& widget, const QString& name, QSize size) {
  settle(5);
  const QImage image = widget.grab().toImage();
  EXPECT_EQ(image.size(), size) << name.toStdString();
  EXPECT_TRUE(image.save(QDir(screenshotDir()).filePath(name + ".png"))) << name.toStdString();
}

TEST(UpdateScreenshots, TheThreeBoxesTheDownloadWindowAndTheErrorBox) {
  // Choices remembered from an earlier run could keep a box closed, so they are removed before the
  // controller is built.
  QSettings(QSettings::IniFormat, QSettings::UserScope, "Sevrin", "XQ VIRTUAL MIXER").remove("Update");
  UpdateSoftware update{UpdateEndpoint()};
  Offer offer = softwareOffer(2, 14);
  addFirmware(offer, "XQ-Lark", 1, 3);
  offer.version.insert("messages", QJsonObject{{"English", "<b>Latest information</b><br>New drivers for the XQ-Lark "
                                                           "and the XQ-Wren are out."}});
  update.saveInformation(QString::fromUtf8(offer.document()));
  save(update.informationBox, "information_box", QSize(570, 160));
  save(update.softwareBox, "software_box", QSize(570, 160));
  update.informationBox.okButton->click();
  update.softwareBox.noButton->click();
  // Firmware 1.02 is older than the offered 1.03, so the firmware box opens.
  update.checkFirmware("Sevrin XQ-Lark", "1.02");
  ASSERT_TRUE(update.firmwareBox.isVisible());
  save(update.firmwareBox, "firmware_box", QSize(570, 160));
  update.firmwareBox.noButton->click();

  update.openDownloadFileInfo();
  // No transfer runs here; the progress is set by hand to picture a partly filled bar.
  update.progressBar->setValue(42);
  update.enableCanselButton(42);
  save(*update.downloadWindow, "download_window", QSize(250, 100));
  update.closeDownloadFileInfo();

  // show() returns at once, where exec() would block before the grab.
  update.errorBox.show();
  settle(5);
  EXPECT_TRUE(update.errorBox.grab().toImage().save(QDir(screenshotDir()).filePath("error_box.png")));
  update.errorBox.hide();
}

}  // namespace
