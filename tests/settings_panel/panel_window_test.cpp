// The real main window in process against the fake engine: what it sends,
// what it stores, and how it reads what comes back.
#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDesktopServices>
#include <QHoverEvent>
#include <QLabel>
#include <QMenuBar>
#include <QMessageBox>
#include <QPushButton>
#include <QRadioButton>
#include <QSettings>
#include <QStackedWidget>
#include <QStyleOptionSlider>
#include <QTextBrowser>
#include <memory>

#include "common/sp_cmd.h"
#include "platform/regstore.h"
#include "settings_panel/communicatedriver.h"
#include "settings_panel/machine.h"
#include "settings_panel/mainwindow.h"
#include "settings_panel/panel_constants.h"
#include "settings_panel/xqslider.h"
#include "tests/settings_panel/panel_test_support.h"

using namespace paneltest;

namespace {

// Equal to the last entry of chain(); chainDone() looks for it in the log, so the two must change
// together.
const QString kChainEnd = getRequest(GET_LINEOUT, 1, 1);

QString set(int code, int value, int channel = 0) { return setRequest(code, value, channel); }

// The whole query chain, in order.
QStringList chain() {
  // The order matters, because tests compare whole lists and also cut prefixes from this one:
  // mid(0, 3) is the name, the firmware version and auto power save, and mid(0, 4) adds input 1.
  return {getRequest(GET_DEVICE_NAME, 0, 1),       getRequest(GET_FW_VERSION, 0, 2),
          getRequest(GET_AUTO_POWER_SAVE_ON, 0, 1), getRequest(GET_AUDIO_INPUT_ON, 0, 1),
          getRequest(GET_AUDIO_INPUT_ON, 1, 1),     getRequest(GET_AUDIO_INPUT_ON, 2, 1),
          getRequest(GET_AUDIO_INPUT_ON, 3, 1),     getRequest(GET_DIRECT_MONITOR_ON, 0, 1),
          getRequest(GET_DIRECT_MONITOR_ON, 1, 1),  getRequest(GET_LINEOUT, 0, 1),
          getRequest(GET_LINEOUT, 1, 1)};
}

// A new QSettings object for each read still sees what the panel has just stored, since objects on
// the same file in one process share their changes.
QVariant ini(const QString& key) {
  QSettings file(iniPath(), QSettings::IniFormat);
  return file.value(key);
}

void writeIni(const QString& key, const QVariant& value) {
  QSettings file(iniPath(), QSettings::IniFormat);
  file.setValue(key, value);
}

// Gives 0xDEADBEEF both for a value that cannot be read and for one of another type, so a failed
// comparison shows up plainly. isDword is true only when a real dword was read.
quint32 keyDword(const char* name, bool* isDword = nullptr) {
  xq::reg::Value v;
  const LONG e = xq::reg::read_value(QString::fromUtf8(panel::kDeviceSettingsKey).toStdU16String(),
                                     QString::fromUtf8(name).toStdU16String(), &v);
  if (isDword) *isDword = e == ERROR_SUCCESS && v.as_dword().has_value();
  return e == ERROR_SUCCESS ? v.as_dword().value_or(0xDEADBEEF) : 0xDEADBEEF;
}

}  // namespace

// Each test gets a reset machine, a new engine process and an empty log from init(), then builds
// the real MainWindow and checks three things: the requests the engine logged, the ini file or
// device key, and the widgets. Requests reach the engine asynchronously, so a check on the log
// either waits with a QTRY macro or follows openWindow(), which returns once the query chain is
// answered.
class PanelWindowTest : public QObject {
  Q_OBJECT

 public slots:
  // Public, because Qt Test takes private slots for tests, and a slot, because QDesktopServices
  // calls the handler by name.
  void handleUrl(const QUrl& url) { urls_ << url.toString(); }

 private slots:
  void initTestCase() { FakeEngine::install(); }

  // Runs before every test function and every data row. The reset stores WakeUp as false, so the
  // start-up message does not hold up the window's constructor. The install is repeated because
  // one test removes the engine program.
  void init() {
    resetMachine();
    FakeEngine::install();
    FakeEngine::clearLog();
    engine_ = std::make_unique<FakeEngine>();
    engine_->start();
  }

  void cleanup() {
    // The window goes while the engine is still running, as closing it stores the faders and it
    // may still be talking to the device. The locale is put back because some tests change the
    // default for the whole process.
    window_.reset();
    engine_.reset();
    QLocale::setDefault(QLocale::c());
  }

