/*
 * Fetches the information text once and then downloads files one at a time. downloadInformation()
 * creates the manager that downloadFile() needs; a finished download passes the status, size and
 * digest checks on its way to storeAndStart(), which writes it to a temporary folder and starts
 * it, unpacking an archive first. reply marks the running download, and isTimeout and isOverLimit
 * tell the finish handler why it was aborted. abort() runs that handler before it returns, so the
 * flags are set before the call and reply may be null after it.
 */
#include "settings_panel/update/update_information.h"

#include <QCryptographicHash>
#include <QDebug>
#include <QDir>
#include <QFile>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QScopedPointer>
#include <QTemporaryDir>
#include <QTimer>

namespace {

bool isHexDigest(const QString& text) {
  if (text.size() != 64) return false;
  for (const QChar c : text)
    if (!c.isDigit() && !(c >= QLatin1Char('a') && c <= QLatin1Char('f')) &&
        !(c >= QLatin1Char('A') && c <= QLatin1Char('F')))
      return false;
  return true;
}

int httpStatus(const QNetworkReply* reply) {
  return reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
}

const char* boolText(bool value) { return value ? "true" : "false"; }

}  // namespace

UpdateInformation::UpdateInformation(const UpdateEndpoint& endpoint, const UpdateLimits& limits, QObject* parent)
    : QObject(parent), process(this), endpoint(endpoint), limits(limits) {}

// After shutdown() manager is null and this does nothing.
UpdateInformation::~UpdateInformation() { delete manager; }

void UpdateInformation::downloadInformation() {
  qDebug() << "UpdateInformation: start download json";
  // Made here and not in the constructor, so that it belongs to the thread that runs this slot.
  manager = new QNetworkAccessManager;
  connect(manager, &QNetworkAccessManager::finished, this, &UpdateInformation::replyFinishedInfo);
  const QUrl url = endpoint.informationUrl();
  if (!url.isValid()) {
    qDebug() << "UpdateInformation: jason download error";
    qDebug() << "UpdateInformation: no update host";
    switchToFileDownloads();
    return;
  }
  infoReply = manager->get(endpoint.request(url));
  QNetworkReply* pending = infoReply;
  // total is -1 while the server names no length, so the received count is checked as well.
  connect(pending, &QNetworkReply::downloadProgress, this, [this, pending](qint64 received, qint64 total) {
    if (received > limits.maxInformationBytes || total > limits.maxInformationBytes) {
      isOverLimit = true;
      pending->abort();
    }
  });
}

// Every reply after the information file is a file download.
void UpdateInformation::switchToFileDownloads() {
  // Left connected, the information handler would also get each later reply and pass it on, so the
  // file handler would run twice.
  disconnect(manager, &QNetworkAccessManager::finished, this, &UpdateInformation::replyFinishedInfo);
  connect(manager, &QNetworkAccessManager::finished, this, &UpdateInformation::replyFinishedFileDownload);
}

void UpdateInformation::replyFinishedInfo(QNetworkReply* finished) {
  // A download that ends before the information reply is still a download.
  if (finished != infoReply) return replyFinishedFileDownload(finished);
  QScopedPointer<QNetworkReply, QScopedPointerDeleteLater> owned(finished);
  switchToFileDownloads();
  infoReply = nullptr;
  // Copied and cleared at once, so the flag does not carry over to a file download.
  const bool tooLarge = isOverLimit;
  isOverLimit = false;
  // Redirects are not followed, so a 302 arrives without a network error and only the status test
  // stops it.
  if (finished->error() != QNetworkReply::NoError || tooLarge || httpStatus(finished) != 200) {
    qDebug() << "UpdateInformation: jason download error";
    if (tooLarge)
      qDebug() << "UpdateInformation: information file over" << limits.maxInformationBytes << "bytes";
    else if (finished->error() != QNetworkReply::NoError)
      qDebug() << finished->errorString();
    else
      qDebug() << "UpdateInformation: HTTP status" << httpStatus(finished);
  } else {
    qDebug() << "UpdateInformation: jason download ok" << finished->bytesAvailable();
    QByteArray bytes = finished->readAll();
    // The text ends at the first zero byte: "{}" followed by a zero and padding keeps 2 bytes.
    const int zero = bytes.indexOf('\0');
    if (zero >= 0) bytes.truncate(zero);
    const QString text = QString::fromUtf8(bytes);
    qDebug().noquote() << text;
    emit finishedInformation(text);
  }
  qDebug() << "UpdateInformation: end of replyFinished";
}

