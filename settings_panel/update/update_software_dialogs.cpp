// The controller's answers to its boxes and its download window.
#include <QCloseEvent>
#include <QDebug>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QWidget>

#include "settings_panel/update/update_settings.h"
#include "settings_panel/update/update_software.h"

void UpdateSoftware::closeDialogs() {
  softwareBox.close();
  firmwareBox.close();
  informationBox.close();
  emit stopDownload();
}

void UpdateSoftware::openDownloadFileInfo() {
  qDebug() << "UpdateSoftware: Now downloading...";
  takeDownloadWindowDown();
  downloadWindow = new QWidget;
  auto* label = new QLabel(downloadWindow);
  label->setStyleSheet(QStringLiteral("color: white; background-image: url(:/Resource/trans.png);"));
  label->setText(text(TextDownloading));
  QFont font = label->font();
  font.setPointSize(11);
  label->setFont(font);
  label->setGeometry(10, 10, 230, 20);

  progressBar = new QProgressBar(downloadWindow);
  progressBar->setStyleSheet(QStringLiteral("color: white; background-image: url(:/Resource/trans.png);"));
  progressBar->setRange(0, 100);
  progressBar->setGeometry(10, 40, 230, 20);

  cancelButton = new QPushButton(downloadWindow);
  cancelButton->setStyleSheet(QStringLiteral("color: black; background-image: url(:/Resource/trans.png);"));
  cancelButton->setText(text(TextCancel));
  cancelButton->setMinimumHeight(20);
  cancelButton->setEnabled(false);
  cancelButton->setGeometry(140, 70, 100, 20);

  downloadWindow->setFixedSize(250, 100);
  downloadWindow->setStyleSheet(
      QStringLiteral("color: white; background-image: url(:/Resource/update/Download_250x100.png)"));
  downloadWindow->setWindowTitle(text(TextUpdateInformationTitle));
  downloadWindow->setWindowFlags(Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowSystemMenuHint);
  downloadWindow->installEventFilter(this);

  connect(cancelButton, &QPushButton::clicked, this, &UpdateSoftware::cancelDownload);
  connect(cancelButton, &QPushButton::clicked, &updateInformation, &UpdateInformation::cancelDownload);
  connect(&updateInformation, &UpdateInformation::progressValueChanged, progressBar, &QProgressBar::setValue);
  connect(&updateInformation, &UpdateInformation::progressValueChanged, this, &UpdateSoftware::enableCanselButton);
  downloadWindow->show();
}

void UpdateSoftware::closeDownloadFileInfo() {
  qDebug() << "UpdateSoftware: End of downloading";
  takeDownloadWindowDown();
}

// Undoes the window's connections and frees it once; later calls find nothing.
// From a slot it goes at the next pass of the event loop; the destructor, after
// which no loop may run, frees it at once.
void UpdateSoftware::takeDownloadWindowDown(bool now) {
  if (!downloadWindow) return;
  QWidget* window = downloadWindow;
  downloadWindow = nullptr;
  disconnect(&updateInformation, &UpdateInformation::progressValueChanged, progressBar, nullptr);
  disconnect(&updateInformation, &UpdateInformation::progressValueChanged, this,
             &UpdateSoftware::enableCanselButton);
  cancelButton = nullptr;
  progressBar = nullptr;
  window->removeEventFilter(this);
  window->close();
  if (now)
    delete window;
  else
    window->deleteLater();
}

bool UpdateSoftware::eventFilter(QObject* watched, QEvent* event) {
  // Closing the download window from its title bar is its Cancel.
  if (watched == downloadWindow && event->type() == QEvent::Close && event->spontaneous()) {
    cancelDownload();
    emit stopDownload();
  }
  return QObject::eventFilter(watched, event);
}

void UpdateSoftware::enableCanselButton(int) {
  if (cancelButton) cancelButton->setEnabled(true);
}

void UpdateSoftware::decideClickedSoftware() {
  softwareBox.close();
  updateState = 0;
  requestDownload(versionObject, "windows_software_url", "windows_software_sha256");
}

void UpdateSoftware::decideClickedFirmware() {
  firmwareBox.close();
  updateState = 1;
  requestDownload(versionObject.value(modelName).toObject(), "windows_firmware_url", "windows_firmware_sha256");
}

void UpdateSoftware::decideClickedInformation() {
  informationBox.close();
  if (informationBox.dontShowCheckBox->checkState() == Qt::Checked) setInfoDialogSetting(message);
}

void UpdateSoftware::cancelSoftware() {
  updateState = 2;
  softwareBox.close();
  qDebug() << "UpdateSoftware: Software update cancel";
  if (softwareBox.dontShowCheckBox->checkState() == Qt::Checked) {
    qDebug() << "UpdateSoftware: softCheckBox = Checked";
    setSoftDialogSetting(latestSoftware);
  }
}

void UpdateSoftware::cancelFirmware() {
  updateState = 3;
  firmwareBox.close();
  qDebug() << "UpdateSoftware: Firmware update cancel";
  if (firmwareBox.dontShowCheckBox->checkState() == Qt::Checked) {
    qDebug() << "UpdateSoftware: firmCheckBox = Checked";
    setFirmDialogSetting(latestFirmware);
  }
}

void UpdateSoftware::cancelDownload() { updateState = 3; }