  void firstStartSendsTheWholeStateThenReadsTheDevice() {
    openWindow();
    const int fader = SET_MIX_FADER;
    // The sets add up to 21: seven for the stored faders, nine for DAW and five for the switches.
    // The gets therefore start at index 21, and other tests skip the start-up sets with mid(21) on
    // the strength of this count. A change to what the panel sends at start has to be followed
    // there too.
    const QStringList expected = QStringList{
        // stored faders (64), each sent and then moved to (the moves from 45, 40 and 30 send again)
        set(fader, 64, 0), set(fader, 64, 0), set(fader, 64, 1), set(fader, 64, 1), set(fader, 64, 2),
        set(fader, 64, 3), set(fader, 64, 3),
        // DAW
        set(SET_ASIO_EFFECT_ON, 1), set(SET_MONO_STEREO, 1), set(STEREO_OUTPUT, 1), set(SET_LOOP_BACK, 0),
        set(MIC_OUTPUT, 0), set(fader, 64, 0), set(fader, 64, 1), set(fader, 64, 2), set(fader, 64, 3),
        // the switches read before the mode, applied again
        set(SET_ASIO_EFFECT_ON, 1), set(SET_MONO_STEREO, 0), set(STEREO_OUTPUT, 0), set(MIC_OUTPUT, 0),
        set(SET_LOOP_BACK, 1)} + chain();
    QCOMPARE(FakeEngine::requests(), expected);
    QCOMPARE(expected[21], QStringLiteral("C0 13 00 00 00 00 01 00"));

    QCOMPARE(ini("Interface/Mode").toInt(), 0);
    // Compared as text, so it makes no difference whether the value comes back as a bool or as the
    // string the ini file holds.
    QCOMPARE(ini("Interface/ExtEffect").toString(), QStringLiteral("true"));
    QCOMPARE(ini("Interface/StereoOutput").toString(), QStringLiteral("false"));
    QCOMPARE(ini("Mixer/MonoStereo").toInt(), 0);
    QCOMPARE(ini("Mixer/MicInputToHeadphone").toString(), QStringLiteral("true"));
    QCOMPARE(ini("Mixer/Loopback").toString(), QStringLiteral("true"));
    // The faders are sent at start but not yet stored; that happens when the window closes, which
    // the end of this test checks.
    QVERIFY(!ini("Mixer/MixFader_IN1").isValid());
    bool dword = false;
    // init() deleted the device key, so these two values can only be defaults that the panel wrote
    // itself.
    QCOMPARE(keyDword("sampling_rate", &dword), 44100u);
    QVERIFY(dword);
    QCOMPARE(keyDword("buffer_size", &dword), 256u);
    QVERIFY(dword);

    QCOMPARE(labelText(window_.get(), "label_device"), QStringLiteral("Sevrin XQ-Wren"));
    QCOMPARE(labelText(window_.get(), "label_fwVer"), QStringLiteral("1.05"));
    QCOMPARE(labelText(window_.get(), "label_driverVer"), QStringLiteral("2.13 0081"));
    QCOMPARE(currentPage(window_.get()), int(MainWindow::PageInfo));

    window_.reset();
    for (const char* key : {"Mixer/MixFader_IN1", "Mixer/MixFader_IN2", "Mixer/MixFader_Play", "Mixer/MixFader_Rec"})
      QCOMPARE(ini(key).toInt(), 64);
  }

  void larkThenWrenAdaptsOnceAndRepliesSendNothing() {
    // The fields are the request code in decimal, the channel, and the reply bytes in hex. Code 19
    // is 0x13, the device name request, where 01 makes the panel show Lark and 02 Wren. The
    // firmware bytes 02 11 are shown as 2.17, since hex 11 is 17.
    QVERIFY(engine_->control("reply 19 0 01"));
    QVERIFY(engine_->control("reply 1 0 02 11"));
    QVERIFY(engine_->control("reply 5 2 00"));
    QVERIFY(engine_->control("reply 9 0 01"));
    QVERIFY(engine_->control("reply 9 1 02"));
    QVERIFY(engine_->control("reply 7 0 01"));
    QVERIFY(engine_->control("reply 3 0 00"));
    openWindow();
    QCOMPARE(FakeEngine::requests().mid(21), chain());  // replies that move a control send nothing
    QCOMPARE(labelText(window_.get(), "label_device"), QStringLiteral("Sevrin XQ-Lark"));
    QCOMPARE(labelText(window_.get(), "label_fwVer"), QStringLiteral("2.17"));
    for (const char* name : {"cB_input3", "cB_input4", "rB_input3_4_Mono", "rB_input3_4_Stereo", "cB_output3_4"})
      QVERIFY2(!child<QWidget>(window_.get(), name)->isEnabled(), name);
    QVERIFY(!child<QCheckBox>(window_.get(), "cB_input3")->isChecked());  // the disabled controls still show the answers
    QVERIFY(!child<QCheckBox>(window_.get(), "cB_autoPowerSave")->isChecked());
    QVERIFY(child<QRadioButton>(window_.get(), "rB_input1_2_stereo")->isChecked());
    QCOMPARE(combo("cB_output1_2")->count(), 2);
    QCOMPARE(combo("cB_output1_2")->currentIndex(), 1);
    // The last get of the chain: its reply may still be on its way.
    QTRY_COMPARE_WITH_TIMEOUT(combo("cB_output3_4")->currentIndex(), 2, 10000);

    // From here the device answers as the Wren, but the panel learns of it only when a 16 80
    // notice makes it run the chain again.
    QVERIFY(engine_->control("reply 19 0 02"));
    // The second round repeats the same notice with nothing changed. Adapting again would show as
    // an extra request in the log or as a further entry in the output list.
    for (int round = 0; round < 2; ++round) {
      FakeEngine::clearLog();
      QVERIFY(engine_->control("push 16 80"));
      QTRY_COMPARE_WITH_TIMEOUT(FakeEngine::requests(), chain(), 10000);
      QTRY_VERIFY_WITH_TIMEOUT(chainDone(), 10000);
    }
    QCOMPARE(labelText(window_.get(), "label_device"), QStringLiteral("Sevrin XQ-Wren"));
    // Two entries for the Lark and three for the Wren; a count of four would mean that the second
    // round had added the entry again.
    QCOMPARE(combo("cB_output1_2")->count(), 3);
    QCOMPARE(combo("cB_output1_2")->itemText(2), QStringLiteral("Computer Out 3-4"));
    for (const char* name : {"cB_input3", "cB_input4", "rB_input3_4_Mono", "rB_input3_4_Stereo", "cB_output3_4"})
      QVERIFY2(child<QWidget>(window_.get(), name)->isEnabled(), name);
  }

