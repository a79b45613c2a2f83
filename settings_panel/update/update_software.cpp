/*
 * Decides from the information text which update windows to show and asks the worker thread for
 * the downloads. The constructor starts the worker and its fetch; the text comes back to
 * saveInformation(), which shows the message and then checks the software version. updateState
 * orders the offers: it stays 0 when the software offer is shown, 2 lets checkFirmware() through,
 * 1 means the firmware offer is open, and 3 follows a firmware check with nothing to show or a
 * failed download. Requests and results cross between the threads as queued signals.
 */
#include "settings_panel/update/update_software.h"

#include <QDebug>
#include <QJsonValue>
#include <QLocale>
#include <QScrollBar>
#include <QTextBlockFormat>
#include <QTextCursor>
#include <QThread>

#include "settings_panel/update/update_settings.h"
#include "settings_panel/update/update_version.h"

// The library's pictures; a static library's resources are registered by hand.
static void initUpdateResources() { Q_INIT_RESOURCE(update); }

namespace {

const char kVersionKey[] = "XQ-Lark_XQ-Wren_version1";

bool isJapanese() { return QLocale().language() == QLocale::Japanese; }

// A file's number as the checks compare and show it: the major as it is, the
// minor with at least two digits.
QString offeredMajorText(const QJsonObject& from, const char* key) {
  return QString::number(readJsonInteger(from.value(QLatin1String(key))));
}
QString offeredMinorText(const QJsonObject& from, const char* key) {
  return minorText(readJsonInteger(from.value(QLatin1String(key))));
}

UpdateVersion offeredVersion(const QString& majorText, const QString& minorTextValue) {
  return UpdateVersion{majorText.toInt(), minorTextValue.toInt()};
}

// The version a box announces: a headline, an empty line, current and latest.
QString versionBoxText(const QString& headline, const QString& currentLabel, const QString& current,
                       const QString& latestLabel, const QString& latest) {
  // current is cut to four characters, so "1.02.7" is shown as "1.02"; latest is shown whole.
  return headline + QStringLiteral("<br>") + currentLabel + current.left(4) + QStringLiteral("<br>") + latestLabel +
         latest;
}

}  // namespace

UpdateSoftware::UpdateSoftware(const UpdateEndpoint& endpoint, const UpdateLimits& limits)
    : QObject(nullptr), updateInformation(endpoint, limits) {
  initUpdateResources();
  workerThread = new QThread;
  // Works only because updateInformation has no parent; its slots then run on the worker.
  updateInformation.moveToThread(workerThread);
  // The worker's last act: its requests end and its manager goes on its own thread.
  connect(workerThread, &QThread::finished, &updateInformation, &UpdateInformation::shutdown,
          Qt::DirectConnection);
  connect(&updateInformation, &UpdateInformation::finishedInformation, this, &UpdateSoftware::saveInformation);
  workerThread->start();
  // The call is queued, as the object lives on the other thread. The answer is queued back and
  // waits for this thread's event loop, so the boxes may be set up after the fetch has begun.
  QMetaObject::invokeMethod(&updateInformation, "downloadInformation", Qt::AutoConnection);

  languageIndex = updateLanguageIndex(QLocale().language());

  setUpVersionBox(softwareBox);
  connect(softwareBox.okButton, &QPushButton::clicked, this, &UpdateSoftware::decideClickedSoftware);
  connect(softwareBox.noButton, &QPushButton::clicked, this, &UpdateSoftware::cancelSoftware);
  connect(&softwareBox, &InformationBox::closedByUser, this, &UpdateSoftware::cancelSoftware);
  setUpVersionBox(firmwareBox);
  connect(firmwareBox.okButton, &QPushButton::clicked, this, &UpdateSoftware::decideClickedFirmware);
  connect(firmwareBox.noButton, &QPushButton::clicked, this, &UpdateSoftware::cancelFirmware);
  connect(&firmwareBox, &InformationBox::closedByUser, this, &UpdateSoftware::cancelFirmware);

  informationBox.setWindowTitle(text(TextLatestInformationTitle));
  informationBox.okButton->setText(text(TextOk));
  informationBox.dontShowCheckBox->setText(text(TextDontShowAgain));
  informationBox.noButton->close();
  // Blocks input to the other windows, including a software offer opened right after it.
  informationBox.setWindowModality(Qt::ApplicationModal);
  connect(informationBox.okButton, &QPushButton::clicked, this, &UpdateSoftware::decideClickedInformation);

  errorBox.setIcon(QMessageBox::Warning);
  errorBox.setWindowTitle(text(TextUpdateInformationTitle));
  errorBox.setTextFormat(Qt::RichText);
  errorBox.setStandardButtons(QMessageBox::Ok);
  errorBox.setText(text(TextDownloadFailed));

  connect(&updateInformation, &UpdateInformation::errorDownloadFile, this, &UpdateSoftware::showMsgBoxError);
  connect(this, &UpdateSoftware::readiedDownloadFile, &updateInformation,
          qOverload<QString, QString>(&UpdateInformation::downloadFile));
  connect(&updateInformation, &UpdateInformation::startedDownloadFile, this, &UpdateSoftware::openDownloadFileInfo);
  connect(&updateInformation, &UpdateInformation::finishedDownloadFile, this,
          &UpdateSoftware::closeDownloadFileInfo);
  connect(this, &UpdateSoftware::stopDownload, &updateInformation, &UpdateInformation::cancelDownload);
}

