// The device settings page: sets for each control, the query chain that reads
// the device back, device notices and reply errors, buffer size and rate.
#include <QDebug>
#include <QMessageBox>

#include "settings_panel/machine.h"
#include "common/sp_cmd.h"
#include "settings_panel/mainwindow.h"
#include "settings_panel/panel_constants.h"
#include "ui_mainwindow.h"

namespace {

const int kBufferSizes[] = {64, 128, 256, 512, 1024, 2048};
constexpr int kDefaultBufferIndex = 2;
constexpr quint32 kDefaultRate = 44100;

const struct {
  quint32 rate;
  const char* text;
} kRates[] = {{44100, "44.1 kHz"}, {48000, "48.0 kHz"}, {88200, "88.2 kHz"}, {96000, "96.0 kHz"}};

const char* rateText(quint32 rate) {
  for (const auto& r : kRates)
    if (r.rate == rate) return r.text;
  return nullptr;
}

}  // namespace

void MainWindow::sendGet(cmd command) { driver().sendCommand(command, true, command == Cmd_FirmwareVersion ? 2 : 1); }

void MainWindow::startQueryChain() {
  if (driver().pendingCommand() != Cmd_None) {
    chainRestartDue_ = true;
    return;
  }
  chainRestartDue_ = false;
  sendGet(Cmd_DeviceName);
}

void MainWindow::on_cB_input1_clicked() { driver().sendCommand(Cmd_Input1, false, ui->cB_input1->isChecked()); }
void MainWindow::on_cB_input2_clicked() { driver().sendCommand(Cmd_Input2, false, ui->cB_input2->isChecked()); }
void MainWindow::on_cB_input3_clicked() { driver().sendCommand(Cmd_Input3, false, ui->cB_input3->isChecked()); }
void MainWindow::on_cB_input4_clicked() { driver().sendCommand(Cmd_Input4, false, ui->cB_input4->isChecked()); }

void MainWindow::on_cB_autoPowerSave_clicked() {
  driver().sendCommand(Cmd_AutoPowerSave, false, ui->cB_autoPowerSave->isChecked());
}

void MainWindow::on_rB_input1_2_mono_clicked() { driver().sendCommand(Cmd_DirectMonitor1_2, false, 0); }
void MainWindow::on_rB_input1_2_stereo_clicked() { driver().sendCommand(Cmd_DirectMonitor1_2, false, 1); }
void MainWindow::on_rB_input3_4_Mono_clicked() { driver().sendCommand(Cmd_DirectMonitor3_4, false, 0); }
void MainWindow::on_rB_input3_4_Stereo_clicked() { driver().sendCommand(Cmd_DirectMonitor3_4, false, 1); }

void MainWindow::on_cB_output1_2_activated(int index) {
  const QString text = ui->cB_output1_2->itemText(index);
  qDebug().noquote() << "Change Output 1-2 :" << text;
  sendLineOutput(Cmd_Lineout1_2, text);
}

void MainWindow::on_cB_output3_4_activated(int index) {
  const QString text = ui->cB_output3_4->itemText(index);
  qDebug().noquote() << "Change Output 3-4 :" << text;
  sendLineOutput(Cmd_Lineout3_4, text);
}

// A text that is none of the three sources sends nothing.
void MainWindow::sendLineOutput(cmd command, const QString& text) {
  static const char* const kSources[] = {"Monitor Mix", "Computer Out 1-2", "Computer Out 3-4"};
  for (quint16 value = 0; value < 3; ++value)
    if (text == QLatin1String(kSources[value])) driver().sendCommand(command, false, value);
}

void MainWindow::on_cB_bufferSize_currentIndexChanged(int index) {
  const int samples = index >= 0 && index < 6 ? kBufferSizes[index] : kBufferSizes[kDefaultBufferIndex];
  DeviceSettingsKey::writeDword("buffer_size", quint32(samples));
  qDebug().noquote() << QString::asprintf("Change Buffer Size:%d", samples);
}

void MainWindow::showSampleRate(bool repair) {
  const char* text = rateText(DeviceSettingsKey::readDword("sampling_rate"));
  if (!text) {
    if (!repair) return;  // the poll keeps the last text
    DeviceSettingsKey::writeDword("sampling_rate", kDefaultRate);
    text = panel::kFallbackRateText;
  }
  const QString shown = QString::fromLatin1(text);
  if (repair || ui->label_sampleRate->text() != shown) ui->label_sampleRate->setText(shown);
}

