// What the update tests share: waiting for outcomes, a watcher that answers
// the modal error box, update-information files and zip archives.
#pragma once

#include <QByteArray>
#include <QJsonObject>
#include <QString>
#include <QStringList>
#include <QVector>
#include <functional>
#include <ostream>

// Readable failures.
inline void PrintTo(const QString& text, std::ostream* os) { *os << '"' << text.toStdString() << '"'; }
inline void PrintTo(const QStringList& list, std::ostream* os) { *os << '[' << list.join(", ").toStdString() << ']'; }

class UpdateSoftware;

// Spins the event loop until done() holds or a generous limit passes; the
// limit only keeps a broken run from hanging, it measures nothing.
bool waitUntil(const std::function<bool()>& done, int limitMs = 120000);

// Lets queued signals between the threads settle (a few event-loop passes).
void settle(int passes = 20);

// Counts how often the controller's error box came up, and presses its OK.
class ErrorBoxWatcher {
 public:
  explicit ErrorBoxWatcher(UpdateSoftware& update);
  ~ErrorBoxWatcher();
  int shown() const;

 private:
  struct State;
  State* state_;
};

// Collects the program's debug lines (from every thread) while it lives.
class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  bool contains(const QString& part) const;
  int count(const QString& part) const;
  bool waitFor(const QString& part, int times = 1);
  void clear();
};

// The version object of an update-information file.
struct Offer {
  QJsonObject version;
  QByteArray document() const;  // the whole file
};
Offer softwareOffer(int major, int minor);
void addFirmware(Offer& offer, const QString& model, int major, int minor);

struct ZipEntry {
  ZipEntry(const char* entryName, const QByteArray& entryData, bool isLink = false, const char* withPassword = "")
      : name(QString::fromUtf8(entryName)), data(entryData), link(isLink), password(QString::fromUtf8(withPassword)) {}
  QString name;
  QByteArray data;
  bool link = false;
  QString password;
};
QByteArray makeZip(const QVector<ZipEntry>& entries);

// The probe's program bytes and the starts it recorded.
QByteArray probeProgram();
QStringList probeStarts();
void clearProbeStarts();

// Folders the product made in the temporary folder since the test began.
QStringList tempFolders();