UpdateSoftware::~UpdateSoftware() {
  closeDialogs();
  takeDownloadWindowDown(true);
  // Ending the loop emits finished, which runs shutdown() on the worker. updateInformation is a
  // member and is destroyed after this body, so the thread has to be over by then.
  workerThread->quit();
  // The worker only waits for the network; a bounded wait keeps a hung
  // request from holding the panel's exit.
  if (!workerThread->wait(30000)) {
    qWarning() << "UpdateSoftware: the update thread did not end; stopping it";
    workerThread->terminate();
    // terminate() may return before the thread has ended, and deleting a running QThread is fatal.
    workerThread->wait();
  }
  delete workerThread;
}

void UpdateSoftware::setUpVersionBox(InformationBox& box) {
  box.setWindowTitle(text(TextUpdateInformationTitle));
  box.okButton->setText(text(TextUpdateNow));
  box.noButton->setText(text(TextUpdateLater));
  box.dontShowCheckBox->setText(text(TextDontShowAgain));
}

// Text that is not a JSON object leaves versionObject empty: showInformation() then finds no
// message and checkFirmware() returns early.
void UpdateSoftware::saveInformation(QString textOfFile) {
  versionDocument = QJsonDocument::fromJson(textOfFile.toUtf8());
  versionObject = versionDocument.object().value(QLatin1String(kVersionKey)).toObject();
  showInformation();
  checkSoftware();
}

void UpdateSoftware::showInformation() {
  // The key is the language's English name, such as "Japanese"; a language without a message falls
  // back to the English one.
  const QString language = QLocale::languageToString(QLocale().language());
  const QJsonObject messages = versionObject.value(QStringLiteral("messages")).toObject();
  message = messages.value(language).toString();
  if (message.isEmpty()) message = messages.value(QStringLiteral("English")).toString();
  // The whole text is compared with the stored one, so a changed message appears again.
  if (message.isEmpty() || infoDialogSetting() == message) return;

  if (isJapanese()) informationBox.textMessage->setStyleSheet(QStringLiteral("color: white; font: 11pt;"));
  // The space gives the document a block to format. insertBlock() copies the fixed height of 18
  // pixels to a second block, the message goes in there, and deleteChar() at the start joins away
  // the empty first block, which would show as a blank line on top.
  informationBox.textMessage->setText(QStringLiteral(" "));
  QTextCursor cursor(informationBox.textMessage->document());
  cursor.movePosition(QTextCursor::Start);
  QTextBlockFormat format = cursor.blockFormat();
  format.setLineHeight(18, QTextBlockFormat::FixedHeight);
  cursor.setBlockFormat(format);
  cursor.insertBlock();
  cursor.insertHtml(message);
  cursor.movePosition(QTextCursor::Start);
  cursor.deleteChar();
  informationBox.show();
  informationBox.textMessage->verticalScrollBar()->setValue(
      informationBox.textMessage->verticalScrollBar()->minimum());
}

bool UpdateSoftware::parseVersion(const QString& current, const QString& offeredMajor, const QString& offeredMinor) {
  return isNewerVersion(readVersionText(current), offeredVersion(offeredMajor, offeredMinor));
}

void UpdateSoftware::checkSoftware() {
  // Stays 0 while the software offer is shown, which keeps checkFirmware() from opening a second
  // one.
  updateState = 0;
  const QString major = offeredMajorText(versionObject, "windows_software_version_major");
  const QString minor = offeredMinorText(versionObject, "windows_software_version_minor");
  const UpdateVersion current = readVersionText(QLatin1String(SOFTWARE_VERSION));
  qDebug() << "UpdateSoftware: Sofware nowMajor" << current.major;
  qDebug() << "UpdateSoftware: Sofware nowMinor" << current.minor;
  qDebug() << "UpdateSoftware: Sofware netMajor" << major.toInt();
  qDebug() << "UpdateSoftware: Sofware netMinor" << minor.toInt();
  if (!parseVersion(QLatin1String(SOFTWARE_VERSION), major, minor)) {
    qDebug() << "UpdateSoftware: Software update none";
    updateState = 2;
    return;
  }
  qDebug() << "UpdateSoftware: Software update start";
  // Stored before the suppression test, so isUpdateAvailable() can still report a version whose
  // box the user turned off.
  latestSoftware = major + QLatin1Char('.') + minor;
  const QString stored = softDialogSetting();
  if (isSuppressedBy(readVersionText(stored), offeredVersion(major, minor))) {
    qDebug() << "UpdateSoftware: Software update Dialog: not displayed: ini ==" << stored;
    updateState = 2;
    return;
  }
  softwareBox.textMessage->setHtml(versionBoxText(text(TextSoftwareReleased), text(TextCurrentVersion),
                                                  QLatin1String(SOFTWARE_VERSION), text(TextLatestVersion),
                                                  latestSoftware));
  softwareBox.show();
}

