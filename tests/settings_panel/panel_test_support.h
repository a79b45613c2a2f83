// What the settings panel's Qt tests share: a fresh system root per test
// program, the fake engine in the install folder, and answering modal boxes.
#pragma once

#include <QByteArray>
#include <QLocalSocket>
#include <QProcess>
#include <QString>
#include <QStringList>
#include <QtTest>
#include <functional>

#include <QApplication>

#include "settings_panel/communicatedriver.h"
#include "settings_panel/machine.h"

namespace paneltest {

// Makes the root (before the application object, so the layer and Qt both
// see it) and removes it at exit.
void makeRoot();
void removeRoot();
// The online update's server is one that refuses at once (the panels these
// tests start inherit it), unless the environment names one.
void refuseUpdateServer();

QString installFolder();
QString fakeEngineLog();
QString iniPath();
// The panel's files and keys as a fresh install has them: no mixer settings
// file but [PopupMessage] WakeUp false, no device settings key.
void resetMachine(bool wakeUpShown = false);

// The fake engine, copied into the install folder as xqvmix.exe.
class FakeEngine {
 public:
  ~FakeEngine() { stop(); }
  // Copies the program (and the layer beside it) into the install folder.
  static void install();
  static void uninstall();
  void start();
  // Takes control of one that someone else started (the panel); false when none answers in time.
  bool attach(int timeoutMs);
  void stop();
  // One control command; true when the engine carried it out.
  bool control(const QString& line);
  // Every request since the log was cleared, as "C0 13 00 00 00 00 01 00".
  static QStringList requests();
  // Log lines of one kind ("start", "session", "end").
  static int count(const QString& kind);
  static void clearLog();

 private:
  QProcess process_;
  QLocalSocket control_;
};

// Answers the next modal box (or dialog) that comes up with its default
// button, after handing it to `inspect`; returns at once.
void answerNextModal(std::function<void(QWidget*)> inspect = {});

QString setRequest(int code, int value, int channel);

// A widget of the window by its object name (the test ends when there is none).
template <typename T>
T* child(QWidget* window, const char* name) {
  T* w = window->findChild<T*>(QLatin1String(name));
  if (!w) qFatal("no widget %s", name);
  return w;
}
QString labelText(QWidget* window, const char* name);
int currentPage(QWidget* window);
QString getRequest(int code, int channel, int length);

}  // namespace paneltest

// A Qt Test main with the root made first and a pipe client beside the window.
#define PANEL_TEST_MAIN(TestClass)                    \
  int main(int argc, char* argv[]) {                  \
    qputenv("QT_QPA_PLATFORM", "offscreen");          \
    paneltest::refuseUpdateServer();                  \
    paneltest::makeRoot();                            \
    int rc = 0;                                       \
    {                                                 \
      QApplication app(argc, argv);                   \
      machine::setupSettingsPath();                   \
      CommunicateDriver driver;                       \
      TestClass tc;                                   \
      rc = QTest::qExec(&tc, argc, argv);             \
    }                                                 \
    paneltest::removeRoot();                          \
    return rc;                                        \
  }