  void clicksSendTheirCommandAndStoreTheirKey() {
    openWindow();
    // A null key skips the ini check and an empty `holds` skips the window check. `sent` must
    // match exactly, so an empty list claims that the click sends nothing.
    struct Case {
      const char* what;
      std::function<void()> act;
      QStringList sent;
      const char* key;
      QVariant stored;
      std::function<bool()> holds = {};  // what the window shows afterwards
    };
    // The inner lambda copies the picture pointer, because it runs long after mixerPicture has
    // returned.
    auto mixerPicture = [&](const char* picture) {
      return [this, picture] { return child<QWidget>(window_.get(), "mixer")->styleSheet().contains(picture); };
    };
    const int fader = SET_MIX_FADER;
    // The cases run in this order on one window and lean on each other. REC, for example, is
    // dragged to 10 while the file still holds 64; the three mode buttons send 64 without moving
    // the fader, so the later trip to the mixer page and back stores 10. Moving or dropping a case
    // changes what the following ones should expect.
    const Case cases[] = {
        {"untick IN 3", [&] { click("cB_input3"); }, {set(SET_AUDIO_INPUT_ON, 0, 2)}, nullptr, {}},
        {"tick IN 3", [&] { click("cB_input3"); }, {set(SET_AUDIO_INPUT_ON, 1, 2)}, nullptr, {}},
        {"IN 1-2 stereo", [&] { click("rB_input1_2_stereo"); }, {set(SET_DIRECT_MONITOR_ON, 1, 0)}, nullptr, {}},
        {"IN 3-4 stereo", [&] { click("rB_input3_4_Stereo"); }, {set(SET_DIRECT_MONITOR_ON, 1, 1)}, nullptr, {}},
        {"IN 3-4 mono", [&] { click("rB_input3_4_Mono"); }, {set(SET_DIRECT_MONITOR_ON, 0, 1)}, nullptr, {}},
        {"line out 3-4: Computer Out 3-4", [&] { pick("cB_output3_4", 2); }, {set(SET_LINEOUT, 2, 1)}, nullptr, {}},
        {"line out 1-2: Computer Out 1-2", [&] { pick("cB_output1_2", 1); }, {set(SET_LINEOUT, 1, 0)}, nullptr, {}},
        {"auto power save off", [&] { click("cB_autoPowerSave"); }, {set(SET_AUTO_POWER_SAVE_ON, 0)}, nullptr, {}},
        {"to the mixer page", [&] { click("pB_toCustom_home"); }, {}, nullptr, {}},
        {"inputs stereo", [&] { click("rB_InputStereo"); }, {set(SET_MONO_STEREO, 1)}, "Mixer/MonoStereo", 1},
        {"output stereo", [&] { click("rB_OutputStereo"); }, {set(STEREO_OUTPUT, 1)}, "Interface/StereoOutput",
         "true"},
        {"mic monitor off (inverted)", [&] { click("cB_micInput"); }, {set(MIC_OUTPUT, 1)},
         "Mixer/MicInputToHeadphone", "false"},
        {"loopback off", [&] { click("cB_loopback"); }, {set(SET_LOOP_BACK, 0)}, "Mixer/Loopback", "false"},
        {"ASIO effect off", [&] { click("cB_AsioEffect"); }, {set(SET_ASIO_EFFECT_ON, 0)}, "Interface/ExtEffect",
         "false"},
        {"drag PLAY to 30", [&] { drag("vS_pcVol", 30); }, {set(fader, 30, 2), set(fader, 30, 2)}, nullptr, {}},
        {"double click PLAY", [&] { doubleClick("vS_pcVol"); }, {set(fader, 64, 2), set(fader, 64, 2)}, nullptr, {}},
        {"back home stores the faders", [&] { click("pB_toHome_custom"); }, {}, "Mixer/MixFader_Play", 64},
        {"REC to 10 (not stored yet)", [&] { drag("vS_broadcastVol", 10); }, {set(fader, 10, 3), set(fader, 10, 3)},
         "Mixer/MixFader_Rec", 64},
        {"TALK", [&] { click("pB_TALK"); },
         {set(SET_ASIO_EFFECT_ON, 0), set(SET_MONO_STEREO, 0), set(STEREO_OUTPUT, 0), set(SET_LOOP_BACK, 0),
          set(MIC_OUTPUT, 1), set(fader, 64, 0), set(fader, 64, 1), set(fader, 64, 2), set(fader, 64, 3)},
         "Interface/Mode", 2, mixerPicture("BG_AsioOff_LbOff.png")},
        {"BROADCAST", [&] { click("pB_BROADCAST"); },
         {set(SET_ASIO_EFFECT_ON, 1), set(SET_MONO_STEREO, 0), set(STEREO_OUTPUT, 0), set(SET_LOOP_BACK, 1),
          set(MIC_OUTPUT, 0), set(fader, 64, 0), set(fader, 64, 1), set(fader, 64, 2), set(fader, 64, 3)},
         "Interface/Mode", 1},
        {"DAW", [&] { click("pB_DAW"); },
         {set(SET_ASIO_EFFECT_ON, 1), set(SET_MONO_STEREO, 1), set(STEREO_OUTPUT, 1), set(SET_LOOP_BACK, 0),
          set(MIC_OUTPUT, 0), set(fader, 64, 0), set(fader, 64, 1), set(fader, 64, 2), set(fader, 64, 3)},
         "Interface/Mode", 0, mixerPicture("BG_AsioOn_LbOff.png")},
        // DAW sent 64 but left the faders: a fader save stores where they stand.
        {"to the mixer page and back", [&] { click("pB_toCustom_home"); click("pB_toHome_custom"); }, {},
         "Mixer/MixFader_Rec", 10},
        // DAW left output stereo and loopback off: the custom mode keeps exactly these
        {"CustomSave", [&] { click("pB_CustomSave"); },
         {set(SET_MONO_STEREO, 1), set(STEREO_OUTPUT, 1), set(SET_ASIO_EFFECT_ON, 1), set(MIC_OUTPUT, 0),
          set(SET_LOOP_BACK, 0)},
         "Custom/OutputMono", "false"},
        {"CUSTOM", [&] { click("pB_CUSTOM"); },
         {set(SET_MONO_STEREO, 1), set(STEREO_OUTPUT, 1), set(SET_ASIO_EFFECT_ON, 1), set(MIC_OUTPUT, 0),
          set(SET_LOOP_BACK, 0)},
         "Interface/Mode", 3},
    };
    for (const Case& c : cases) {
      FakeEngine::clearLog();
      // The log was emptied just before, so it holds what this action causes and nothing from the
      // case before it.
      c.act();
      // A marker that nothing else sends: everything before it is the click's.
      CommunicateDriver::instance()->sendCommand(Cmd_Input4, false, 7);
      // Seeing the marker in the log means the requests queued ahead of it have arrived, which is
      // how a case with an empty list can be checked without a fixed delay. The value 7 sets it
      // apart from the 0 and 1 that the check boxes send.
      QTRY_VERIFY_WITH_TIMEOUT(FakeEngine::requests().contains(set(SET_AUDIO_INPUT_ON, 7, 3)), 10000);
      QStringList got = FakeEngine::requests();
      // Drops the marker. Had anything been sent after it, the marker would still be in the list
      // and the comparison below would fail.
      got.removeLast();
      QVERIFY2(got == c.sent, qPrintable(QStringLiteral("%1: %2").arg(c.what, got.join(" | "))));
      if (c.key) QVERIFY2(ini(c.key).toString() == c.stored.toString(), c.what);
      if (c.holds) QVERIFY2(c.holds(), c.what);
    }
    // The double click left PLAY at 64, and the mode buttons after it did not move it.
    QCOMPARE(child<XQSlider>(window_.get(), "vS_pcVol")->value(), 64);
    // The custom mode was saved from the state DAW had set, with stereo input and loopback off.
    // The file keeps mono flags, so stereo is stored as false.
    QCOMPARE(ini("Custom/Loopback").toString(), QStringLiteral("false"));
    QCOMPARE(ini("Custom/InputMono").toString(), QStringLiteral("false"));
  }