void UpdateSoftware::checkFirmware(const QString& deviceName, const QString& firmwareVersion) {
  // Drops the first seven characters: "Vendor XQ-Lark" gives "XQ-Lark". A shorter name gives an
  // empty one, which the model test below turns away.
  modelName = deviceName.mid(7);
  if (versionObject.isEmpty()) {
    qDebug() << "UpdateSoftware: checkFirm jObj none";
    return;
  }
  // A software offer still open (0), a firmware offer open (1) or a check already finished (3)
  // ends here.
  if (updateState != 2) return;
  if (modelName != QStringLiteral("XQ-Lark") && modelName != QStringLiteral("XQ-Wren")) {
    qDebug() << "UpdateSoftware: checkFirm NowDeviceName not match:" << modelName;
    return;
  }
  if (firmwareVersion.isEmpty() || !firmwareVersion.at(0).isDigit()) {
    qDebug() << "UpdateSoftware: checkFirm NowFirmwareVersion not match:" << firmwareVersion;
    return;
  }
  const QJsonObject model = versionObject.value(modelName).toObject();
  const QString major = offeredMajorText(model, "firmware_version_major");
  const QString minor = offeredMinorText(model, "firmware_version_minor");
  const UpdateVersion current = readVersionText(firmwareVersion);
  qDebug() << "UpdateSoftware: Firmware nowMajor" << current.major;
  qDebug() << "UpdateSoftware: Firmware nowMinor" << current.minor;
  qDebug() << "UpdateSoftware: Firmware netMajor" << major.toInt();
  qDebug() << "UpdateSoftware: Firmware netMinor" << minor.toInt();
  if (!parseVersion(firmwareVersion, major, minor)) {
    qDebug() << "UpdateSoftware: Firmware update none";
    updateState = 3;
    return;
  }
  qDebug() << "UpdateSoftware: Firmware update start";
  // Kept for isUpdateAvailable() in the same way as latestSoftware, whether or not the box is
  // shown.
  latestFirmware = major + QLatin1Char('.') + minor;
  const QString stored = firmDialogSetting();
  if (isSuppressedBy(readVersionText(stored), offeredVersion(major, minor))) {
    qDebug() << "UpdateSoftware: Firmware update Dialog: not displayed: ini==" << stored;
    updateState = 3;
    return;
  }
  updateState = 1;
  firmwareBox.textMessage->setHtml(versionBoxText(text(TextFirmwareReleased), text(TextCurrentVersion),
                                                  firmwareVersion, text(TextLatestVersion), latestFirmware));
  firmwareBox.show();
}

// True when no offer is open but a newer version was found: software 1.05 turned off in the
// settings leaves state 2 and latestSoftware "1.05".
bool UpdateSoftware::isUpdateAvailable() const {
  return (updateState == 2 || updateState == 3) && (!latestSoftware.isEmpty() || !latestFirmware.isEmpty());
}

void UpdateSoftware::showMsgBoxError() {
  // Set before exec(), which runs its own event loop until the box is closed, so calls made
  // meanwhile see the new state.
  updateState = 3;
  errorBox.exec();
}

void UpdateSoftware::requestDownload(const QJsonObject& from, const char* urlKey, const char* digestKey) {
  const QString suffix = isJapanese() ? QStringLiteral("_ja") : QStringLiteral("_en");
  // Any language other than Japanese reads the "_en" member; a missing one gives an empty url,
  // which downloadFile() refuses with errorDownloadFile.
  const QString url = from.value(QLatin1String(urlKey) + suffix).toString();
  // A digest member that is there but not 64 hex digits fails the download.
  const QJsonValue digestValue = from.value(QLatin1String(digestKey) + suffix);
  // An empty digest means that none is named, so only an absent member may produce it. A number or
  // an empty string becomes "-", which has 1 character and not 64, and downloadFile() refuses it.
  QString digest;
  if (!digestValue.isUndefined()) digest = digestValue.isString() ? digestValue.toString() : QStringLiteral("-");
  if (!digestValue.isUndefined() && digest.isEmpty()) digest = QStringLiteral("-");
  emit readiedDownloadFile(url, digest);
}
