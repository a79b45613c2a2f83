/*
 * Runs a Python HTTPS server as a child process and steers it through files in a temporary folder.
 * The constructor makes the certificates, writes the first routes file, starts the script and
 * reads the port from its first output line. Later routes rewrite that file while the server runs,
 * and requests are read back from the log the script was told to write. Closing the child's stdin
 * ends it.
 */
#include "tests/settings_panel/update/https_server.h"

#include <QDebug>
#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QSaveFile>

namespace {

void makeCertificate(const QString& dir, const QString& name) {
  QProcess openssl;
  openssl.start(QStringLiteral("openssl"),
                {QStringLiteral("req"), QStringLiteral("-x509"), QStringLiteral("-newkey"), QStringLiteral("rsa:2048"),
                 QStringLiteral("-nodes"), QStringLiteral("-days"), QStringLiteral("2"), QStringLiteral("-subj"),
                 QStringLiteral("/CN=localhost"), QStringLiteral("-addext"),
                 QStringLiteral("subjectAltName=DNS:localhost,IP:127.0.0.1"), QStringLiteral("-keyout"),
                 dir + QLatin1Char('/') + name + QStringLiteral(".key"), QStringLiteral("-out"),
                 dir + QLatin1Char('/') + name + QStringLiteral(".pem")});
  if (!openssl.waitForFinished(120000) || openssl.exitCode() != 0)
    qWarning() << "openssl failed:" << openssl.readAllStandardError();
}

}  // namespace

QString testCertificateDir() {
  static QTemporaryDir dir;
  static bool made = false;
  if (!made) {
    made = true;
    makeCertificate(dir.path(), QStringLiteral("server"));
    makeCertificate(dir.path(), QStringLiteral("untrusted"));
  }
  return dir.path();
}

QSslCertificate HttpsServer::certificate() {
  const QList<QSslCertificate> certs =
      QSslCertificate::fromPath(testCertificateDir() + QStringLiteral("/server.pem"));
  // If openssl failed there is no file to load, and the caller gets a null certificate.
  return certs.isEmpty() ? QSslCertificate() : certs.first();
}

QString HttpsServer::untrustedCertificateFile() { return testCertificateDir() + QStringLiteral("/untrusted.pem"); }

HttpsServer::HttpsServer() {
  const QString certs = testCertificateDir();
  // This also creates routes.json before the script is started with its path.
  route(QStringLiteral("/nothing"), QJsonObject{{QStringLiteral("status"), 404}});
  process_.setProcessChannelMode(QProcess::ForwardedErrorChannel);
  process_.start(QStringLiteral("python3"),
                 {QStringLiteral(XQ_HTTPS_SERVER_SCRIPT), QStringLiteral("--cert"), certs + QStringLiteral("/server.pem"),
                  QStringLiteral("--key"), certs + QStringLiteral("/server.key"), QStringLiteral("--routes"),
                  dir_.filePath(QStringLiteral("routes.json")), QStringLiteral("--log"),
                  dir_.filePath(QStringLiteral("requests.log"))});
  if (!process_.waitForStarted(60000)) {
    qWarning() << "python3 did not start";
    return;
  }
  // Waits for a whole line, since the port may arrive in pieces. The loop also ends when the child
  // exits or is silent for 60 seconds; text that is no number then gives port 0.
  while (!process_.canReadLine() && process_.waitForReadyRead(60000)) {
  }
  port_ = process_.readLine().trimmed().toInt();
  if (port_ <= 0) qWarning() << "the HTTPS server gave no port";
}

HttpsServer::~HttpsServer() {
  process_.closeWriteChannel();  // the server ends when its stdin closes
  // The wait after kill() sees the child gone before dir_, with its routes and log, is deleted.
  if (!process_.waitForFinished(10000)) {
    process_.kill();
    process_.waitForFinished(10000);
  }
}

QString HttpsServer::base() const { return QStringLiteral("https://127.0.0.1:%1").arg(port_); }

UpdateEndpoint HttpsServer::endpoint() const {
  UpdateEndpoint endpoint;
  endpoint.host = QStringLiteral("127.0.0.1");
  endpoint.port = port_;
  endpoint.extraCas = {certificate()};
  return endpoint;
}

// The whole table is written anew for each change, and a second call for a path replaces its
// answer. QSaveFile puts the finished file in place on commit, so a reader never meets a
// half-written one.
void HttpsServer::route(const QString& path, const QJsonObject& answer) {
  routes_.insert(path, answer);
  QSaveFile file(dir_.filePath(QStringLiteral("routes.json")));
  file.open(QIODevice::WriteOnly);
  file.write(QJsonDocument(routes_).toJson());
  file.commit();
}

void HttpsServer::routeBytes(const QString& path, const QByteArray& body, QJsonObject extra) {
  // A new number for each call keeps an earlier body file unchanged, even if it is still being
  // sent.
  const QString bodyFile = dir_.filePath(QStringLiteral("body%1").arg(++bodies_));
  QFile file(bodyFile);
  file.open(QIODevice::WriteOnly);
  file.write(body);
  file.close();
  extra.insert(QStringLiteral("body_file"), bodyFile);
  if (!extra.contains(QStringLiteral("status"))) extra.insert(QStringLiteral("status"), 200);
  route(path, extra);
}

QStringList HttpsServer::requests() const {
  QFile log(dir_.filePath(QStringLiteral("requests.log")));
  // Without a log file the list is empty, which reads as no requests.
  if (!log.open(QIODevice::ReadOnly)) return {};
  return QString::fromUtf8(log.readAll()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
}
