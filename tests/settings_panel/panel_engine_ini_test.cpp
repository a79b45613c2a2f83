// The mixer settings file as the panel stores it and the engine's reader
// reads it at its next start: one file, one format.
#include <QAbstractButton>
#include <memory>

#include "mixer/mixer_ini_reader.h"
#include "settings_panel/mainwindow.h"
#include "settings_panel/xqslider.h"
#include "tests/settings_panel/panel_test_support.h"

using namespace paneltest;

class PanelEngineIniTest : public QObject {
  Q_OBJECT

 private slots:
  void init() {
    resetMachine();
    FakeEngine::install();
    engine_ = std::make_unique<FakeEngine>();
    engine_->start();
  }

  void cleanup() {
    window_.reset();
    engine_.reset();
  }

  // A fresh install: the panel's first start stores what the engine's defaults differ in.
  void firstStartGivesTheEngineThePanelsDefaults() {
    window_ = std::make_unique<MainWindow>();
    window_.reset();  // closing stores the faders
    MixerIniReader r;
    read_mixer_ini(&r);
    QCOMPARE(r.ExtEffect, 1);
    QCOMPARE(r.StereoOutput, 0);
    QCOMPARE(r.Loopback, 1);
    QCOMPARE(r.MonoStereo, 0);
    QCOMPARE(r.MicInputToHeadphone, 1);
    QCOMPARE(r.MixFader_IN1, 64);
    QCOMPARE(r.MixFader_Rec, 64);
  }

  void theUsersChoicesReachTheEngine() {
    window_ = std::make_unique<MainWindow>();
    for (const char* name : {"pB_TALK", "pB_toCustom_home", "rB_InputStereo", "rB_OutputStereo", "cB_loopback"})
      click(name);
    XQSlider* play = child<XQSlider>(window_.get(), "vS_pcVol");
    play->setValue(20);
    child<XQSlider>(window_.get(), "vS_in2")->setValue(0);
    click("pB_toHome_custom");  // stores the faders
    MixerIniReader r;
    read_mixer_ini(&r);
    QCOMPARE(r.ExtEffect, 0);  // TALK
    QCOMPARE(r.MicInputToHeadphone, 0);
    QCOMPARE(r.MonoStereo, 1);
    QCOMPARE(r.StereoOutput, 1);
    QCOMPARE(r.Loopback, 1);  // off by TALK, on again by the click
    QCOMPARE(r.MixFader_Play, 20);
    QCOMPARE(r.MixFader_IN2, 0);
  }

 private:
  void click(const char* name) {
    QAbstractButton* b = child<QAbstractButton>(window_.get(), name);
    QTest::mouseClick(b, Qt::LeftButton, Qt::NoModifier, QPoint(6, b->height() / 2));
  }

  std::unique_ptr<FakeEngine> engine_;
  std::unique_ptr<MainWindow> window_;
};

PANEL_TEST_MAIN(PanelEngineIniTest)
#include "panel_engine_ini_test.moc"