  // A script mixes engine commands, passed on as they are, with two steps of the test's own:
  // "@wait n" waits until n gets of the chain are logged, and "@page n" until the window shows
  // page n. Codes are decimal: 19 is the name, 1 the firmware version, 3 auto power save and 5 an
  // input. The expected list leaves out the 21 start-up sets.
  void noticesAndRepliesAreToldApart_data() {
    QTest::addColumn<QStringList>("script");
    QTest::addColumn<QStringList>("expected");
    QTest::addColumn<int>("finalPage");
    const QStringList c = chain();
    // 16 7F before the name and 16 80 after the firmware version, in the same writes: the name
    // arrives anyway, and the chain restarts once the get that was out has its answer.
    QTest::newRow("notices around replies")
        << QStringList{"before 19 16 7F", "after 1 16 80"}
        << (c.mid(0, 3) + c) << int(MainWindow::PageInfo);
    // A notice while input 1 is asked for: that reply first, then a new chain.
    QTest::newRow("notice mid-chain") << QStringList{"hold 5", "@wait 4", "push 16 80", "release"}
                                      << (c.mid(0, 4) + c) << int(MainWindow::PageInfo);
    // The firmware version is a two-byte reply, so here its bytes arrive in separate writes and
    // the panel has to wait for the second. The chain must run once, with no get repeated.
    QTest::newRow("split firmware reply") << QStringList{"split 1"} << c << int(MainWindow::PageInfo);
    // FF ends the get; the byte behind it is nobody's; 16 80 brings a fresh chain.
    QTest::newRow("FF then 16 80") << QStringList{"before 3 FF", "@wait 3", "@page 3", "push 16 80"}
                                   << (c.mid(0, 3) + c) << int(MainWindow::PageInfo);
    // Garbage after FF and a notice of unknown value change nothing.
    QTest::newRow("garbage after FF") << QStringList{"before 3 FF 42 16 33", "@wait 3", "@page 3", "push 16 80"}
                                      << (c.mid(0, 3) + c) << int(MainWindow::PageInfo);
    // More bytes than the reply: the extra one is not taken as the next reply.
    QTest::newRow("more bytes than a reply") << QStringList{"after 19 01"} << c << int(MainWindow::PageInfo);
    // Eleven gets are the whole chain, so the notice comes when nothing is left to ask. The page
    // changes and no new request follows.
    QTest::newRow("device gone") << QStringList{"@wait 11", "push 16 7F"} << c << int(MainWindow::PageDead);
  }

