// The real panel program, offscreen, in a fresh root: one instance per user
// and root, the engine started when its pipe is missing, and reconnection.
#include <QCoreApplication>
#include <QImage>
#include <QProcess>
#include <QTemporaryDir>

#include "common/sp_cmd.h"
#include "tests/settings_panel/panel_test_support.h"

using namespace paneltest;

namespace {

const QString kChainStart = getRequest(GET_DEVICE_NAME, 0, 1);
const QString kChainEnd = getRequest(GET_LINEOUT, 1, 1);

class Panel {
 public:
  Panel() {
    process_.setProgram(QCoreApplication::applicationDirPath() + "/XQ-Lark_XQ-Wren_SettingsPanel.exe");
    process_.setProcessChannelMode(QProcess::MergedChannels);
  }
  ~Panel() { stop(); }
  void start() {
    process_.start();
    QVERIFY(process_.waitForStarted(10000));
  }
  int waitExit() {
    if (!process_.waitForFinished(30000)) return -1;
    return process_.exitStatus() == QProcess::NormalExit ? process_.exitCode() : -2;
  }
  QString output() {
    output_ += QString::fromUtf8(process_.readAll());
    return output_;
  }
  void stop() {
    if (process_.state() == QProcess::NotRunning) return;
    process_.kill();
    process_.waitForFinished(10000);
  }

 private:
  QProcess process_;
  QString output_;
};

QString set(int code, int value, int channel = 0) { return setRequest(code, value, channel); }

// What a reconnection sends: the stored faders (the controls already stand
// there, so moving them sends nothing more), the mode, the stored switches,
// then the whole query chain.
QStringList stateThenChain() {
  const int f = SET_MIX_FADER;
  QStringList out = {set(f, 64, 0), set(f, 64, 1), set(f, 64, 2), set(f, 64, 3),
                     set(SET_ASIO_EFFECT_ON, 1), set(SET_MONO_STEREO, 1), set(STEREO_OUTPUT, 1),
                     set(SET_LOOP_BACK, 0), set(MIC_OUTPUT, 0),
                     set(f, 64, 0), set(f, 64, 1), set(f, 64, 2), set(f, 64, 3),
                     set(SET_ASIO_EFFECT_ON, 1), set(SET_MONO_STEREO, 0), set(STEREO_OUTPUT, 0),
                     set(MIC_OUTPUT, 0), set(SET_LOOP_BACK, 1)};
  for (int code : {GET_DEVICE_NAME, GET_FW_VERSION, GET_AUTO_POWER_SAVE_ON}) out << getRequest(code, 0, code == 1 ? 2 : 1);
  for (int ch = 0; ch < 4; ++ch) out << getRequest(GET_AUDIO_INPUT_ON, ch, 1);
  for (int code : {GET_DIRECT_MONITOR_ON, GET_LINEOUT})
    for (int ch = 0; ch < 2; ++ch) out << getRequest(code, ch, 1);
  return out;
}

void verifyEndsWithStateThenChain(const QStringList& requests) {
  const QStringList want = stateThenChain();
  QVERIFY2(requests.size() >= want.size(), qPrintable(requests.join(" | ")));
  QCOMPARE(requests.mid(requests.size() - want.size()), want);
}

}  // namespace

class PanelProgramTest : public QObject {
  Q_OBJECT

 private slots:
  void init() {
    resetMachine();
    FakeEngine::install();
    FakeEngine::clearLog();
  }

  // An engine the panel started outlives it: end it, so nothing holds the test's output open.
  void cleanup() {
    FakeEngine left;
    if (left.attach(2000)) left.stop();
  }