void UpdateInformation::downloadFile(QString url, QString sha256) {
  qDebug().noquote() << "UpdateInformation: download " + url;
  if (reply) {
    qDebug() << "UpdateInformation: a download is running; this one is ignored";
    return;
  }
  // storeAndStart() reads isExe later; an address that ends in neither exe nor dmg is handled as a
  // zip.
  isExe = url.endsWith(QStringLiteral("exe"), Qt::CaseInsensitive);
  isDmg = !isExe && url.endsWith(QStringLiteral("dmg"), Qt::CaseInsensitive);
  qDebug().noquote() << QStringLiteral("UpdateInformation: isExe %1, isDmg %2")
                            .arg(QLatin1String(boolText(isExe)), QLatin1String(boolText(isDmg)));
  const QUrl address(url, QUrl::StrictMode);
  if (isDmg) return refuseDownload("a disk image cannot be installed here");
  if (!endpoint.allows(address)) return refuseDownload("the address is not on the update host");
  if (!sha256.isEmpty() && !isHexDigest(sha256)) return refuseDownload("malformed digest");
  if (!manager) return refuseDownload("no network access yet");
  // An empty sha256 leaves this empty, which turns the comparison off; 64 hex digits in upper or
  // lower case become the same 32 bytes.
  expectedDigest = QByteArray::fromHex(sha256.toLatin1());

  timer = new QTimer;
  timer->setSingleShot(true);
  timer->start(limits.inactivityMs);
  // A flag left over from the last download would make a user's cancel look like an error.
  isTimeout = false;
  isOverLimit = false;
  connect(timer, &QTimer::timeout, this, &UpdateInformation::timeoutDownload);
  reply = manager->get(endpoint.request(address));
  connect(reply, &QNetworkReply::downloadProgress, this, &UpdateInformation::replyDownloadProgress);
  emit startedDownloadFile();
}

void UpdateInformation::refuseDownload(const char* why) {
  qDebug() << "UpdateInformation: download refused:" << why;
  emit errorDownloadFile();
}

void UpdateInformation::replyDownloadProgress(qint64 received, qint64 total) {
  if (!reply) return;
  if (received > limits.maxDownloadBytes || total > limits.maxDownloadBytes) {
    qDebug() << "UpdateInformation: file over" << limits.maxDownloadBytes << "bytes";
    isOverLimit = true;
    reply->abort();
    return;
  }
  // An empty body reports a total of 0, which would divide by zero below.
  if (total == 0) return;
  // Multiplying first keeps the fraction: 64 MiB of 256 MiB gives 25. The product passes 32 bits,
  // which qint64 holds.
  const qint64 percent = received * 100 / total;
  qDebug() << "UpdateInformation: ProgressBar" << percent;
  emit progressValueChanged(int(percent));
  // start() on a running timer begins the wait again, so the limit is on silence and not on the
  // length of the whole download.
  if (timer) timer->start(limits.inactivityMs);
}

void UpdateInformation::cancelDownload() {
  qDebug() << "UpdateInformation: cancel download";
  if (!reply) return;
  // The reply outlives its own finish until the event loop runs again.
  QNetworkReply* running = reply;
  if (running->isRunning()) running->abort();
  qDebug() << "UpdateInformation: file download abort";
  qDebug() << running->errorString();
}

void UpdateInformation::timeoutDownload() {
  qDebug() << "UpdateInformation: timeout";
  // Set first, so that the finish handler reports an error and does not take this for a user's
  // cancel.
  isTimeout = true;
  cancelDownload();
}

