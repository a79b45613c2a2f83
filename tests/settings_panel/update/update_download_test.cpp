// Fetch and download against the test's HTTPS server, with the real controller
// and its worker thread in this process.
#include <gtest/gtest.h>

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QSettings>
#include <QWindow>
#include <memory>

#include "settings_panel/update/update_software.h"
#include "tests/settings_panel/update/https_server.h"
#include "tests/settings_panel/update/update_test_support.h"

namespace {

// The path the controller asks for by itself. An answer routed elsewhere would not be found, and
// no offer would come up.
const QString kInfoPath = QStringLiteral("/download/fw/xq-lark_wren/XQ-Lark_XQ-Wren_UpdateInformation.json");

// Gives 64 lower-case hex digits, the form in which the offers carry a digest.
QString sha256(const QByteArray& bytes) {
  return QString::fromLatin1(QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex());
}

// Each test gets its own server, log capture and clean settings. A test routes its answers first
// and then calls start(), because the controller fetches the information without being asked. From
// there it clicks the real boxes and judges the outcome by the error boxes, the log lines, the
// server's request log, the probe's start records and the folders that are new in the temporary
// directory.
class UpdateDownload : public ::testing::Test {
 protected:
  void SetUp() override {
    // A failed assertion here keeps the test body from running, so a server that did not start
    // shows up as one clear failure and not as a row of timeouts.
    ASSERT_GT(server.port(), 0);
    QSettings(QSettings::IniFormat, QSettings::UserScope, "Sevrin", "XQ VIRTUAL MIXER").remove("Update");
    clearProbeStarts();
    // Taken before a controller exists; newFolders() later reports what has been added since.
    before = tempFolders();
    startFolder = QDir::currentPath();
  }
  // The watcher was built on the controller, so it is released first.
  void TearDown() override {
    errors.reset();
    update.reset();
  }

  // A controller that fetches the information file from the server.
  void start(const UpdateLimits& limits = UpdateLimits()) { startWith(server.endpoint(), limits); }
  void startWith(const UpdateEndpoint& endpoint, const UpdateLimits& limits = UpdateLimits()) {
    update = std::make_unique<UpdateSoftware>(endpoint, limits);
    errors = std::make_unique<ErrorBoxWatcher>(*update);
  }
  // The server offers software 3.00 by offer; true once its box is up.
  bool offerSoftware(const Offer& offer, const UpdateLimits& limits = UpdateLimits()) {
    // The route has to be in place before start(), or the fetch could run ahead of it.
    server.routeBytes(kInfoPath, offer.document());
    start(limits);
    return waitUntil([&] { return update->softwareBox.isVisible(); });
  }
  // The same, and "Update now".
  bool acceptSoftware(const Offer& offer, const UpdateLimits& limits = UpdateLimits()) {
    if (!offerSoftware(offer, limits)) return false;
    // Returns right after the click: the download has only been asked for, so callers still have
    // to wait for its window, its end or an error.
    update->softwareBox.okButton->click();
    return true;
  }
  // Information straight from the test, once the worker has its manager.
  void offerDirectly(const Offer& offer) {
    // A failed ASSERT leaves this helper only, not the calling test, which therefore checks for
    // the software box itself.
    ASSERT_TRUE(log.waitFor("UpdateInformation: end of replyFinished"));
    update->saveInformation(QString::fromUtf8(offer.document()));
  }
  // Counts log lines that equal the text exactly, so a longer path with the same beginning does
  // not count. The log covers the whole test, so repeated downloads add up.
  int requestsFor(const QString& path) const { return server.requests().count("GET " + path); }
  QStringList newFolders() const {
    QStringList now = tempFolders();
    for (const QString& old : before) now.removeAll(old);
    return now;
  }
  QString newFolderPath() const {
    const QStringList made = newFolders();
    // Anything but exactly one new folder gives an empty string, which the callers' assertions
    // catch before the path is used.
    return made.size() == 1 ? QDir(QDir::tempPath()).filePath(made.first()) : QString();
  }
  // An exe offer of the software at path, with or without its digest.
  Offer exeOffer(const QString& path, const QString& digest = QString()) {
    Offer offer = softwareOffer(3, 0);
    offer.version.insert("windows_software_url_en", server.base() + path);
    // A null digest leaves the key out, which is an offer without a digest; a digest that is not
    // null is written as given.
    if (!digest.isNull()) offer.version.insert("windows_software_sha256_en", digest);
    return offer;
  }

