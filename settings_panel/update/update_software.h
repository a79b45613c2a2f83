// The settings panel's online-update controller: has the update information
// fetched on a worker thread, offers newer software and firmware and follows
// the download the user chose. Runs on the main thread.
#pragma once

#include <QJsonDocument>
#include <QJsonObject>
#include <QMessageBox>
#include <QObject>
#include <QString>

#include "settings_panel/panel_constants.h"
#include "settings_panel/update/information_box.h"
#include "settings_panel/update/update_information.h"
#include "settings_panel/update/update_text.h"

class QProgressBar;
class QPushButton;
class QThread;
class QWidget;

class UpdateSoftware : public QObject {
  Q_OBJECT

 public:
  explicit UpdateSoftware(const UpdateEndpoint& endpoint = UpdateEndpoint::atStart(),
                          const UpdateLimits& limits = UpdateLimits());
  ~UpdateSoftware() override;

  void checkSoftware();
  void checkFirmware(const QString& deviceName, const QString& firmwareVersion);
  bool isUpdateAvailable() const;
  void showInformation();
  void closeDialogs();
  // The panel's own version, as the update check reads it.
  static constexpr const char* SOFTWARE_VERSION = panel::kSoftwareVersion;
  // Whether the offered version (the file's numbers as texts) is newer.
  static bool parseVersion(const QString& current, const QString& offeredMajor, const QString& offeredMinor);

 signals:
  void readiedDownloadFile(QString url, QString sha256);
  void stopDownload();

 public slots:
  void saveInformation(QString text);
  void openDownloadFileInfo();
  void closeDownloadFileInfo();
  void decideClickedSoftware();
  void decideClickedFirmware();
  void decideClickedInformation();
  void cancelSoftware();
  void cancelFirmware();
  void cancelDownload();
  void showMsgBoxError();
  void enableCanselButton(int);

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 public:
  // Reached directly by the panel and its tests, as the form's widgets are.
  int languageIndex = 0;
  UpdateInformation updateInformation;
  QThread* workerThread = nullptr;
  QMessageBox errorBox;
  InformationBox softwareBox;
  InformationBox firmwareBox;
  InformationBox informationBox;
  QWidget* downloadWindow = nullptr;
  QPushButton* cancelButton = nullptr;
  QProgressBar* progressBar = nullptr;
  QJsonDocument versionDocument;
  QJsonObject versionObject;
  QString message;
  QString latestSoftware;
  QString latestFirmware;
  QString modelName;
  int updateState = 0;

 private:
  QString text(UpdateText role) const { return updateText(languageIndex, role); }
  void setUpVersionBox(InformationBox& box);
  void requestDownload(const QJsonObject& from, const char* urlKey, const char* digestKey);
  void takeDownloadWindowDown(bool now = false);
};