void UpdateInformation::replyFinishedFileDownload(QNetworkReply* finished) {
  if (finished == infoReply && infoReply) return replyFinishedInfo(finished);
  // The reply is still inside its own finished signal, so it may only be deleted later.
  QScopedPointer<QNetworkReply, QScopedPointerDeleteLater> owned(finished);
  if (finished != reply) return;  // nothing of ours
  // Cleared first, so a later cancelDownload() or downloadFile() finds no download running.
  reply = nullptr;
  // Goes out on success and failure alike and ahead of errorDownloadFile, so
  // closeDownloadFileInfo() runs before the error box blocks.
  emit finishedDownloadFile();
  delete timer;
  timer = nullptr;
  if (finished->error() != QNetworkReply::NoError || isOverLimit) {
    qDebug() << "UpdateInformation: file download error";
    qDebug() << finished->errorString();
    // A user's cancel, a timeout and an oversized file all end in OperationCanceledError; the
    // flags tell them apart, and only the cancel stays quiet.
    const bool cancelledByUser =
        finished->error() == QNetworkReply::OperationCanceledError && !isTimeout && !isOverLimit;
    if (!cancelledByUser) emit errorDownloadFile();
    return;
  }
  if (httpStatus(finished) != 200) {
    qDebug() << "UpdateInformation: file download status" << httpStatus(finished);
    emit errorDownloadFile();
    return;
  }
  const QByteArray bytes = finished->readAll();
  if (bytes.isEmpty()) {
    qDebug() << "UpdateInformation: file download size zero";
    emit errorDownloadFile();
    return;
  }
  if (!expectedDigest.isEmpty() && QCryptographicHash::hash(bytes, QCryptographicHash::Sha256) != expectedDigest) {
    qDebug() << "UpdateInformation: file digest mismatch";
    emit errorDownloadFile();
    return;
  }
  storeAndStart(bytes);
}

void UpdateInformation::storeAndStart(const QByteArray& bytes) {
  tempDir = new QTemporaryDir;
  // Otherwise deleting tempDir below would take the folder away from the started program.
  tempDir->setAutoRemove(false);
  const QString folder = tempDir->path();
  const QString path = folder + (isExe ? QStringLiteral("/temp.exe") : QStringLiteral("/temp.zip"));
  qDebug().noquote() << "UpdateInformation: tempDir " + QDir::toNativeSeparators(folder);
  QFile file(path);
  bool started = false;
  if (!tempDir->isValid() || !file.open(QIODevice::WriteOnly)) {
    qDebug() << "UpdateInformation: file open error";
  } else {
    qDebug() << "UpdateInformation: read size" << bytes.size();
    const bool written = file.write(bytes) == bytes.size();
    file.close();
    if (!written) {
      qDebug() << "UpdateInformation: file write error";
    } else if (isExe) {
      qDebug().noquote() << "UpdateInformation: exec " + QDir::toNativeSeparators(path);
      started = startProgram(path, folder);
    } else {
      started = unpackAndStart(folder);
    }
  }
  // What started keeps its folder; anything else leaves nothing behind.
  if (!started) {
    // An invalid tempDir has an empty path, and QDir of that is the working directory, which must
    // not be removed.
    if (tempDir->isValid()) QDir(folder).removeRecursively();
    emit errorDownloadFile();
  }
  delete tempDir;
  tempDir = nullptr;
}

bool UpdateInformation::unpackAndStart(const QString& folder) {
  const QString archive = folder + QStringLiteral("/temp.zip");
  QString reason;
  const bool unpacked = unpackArchive(archive, folder, limits.archive, &reason);
  // Removed on failure too; after success only the unpacked files stay beside the program.
  QFile::remove(archive);
  if (!unpacked) {
    qDebug().noquote() << "UpdateInformation: unpack failed: " + reason;
    return false;
  }
  const QString program = firstTopLevelProgram(folder);
  if (program.isEmpty()) {
    qDebug() << "UpdateInformation: no program at the top of the archive";
    return false;
  }
  qDebug().noquote() << "UpdateInformation: exec/dmg " + QDir::toNativeSeparators(program);
  return startProgram(program, folder);
}

bool UpdateInformation::startProgram(const QString& path, const QString& folder) {
  // Only the user may run what was downloaded for them.
  QFile::setPermissions(path, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
  process.setProgram(path);
  process.setArguments({});
  process.setWorkingDirectory(folder);
  // true means the program was launched; nothing here waits for it or learns how it ends.
  if (process.startDetached()) return true;
  qDebug() << "UpdateInformation: the program did not start";
  return false;
}

void UpdateInformation::shutdown() {
  // abort() runs the finish handlers, which clear reply, infoReply and timer, so the deletes below
  // meet null or what was left over.
  if (reply && reply->isRunning()) reply->abort();
  if (infoReply && infoReply->isRunning()) infoReply->abort();
  delete timer;
  timer = nullptr;
  delete manager;  // and with it every reply it made
  manager = nullptr;
  reply = nullptr;
  infoReply = nullptr;
}
