// One running panel per user and system root: a lock file and a local server
// in the root's private runtime folder. A later start hands its message to
// the first instance, which brings its window to the front.
#pragma once

#include <QLockFile>
#include <QObject>
#include <QPointer>
#include <QString>

class QLocalServer;
class QWidget;

class SingleInstance : public QObject {
  Q_OBJECT

 public:
  explicit SingleInstance(const QString& folder, QObject* parent = nullptr);
  ~SingleInstance() override;

  bool isRunning() const { return running_; }
  // Sends a message to the running instance; true once it answered within the time-out.
  bool sendMessage(const QString& message, int timeoutMs);
  void setActivationWindow(QWidget* window, bool activateOnMessage = true);

 signals:
  void messageReceived(const QString& message);

 private:
  void acceptConnection();
  void activateWindow();

  QString serverPath_;
  QLockFile lock_;
  QLocalServer* server_ = nullptr;
  bool running_ = false;
  QPointer<QWidget> window_;
  bool activateOnMessage_ = false;
};