  void secondStartRaisesTheFirstAndExitsZero() {
    FakeEngine engine;
    engine.start();
    Panel first;
    first.start();
    QTRY_VERIFY_WITH_TIMEOUT(FakeEngine::requests().contains(kChainEnd), 20000);
    const int requests = int(FakeEngine::requests().size());

    Panel second;
    second.start();
    QCOMPARE(second.waitExit(), 0);
    QTRY_VERIFY_WITH_TIMEOUT(first.output().contains("SingleInstance: message: Already App is Running!"), 20000);
    // The second made no window and no connection of its own.
    QCOMPARE(FakeEngine::count("session"), 1);
    QCOMPARE(int(FakeEngine::requests().size()), requests);
  }

  void missingPipeStartsTheEngineThenConnects() {
    Panel panel;
    panel.start();
    // Nothing serves the pipe: the panel starts xqvmix.exe (the fake) and connects 3 s later.
    QTRY_VERIFY_WITH_TIMEOUT(FakeEngine::requests().contains(kChainEnd), 30000);
    FakeEngine engine;
    QVERIFY(engine.attach(10000));
    // On a loaded machine a retry may come before the engine listens and start it once more.
    QVERIFY(FakeEngine::count("start") >= 1);
    QVERIFY(FakeEngine::count("session") >= 1);
    verifyEndsWithStateThenChain(FakeEngine::requests());
    QVERIFY(panel.output().contains("Pipe Timer Start!"));
  }

  void sessionEndedMidReplyStartsTheEngineAndReconnects() {
    FakeEngine engine;
    engine.start();
    Panel panel;
    panel.start();
    QTRY_VERIFY_WITH_TIMEOUT(FakeEngine::requests().contains(kChainEnd), 20000);

    // A new chain whose firmware reply stops after its first byte, then the session ends.
    QVERIFY(engine.control("hold 1"));
    FakeEngine::clearLog();
    QVERIFY(engine.control("push 16 80"));
    QTRY_VERIFY_WITH_TIMEOUT(FakeEngine::requests().contains(getRequest(GET_FW_VERSION, 0, 2)), 20000);
    QVERIFY(engine.control("push 01"));
    QVERIFY(engine.control("end"));

    // The panel starts the engine program again (this second copy finds the first and exits)
    // and reconnects to the running one, sending the whole state again.
    QTRY_VERIFY_WITH_TIMEOUT(FakeEngine::count("session") >= 1 && FakeEngine::requests().endsWith(kChainEnd),
                             30000);
    QVERIFY(FakeEngine::count("start") >= 1);
    verifyEndsWithStateThenChain(FakeEngine::requests());
  }

  void screenshotsOfEveryPage() {
    FakeEngine engine;
    engine.start();
    QVERIFY(engine.control("reply 1 0 02 11"));
    QTemporaryDir out;
    QProcess shot;
    shot.setProcessChannelMode(QProcess::ForwardedChannels);
    shot.start(QCoreApplication::applicationDirPath() + "/xq-panelshot", {out.path()});
    QVERIFY(shot.waitForFinished(60000));
    QCOMPARE(shot.exitCode(), 0);
    QImage previous;
    for (const char* name : {"home", "settings", "mixer", "no-device", "settings-xq-lark"}) {
      const QImage image(out.path() + '/' + name + ".png");
      QVERIFY2(!image.isNull(), name);
      QCOMPARE(image.width(), 480);
      QVERIFY(image.height() >= 294);
      QVERIFY2(image != previous, name);  // each page looks different
      previous = image;
    }
    // Then the online update's windows at their fixed sizes.
    const struct {
      const char* name;
      QSize size;
    } update[] = {{"update-information", {570, 160}}, {"update-software", {570, 160}},
                  {"update-firmware", {570, 160}},    {"update-download", {250, 100}},
                  {"update-error", {}}};
    for (const auto& u : update) {
      const QImage image(out.path() + '/' + u.name + ".png");
      QVERIFY2(!image.isNull(), u.name);
      if (!u.size.isEmpty()) QCOMPARE(image.size(), u.size);
    }
    // It showed the device the engine reported.
    QVERIFY(FakeEngine::requests().contains(kChainEnd));
  }
};

PANEL_TEST_MAIN(PanelProgramTest)
#include "panel_program_test.moc"
