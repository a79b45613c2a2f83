/*
 * Gives the update tests event-driven waiting, log capture, automatic closing of the error box,
 * and ready-made offers, archives and probe records. Waiting pumps the calling thread's event
 * loop, so timers and replies handled there advance meanwhile. Captured messages go into one
 * process-wide list under a mutex, so only one LogCapture may live at a time. An offer starts in
 * softwareOffer, may gain models through addFirmware, and becomes JSON in document().
 */
#include "tests/settings_panel/update/update_test_support.h"

#include <QBuffer>
#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonDocument>
#include <QMessageBox>
#include <QMutex>
#include <QThread>
#include <QTimer>
#include <quazip.h>
#include <quazipfile.h>
#include <quazipnewinfo.h>

#include "settings_panel/update/update_software.h"

// The condition is tested before the clock, so one that already holds succeeds even with a limit
// of 0. A slow event handler can overrun the limit.
bool waitUntil(const std::function<bool()>& done, int limitMs) {
  QElapsedTimer clock;
  clock.start();
  while (!done()) {
    if (clock.elapsed() > limitMs) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    QThread::msleep(2);
  }
  return true;
}

void settle(int passes) {
  for (int i = 0; i < passes; ++i) {
    QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    QThread::msleep(5);
  }
}

namespace {

QMutex logMutex;
QStringList logLines;
QtMessageHandler previousHandler = nullptr;

void captureMessage(QtMsgType type, const QMessageLogContext& context, const QString& text) {
  {
    // The lock ends before the message is forwarded, so other threads can log while the previous
    // handler writes.
    QMutexLocker lock(&logMutex);
    logLines << text;
  }
  if (qEnvironmentVariableIsSet("XQ_TEST_VERBOSE") && previousHandler) previousHandler(type, context, text);
}

}  // namespace

LogCapture::LogCapture() {
  clear();
  previousHandler = qInstallMessageHandler(captureMessage);
}

LogCapture::~LogCapture() { qInstallMessageHandler(previousHandler); }

int LogCapture::count(const QString& part) const {
  QMutexLocker lock(&logMutex);
  int n = 0;
  // Counts lines, not occurrences: a line holding the part twice adds one.
  for (const QString& line : logLines)
    if (line.contains(part)) ++n;
  return n;
}

bool LogCapture::contains(const QString& part) const { return count(part) > 0; }

// Lines logged before the call count too, back to the last clear().
bool LogCapture::waitFor(const QString& part, int times) {
  return waitUntil([&] { return count(part) >= times; });
}

void LogCapture::clear() {
  QMutexLocker lock(&logMutex);
  logLines.clear();
}

struct ErrorBoxWatcher::State {
  QTimer timer;
  int shown = 0;
};

// The timer callback keeps a reference to update, which must outlive this watcher.
ErrorBoxWatcher::ErrorBoxWatcher(UpdateSoftware& update) : state_(new State) {
  // The box runs its own event loop; a timer reaches into it.
  QObject::connect(&state_->timer, &QTimer::timeout, [this, &update] {
    if (update.errorBox.isVisible()) {
      ++state_->shown;
      update.errorBox.done(QMessageBox::Ok);
    }
  });
  state_->timer.start(10);
}

ErrorBoxWatcher::~ErrorBoxWatcher() { delete state_; }

int ErrorBoxWatcher::shown() const { return state_->shown; }

QByteArray Offer::document() const {
  return QJsonDocument(QJsonObject{{QStringLiteral("XQ-Lark_XQ-Wren_version1"), version}}).toJson();
}

Offer softwareOffer(int major, int minor) {
  Offer offer;
  offer.version.insert(QStringLiteral("windows_software_version_major"), major);
  offer.version.insert(QStringLiteral("windows_software_version_minor"), minor);
  return offer;
}

void addFirmware(Offer& offer, const QString& model, int major, int minor) {
  // value() returns a copy, empty for a new model, so the entry is inserted again below; its other
  // keys survive.
  QJsonObject entry = offer.version.value(model).toObject();
  entry.insert(QStringLiteral("firmware_version_major"), major);
  entry.insert(QStringLiteral("firmware_version_minor"), minor);
  offer.version.insert(model, entry);
}

QByteArray makeZip(const QVector<ZipEntry>& entries) {
  QBuffer buffer;
  buffer.open(QIODevice::ReadWrite);
  QuaZip zip(&buffer);
  zip.open(QuaZip::mdCreate);
  for (const ZipEntry& entry : entries) {
    QuaZipNewInfo info(entry.name);
    // The upper 16 bits carry the Unix mode: 0120777 marks a symbolic link, 0100644 a regular
    // file.
    info.externalAttr = (entry.link ? 0120777u : 0100644u) << 16;
    QuaZipFile file(&zip);
    const QByteArray password = entry.password.toUtf8();
    file.open(QIODevice::WriteOnly, info, entry.password.isEmpty() ? nullptr : password.constData());
    file.write(entry.data);
    file.close();
  }
  // Closing writes the archive's central directory, so it must come before the buffer is read.
  zip.close();
  return buffer.data();
}

QByteArray probeProgram() {
  QFile file(QStringLiteral(XQ_UPDATE_PROBE));
  file.open(QIODevice::ReadOnly);
  return file.readAll();
}

static QString probeLog() { return QString::fromLocal8Bit(qgetenv("XQ_SYSTEM_ROOT")) + "/update-probe.log"; }

QStringList probeStarts() {
  QFile file(probeLog());
  // A missing log means nothing has started, hence an empty list.
  if (!file.open(QIODevice::ReadOnly)) return {};
  return QString::fromUtf8(file.readAll()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
}

void clearProbeStarts() { QFile::remove(probeLog()); }

QStringList tempFolders() {
  return QDir(QDir::tempPath()).entryList(QDir::Dirs | QDir::NoDotAndDotDot, QDir::Name);
}