  void noticesAndRepliesAreToldApart() {
    QFETCH(QStringList, script);
    QFETCH(QStringList, expected);
    QFETCH(int, finalPage);
    int i = 0;
    // The steps up to the first "@", push or release shape replies to the chain, which starts with
    // the window. They must be in place before the window is built.
    for (; i < script.size() && !script[i].startsWith('@') && !script[i].startsWith("push") &&
           !script[i].startsWith("release");
         ++i)
      QVERIFY(engine_->control(script[i]));
    window_ = std::make_unique<MainWindow>();
    for (; i < script.size(); ++i) {
      const QString& step = script[i];
      if (step.startsWith("@wait ")) {
        const int n = step.mid(6).toInt();
        // The 21 start-up sets are in the log as well. With "@wait 4" this waits for 25 requests,
        // the last of them being the get for input 1.
        QTRY_VERIFY_WITH_TIMEOUT(FakeEngine::requests().size() >= 21 + n, 10000);
      } else if (step.startsWith("@page ")) {
        QTRY_COMPARE_WITH_TIMEOUT(currentPage(window_.get()), step.mid(6).toInt(), 10000);
      } else {
        QVERIFY(engine_->control(step));
      }
    }
    // Compares the full list before asking chainDone(), because the end of a first chain would
    // already satisfy that check while a second one is still running.
    QTRY_COMPARE_WITH_TIMEOUT(FakeEngine::requests().mid(21), expected, 10000);
    QTRY_VERIFY_WITH_TIMEOUT(chainDone(), 10000);
    QTRY_COMPARE_WITH_TIMEOUT(currentPage(window_.get()), finalPage, 10000);
    QCOMPARE(labelText(window_.get(), "label_device"), QStringLiteral("Sevrin XQ-Wren"));
    QCOMPARE(labelText(window_.get(), "label_fwVer"), QStringLiteral("1.05"));
    // Nothing sent on the device's behalf: no set behind the chains.
    for (const QString& r : FakeEngine::requests().mid(21)) QVERIFY2(r.startsWith("C0"), qPrintable(r));
  }

  // Each row gives what the file holds, the mode button that should be checked, and the first
  // request sent, which is the IN 1 fader. Rows about the mode expect the default of 64 there, and
  // rows about the fader expect DAW.
  void iniValuesAreReadSafely_data() {
    QTest::addColumn<QVariantMap>("file");
    QTest::addColumn<QString>("mode");
    QTest::addColumn<QString>("firstFader");
    QTest::newRow("Mode missing") << QVariantMap{} << "pB_DAW" << set(SET_MIX_FADER, 64, 0);
    QTest::newRow("Mode 64") << QVariantMap{{"Interface/Mode", 64}} << "pB_DAW" << set(SET_MIX_FADER, 64, 0);
    QTest::newRow("Mode 65536") << QVariantMap{{"Interface/Mode", 65536}} << "pB_DAW" << set(SET_MIX_FADER, 64, 0);
    QTest::newRow("Mode abc") << QVariantMap{{"Interface/Mode", "abc"}} << "pB_DAW" << set(SET_MIX_FADER, 64, 0);
    // A number outside the known modes does not always fall back to DAW: 7 selects CUSTOM, while
    // 64 and 65536 in the rows above end as DAW.
    QTest::newRow("Mode 7") << QVariantMap{{"Interface/Mode", 7}} << "pB_CUSTOM" << set(SET_MIX_FADER, 64, 0);
    QTest::newRow("Mode 2") << QVariantMap{{"Interface/Mode", 2}} << "pB_TALK" << set(SET_MIX_FADER, 64, 0);
    // Faders are clamped to 0..64 and not reset: 1000 becomes 64, -1 becomes 0, and 20 passes
    // unchanged.
    QTest::newRow("fader 1000") << QVariantMap{{"Mixer/MixFader_IN1", 1000}} << "pB_DAW" << set(SET_MIX_FADER, 64, 0);
    QTest::newRow("fader -1") << QVariantMap{{"Mixer/MixFader_IN1", -1}} << "pB_DAW" << set(SET_MIX_FADER, 0, 0);
    QTest::newRow("fader 20") << QVariantMap{{"Mixer/MixFader_IN1", 20}} << "pB_DAW" << set(SET_MIX_FADER, 20, 0);
  }