  // Members are built from the top and destroyed from the bottom, so the log capture is there
  // before the server starts and outlasts both the server and the controller.
  LogCapture log;
  HttpsServer server;
  std::unique_ptr<UpdateSoftware> update;
  std::unique_ptr<ErrorBoxWatcher> errors;
  QStringList before;
  QString startFolder;
};

struct InformationRow {
  const char* name;
  QJsonObject route;
  bool box;  // the software box of the offered 3.00 came up
};

TEST_F(UpdateDownload, InformationFetchOutcomes) {
  // The same good text is served in the 404, 302 and cut-off rows, so only the status or the
  // broken transfer can be the reason for the missing box.
  const QByteArray good = softwareOffer(3, 0).document();
  // The zero-byte row passes the length 10 explicitly (one zero, two braces, seven letters),
  // because a plain C string would end at the zero. Trailing spaces are valid after JSON, so the
  // two oversized rows can fail by length alone: 1100000 spaces already exceed the 1048576 bytes
  // of 1 MiB, once with a length announced and once without.
  const InformationRow rows[] = {
      {"served", {{"body", QString::fromUtf8(good)}}, true},
      {"chunked", {{"body", QString::fromUtf8(good)}, {"mode", "chunked"}}, true},
      {"zero byte: the text before it", {{"body_hex", QString::fromLatin1((good + QByteArray("\0}}garbage", 10)).toHex())}}, true},
      {"404", {{"status", 404}, {"body", QString::fromUtf8(good)}}, false},
      {"302", {{"status", 302}, {"location", "https://127.0.0.1:1/x"}, {"body", QString::fromUtf8(good)}}, false},
      {"empty object", {{"body", "{}"}}, false},
      {"not JSON", {{"body", "{\"XQ-Lark_XQ-Wren_version1\": {"}}, false},
      {"closed mid-body", {{"body", QString::fromUtf8(good)}, {"close_after", 20}}, false},
      {"over 1 MiB", {{"body", QString::fromUtf8(good) + QString(1100000, ' ')}}, false},
      {"over 1 MiB chunked", {{"body", QString::fromUtf8(good) + QString(1100000, ' ')}, {"mode", "chunked"}}, false},
  };
  for (const InformationRow& row : rows) {
    SCOPED_TRACE(row.name);
    QJsonObject route = row.route;
    if (!route.contains("status")) route.insert("status", 200);
    server.route(kInfoPath, route);
    // Each row waits for the same log line, so one left from the row before would end the wait at
    // once.
    log.clear();
    start();
    ASSERT_TRUE(log.waitFor("UpdateInformation: end of replyFinished"));
    settle();
    // Two rows count as downloaded although no box follows: the transfer is judged apart from its
    // content, and an empty object or broken JSON did arrive whole.
    EXPECT_EQ(log.contains("UpdateInformation: jason download ok"), row.box || QString(row.name) == "empty object" ||
                                                                         QString(row.name) == "not JSON");
    EXPECT_EQ(update->softwareBox.isVisible(), row.box);
    update.reset();
  }
}

TEST_F(UpdateDownload, AnUntrustedCertificateFailsTheFetch) {
  server.route(kInfoPath, {{"status", 200}, {"body", QString::fromUtf8(softwareOffer(3, 0).document())}});
  UpdateEndpoint untrusted = server.endpoint();
  // This replaces the server's certificate in the list and does not add to it, so the client has a
  // CA but not the one it would need.
  untrusted.extraCas = QSslCertificate::fromPath(HttpsServer::untrustedCertificateFile());
  // fromPath gives an empty list for a missing file; the fetch would then fail as well, and the
  // test would pass without having tried the second certificate.
  ASSERT_EQ(untrusted.extraCas.size(), 1);
  startWith(untrusted);
  ASSERT_TRUE(log.waitFor("UpdateInformation: end of replyFinished"));
  EXPECT_TRUE(log.contains("UpdateInformation: jason download error"));
  settle();
  EXPECT_FALSE(update->softwareBox.isVisible());

  // A download through the same endpoint fails alike, with the box.
  update->saveInformation(QString::fromUtf8(exeOffer("/files/Setup.exe").document()));
  // Routed after the offer but before the click, which is what starts the download. The file is
  // there to be had, so only the certificate can stop it.
  server.routeBytes("/files/Setup.exe", probeProgram());
  update->softwareBox.okButton->click();
  ASSERT_TRUE(waitUntil([&] { return errors->shown() == 1; }));
  EXPECT_TRUE(probeStarts().isEmpty());
  EXPECT_TRUE(newFolders().isEmpty());
}

struct StartRow {
  const char* name;
  bool firmware;
  bool digest;
};

// Runs the whole way from the offer to the started program three times. In each row the probe
// records its own path, argument count and working folder, which is how the test learns what was
// started and how.
TEST_F(UpdateDownload, AnExeIsStoredCheckedAndStartedDetachedInItsFolder) {
  const QByteArray program = probeProgram();
  ASSERT_FALSE(program.isEmpty());
  server.routeBytes("/files/Setup.exe", program);
  const StartRow rows[] = {{"software with digest", false, true},
                           {"software without digest", false, false},
                           {"firmware with digest", true, true}};
  for (const StartRow& row : rows) {
    SCOPED_TRACE(row.name);
    clearProbeStarts();
    // Taken again for each row, so a folder left by an earlier one is not counted and
    // newFolderPath() finds exactly one.
    before = tempFolders();
    // For the firmware row the software offer is 2.13, the running version, so no software box
    // stands in the way of the firmware check.
    Offer offer = row.firmware ? softwareOffer(2, 13) : exeOffer("/files/Setup.exe", row.digest ? sha256(program) : QString());
    if (row.firmware) {
      addFirmware(offer, "XQ-Lark", 1, 3);
      // value() returns a copy, so the changed object has to be inserted again below for the offer
      // to carry the address and digest.
      QJsonObject lark = offer.version.value("XQ-Lark").toObject();
      lark.insert("windows_firmware_url_en", server.base() + "/files/Setup.exe");
      lark.insert("windows_firmware_sha256_en", sha256(program));
      offer.version.insert("XQ-Lark", lark);
    }
    server.routeBytes(kInfoPath, offer.document());
    start();
    if (row.firmware) {
      // The firmware check has to wait for state 2; called while the information is still on its
      // way, it would have nothing to compare with.
      ASSERT_TRUE(waitUntil([&] { return update->updateState == 2; }));
      update->checkFirmware("Sevrin XQ-Lark", "1.02");
      ASSERT_TRUE(update->firmwareBox.isVisible());
      update->firmwareBox.okButton->click();
    } else {
      ASSERT_TRUE(waitUntil([&] { return update->softwareBox.isVisible(); }));
      update->softwareBox.okButton->click();
    }
    ASSERT_TRUE(waitUntil([&] { return !probeStarts().isEmpty(); }));
    const QString folder = newFolderPath();
    ASSERT_FALSE(folder.isEmpty());
    // The program must run under the name temp.exe, without arguments and with its own folder as
    // the working folder.
    EXPECT_EQ(probeStarts(), QStringList{"program=" + folder + "/temp.exe\targs=0\tcwd=" + folder});
    QFile stored(folder + "/temp.exe");
    ASSERT_TRUE(stored.open(QIODevice::ReadOnly));
    EXPECT_EQ(stored.readAll(), program);
    // The mask picks three permission bits, and all must be clear: group and others may not
    // execute the file, and others may not write it.
    EXPECT_EQ(stored.permissions() & (QFile::ExeGroup | QFile::ExeOther | QFile::WriteOther), QFile::Permissions());
    settle();
    EXPECT_EQ(errors->shown(), 0);
    EXPECT_EQ(update->downloadWindow, nullptr);
    // Accepting leaves the state where the box had put it, 1 for firmware and 0 for software, in
    // contrast to the 3 that follows a cancel or a failure.
    EXPECT_EQ(update->updateState, row.firmware ? 1 : 0);
    EXPECT_EQ(QDir::currentPath(), startFolder);  // the panel keeps its own current folder
    update.reset();
  }
}

TEST_F(UpdateDownload, AZipStartsItsTopLevelProgramNotOneInASubfolder) {
  const QByteArray program = probeProgram();
  // A-sub/Aaa.exe sorts before Setup.exe and is the same working program, so a wrong choice would
  // really start and show up in the probe's path.
  server.routeBytes("/files/update.zip", makeZip({{"A-sub/Aaa.exe", program}, {"Setup.exe", program}, {"readme.txt", "r"}}));
  Offer offer = softwareOffer(3, 0);
  offer.version.insert("windows_software_url_en", server.base() + "/files/update.zip");
  ASSERT_TRUE(acceptSoftware(offer));
  ASSERT_TRUE(waitUntil([&] { return !probeStarts().isEmpty(); }));
  const QString folder = newFolderPath();
  ASSERT_FALSE(folder.isEmpty());
  EXPECT_EQ(probeStarts(), QStringList{"program=" + folder + "/Setup.exe\targs=0\tcwd=" + folder});
  // The archive is gone after unpacking while the rest, including the subfolder's program, stays
  // for the started program to use.
  EXPECT_FALSE(QFile::exists(folder + "/temp.zip"));
  EXPECT_TRUE(QFile::exists(folder + "/A-sub/Aaa.exe"));
  settle();
  EXPECT_EQ(errors->shown(), 0);
}

TEST_F(UpdateDownload, ChunkedWithoutALengthCompletes) {
  // Chunked answers announce no total size, so the download cannot rely on a known length to tell
  // that it is complete.
  server.routeBytes("/files/Setup.exe", probeProgram(), {{"mode", "chunked"}});
  ASSERT_TRUE(acceptSoftware(exeOffer("/files/Setup.exe")));
  ASSERT_TRUE(waitUntil([&] { return !probeStarts().isEmpty(); }));
  EXPECT_EQ(errors->shown(), 0);
}

TEST_F(UpdateDownload, ProgressWindowFollowsTheDownloadAndCancelEndsItQuietly) {
  // 2 MiB in 16 KiB pieces, a piece every 20 ms: long enough to look at.
  server.routeBytes("/files/Setup.exe", QByteArray(2 << 20, 'p'), {{"trickle", QJsonArray{16384, 0.02}}});
  ASSERT_TRUE(offerSoftware(exeOffer("/files/Setup.exe")));
  QVector<int> values;
  // With update as the context object the lambda runs in the controller's thread, even for a
  // signal sent from the worker, so values is touched by this thread alone.
  QObject::connect(&update->updateInformation, &UpdateInformation::progressValueChanged, update.get(),
                   [&values](int value) { values << value; });
  update->softwareBox.okButton->click();
  ASSERT_TRUE(waitUntil([&] { return update->downloadWindow != nullptr; }));
  // A QPointer turns null when the window is destroyed, which lets the test wait for the real
  // deletion after the controller has dropped its own pointer.
  QPointer<QWidget> window = update->downloadWindow;
  EXPECT_TRUE(window->isVisible());
  EXPECT_EQ(window->size(), QSize(250, 100));
  EXPECT_EQ(window->windowTitle(), QStringLiteral("Sevrin Update Information"));
  EXPECT_EQ(update->cancelButton->text(), QStringLiteral("Cancel"));
  EXPECT_EQ(update->progressBar->maximum(), 100);
  // The button is disabled until the first progress arrives. If some has come in already, it may
  // rightly be enabled, so the check is skipped then.
  if (values.isEmpty()) {
    EXPECT_FALSE(update->cancelButton->isEnabled());
  }
  ASSERT_TRUE(waitUntil([&] { return update->progressBar->value() > 0; }));
  EXPECT_TRUE(update->cancelButton->isEnabled());
  // Progress may stand still but must not go back. The check below that it is under 100 shows the
  // download is still running when Cancel is clicked.
  for (int i = 1; i < values.size(); ++i) EXPECT_LE(values[i - 1], values[i]);
  EXPECT_LT(update->progressBar->value(), 100);

  update->cancelButton->click();
  // The state changes within the click, while the window and the transfer end later and have to be
  // waited for.
  EXPECT_EQ(update->updateState, 3);
  ASSERT_TRUE(waitUntil([&] { return window.isNull(); }));
  EXPECT_TRUE(log.waitFor("UpdateInformation: file download error"));
  settle();
  // The worker logs a cancelled transfer as a download error, yet the user, who asked for it, gets
  // no error box.
  EXPECT_EQ(errors->shown(), 0);
  EXPECT_EQ(update->downloadWindow, nullptr);
  EXPECT_TRUE(newFolders().isEmpty());
  EXPECT_TRUE(update->isUpdateAvailable());  // the Update entry may offer it again
}

TEST_F(UpdateDownload, ClosingTheDownloadWindowIsCancel) {
  server.routeBytes("/files/Setup.exe", QByteArray(2 << 20, 'p'), {{"trickle", QJsonArray{16384, 0.02}}});
  ASSERT_TRUE(acceptSoftware(exeOffer("/files/Setup.exe")));
  // The window object exists before its native window does, and the test needs the handle to close
  // it from outside.
  ASSERT_TRUE(waitUntil([&] { return update->downloadWindow && update->downloadWindow->windowHandle(); }));
  QPointer<QWidget> window = update->downloadWindow;
  window->windowHandle()->close();  // as the window system does
  EXPECT_EQ(update->updateState, 3);
  ASSERT_TRUE(waitUntil([&] { return window.isNull(); }));
  EXPECT_TRUE(log.waitFor("UpdateInformation: cancel download"));
  EXPECT_TRUE(log.waitFor("UpdateInformation: file download error"));
  settle();
  EXPECT_EQ(errors->shown(), 0);
  EXPECT_TRUE(newFolders().isEmpty());
}

TEST_F(UpdateDownload, SilenceOverTheLimitAbortsWhileATrickleCompletes) {
  UpdateLimits limits;
  // The limit is on silence, not on total time. The first file stops after 1000 bytes and runs
  // into the 3 seconds; the second sends 4096 bytes every 0.1 seconds, so each pause stays far
  // below the limit however long the whole takes.
  limits.inactivityMs = 3000;
  const QByteArray program = probeProgram();
  server.routeBytes("/files/stall.exe", program, {{"stall_after", 1000}});
  server.routeBytes("/files/Setup.exe", program, {{"trickle", QJsonArray{4096, 0.1}}});
  ASSERT_TRUE(acceptSoftware(exeOffer("/files/stall.exe"), limits));
  ASSERT_TRUE(waitUntil([&] { return errors->shown() == 1; }));
  EXPECT_TRUE(log.contains("UpdateInformation: timeout"));
  EXPECT_EQ(update->updateState, 3);
  EXPECT_TRUE(probeStarts().isEmpty());
  update.reset();

  // Repeated with a new controller and the same limits, so the pace of the data is what makes the
  // difference.
  ASSERT_TRUE(acceptSoftware(exeOffer("/files/Setup.exe"), limits));
  ASSERT_TRUE(waitUntil([&] { return !probeStarts().isEmpty(); }));
  EXPECT_EQ(errors->shown(), 0);
}

TEST_F(UpdateDownload, ASecondUpdateNowDuringADownloadSendsNoSecondRequest) {
  server.routeBytes("/files/Setup.exe", probeProgram(), {{"trickle", QJsonArray{4096, 0.05}}});
  ASSERT_TRUE(acceptSoftware(exeOffer("/files/Setup.exe")));
  ASSERT_TRUE(waitUntil([&] { return update->downloadWindow != nullptr; }));
  // Calls the handler directly, as a second "Update now" would, while the first download is held
  // up by the slow answer.
  update->decideClickedSoftware();
  ASSERT_TRUE(log.waitFor("UpdateInformation: a download is running"));
  ASSERT_TRUE(waitUntil([&] { return !probeStarts().isEmpty(); }));
  settle();
  EXPECT_EQ(requestsFor("/files/Setup.exe"), 1);
  // The first download must come through unharmed: one request, one start and no error box for the
  // ignored click.
  EXPECT_EQ(probeStarts().size(), 1);
  EXPECT_EQ(errors->shown(), 0);
}

TEST_F(UpdateDownload, ClosingTheMainWindowMidDownloadAbortsIt) {
  // The server falls silent after 100 bytes, so the transfer cannot finish by itself and whatever
  // ends it must be the close.
  server.routeBytes("/files/Setup.exe", probeProgram(), {{"stall_after", 100}});
  ASSERT_TRUE(acceptSoftware(exeOffer("/files/Setup.exe")));
  ASSERT_TRUE(waitUntil([&] { return update->downloadWindow != nullptr; }));
  // Waits until the server has logged the request, so that closing meets a transfer under way and
  // not one still to be sent.
  ASSERT_TRUE(waitUntil([&] { return requestsFor("/files/Setup.exe") == 1; }));
  update->closeDialogs();
  ASSERT_TRUE(waitUntil([&] { return update->downloadWindow == nullptr; }));
  EXPECT_TRUE(log.waitFor("UpdateInformation: file download error"));
  settle();
  EXPECT_EQ(errors->shown(), 0);

  // Destroyed mid-download: the transfer ends with the controller.
  update->saveInformation(QString::fromUtf8(exeOffer("/files/Setup.exe").document()));
  update->softwareBox.okButton->click();
  // The log still holds the first request, so the second download brings the count to 2.
  ASSERT_TRUE(waitUntil([&] { return requestsFor("/files/Setup.exe") == 2; }));
  errors.reset();
  update.reset();
  // There is no wait before these checks: by the time the destructor returns, the transfer must
  // have ended and its folder must be gone.
  EXPECT_TRUE(probeStarts().isEmpty());
  EXPECT_TRUE(newFolders().isEmpty());
}

// path is the one whose requests are counted. For an address that must not be used at all it names
// the file a request would have reached.
struct RefusalRow {
  const char* name;
  QString url;         // the offered address
  QString digest;      // null: none in the file
  int requests;        // what the server sees for path
  QString path;
};

TEST_F(UpdateDownload, RefusedDownloadsShowTheBoxAndLeaveNothing) {
  const QByteArray program = probeProgram();
  const QString b = server.base();
  const QString port = QString::number(server.port());
  server.routeBytes("/f/Setup.exe", program);
  server.routeBytes("/f/a.dmg", program);
  // The redirect leads to a working program on the same server, so following it would succeed and
  // start the probe; the row passes only if it is not followed.
  server.route("/f/moved.exe", {{"status", 302}, {"location", b + "/f/Setup.exe"}, {"body", ""}});
  server.route("/f/empty.exe", {{"status", 200}, {"body", ""}});
  server.routeBytes("/f/big.exe", QByteArray(5000, 'b'));
  server.routeBytes("/f/bigchunked.exe", QByteArray(5000, 'b'), {{"mode", "chunked"}});
  server.routeBytes("/f/cut.exe", program, {{"close_after", 100}});
  server.route("/f/notaprogram.exe", {{"status", 200}, {"body", "this is not a program"}});
  server.routeBytes("/f/up.zip", makeZip({{"../Setup.exe", program}}));
  server.routeBytes("/f/link.zip", makeZip({{"Setup.exe", "/bin/sh", true}}));
  server.routeBytes("/f/none.zip", makeZip({{"sub/Setup.exe", program}, {"readme.txt", "r"}}));
  server.routeBytes("/f/damaged.zip", makeZip({{"Setup.exe", program}}).left(200));
  // Rows with 0 requests must be refused on the address or digest text alone, before anything is
  // sent; rows with 1 are refused on what came back. localhost reaches the same server and is
  // named in its certificate, so that row fails only because the host differs from the endpoint's.
  // The wrong digest has the right length of 64, so it cannot be rejected before the file has been
  // fetched and hashed.
  const RefusalRow rows[] = {
      {"http", "http://127.0.0.1:" + port + "/f/Setup.exe", {}, 0, "/f/Setup.exe"},
      {"other host", "https://localhost:" + port + "/f/Setup.exe", {}, 0, "/f/Setup.exe"},
      {"other port", "https://127.0.0.1:1/f/Setup.exe", {}, 0, "/f/Setup.exe"},
      {"user info", "https://me:pw@127.0.0.1:" + port + "/f/Setup.exe", {}, 0, "/f/Setup.exe"},
      {"file", "file:///f/Setup.exe", {}, 0, "/f/Setup.exe"},
      {"ftp", "ftp://127.0.0.1:" + port + "/f/Setup.exe", {}, 0, "/f/Setup.exe"},
      {"no address", "", {}, 0, "/f/Setup.exe"},
      {"disk image", b + "/f/a.dmg", {}, 0, "/f/a.dmg"},
      {"malformed digest", b + "/f/Setup.exe", "abc", 0, "/f/Setup.exe"},
      {"empty digest", b + "/f/Setup.exe", "", 0, "/f/Setup.exe"},
      {"wrong digest", b + "/f/Setup.exe", QString(64, '0'), 1, "/f/Setup.exe"},
      {"302", b + "/f/moved.exe", {}, 1, "/f/moved.exe"},
      {"404", b + "/f/missing.exe", {}, 1, "/f/missing.exe"},
      {"empty 200", b + "/f/empty.exe", {}, 1, "/f/empty.exe"},
      {"over the size limit", b + "/f/big.exe", {}, 1, "/f/big.exe"},
      {"over the size limit, no length", b + "/f/bigchunked.exe", {}, 1, "/f/bigchunked.exe"},
      {"closed mid-body", b + "/f/cut.exe", {}, 1, "/f/cut.exe"},
      {"cannot start", b + "/f/notaprogram.exe", {}, 1, "/f/notaprogram.exe"},
      {"zip with ../", b + "/f/up.zip", {}, 1, "/f/up.zip"},
      {"zip with a link", b + "/f/link.zip", {}, 1, "/f/link.zip"},
      {"zip without a top-level program", b + "/f/none.zip", {}, 1, "/f/none.zip"},
      {"damaged zip", b + "/f/damaged.zip", {}, 1, "/f/damaged.zip"},
  };
  UpdateLimits limits;
  // Both large bodies have 5000 bytes, above the 4096 allowed. One announces its length and the
  // other does not, so the limit also has to hold while data is being counted.
  limits.maxDownloadBytes = 4096;  // the probe itself is larger: only the big ones use it
  for (const RefusalRow& row : rows) {
    SCOPED_TRACE(row.name);
    const bool sizeRow = QString(row.name).startsWith("over the size limit");
    // The request log grows over all rows and several share /f/Setup.exe, so a row is judged by
    // the difference from this count.
    const int seenBefore = requestsFor(row.path);
    before = tempFolders();
    start(sizeRow ? limits : UpdateLimits());
    Offer offer = softwareOffer(3, 0);
    offer.version.insert("windows_software_url_en", row.url);
    if (!row.digest.isNull()) offer.version.insert("windows_software_sha256_en", row.digest);
    offerDirectly(offer);
    ASSERT_TRUE(update->softwareBox.isVisible());
    update->softwareBox.okButton->click();
    ASSERT_TRUE(waitUntil([&] { return errors->shown() == 1; }));
    settle();
    // Checked again after settling, since a second box for the same failure could arrive late.
    EXPECT_EQ(errors->shown(), 1);
    EXPECT_EQ(update->updateState, 3);
    EXPECT_EQ(update->downloadWindow, nullptr);
    EXPECT_EQ(requestsFor(row.path) - seenBefore, row.requests);
    EXPECT_TRUE(probeStarts().isEmpty());
    // Holds for each way of failing, including those where the file was already stored or
    // unpacking had begun, so the folder must be removed on those paths too.
    EXPECT_TRUE(newFolders().isEmpty()) << newFolders().join(' ').toStdString();
    update.reset();
  }
}

}  // namespace
