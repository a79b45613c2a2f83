// The settings panel's one window: four pages over background pictures, the
// device settings, the mixer modes and faders, and the information dialogs.
#pragma once

#include <QMainWindow>
#include <QTimer>
#include <QVariant>

#include "settings_panel/communicatedriver.h"
#include "settings_panel/ini_value.h"

class QSettings;
class Ui_MainWindow;
class UpdateSoftware;

class MainWindow : public QMainWindow {
  Q_OBJECT

 public:
  enum Page { PageInfo = 0, PageSettings = 1, PageMixer = 2, PageDead = 3 };

  explicit MainWindow(QWidget* parent = nullptr);
  ~MainWindow() override;

  bool eventFilter(QObject* watched, QEvent* event) override;

  void loadSettings();
  void setupForLark();
  void setupForWren();
  void showWakeUpMessage();

  quint16 readIniInt(const QString& group, const QString& key);
  bool readIniBoolDefaultTrue(const QString& group, const QString& key);
  bool readIniBoolDefaultFalse(const QString& group, const QString& key);
  // A [Mixer] fader key, clamped to the fader's range 0..64 (default 64).
  quint16 readIniFader(const QString& key);

 protected:
  void closeEvent(QCloseEvent* event) override;

 public slots:
  // Start-up and pages.
  void slt_pipeNotConnect();
  void slt_timer_PipeConnect();
  void timerInterrupt_1000ms();
  void on_pB_toSettings_home_clicked();
  void on_pB_toHome_settings_clicked();
  void on_pB_toCustom_home_clicked();
  void on_pB_toCustom_settings_clicked();
  void on_pB_toHome_custom_clicked();
  void on_pB_toSettings_custom_clicked();

  // Device settings.
  void on_cB_input1_clicked();
  void on_cB_input2_clicked();
  void on_cB_input3_clicked();
  void on_cB_input4_clicked();
  void on_cB_autoPowerSave_clicked();
  void on_rB_input1_2_mono_clicked();
  void on_rB_input1_2_stereo_clicked();
  void on_rB_input3_4_Mono_clicked();
  void on_rB_input3_4_Stereo_clicked();
  // Only a user's pick sends: a reply or an adaptation that moves the index does not.
  void on_cB_output1_2_activated(int index);
  void on_cB_output3_4_activated(int index);
  void on_cB_bufferSize_currentIndexChanged(int index);
  void slt_recvData(cmd cmdName);
  void slt_recvError();
  void getDeviceName();
  void getFirmwareVersion();
  void getAutoPowerSave();
  void getDirectMonitor1_2();
  void getDirectMonitor3_4();
  void getAudioInput1();
  void getAudioInput2();
  void getAudioInput3();
  void getAudioInput4();
  void getLineOutput1_2();
  void getLineOutput3_4();

  // Mixer.
  void on_rB_InputMono_clicked();
  void on_rB_InputStereo_clicked();
  void on_rB_OutputMono_clicked();
  void on_rB_OutputStereo_clicked();
  void on_cB_AsioEffect_clicked(bool checked);
  void on_cB_micInput_clicked(bool checked);
  void on_cB_loopback_clicked(bool checked);
  void on_vS_in1_sliderMoved(int position);
  void on_vS_in1_valueChanged(int value);
  void on_vS_in2_sliderMoved(int position);
  void on_vS_in2_valueChanged(int value);
  void on_vS_pcVol_sliderMoved(int position);
  void on_vS_pcVol_valueChanged(int value);
  void on_vS_broadcastVol_sliderMoved(int position);
  void on_vS_broadcastVol_valueChanged(int value);
  void slt_faderIn1DoubleClicked();
  void slt_faderIn2DoubleClicked();
  void slt_faderPlayDoubleClicked();
  void slt_faderRecDoubleClicked();
  void on_pB_DAW_clicked();
  void on_pB_BROADCAST_clicked();
  void on_pB_TALK_clicked();
  void on_pB_CUSTOM_clicked();
  void on_pB_CustomSave_clicked();

  // Information dialogs and web pages.
  void on_pB_license_clicked();
  void on_actionLicense_triggered();
  void on_actionSevrin_XQ_Lark_XQ_Wren_triggered();
  void on_actionProduct_Information_triggered();
  void on_actionFAQ_triggered();
  void on_actionUpdate_triggered();

 private:
  static CommunicateDriver& driver();
  void sendGet(cmd command);
  // A new query chain; while a get is still out it starts once that reply is in.
  void startQueryChain();
  void handleDeviceNotice();
  void adaptThirdAndFourth(const char* style, bool enabled);
  void showSampleRate(bool repair);
  void selectStoredBufferSize();
  void saveFaderPositions();
  void setMixerBackground(bool asioEffect, bool loopback);
  void setInfoBackground(const char* picture);
  void sendStoredFaders();
  void sendLineOutput(cmd command, const QString& text);
  void showLicense();
  void openProductPage(const char* page);

  Ui_MainWindow* ui;
  QSettings* settings;
  UpdateSoftware* updateSoftware;
  QTimer timer;
  bool chainRestartDue_ = false;
};