void MainWindow::selectStoredBufferSize() {
  const quint32 stored = DeviceSettingsKey::readDword("buffer_size");
  int index = -1;
  for (int i = 0; i < 6; ++i)
    if (quint32(kBufferSizes[i]) == stored) index = i;
  if (index < 0) {
    DeviceSettingsKey::writeDword("buffer_size", quint32(kBufferSizes[kDefaultBufferIndex]));
    index = kDefaultBufferIndex;
  }
  ui->cB_bufferSize->setCurrentIndex(index);
}

void MainWindow::handleDeviceNotice() {
  const int value = driver().notificationValue();
  if (value == SP_NOTICE_DEVICE_PRESENT) {
    startQueryChain();
    const int page = ui->stackedWidget->currentIndex();
    if (page != PageSettings && page != PageMixer) ui->stackedWidget->setCurrentIndex(PageInfo);
  } else if (value == SP_NOTICE_DEVICE_ABSENT) {
    ui->stackedWidget->setCurrentIndex(PageDead);
  }
  qDebug() << value;
}

void MainWindow::slt_recvData(cmd cmdName) {
  // A notice leaves the pending get alone: its reply is still to come.
  if (cmdName == Cmd_None) {
    handleDeviceNotice();
    return;
  }
  CommunicateDriver& d = driver();
  d.resetPending();
  cmd next = Cmd_None;
  switch (cmdName) {
    case Cmd_DeviceName: {
      const QString name = d.deviceName();
      ui->label_device->setText(name);
      if (name == QLatin1String("Sevrin XQ-Lark")) setupForLark();
      else if (name == QLatin1String("Sevrin XQ-Wren")) setupForWren();
      next = Cmd_FirmwareVersion;
      break;
    }
    case Cmd_FirmwareVersion:
      ui->label_fwVer->setText(d.firmwareVersion());
      next = Cmd_AutoPowerSave;
      break;
    case Cmd_AutoPowerSave:
      ui->cB_autoPowerSave->setChecked(d.autoPowerSave() != 0);
      next = Cmd_Input1;
      break;
    case Cmd_Input1:
      ui->cB_input1->setChecked(d.audioInput1() != 0);
      next = Cmd_Input2;
      break;
    case Cmd_Input2:
      ui->cB_input2->setChecked(d.audioInput2() != 0);
      next = Cmd_Input3;
      break;
    case Cmd_Input3:
      ui->cB_input3->setChecked(d.audioInput3() != 0);
      next = Cmd_Input4;
      break;
    case Cmd_Input4:
      ui->cB_input4->setChecked(d.audioInput4() != 0);
      next = Cmd_DirectMonitor1_2;
      break;
    case Cmd_DirectMonitor1_2:
      (d.directMonitor1_2() ? ui->rB_input1_2_stereo : ui->rB_input1_2_mono)->setChecked(true);
      next = Cmd_DirectMonitor3_4;
      break;
    case Cmd_DirectMonitor3_4:
      (d.directMonitor3_4() ? ui->rB_input3_4_Stereo : ui->rB_input3_4_Mono)->setChecked(true);
      next = Cmd_Lineout1_2;
      break;
    case Cmd_Lineout1_2:
      ui->cB_output1_2->setCurrentIndex(d.lineOutput1_2());
      next = Cmd_Lineout3_4;
      break;
    case Cmd_Lineout3_4:
      ui->cB_output3_4->setCurrentIndex(d.lineOutput3_4());
      break;
    default:
      QMessageBox::information(this, tr("Information"), tr("Invalid Command Received!"), QMessageBox::Ok);
      return;
  }
  // A device notice that came while this reply was out starts the chain afresh.
  if (chainRestartDue_) {
    chainRestartDue_ = false;
    next = Cmd_DeviceName;
  }
  if (next != Cmd_None) sendGet(next);
}

void MainWindow::slt_recvError() {
  chainRestartDue_ = false;
  ui->stackedWidget->setCurrentIndex(PageDead);
}

void MainWindow::getDeviceName() { sendGet(Cmd_DeviceName); }
void MainWindow::getFirmwareVersion() { sendGet(Cmd_FirmwareVersion); }
void MainWindow::getAutoPowerSave() { sendGet(Cmd_AutoPowerSave); }
void MainWindow::getDirectMonitor1_2() { sendGet(Cmd_DirectMonitor1_2); }
void MainWindow::getDirectMonitor3_4() { sendGet(Cmd_DirectMonitor3_4); }
void MainWindow::getAudioInput1() { sendGet(Cmd_Input1); }
void MainWindow::getAudioInput2() { sendGet(Cmd_Input2); }
void MainWindow::getAudioInput3() { sendGet(Cmd_Input3); }
void MainWindow::getAudioInput4() { sendGet(Cmd_Input4); }
void MainWindow::getLineOutput1_2() { sendGet(Cmd_Lineout1_2); }
void MainWindow::getLineOutput3_4() { sendGet(Cmd_Lineout3_4); }
