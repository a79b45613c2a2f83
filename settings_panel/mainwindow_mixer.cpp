// The mixer controls: switches, faders, the four modes and the custom save.
#include <QDebug>

#include "common/sp_cmd.h"
#include "settings_panel/mainwindow.h"
#include "ui_mainwindow.h"

namespace {

constexpr quint16 kUnity = SP_FADER_MAX;

}  // namespace

void MainWindow::setMixerBackground(bool asioEffect, bool loopback) {
  const char* picture = asioEffect ? (loopback ? "BG_AsioOn_LbOn.png" : "BG_AsioOn_LbOff.png")
                                   : (loopback ? "BG_AsioOff_LbOn.png" : "BG_AsioOff_LbOff.png");
  ui->mixer->setStyleSheet(QStringLiteral("background-image: url(:/Resource/%1)").arg(QLatin1String(picture)));
}

void MainWindow::setInfoBackground(const char* picture) {
  ui->info->setStyleSheet(QStringLiteral("background-image: url(:/Resource/%1)").arg(QLatin1String(picture)));
}

void MainWindow::on_rB_InputMono_clicked() {
  ui->rB_InputMono->setChecked(true);
  driver().sendCommand(Cmd_Input_MonoStereo, false, 0);
  writeIniValue("Mixer", "MonoStereo", 0);
}

void MainWindow::on_rB_InputStereo_clicked() {
  ui->rB_InputStereo->setChecked(true);
  driver().sendCommand(Cmd_Input_MonoStereo, false, 1);
  writeIniValue("Mixer", "MonoStereo", 1);
}

void MainWindow::on_rB_OutputMono_clicked() {
  ui->rB_OutputMono->setChecked(true);
  qDebug() << "Mono Output";
  driver().sendCommand(Cmd_StereoOutput, false, 0);
  writeIniValue("Interface", "StereoOutput", false);
}

void MainWindow::on_rB_OutputStereo_clicked() {
  ui->rB_OutputStereo->setChecked(true);
  qDebug() << "Stereo Output";
  driver().sendCommand(Cmd_StereoOutput, false, 1);
  writeIniValue("Interface", "StereoOutput", true);
}

void MainWindow::on_cB_AsioEffect_clicked(bool checked) {
  ui->cB_AsioEffect->setChecked(checked);
  setMixerBackground(checked, ui->cB_loopback->isChecked());
  qDebug() << (checked ? "Use ASIO Effect ON" : "Use ASIO Effect OFF");
  driver().sendCommand(Cmd_ExternalEffect, false, checked ? 1 : 0);
  writeIniValue("Interface", "ExtEffect", checked);
}

void MainWindow::on_cB_micInput_clicked(bool checked) {
  ui->cB_micInput->setChecked(checked);
  qDebug() << (checked ? "Include my mic voice." : "Not include my mic voice.");
  driver().sendCommand(Cmd_MicInputToHeadphone, false, checked ? 0 : 1);
  writeIniValue("Mixer", "MicInputToHeadphone", checked);
}

void MainWindow::on_cB_loopback_clicked(bool checked) {
  ui->cB_loopback->setChecked(checked);
  writeIniValue("Mixer", "Loopback", checked);
  setMixerBackground(ui->cB_AsioEffect->isChecked(), checked);
  qDebug() << (checked ? "Loopback ON" : "Loopback OFF");
  driver().sendCommand(Cmd_Loopback, false, checked ? 1 : 0);
}

void MainWindow::on_vS_in1_sliderMoved(int position) { driver().sendCommand(Cmd_MixFader_IN1, false, quint16(position)); }
void MainWindow::on_vS_in1_valueChanged(int value) { driver().sendCommand(Cmd_MixFader_IN1, false, quint16(value)); }
void MainWindow::on_vS_in2_sliderMoved(int position) { driver().sendCommand(Cmd_MixFader_IN2, false, quint16(position)); }
void MainWindow::on_vS_in2_valueChanged(int value) { driver().sendCommand(Cmd_MixFader_IN2, false, quint16(value)); }
void MainWindow::on_vS_pcVol_sliderMoved(int position) {
  driver().sendCommand(Cmd_MixFader_Play, false, quint16(position));
}
void MainWindow::on_vS_pcVol_valueChanged(int value) { driver().sendCommand(Cmd_MixFader_Play, false, quint16(value)); }
void MainWindow::on_vS_broadcastVol_sliderMoved(int position) {
  driver().sendCommand(Cmd_MixFader_Rec, false, quint16(position));
}
void MainWindow::on_vS_broadcastVol_valueChanged(int value) {
  driver().sendCommand(Cmd_MixFader_Rec, false, quint16(value));
}