  void iniValuesAreReadSafely() {
    QFETCH(QVariantMap, file);
    QFETCH(QString, mode);
    QFETCH(QString, firstFader);
    // Must happen before the window is built, since the panel reads these values while starting.
    for (auto it = file.begin(); it != file.end(); ++it) writeIni(it.key(), it.value());
    openWindow();
    QCOMPARE(FakeEngine::requests().first(), firstFader);
    QVERIFY(child<QPushButton>(window_.get(), qPrintable(mode))->isChecked());
    QVERIFY(child<XQSlider>(window_.get(), "vS_in1")->value() >= 0 && child<XQSlider>(window_.get(), "vS_in1")->value() <= 64);
  }

  void bufferSizeAndRateLiveInTheKey() {
    const std::u16string key = QString::fromUtf8(panel::kDeviceSettingsKey).toStdU16String();
    // A rate stored as a string has the wrong type, so loading replaces it with the dword 44100
    // and does not convert the 48000. The buffer size beside it is a valid dword and has to
    // survive.
    xq::reg::write_value(key, u"sampling_rate", xq::reg::Value::string(u"48000"));
    xq::reg::write_value(key, u"buffer_size", xq::reg::Value::dword(512));
    openWindow();
    bool dword = false;
    QCOMPARE(keyDword("sampling_rate", &dword), 44100u);  // repaired at load
    QVERIFY(dword);
    QCOMPARE(keyDword("buffer_size"), 512u);
    QCOMPARE(combo("cB_bufferSize")->currentIndex(), 3);

    FakeEngine::clearLog();
    pick("cB_bufferSize", 5);
    QCOMPARE(keyDword("buffer_size"), 2048u);
    // The same marker as in the click test: once it is logged, anything the combo had sent would
    // be in front of it.
    CommunicateDriver::instance()->sendCommand(Cmd_Input4, false, 7);
    QTRY_VERIFY_WITH_TIMEOUT(!FakeEngine::requests().isEmpty(), 10000);
    QCOMPARE(FakeEngine::requests(), QStringList{set(SET_AUDIO_INPUT_ON, 7, 3)});  // the combo sent nothing

    xq::reg::write_value(key, u"sampling_rate", xq::reg::Value::dword(96000));
    // Called directly, so the test need not wait for the timer.
    window_->timerInterrupt_1000ms();
    QCOMPARE(labelText(window_.get(), "label_sampleRate"), QStringLiteral("96.0 kHz"));
    // A rate the panel does not accept: the label keeps the last good one, and the key is left as
    // it was found. Only loading repairs it.
    xq::reg::write_value(key, u"sampling_rate", xq::reg::Value::dword(32000));
    window_->timerInterrupt_1000ms();
    QCOMPARE(labelText(window_.get(), "label_sampleRate"), QStringLiteral("96.0 kHz"));  // the poll repairs nothing
    QCOMPARE(keyDword("sampling_rate"), 32000u);
  }

  // German stands for a language without a translation of its own and gets the English text. Only
  // the Japanese row ticks the box, so the other two also cover closing the message without it.
  void wakeUpMessageSpeaksTheLanguage_data() {
    QTest::addColumn<int>("language");
    QTest::addColumn<QString>("checkBox");
    QTest::addColumn<QString>("textStart");
    QTest::addColumn<bool>("tick");
    QTest::newRow("ja") << int(QLocale::Japanese) << QString::fromUtf8("次からは表示しない")
                        << QString::fromUtf8("Settings Panelご使用にあたって") << true;
    QTest::newRow("zh") << int(QLocale::Chinese) << QString::fromUtf8("不再提示")
                        << QString::fromUtf8("当使用Settings Panel时") << false;
    QTest::newRow("de") << int(QLocale::German) << QStringLiteral("Do not show again")
                        << QStringLiteral("When using the Settings Panel.") << false;
  }

