// The panel against the real mixing engine, the USB audio device stand-in and
// an installed package: the panel starts the engine itself, shows the device,
// and every click reaches the device or the mix.
#include <QCheckBox>
#include <QComboBox>
#include <QElapsedTimer>
#include <QFile>
#include <QLabel>
#include <QStackedWidget>
#include <memory>

#include "platform/regstore.h"
#include "platform/win32.h"
#include "platform/sysroot.h"
#include "settings_panel/mainwindow.h"
#include "settings_panel/panel_constants.h"
#include "settings_panel/xqslider.h"
#include "tests/settings_panel/panel_test_support.h"

using namespace paneltest;

namespace {

QString bin() { return QCoreApplication::applicationDirPath(); }

// Runs xqsim; its output, or a null string when it failed.
QString xqsim(const QStringList& args) {
  QProcess p;
  p.setProcessChannelMode(QProcess::MergedChannels);
  p.start(bin() + "/xqsim", args);
  if (!p.waitForFinished(60000) || p.exitCode() != 0) {
    qWarning().noquote() << "xqsim" << args.join(' ') << "failed:" << p.readAll();
    return {};
  }
  return QString::fromUtf8(p.readAll());
}

// Whether the engine program serves the panel pipe at all: its name is in the program.
bool engineServesThePanelPipe() {
  QFile f(bin() + "/xqvmix.exe");
  if (!f.open(QIODevice::ReadOnly)) return false;
  const QByteArray image = f.readAll();
  const QString name = QStringLiteral("PipeOfSettingsPanel_XQ-Lark-Wren");
  QByteArray utf16;
  for (QChar c : name) utf16 += char(c.unicode()), utf16 += '\0';
  return image.contains(utf16) || image.contains(name.toLatin1());
}

// The engine's single-instance mutex exists while it runs.
bool engineRunning() {
  HANDLE m = OpenMutexW(SYNCHRONIZE, FALSE, WSTR("XQ-Lark-Wren_Virtual_Mixer"));
  if (!m) return false;
  CloseHandle(m);
  return true;
}

}  // namespace

class PanelEngineSystemTest : public QObject {
  Q_OBJECT

 private slots:
  void initTestCase() {
    if (!QFile::exists(bin() + "/xqvmix.exe")) QSKIP("the mixing engine is not built yet");
    resetMachine();
    QVERIFY(!xqsim({"install", bin()}).isNull());
    QVERIFY(!xqsim({"plug", "wren", "--fw", "1.05"}).isNull());
    machineUp_ = true;
  }

  void cleanupTestCase() {
    cleanup();
    if (machineUp_) xqsim({"unplug", "--all"});
  }

  // The panel first, so that it starts no engine again; then the engine.
  void cleanup() {
    window_.reset();
    if (!machineUp_ || !engineRunning()) return;
    xqsim({"close", "xqvmix.exe"});
    QTRY_VERIFY_WITH_TIMEOUT(!engineRunning(), 20000);
  }

  void panelStartsTheEngineWhenItsPipeIsMissing() {
    QVERIFY(!engineRunning());
    window_ = std::make_unique<MainWindow>();
    QTRY_VERIFY_WITH_TIMEOUT(engineRunning(), 20000);
  }