void MainWindow::slt_faderIn1DoubleClicked() {
  driver().sendCommand(Cmd_MixFader_IN1, false, kUnity);
  ui->vS_in1->setValue(kUnity);
}

void MainWindow::slt_faderIn2DoubleClicked() {
  driver().sendCommand(Cmd_MixFader_IN2, false, kUnity);
  ui->vS_in2->setValue(kUnity);
}

void MainWindow::slt_faderPlayDoubleClicked() {
  driver().sendCommand(Cmd_MixFader_Play, false, kUnity);
  ui->vS_pcVol->setValue(kUnity);
}

void MainWindow::slt_faderRecDoubleClicked() {
  driver().sendCommand(Cmd_MixFader_Rec, false, kUnity);
  ui->vS_broadcastVol->setValue(kUnity);
}

// The stored fader values, sent only: the controls and the file stay as they are.
void MainWindow::sendStoredFaders() {
  driver().sendCommand(Cmd_MixFader_IN1, false, readIniFader("MixFader_IN1"));
  driver().sendCommand(Cmd_MixFader_IN2, false, readIniFader("MixFader_IN2"));
  driver().sendCommand(Cmd_MixFader_Play, false, readIniFader("MixFader_Play"));
  driver().sendCommand(Cmd_MixFader_Rec, false, readIniFader("MixFader_Rec"));
}

void MainWindow::on_pB_DAW_clicked() {
  ui->pB_DAW->setChecked(true);
  writeIniValue("Interface", "Mode", 0);
  setInfoBackground("BG_Home_Daw.png");
  on_cB_AsioEffect_clicked(true);
  on_rB_InputStereo_clicked();
  on_rB_OutputStereo_clicked();
  on_cB_loopback_clicked(false);
  on_cB_micInput_clicked(true);
  for (cmd c : {Cmd_MixFader_IN1, Cmd_MixFader_IN2, Cmd_MixFader_Play, Cmd_MixFader_Rec})
    driver().sendCommand(c, false, kUnity);
}

void MainWindow::on_pB_BROADCAST_clicked() {
  ui->pB_BROADCAST->setChecked(true);
  writeIniValue("Interface", "Mode", 1);
  setInfoBackground("BG_Home_Broadcast.png");
  on_cB_AsioEffect_clicked(true);
  on_rB_InputMono_clicked();
  on_rB_OutputMono_clicked();
  on_cB_loopback_clicked(true);
  on_cB_micInput_clicked(true);
  sendStoredFaders();
}

void MainWindow::on_pB_TALK_clicked() {
  ui->pB_TALK->setChecked(true);
  writeIniValue("Interface", "Mode", 2);
  setInfoBackground("BG_Home_Talk.png");
  on_cB_AsioEffect_clicked(false);
  on_rB_InputMono_clicked();
  on_rB_OutputMono_clicked();
  on_cB_loopback_clicked(false);
  on_cB_micInput_clicked(false);
  sendStoredFaders();
}

void MainWindow::on_pB_CUSTOM_clicked() {
  ui->pB_CUSTOM->setChecked(true);
  writeIniValue("Interface", "Mode", 3);
  setInfoBackground("BG_Home_Custom.png");
  if (readIniBoolDefaultTrue("Custom", "InputMono")) on_rB_InputMono_clicked();
  else on_rB_InputStereo_clicked();
  if (readIniBoolDefaultTrue("Custom", "OutputMono")) on_rB_OutputMono_clicked();
  else on_rB_OutputStereo_clicked();
  const bool asioEffect = readIniBoolDefaultTrue("Custom", "AsioEffect");
  qDebug().noquote() << QString::asprintf("Asio Effect: %d", asioEffect);
  on_cB_AsioEffect_clicked(asioEffect);
  const bool micMonitor = readIniBoolDefaultTrue("Custom", "MicMonitor");
  qDebug().noquote() << QString::asprintf("MicMonitor: %d", micMonitor);
  on_cB_micInput_clicked(micMonitor);
  const bool loopback = readIniBoolDefaultTrue("Custom", "Loopback");
  qDebug().noquote() << QString::asprintf("Loopback: %d", loopback);
  on_cB_loopback_clicked(loopback);
}

void MainWindow::on_pB_CustomSave_clicked() {
  writeIniValue("Custom", "InputMono", ui->rB_InputMono->isChecked());
  writeIniValue("Custom", "OutputMono", ui->rB_OutputMono->isChecked());
  writeIniValue("Custom", "AsioEffect", ui->cB_AsioEffect->isChecked());
  writeIniValue("Custom", "MicMonitor", ui->cB_micInput->isChecked());
  writeIniValue("Custom", "Loopback", ui->cB_loopback->isChecked());
  on_pB_CUSTOM_clicked();
}