  void wakeUpMessageSpeaksTheLanguage() {
    QFETCH(int, language);
    QFETCH(QString, checkBox);
    QFETCH(QString, textStart);
    QFETCH(bool, tick);
    // init() has switched the message off, so the machine is reset again with it on. The locale
    // must be set before the window is built, because the message comes up in the constructor.
    resetMachine(true);
    QLocale::setDefault(QLocale(QLocale::Language(language)));
    QString seenText, seenBox;
    answerNextModal([&](QWidget* modal) {
      auto* box = qobject_cast<QMessageBox*>(modal);
      // Inside the lambda a failed QVERIFY marks the test as failed but returns only from the
      // lambda. The box is still accepted, so the constructor is not left waiting.
      QVERIFY(box);
      seenText = box->text();
      QCheckBox* check = box->findChild<QCheckBox*>();
      QVERIFY(check);
      seenBox = check->text();
      if (tick) check->click();  // does not close the box
    });
    window_ = std::make_unique<MainWindow>();
    QVERIFY2(seenText.startsWith(textStart), qPrintable(seenText));
    QVERIFY(seenText.contains("'XQ-Lark & XQ-Wren Mixing Driver'"));
    QCOMPARE(seenBox, checkBox);
    // Without the tick the key must stay absent, not be written as true.
    QCOMPARE(ini("PopupMessage/WakeUp").isValid(), tick);
    if (tick) QCOMPARE(ini("PopupMessage/WakeUp").toString(), QStringLiteral("false"));
  }

  void licenceAndWebPages() {
    openWindow();
    QString shown;
    // Armed ahead of the trigger, which returns only after the dialog has closed; that is why
    // `shown` can be checked straight afterwards.
    answerNextModal([&](QWidget* dialog) {
      QCOMPARE(dialog->windowTitle(), QStringLiteral("License Information"));
      QCOMPARE(dialog->size(), QSize(650, 400));
      shown = dialog->findChild<QTextBrowser*>()->toPlainText();
    });
    child<QAction>(window_.get(), "actionLicense")->trigger();
    QVERIFY(shown.contains("Qt 5"));
    // Character 12 is the form feed, which must not reach the displayed text.
    QVERIFY(!shown.contains(QChar(12)));

    // Catches the http links, so no browser opens and the addresses collect in urls_ in the order
    // they were triggered.
    QDesktopServices::setUrlHandler("http", this, "handleUrl");
    child<QAction>(window_.get(), "actionProduct_Information")->trigger();
    child<QAction>(window_.get(), "actionFAQ")->trigger();
    // The product in the address follows the device label: Wren gives xq-wren, while "No Device"
    // gives xq-lark. The Japanese locale set below changes the host and leaves the product alone.
    window_->findChild<QLabel*>("label_device")->setText("No Device");
    child<QAction>(window_.get(), "actionFAQ")->trigger();
    QLocale::setDefault(QLocale(QLocale::Japanese));
    child<QAction>(window_.get(), "actionProduct_Information")->trigger();
    QDesktopServices::unsetUrlHandler("http");
    QCOMPARE(urls_, (QStringList{"http://www.sevrin.example/product/xq-wren/top",
                                 "http://www.sevrin.example/product/xq-wren/faqs",
                                 "http://www.sevrin.example/product/xq-lark/faqs",
                                 "http://jp.sevrin.example/product/xq-lark/top"}));
    QVERIFY(!child<QAction>(window_.get(), "actionUpdate")->isEnabled());
  }

  void updateEntryAsksAgainAndStaysOff() {
    writeIni("Update/SoftDialog", "2.20");
    writeIni("Update/FirmDialog", "1.10");
    openWindow();
    QAction* update = child<QAction>(window_.get(), "actionUpdate");
    QVERIFY(!update->isEnabled());
    // Needed because trigger() does nothing on a disabled action.
    update->setEnabled(true);  // as the poll does when an update is on offer
    update->trigger();
    QVERIFY(!update->isEnabled());
    QCOMPARE(ini("Update/SoftDialog").toString(), QString());
    // A missing key would also read as an empty string, so this shows that the entry was blanked
    // and not removed.
    QVERIFY(ini("Update/SoftDialog").isValid());
    QCOMPARE(ini("Update/FirmDialog").toString(), QString());
    window_->timerInterrupt_1000ms();  // nothing on offer: the poll leaves it off
    QVERIFY(!update->isEnabled());
  }

  void noEngineInstalledWarnsOnce() {
    // init() has already started an engine. It has to stop as well as be uninstalled, or the panel
    // would find it running.
    engine_.reset();
    FakeEngine::uninstall();
    int boxes = 0;
    QString title;
    answerNextModal([&](QWidget* modal) {
      ++boxes;
      title = modal->windowTitle();
    });
    window_ = std::make_unique<MainWindow>();
    // The box may appear after the constructor has returned, so the count is waited for.
    QTRY_COMPARE_WITH_TIMEOUT(boxes, 1, 10000);
    QCOMPARE(title, QStringLiteral("Mixing Driver Missing"));
    // No retry follows: the next box would be counted.
    answerNextModal([&](QWidget*) { ++boxes; });
    // Long enough for a retry to show itself, since qWait keeps the event loop and its timers
    // running.
    QTest::qWait(3500);
    QCOMPARE(boxes, 1);
    QVERIFY(window_->isEnabled());
  }

