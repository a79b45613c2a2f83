/*
 * Settles at the first call of atStart() which host, port and extra certificate authorities the
 * updates use, and builds their requests. Host text goes through fromHostText(), and an endpoint
 * left without a host gives no information address and allows nothing. request() does not check
 * its address, so a caller asks allows() first for any address that did not come from
 * informationUrl().
 */
#include "settings_panel/update/update_endpoint.h"

#include <QDebug>
#include <QNetworkRequest>
#include <QSslConfiguration>
#include <QSslSocket>

#include "update_build_settings.h"

namespace {

const char kInformationPath[] = "/download/fw/xq-lark_wren/XQ-Lark_XQ-Wren_UpdateInformation.json";

UpdateEndpoint readAtStart() {
  const QByteArray hostFromEnv = qgetenv("XQ_UPDATE_HOST");
  // An XQ_UPDATE_HOST that is set but malformed gives an empty host; the build's host does not
  // step in.
  UpdateEndpoint endpoint = UpdateEndpoint::fromHostText(
      hostFromEnv.isEmpty() ? QString::fromUtf8(XQ_UPDATE_HOST) : QString::fromUtf8(hostFromEnv));
  if (endpoint.host.isEmpty()) qWarning() << "UpdateEndpoint: no usable update host";
  const QString caFile = QString::fromLocal8Bit(qgetenv("XQ_UPDATE_CA_FILE"));
  if (!caFile.isEmpty()) {
    endpoint.extraCas = QSslCertificate::fromPath(caFile, QSsl::Pem, QSslCertificate::PatternSyntax::FixedString);
    // An unreadable file gives an empty list and a bundle gives several; both end with no extra
    // authority.
    if (endpoint.extraCas.size() != 1) {
      qWarning() << "UpdateEndpoint: XQ_UPDATE_CA_FILE must hold one PEM certificate:" << caFile;
      endpoint.extraCas.clear();
    }
  }
  return endpoint;
}

}  // namespace

const UpdateEndpoint& UpdateEndpoint::atStart() {
  static const UpdateEndpoint endpoint = readAtStart();
  return endpoint;
}

UpdateEndpoint UpdateEndpoint::fromHostText(const QString& hostAndPort) {
  UpdateEndpoint endpoint;
  // Parsed inside a full URL so that extra parts show: "host:8443" leaves the path "/", while
  // "host/x" gives "/x/" and is refused.
  const QUrl url(QStringLiteral("https://") + hostAndPort + QStringLiteral("/"), QUrl::StrictMode);
  if (hostAndPort.isEmpty() || !url.isValid() || url.host().isEmpty() || !url.userInfo().isEmpty() ||
      url.path() != QStringLiteral("/") || url.hasQuery() || url.hasFragment())
    return endpoint;
  endpoint.host = url.host();
  endpoint.port = url.port(443);
  return endpoint;
}

QUrl UpdateEndpoint::informationUrl() const {
  if (host.isEmpty()) return QUrl();
  QUrl url;
  url.setScheme(QStringLiteral("https"));
  url.setHost(host);
  if (port != 443) url.setPort(port);
  url.setPath(QString::fromLatin1(kInformationPath));
  return url;
}

bool UpdateEndpoint::allows(const QUrl& url) const {
  // port(443) fills in the default, so an address without a port matches an endpoint on 443.
  return !host.isEmpty() && url.isValid() && url.scheme() == QStringLiteral("https") &&
         url.host().compare(host, Qt::CaseInsensitive) == 0 && url.port(443) == port &&
         url.userInfo().isEmpty();
}

QNetworkRequest UpdateEndpoint::request(const QUrl& url) const {
  QNetworkRequest request(url);
  // Redirects would lead past the host check above.
  request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
  // This is a copy, so the extra authorities stay out of the application's default configuration.
  QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
  tls.setPeerVerifyMode(QSslSocket::VerifyPeer);
  for (const QSslCertificate& ca : extraCas) tls.addCaCertificate(ca);
  request.setSslConfiguration(tls);
  return request;
}
