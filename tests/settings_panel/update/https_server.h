// A local HTTPS server of the test's own (Python's http.server with ssl) with a
// certificate for localhost and 127.0.0.1 made at test time, scripted answers
// per path and a log of every request.
#pragma once

#include <QJsonObject>
#include <QProcess>
#include <QSslCertificate>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

#include "settings_panel/update/update_endpoint.h"

class HttpsServer {
 public:
  HttpsServer();
  ~HttpsServer();

  int port() const { return port_; }  // 0: it did not start
  QString base() const;  // "https://127.0.0.1:PORT"
  // The client's view: this server's host and port, its certificate trusted.
  UpdateEndpoint endpoint() const;

  void route(const QString& path, const QJsonObject& answer);
  void routeBytes(const QString& path, const QByteArray& body, QJsonObject extra = {});
  QStringList requests() const;  // "GET /path", in order

  static QSslCertificate certificate();
  // The file of a second, self-made certificate nobody trusts by default.
  static QString untrustedCertificateFile();

 private:
  QTemporaryDir dir_;
  QProcess process_;
  QJsonObject routes_;
  int port_ = 0;
  int bodies_ = 0;
};

// One folder per test process for certificates (made once with openssl).
QString testCertificateDir();
