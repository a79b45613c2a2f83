// The whole settings panel in this process against the fake engine (an
// XQ-Lark with firmware 1.02), the HTTPS server and the probe as processes:
// the update is offered, downloaded and started as the user sees it.
#include <QAction>
#include <QCryptographicHash>
#include <QDir>
#include <QJsonArray>
#include <QJsonObject>
#include <QProgressBar>
#include <QPushButton>
#include <QSettings>
#include <memory>

#include "settings_panel/mainwindow.h"
#include "settings_panel/update/information_box.h"
#include "tests/settings_panel/panel_test_support.h"
#include "tests/settings_panel/update/https_server.h"
#include "tests/settings_panel/update/update_test_support.h"

using namespace paneltest;

namespace {

const char kInfoPath[] = "/download/fw/xq-lark_wren/XQ-Lark_XQ-Wren_UpdateInformation.json";

// The visible box whose message holds text, or null.
InformationBox* visibleBox(const QString& text) {
  for (QWidget* w : QApplication::topLevelWidgets()) {
    auto* box = qobject_cast<InformationBox*>(w);
    if (box && box->isVisible() && box->textMessage->toPlainText().contains(text)) return box;
  }
  return nullptr;
}

QWidget* downloadWindow() {
  for (QWidget* w : QApplication::topLevelWidgets())
    if (w->isVisible() && w->findChild<QProgressBar*>()) return w;
  return nullptr;
}

}  // namespace

class UpdateSystemTest : public QObject {
  Q_OBJECT

 private slots:
  void initTestCase() {
    server_ = std::make_unique<HttpsServer>();
    QVERIFY(server_->port() > 0);
    // What a simulated machine's panel reads once at its start.
    qputenv("XQ_UPDATE_HOST", QStringLiteral("127.0.0.1:%1").arg(server_->port()).toUtf8());
    qputenv("XQ_UPDATE_CA_FILE", (testCertificateDir() + "/server.pem").toLocal8Bit());
    FakeEngine::install();
  }

  void cleanupTestCase() { server_.reset(); }

  void updateIsOfferedDownloadedAndStarted() {
    resetMachine();
    FakeEngine engine;
    engine.start();
    QVERIFY(engine.control("reply 19 0 01"));    // an XQ-Lark
    QVERIFY(engine.control("reply 1 0 01 02"));  // firmware 1.02

    const QByteArray program = probeProgram();
    const QByteArray zip = makeZip({{"FwUpdate.exe", program}, {"tools/Other.exe", program}});
    server_->routeBytes("/files/Setup.exe", program);
    server_->routeBytes("/files/Firmware.zip", zip, {{"trickle", QJsonArray{8192, 0.05}}});
    Offer offer = softwareOffer(3, 0);
    offer.version.insert("windows_software_url_en", server_->base() + "/files/Setup.exe");
    offer.version.insert("messages", QJsonObject{{"English", "<b>Latest news</b>"}});
    addFirmware(offer, "XQ-Lark", 1, 3);
    QJsonObject lark = offer.version.value("XQ-Lark").toObject();
    lark.insert("windows_firmware_url_en", server_->base() + "/files/Firmware.zip");
    lark.insert("windows_firmware_sha256_en",
                QString::fromLatin1(QCryptographicHash::hash(zip, QCryptographicHash::Sha256).toHex()));
    offer.version.insert("XQ-Lark", lark);
    server_->routeBytes(kInfoPath, offer.document());
    clearProbeStarts();

    auto window = std::make_unique<MainWindow>();
    window->show();
    auto* updateEntry = window->findChild<QAction*>("actionUpdate");
    QVERIFY(updateEntry);

    // The information box comes first, then the software box.
    QTRY_VERIFY_WITH_TIMEOUT(visibleBox("Latest news"), 60000);
    QTRY_VERIFY_WITH_TIMEOUT(visibleBox("Settings Panel has been released"), 10000);
    visibleBox("Latest news")->okButton->click();
    InformationBox* software = visibleBox("Settings Panel has been released");
    QVERIFY(software->textMessage->toPlainText().contains("Latest Version: 3.00"));
    QVERIFY(!updateEntry->isEnabled());
    software->noButton->click();  // "Update later"

    // The next poll offers the firmware of the XQ-Lark.
    QTRY_VERIFY_WITH_TIMEOUT(visibleBox("unit firmware has been released"), 10000);
    InformationBox* firmware = visibleBox("unit firmware has been released");
    QVERIFY(firmware->textMessage->toPlainText().contains("Current Version: 1.02"));
    QVERIFY(firmware->textMessage->toPlainText().contains("Latest Version: 1.03"));
    firmware->okButton->click();  // "Update now"

    QTRY_VERIFY_WITH_TIMEOUT(downloadWindow(), 10000);
    QCOMPARE(downloadWindow()->windowTitle(), QStringLiteral("Sevrin Update Information"));
    QTRY_VERIFY_WITH_TIMEOUT(!probeStarts().isEmpty(), 60000);
    const QStringList starts = probeStarts();
    QCOMPARE(starts.size(), 1);
    const QString record = starts.first();
    const QString folder = record.section("cwd=", 1);
    QVERIFY2(folder.startsWith(QDir::tempPath()), qPrintable(record));
    QCOMPARE(record, "program=" + folder + "/FwUpdate.exe\targs=0\tcwd=" + folder);
    QTRY_VERIFY_WITH_TIMEOUT(!downloadWindow(), 10000);
    QVERIFY(!updateEntry->isEnabled());  // the firmware download was chosen: nothing on offer now
    QCOMPARE(server_->requests().count("GET /files/Firmware.zip"), 1);
    QCOMPARE(server_->requests().count("GET /files/Setup.exe"), 0);

    // The panel goes away cleanly with its update controller.
    window->close();
    window.reset();
    QDir(folder).removeRecursively();
  }

  void declinedUpdateComesBackThroughTheUpdateEntry() {
    resetMachine();
    FakeEngine engine;
    engine.start();
    QVERIFY(engine.control("reply 19 0 01"));
    QVERIFY(engine.control("reply 1 0 01 02"));
    Offer offer = softwareOffer(3, 0);
    addFirmware(offer, "XQ-Lark", 1, 2);  // the device has it already
    server_->routeBytes(kInfoPath, offer.document());

    auto window = std::make_unique<MainWindow>();
    window->show();
    auto* updateEntry = window->findChild<QAction*>("actionUpdate");
    QTRY_VERIFY_WITH_TIMEOUT(visibleBox("Settings Panel has been released"), 60000);
    InformationBox* software = visibleBox("Settings Panel has been released");
    software->dontShowCheckBox->setChecked(true);
    software->noButton->click();
    // Declined and remembered, but still on offer: the next poll turns the entry on.
    QTRY_VERIFY_WITH_TIMEOUT(updateEntry->isEnabled(), 10000);
    QVERIFY(!visibleBox("unit firmware"));
    QCOMPARE(QSettings(iniPath(), QSettings::IniFormat).value("Update/SoftDialog").toString(), QStringLiteral("3.00"));

    updateEntry->trigger();
    QVERIFY(!updateEntry->isEnabled());
    QVERIFY(visibleBox("Settings Panel has been released"));
    QCOMPARE(QSettings(iniPath(), QSettings::IniFormat).value("Update/SoftDialog").toString(), QString());
    window->close();
    window.reset();
  }

 private:
  std::unique_ptr<HttpsServer> server_;
};

PANEL_TEST_MAIN(UpdateSystemTest)
#include "update_system_test.moc"
