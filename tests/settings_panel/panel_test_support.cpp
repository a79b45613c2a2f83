#include "tests/settings_panel/panel_test_support.h"

#include <stdlib.h>

#include <QApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QLabel>
#include <QSettings>
#include <QStackedWidget>
#include <QTimer>
#include <QWidget>
#include <string>

#include "platform/regstore.h"
#include "platform/sysroot.h"
#include "settings_panel/machine.h"
#include "settings_panel/panel_constants.h"

namespace paneltest {
namespace {

std::string g_root;

QString controlSocket() {
  return QString::fromStdString(xq::sysroot::pipe_socket_path(u"\\\\.\\pipe\\xq-fake-engine-control"));
}

}  // namespace

void makeRoot() {
  // mkdtemp fills in the X's inside tmpl itself, so the path kept in g_root and exported
  // afterwards is the finished one. The export has to precede init().
  QByteArray tmpl = QDir::tempPath().toLocal8Bit() + "/xqpanel-XXXXXX";
  if (!mkdtemp(tmpl.data())) qFatal("cannot make a system root");
  g_root = tmpl.toStdString();
  qputenv("XQ_SYSTEM_ROOT", tmpl);
  std::string error;
  if (!xq::sysroot::init(&error)) qFatal("system root: %s", error.c_str());
  QDir().mkpath(installFolder());
}

void refuseUpdateServer() {
  if (!qEnvironmentVariableIsSet("XQ_UPDATE_HOST")) qputenv("XQ_UPDATE_HOST", "127.0.0.1:1");
}

void removeRoot() {
  // An empty path would make QDir mean the working directory, so nothing is deleted unless
  // makeRoot got as far as setting g_root.
  if (g_root.empty() || qEnvironmentVariableIsSet("XQ_KEEP_ROOT")) return;
  QDir(QString::fromStdString(xq::sysroot::runtime_dir())).removeRecursively();
  QDir(QString::fromStdString(g_root)).removeRecursively();
}

QString installFolder() { return QFileInfo(machine::engineProgramPath()).absolutePath(); }

QString fakeEngineLog() { return installFolder() + QStringLiteral("/fake-engine.log"); }

QString iniPath() {
  return QSettings(QSettings::IniFormat, QSettings::UserScope, panel::kSettingsOrganisation,
                   panel::kSettingsApplication)
      .fileName();
}

void resetMachine(bool wakeUpShown) {
  QFile::remove(iniPath());
  xq::reg::delete_key(QString::fromUtf8(panel::kDeviceSettingsKey).toStdU16String());
  if (!wakeUpShown) {
    QSettings ini(QSettings::IniFormat, QSettings::UserScope, panel::kSettingsOrganisation,
                  panel::kSettingsApplication);
    // Written to disk when the local QSettings object goes out of scope.
    ini.setValue(QStringLiteral("PopupMessage/WakeUp"), false);
  }
}

void FakeEngine::install() {
  const QString bin = QCoreApplication::applicationDirPath();
  for (const auto& [from, to] : {std::pair{QStringLiteral("xq-fakeengine.exe"), QStringLiteral("xqvmix.exe")},
                                 std::pair{QStringLiteral("libxq_platform.so"), QStringLiteral("libxq_platform.so")}}) {
    // QFile::copy refuses to overwrite, so a copy left by an earlier install must go first.
    QFile::remove(installFolder() + '/' + to);
    if (!QFile::copy(bin + '/' + from, installFolder() + '/' + to)) qFatal("cannot install %s", qPrintable(from));
  }
}

void FakeEngine::uninstall() { QFile::remove(machine::engineProgramPath()); }

void FakeEngine::start() {
  process_.setProcessChannelMode(QProcess::ForwardedErrorChannel);
  process_.start(machine::engineProgramPath(), QStringList{});
  if (!process_.waitForStarted(10000)) qFatal("fake engine did not start");
  if (!attach(30000)) qFatal("fake engine: no control pipe");
}

// Tries again until the pipe exists, since a process that has started may not be listening yet.
// The deadline is checked between attempts, so the call can overrun by about a second.
bool FakeEngine::attach(int timeoutMs) {
  QDeadlineTimer deadline(timeoutMs);
  while (control_.state() != QLocalSocket::ConnectedState && !deadline.hasExpired()) {
    control_.connectToServer(controlSocket());
    if (!control_.waitForConnected(1000)) QThread::msleep(10);
  }
  return control_.state() == QLocalSocket::ConnectedState;
}

// Can be called twice. With an attached engine process_ was never started here, so "quit" over the
// socket is all that ends it.
void FakeEngine::stop() {
  if (control_.state() == QLocalSocket::ConnectedState) control("quit");
  control_.abort();
  if (process_.state() != QProcess::NotRunning && !process_.waitForFinished(10000)) {
    process_.kill();
    process_.waitForFinished(5000);
  }
}

bool FakeEngine::control(const QString& line) {
  control_.write(line.toUtf8() + '\n');
  QByteArray answer;
  // An answer may arrive in pieces, so bytes are gathered up to the newline.
  while (!answer.endsWith('\n')) {
    if (!control_.waitForReadyRead(10000)) return false;
    answer += control_.readAll();
  }
  return answer == "ok\n";
}

static QStringList logLines() {
  QFile f(fakeEngineLog());
  // No log file counts as no lines, which is the state right after clearLog().
  if (!f.open(QIODevice::ReadOnly)) return {};
  return QString::fromLatin1(f.readAll()).split('\n', Qt::SkipEmptyParts);
}

QStringList FakeEngine::requests() {
  QStringList out;
  for (const QString& line : logLines())
    if (line.startsWith(QLatin1String("req "))) out << line.mid(4);
  return out;
}

int FakeEngine::count(const QString& kind) { return logLines().count(kind); }

void FakeEngine::clearLog() { QFile::remove(fakeEngineLog()); }

// Arm this before the call that opens the box: a modal exec() blocks its caller, but its event
// loop still runs the timer. What `inspect` captures by reference must exist when the box appears.
void answerNextModal(std::function<void(QWidget*)> inspect) {
  auto* timer = new QTimer(qApp);
  timer->setInterval(20);
  QObject::connect(timer, &QTimer::timeout, timer, [timer, inspect] {
    QWidget* modal = QApplication::activeModalWidget();
    if (!modal) return;
    timer->stop();
    timer->deleteLater();
    if (inspect) inspect(modal);
    // Queued, so the box closes after this handler has returned.
    QMetaObject::invokeMethod(modal, "accept", Qt::QueuedConnection);
  });
  timer->start();
}

// Two-byte fields go low byte first: value 64 on channel 2 gives "40 00 02 00" after the code, and
// a length of 1 gives "01 00".
static QString wire(int b0, int code, int value, int channel, int length) {
  return QString::asprintf("%02X %02X %02X %02X %02X %02X %02X %02X", b0, code, value & 0xFF, value >> 8,
                           channel & 0xFF, channel >> 8, length & 0xFF, length >> 8);
}

QString setRequest(int code, int value, int channel) { return wire(0x40, code, value, channel, 0); }

QString labelText(QWidget* window, const char* name) { return child<QLabel>(window, name)->text(); }

int currentPage(QWidget* window) { return child<QStackedWidget>(window, "stackedWidget")->currentIndex(); }

QString getRequest(int code, int channel, int length) { return wire(0xC0, code, 0, channel, length); }

}  // namespace paneltest
