// Fetches the update-information file and downloads, checks and starts update
// files. Lives on the update worker thread; talks to the rest by signals only.
#pragma once

#include <QByteArray>
#include <QObject>
#include <QProcess>
#include <QString>

#include "settings_panel/update/archive_unpack.h"
#include "settings_panel/update/update_endpoint.h"

class QNetworkAccessManager;
class QNetworkReply;
class QTemporaryDir;
class QTimer;

// Limits of the fetch and the downloads; tests shorten them.
struct UpdateLimits {
  int inactivityMs = 60000;
  qint64 maxInformationBytes = qint64(1) << 20;
  qint64 maxDownloadBytes = qint64(256) << 20;
  ArchiveLimits archive;
};

class UpdateInformation : public QObject {
  Q_OBJECT

 public:
  explicit UpdateInformation(const UpdateEndpoint& endpoint = UpdateEndpoint::atStart(),
                             const UpdateLimits& limits = UpdateLimits(), QObject* parent = nullptr);
  ~UpdateInformation() override;

 signals:
  void finishedInformation(QString str);
  void startedDownloadFile();
  void finishedDownloadFile();
  void progressValueChanged(int);
  void errorDownloadFile();

 public slots:
  void downloadInformation();
  // sha256: 64 hex digits the file must match, or empty when the file names none.
  void downloadFile(QString url, QString sha256 = QString());
  void cancelDownload();
  void timeoutDownload();
  void replyFinishedInfo(QNetworkReply* reply);
  void replyFinishedFileDownload(QNetworkReply* reply);
  void replyDownloadProgress(qint64 received, qint64 total);
  // Ends every request and frees the manager on this thread, before it stops.
  void shutdown();

 private:
  void switchToFileDownloads();
  void refuseDownload(const char* why);
  void storeAndStart(const QByteArray& bytes);
  bool unpackAndStart(const QString& folder);
  bool startProgram(const QString& path, const QString& folder);

  QNetworkAccessManager* manager = nullptr;
  QProcess process;
  QTemporaryDir* tempDir = nullptr;
  QNetworkReply* reply = nullptr;
  QTimer* timer = nullptr;
  bool isTimeout = false;
  bool isExe = false;
  bool isDmg = false;

  const UpdateEndpoint endpoint;
  const UpdateLimits limits;
  QNetworkReply* infoReply = nullptr;
  bool isOverLimit = false;  // a reply aborted for its size
  QByteArray expectedDigest;
};