  void panelDrivesTheDeviceThroughTheEngine() {
    if (!engineServesThePanelPipe()) QSKIP("the mixing engine serves no panel pipe yet");
    // Lines the engine logs, from its debug pipe (they wait in its ring until read).
    QLocalSocket debugPipe;
    QString debugLog;
    auto engineLogged = [&](const QString& text) {
      if (debugPipe.state() != QLocalSocket::ConnectedState)
        debugPipe.connectToServer(QString::fromStdString(
            xq::sysroot::pipe_socket_path(u"\\\\.\\pipe\\xqagent-driversideXQVDBG_QMX")));
      debugLog += QString::fromUtf8(debugPipe.readAll());
      return debugLog.contains(text);
    };

    window_ = std::make_unique<MainWindow>();
    QTRY_COMPARE_WITH_TIMEOUT(labelText(window_.get(), "label_device"), QStringLiteral("Sevrin XQ-Wren"), 60000);
    QTRY_COMPARE_WITH_TIMEOUT(labelText(window_.get(), "label_fwVer"), QStringLiteral("1.05"), 20000);
    QTRY_VERIFY_WITH_TIMEOUT(CommunicateDriver::instance()->pendingCommand() == Cmd_None, 20000);
    // The boxes show the stand-in's own input switches ("inputs=a,b,c,d").
    const QString fw = xqsim({"device", "firmware"});
    const int at = fw.indexOf(QStringLiteral("inputs="));
    QVERIFY2(at >= 0, qPrintable(fw));
    const QStringList inputs = fw.mid(at + 7).section(QLatin1Char(' '), 0, 0).trimmed().split(QLatin1Char(','));
    QCOMPARE(inputs.size(), 4);
    const char* const boxes[] = {"cB_input1", "cB_input2", "cB_input3", "cB_input4"};
    for (int i = 0; i < 4; ++i) QVERIFY2(child<QCheckBox>(window_.get(), boxes[i])->isChecked() == (inputs[i] == "1"), boxes[i]);

    // Device settings reach the stand-in as vendor requests in setup-packet layout.
    QVERIFY(!xqsim({"device", "log", "--clear"}).isNull());
    QTest::mouseClick(child<QCheckBox>(window_.get(), "cB_input3"), Qt::LeftButton, Qt::NoModifier, QPoint(6, 10));
    QComboBox* out34 = child<QComboBox>(window_.get(), "cB_output3_4");
    out34->setCurrentIndex(2);
    emit out34->activated(2);
    // The click turns input 3 over: off when it was on, on when it was off.
    const QString input3 = inputs[2] == "1" ? QStringLiteral("4006000002000000") : QStringLiteral("4006010002000000");
    QTRY_VERIFY_WITH_TIMEOUT(xqsim({"device", "log"}).contains(input3), 20000);
    QTRY_VERIFY_WITH_TIMEOUT(xqsim({"device", "log"}).contains("400A020001000000"), 20000);

    // A fader and a mode reach the engine's mix.
    XQSlider* play = child<XQSlider>(window_.get(), "vS_pcVol");
    play->setValue(30);
    QTRY_VERIFY_WITH_TIMEOUT(engineLogged("m_mixer_feder_pc_audio_out[0-1]:30"), 20000);
    QTest::mouseClick(child<QWidget>(window_.get(), "pB_BROADCAST"), Qt::LeftButton);
    QTRY_VERIFY_WITH_TIMEOUT(engineLogged("SET_LOOP_BACK m_mixer_f_daw:1"), 20000);

    // Unplugged: the no-device page; plugged again: home and a fresh chain.
    QVERIFY(!xqsim({"unplug", "--all"}).isNull());
    QTRY_COMPARE_WITH_TIMEOUT(currentPage(window_.get()), int(MainWindow::PageDead), 20000);
    child<QLabel>(window_.get(), "label_fwVer")->setText(QString());
    QElapsedTimer chain;
    chain.start();
    QVERIFY(!xqsim({"plug", "wren", "--fw", "1.05"}).isNull());
    QTRY_COMPARE_WITH_TIMEOUT(currentPage(window_.get()), int(MainWindow::PageInfo), 20000);
    QTRY_VERIFY_WITH_TIMEOUT(labelText(window_.get(), "label_fwVer") == QLatin1String("1.05") &&
                                 CommunicateDriver::instance()->pendingCommand() == Cmd_None,
                             20000);
    std::printf("re-plug to a read-back device (the engine's notice and one chain): %lld ms\n",
                static_cast<long long>(chain.elapsed()));

    // A chosen buffer size lands in the device settings key.
    QComboBox* buffer = child<QComboBox>(window_.get(), "cB_bufferSize");
    buffer->setCurrentIndex(1);
    xq::reg::Value v;
    QCOMPARE(xq::reg::read_value(QString::fromUtf8(panel::kDeviceSettingsKey).toStdU16String(), u"buffer_size", &v),
             LONG(ERROR_SUCCESS));
    QCOMPARE(v.as_dword().value_or(0), 128u);
  }

 private:

  std::unique_ptr<MainWindow> window_;
  bool machineUp_ = false;
};

PANEL_TEST_MAIN(PanelEngineSystemTest)
#include "panel_engine_system_test.moc"