  void fadersIgnoreHover() {
    openWindow();
    for (const char* name : {"vS_in1", "vS_in2", "vS_pcVol", "vS_broadcastVol"}) {
      auto* fader = child<XQSlider>(window_.get(), name);
      for (QEvent::Type t : {QEvent::HoverEnter, QEvent::HoverMove, QEvent::HoverLeave}) {
        QHoverEvent hover(t, QPointF(5, 5), QPointF(4, 4));
        // True means the filter swallows the event and the fader never sees it. The press below
        // must give false, or the faders could not be dragged.
        QVERIFY(window_->eventFilter(fader, &hover));
      }
      QMouseEvent press(QEvent::MouseButtonPress, QPointF(5, 5), Qt::LeftButton, Qt::LeftButton, Qt::NoModifier);
      QVERIFY(!window_->eventFilter(fader, &press));
    }
  }

  void formAsSetUp() {
    openWindow();
    window_->show();
    // Layout is final only once the window is on screen, so sizes are compared after this.
    QVERIFY(QTest::qWaitForWindowExposed(window_.get()));
    // The stack is fixed; the menu bar above it is as high as the platform's font makes it
    // (24 pixels where the form was drawn).
    QCOMPARE(child<QStackedWidget>(window_.get(), "stackedWidget")->size(), QSize(480, 270));
    QCOMPARE(window_->size(), QSize(480, 270 + window_->menuBar()->height()));
    // Equal minimum and maximum sizes are what keep the user from resizing the window.
    QCOMPARE(window_->size(), window_->minimumSize());
    QCOMPARE(window_->size(), window_->maximumSize());
    QCOMPARE(window_->windowTitle(), QStringLiteral("Sevrin XQ-Lark & XQ-Wren Settings Panel"));
    QCOMPARE(combo("cB_bufferSize")->maxVisibleItems(), 6);
    QCOMPARE(combo("cB_output1_2")->maxVisibleItems(), 3);
    // The direct-monitor pair is exclusive through its group alone.
    auto* mono = child<QRadioButton>(window_.get(), "rB_input1_2_mono");
    auto* stereo = child<QRadioButton>(window_.get(), "rB_input1_2_stereo");
    QVERIFY(!mono->autoExclusive());
    stereo->setChecked(true);
    QVERIFY(!mono->isChecked());
    // pB_license lies outside the visible page.
    QVERIFY(child<QWidget>(window_.get(), "pB_license")->geometry().left() >= 480);
  }

 private:
  // Building the window starts the chain, and the wait runs the event loop that carries the
  // replies. Tests that expect a modal box or script the replies build the window themselves.
  void openWindow() {
    window_ = std::make_unique<MainWindow>();
    QTRY_VERIFY_WITH_TIMEOUT(chainDone(), 10000);
  }
  // The last get went out and its answer is in.
  static bool chainDone() {
    // Both halves are needed: the log shows that the get was received, and the driver shows that
    // no reply is outstanding. The log keeps earlier chains, so clear it, or compare the whole
    // list first, before waiting for another one.
    return FakeEngine::requests().contains(kChainEnd) && CommunicateDriver::instance()->pendingCommand() == Cmd_None;
  }

  QComboBox* combo(const char* name) { return child<QComboBox>(window_.get(), name); }
  void click(const char* name) {
    QAbstractButton* b = child<QAbstractButton>(window_.get(), name);
    // Check boxes and radio buttons react only on their indicator and text, so the click goes near
    // the left edge; the centre of a wide one could miss.
    QTest::mouseClick(b, Qt::LeftButton, Qt::NoModifier, QPoint(6, b->height() / 2));
  }
  // What a user's pick from the list does: the index moves and activated follows.
  void pick(const char* name, int index) {
    QComboBox* c = combo(name);
    // setCurrentIndex() does not emit activated, which Qt keeps for choices made by the user, so
    // the signal is sent by hand.
    c->setCurrentIndex(index);
    emit c->activated(index);
  }
  void drag(const char* name, int to) {
    auto* f = child<XQSlider>(window_.get(), name);
    // With the slider held down, the new position counts as a user's move, and letting go ends the
    // drag. The click test expects one such drag to send its value twice.
    f->setSliderDown(true);
    f->setSliderPosition(to);
    f->setSliderDown(false);
  }
  // In the click test this brings PLAY from 30 back to 64, and the value is again sent twice.
  void doubleClick(const char* name) {
    auto* f = child<XQSlider>(window_.get(), name);
    QStyleOptionSlider opt;
    opt.initFrom(f);
    opt.orientation = f->orientation();
    opt.minimum = f->minimum();
    opt.maximum = f->maximum();
    opt.sliderPosition = f->sliderPosition();
    opt.sliderValue = f->value();
    opt.subControls = QStyle::SC_All;
    const QRect handle = f->style()->subControlRect(QStyle::CC_Slider, &opt, QStyle::SC_SliderHandle, f);
    QTest::mouseDClick(f, Qt::LeftButton, Qt::NoModifier, handle.center());
  }

  std::unique_ptr<FakeEngine> engine_;
  // Declared after engine_, so it is destroyed first even when cleanup() has not run.
  std::unique_ptr<MainWindow> window_;
  QStringList urls_;
};

// The macro makes the root before the application object and removes it after the block holding
// the application, driver and test object has ended. The driver is declared before the test object
// and so outlives it.
PANEL_TEST_MAIN(PanelWindowTest)
#include "panel_window_test.moc"
