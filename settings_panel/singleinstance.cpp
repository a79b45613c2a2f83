#include "settings_panel/singleinstance.h"

#include <QDebug>
#include <QDeadlineTimer>
#include <QLocalServer>
#include <QLocalSocket>
#include <QThread>
#include <QWidget>

namespace {

const char kAnswer[] = "ok\n";
constexpr int kMaxMessage = 4096;

}  // namespace

SingleInstance::SingleInstance(const QString& folder, QObject* parent)
    : QObject(parent), serverPath_(folder + QStringLiteral("/settings-panel.instance")),
      lock_(folder + QStringLiteral("/settings-panel.lock")) {
  running_ = !lock_.tryLock(0);
  if (running_) return;
  server_ = new QLocalServer(this);
  server_->setSocketOptions(QLocalServer::UserAccessOption);
  QLocalServer::removeServer(serverPath_);  // left by a crashed instance: the lock is ours now
  if (!server_->listen(serverPath_)) qDebug() << "SingleInstance: cannot listen:" << server_->errorString();
  connect(server_, &QLocalServer::newConnection, this, &SingleInstance::acceptConnection);
}

SingleInstance::~SingleInstance() {
  if (server_) server_->close();
}

bool SingleInstance::sendMessage(const QString& message, int timeoutMs) {
  if (!running_) return false;
  QDeadlineTimer deadline(timeoutMs);
  QLocalSocket socket;
  // The first instance may hold the lock a moment before it listens.
  for (;;) {
    socket.connectToServer(serverPath_);
    if (socket.waitForConnected(int(qMax<qint64>(0, deadline.remainingTime())))) break;
    if (deadline.hasExpired()) return false;
    QThread::msleep(50);
  }
  socket.write(message.toUtf8() + '\n');
  if (!socket.waitForBytesWritten(int(qMax<qint64>(0, deadline.remainingTime())))) return false;
  QByteArray answer;
  while (!answer.endsWith('\n')) {
    if (deadline.hasExpired() || !socket.waitForReadyRead(int(qMax<qint64>(0, deadline.remainingTime()))))
      return false;
    answer += socket.readAll();
  }
  return answer == kAnswer;
}

void SingleInstance::setActivationWindow(QWidget* window, bool activateOnMessage) {
  window_ = window;
  activateOnMessage_ = activateOnMessage;
}

void SingleInstance::acceptConnection() {
  while (QLocalSocket* socket = server_->nextPendingConnection()) {
    connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
    connect(socket, &QLocalSocket::readyRead, this, [this, socket] {
      if (socket->bytesAvailable() > kMaxMessage) {
        socket->abort();
        return;
      }
      if (!socket->canReadLine()) return;
      const QString message = QString::fromUtf8(socket->readLine()).trimmed();
      socket->write(kAnswer);
      socket->flush();
      qDebug().noquote() << "SingleInstance: message:" << message;
      emit messageReceived(message);
      if (activateOnMessage_) activateWindow();
    });
  }
}

void SingleInstance::activateWindow() {
  if (!window_) return;
  window_->show();
  window_->setWindowState(window_->windowState() & ~Qt::WindowMinimized);
  window_->raise();
  window_->activateWindow();
}
