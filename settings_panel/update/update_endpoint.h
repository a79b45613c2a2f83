// Where the update information and downloads may come from, and which
// certificate authorities vouch for it.
#pragma once

#include <QList>
#include <QNetworkRequest>
#include <QSslCertificate>
#include <QString>
#include <QUrl>

struct UpdateEndpoint {
  QString host;  // empty: nothing may be fetched
  int port = 443;
  QList<QSslCertificate> extraCas;  // trusted beside the system's, for update requests only

  // The build's host, or XQ_UPDATE_HOST ("host" or "host:port") and
  // XQ_UPDATE_CA_FILE (one PEM certificate) from the environment; read once.
  static const UpdateEndpoint& atStart();
  // "host" or "host:port"; anything else gives an endpoint with no host.
  static UpdateEndpoint fromHostText(const QString& hostAndPort);

  QUrl informationUrl() const;
  // https on this host and port, without user info; nothing else is fetched.
  bool allows(const QUrl& url) const;
  // A request for url with verification on and the extra authorities added.
  QNetworkRequest request(const QUrl& url) const;
};
