// Start-up, pages, model adaptation, the engine start and the one-second poll.
#include "common/sp_cmd.h"
#include "settings_panel/mainwindow.h"

#include <QCloseEvent>
#include <QDebug>
#include <QMessageBox>
#include <QProcess>
#include <QSettings>

#include "settings_panel/machine.h"
#include "settings_panel/panel_constants.h"
#include "settings_panel/update_link.h"
#include "ui_mainwindow.h"

namespace {

const char kLarkStyle[] =
    "background-image: url(:/Resource/trans.png); color: gray; font-family: Meiryo; font-size: 11px;";
const char kWrenStyle[] =
    "background-image: url(:/Resource/trans.png); color: #FFFFFF; font-family: Meiryo; font-size: 11px; "
    "background-color: rgba(0,0,0,0);";
// Used both to add the entry and to recognise it again, so the two must be the same text.
const char kComputerOut3_4[] = "Computer Out 3-4";

}  // namespace

// The resources live in a static library: their registration must be asked for.
static void initResources() { Q_INIT_RESOURCE(panel); }

// Dereferences without a check: a CommunicateDriver must exist for as long as the window does.
CommunicateDriver& MainWindow::driver() { return *CommunicateDriver::instance(); }

// Builds the window, then starts the connection and applies the stored settings. The driver's
// signals are connected before connectPipe(), so an early connection error still reaches
// slt_pipeNotConnect(). The update object is created last and stays null until then.
MainWindow::MainWindow(QWidget* parent) : QMainWindow(parent), ui(new Ui_MainWindow), updateSoftware(nullptr) {
  initResources();
  ui->setupUi(this);
  // Taken after setupUi(), when the size hint reflects the finished layout; the user cannot resize
  // the window.
  setFixedSize(sizeHint());
  settings = new QSettings(QSettings::IniFormat, QSettings::UserScope, panel::kSettingsOrganisation,
                           panel::kSettingsApplication);

  CommunicateDriver* d = &driver();
  connect(d, &CommunicateDriver::sig_recvData, this, &MainWindow::slt_recvData);
  connect(d, &CommunicateDriver::sig_recvError, this, &MainWindow::slt_recvError);
  connect(d, &CommunicateDriver::sig_pipeNotConnect, this, &MainWindow::slt_pipeNotConnect);
  connect(ui->vS_in1, &XQSlider::sig_faderDoubleClicked, this, &MainWindow::slt_faderIn1DoubleClicked);
  connect(ui->vS_in2, &XQSlider::sig_faderDoubleClicked, this, &MainWindow::slt_faderIn2DoubleClicked);
  connect(ui->vS_pcVol, &XQSlider::sig_faderDoubleClicked, this, &MainWindow::slt_faderPlayDoubleClicked);
  connect(ui->vS_broadcastVol, &XQSlider::sig_faderDoubleClicked, this, &MainWindow::slt_faderRecDoubleClicked);
  connect(&timer, &QTimer::timeout, this, &MainWindow::timerInterrupt_1000ms);
  timer.start(panel::kPollMs);

  // Sends the faders' events through eventFilter() first, which swallows the hover ones.
  for (XQSlider* fader : {ui->vS_in1, ui->vS_in2, ui->vS_pcVol, ui->vS_broadcastVol}) fader->installEventFilter(this);

  d->connectPipe();
  ui->label_driverVer->setText(QString::fromUtf8(panel::kSoftwareVersionText));
  showWakeUpMessage();
  loadSettings();
  updateSoftware = createUpdateSoftware(this);
  qDebug() << "MainWindow End";
}

// The fader positions are read from the sliders, so they must be saved before ui is deleted. This
// also covers closing the panel while the mixer page is open.
MainWindow::~MainWindow() {
  destroyUpdateSoftware(updateSoftware);
  updateSoftware = nullptr;
  saveFaderPositions();
  delete settings;
  delete ui;
}

// Returning true stops an event before it reaches the fader. Hover events end here; all others
// pass through unchanged.
bool MainWindow::eventFilter(QObject*, QEvent* event) {
  switch (event->type()) {
    case QEvent::HoverEnter:
    case QEvent::HoverLeave:
    case QEvent::HoverMove:
      return true;
    default:
      return false;
  }
}

void MainWindow::closeEvent(QCloseEvent* event) {
  // Closes the update dialogs before the main window accepts its own closing.
  updateCloseDialogs(updateSoftware);
  event->accept();
}

// Applies the stored settings to the controls and sends them to the engine. It runs at start-up
// and again after each pipe retry, because packets sent without a connection are dropped.
void MainWindow::loadSettings() {
  showSampleRate(true);
  selectStoredBufferSize();

  const struct {
    cmd command;
    const char* key;
    XQSlider* fader;
  } faders[] = {{Cmd_MixFader_IN1, "MixFader_IN1", ui->vS_in1},
                {Cmd_MixFader_IN2, "MixFader_IN2", ui->vS_in2},
                {Cmd_MixFader_Play, "MixFader_Play", ui->vS_pcVol},
                {Cmd_MixFader_Rec, "MixFader_Rec", ui->vS_broadcastVol}};
  for (const auto& f : faders) {
    // The same stored value goes to the engine and to the slider, so both start from one position.
    const quint16 value = readIniFader(f.key);
    driver().sendCommand(f.command, false, value);
    f.fader->setValue(value);
  }

  const bool extEffect = readIniBoolDefaultTrue("Interface", "ExtEffect");
  const bool stereoOutput = readIniBoolDefaultFalse("Interface", "StereoOutput");
  const bool micInput = readIniBoolDefaultTrue("Mixer", "MicInputToHeadphone");
  const bool loopback = readIniBoolDefaultTrue("Mixer", "Loopback");
  const quint16 monoStereo = readIniInt("Mixer", "MonoStereo");
  const quint16 mode = readIniInt("Interface", "Mode");

  // Modes 0 and 64 both select DAW, 1 BROADCAST and 2 TALK. Any other number, such as 7, falls
  // back to CUSTOM.
  switch (mode) {
    case 0:
    case 64: on_pB_DAW_clicked(); break;
    case 1: on_pB_BROADCAST_clicked(); break;
    case 2: on_pB_TALK_clicked(); break;
    default: on_pB_CUSTOM_clicked(); break;
  }

  // The click handlers are called directly, so a stored setting takes the same path as a click by
  // the user.
  on_cB_AsioEffect_clicked(extEffect);
  // As with the mode, 0 and 64 count as the same choice, here mono; any other value means stereo.
  if (monoStereo == 0 || monoStereo == 64) on_rB_InputMono_clicked();
  else on_rB_InputStereo_clicked();
  if (stereoOutput) on_rB_OutputStereo_clicked();
  else on_rB_OutputMono_clicked();
  on_cB_micInput_clicked(micInput);
  on_cB_loopback_clicked(loopback);

  // Comes after the stored settings have been applied.
  startQueryChain();
}

// Tries to start the engine and connects again after a delay. If that attempt fails too, the
// driver's signal leads back here, so the cycle repeats for as long as the program can be started.
// The warning appears only when the path is empty or the start fails.
void MainWindow::slt_pipeNotConnect() {
  const QString program = machine::engineProgramPath();
  if (!program.isEmpty() && QProcess::startDetached(program, {})) {
    // A successful start only means that the process was launched, so the panel gives it time
    // before it tries the pipe again.
    QTimer::singleShot(panel::kPipeRetryMs, this, &MainWindow::slt_timer_PipeConnect);
    qDebug() << "Pipe Timer Start!";
    return;
  }
  QMessageBox::warning(this, tr("Mixing Driver Missing"),
                       tr("This Settings Panel does not work. Please re-install the Mixing Driver. "),
                       QMessageBox::Ok);
}

// A new connection starts from nothing: connectPipe() drops the pending get, and loadSettings()
// then sends all stored settings again.
void MainWindow::slt_timer_PipeConnect() {
  qDebug() << "Named Pipe Retry";
  chainRestartDue_ = false;
  driver().connectPipe();
  loadSettings();
}

void MainWindow::timerInterrupt_1000ms() {
  showSampleRate(false);
  // The update object is null before the constructor has created it and after the destructor has
  // destroyed it.
  if (updateSoftware) {
    // Runs on every tick, also before a device has answered; the texts are then "No Device" and a
    // single space.
    updateCheckFirmware(updateSoftware, driver().deviceName(), driver().firmwareVersion());
    // Also off while a box is open or a download runs.
    ui->actionUpdate->setEnabled(updateIsAvailable(updateSoftware));
  }
}

// The controls of inputs 3 and 4 and of line outputs 3-4: styled and enabled
// by model; their labels take the style only.
void MainWindow::adaptThirdAndFourth(const char* style, bool enabled) {
  // The two lists differ on purpose: the labels take only the style, and the output 3-4 box is
  // only switched on or off.
  QWidget* const styled[] = {ui->label_input3_4, ui->rB_input3_4_Mono, ui->rB_input3_4_Stereo,
                             ui->cB_input3,      ui->cB_input4,        ui->label_titleOutput3_4};
  QWidget* const switched[] = {ui->rB_input3_4_Mono, ui->rB_input3_4_Stereo, ui->cB_input3, ui->cB_input4,
                               ui->cB_output3_4};
  for (QWidget* w : styled) w->setStyleSheet(QLatin1String(style));
  for (QWidget* w : switched) w->setEnabled(enabled);
}

void MainWindow::setupForLark() {
  adaptThirdAndFourth(kLarkStyle, false);
  // Removes the third entry, leaving indexes 0 and 1. The count check makes a repeated call
  // harmless.
  if (ui->cB_output1_2->count() > 2) ui->cB_output1_2->removeItem(2);
}

void MainWindow::setupForWren() {
  adaptThirdAndFourth(kWrenStyle, true);
  // itemText() returns an empty string for an index that does not exist, so the entry is added
  // when missing and not added twice. addItem() appends, so it lands at index 2 only if two
  // entries are already there.
  if (ui->cB_output1_2->itemText(2) != QLatin1String(kComputerOut3_4))
    ui->cB_output1_2->addItem(QString::fromLatin1(kComputerOut3_4));
}

void MainWindow::on_pB_toSettings_home_clicked() { ui->stackedWidget->setCurrentIndex(PageSettings); }

void MainWindow::on_pB_toHome_settings_clicked() { ui->stackedWidget->setCurrentIndex(PageInfo); }

// Shows the faders of inputs 1 and 2 only if those inputs are ticked. This is worked out on each
// visit, so a change made on the settings page takes effect the next time the mixer opens.
void MainWindow::on_pB_toCustom_home_clicked() {
  ui->vS_in1->setVisible(ui->cB_input1->isChecked());
  ui->vS_in2->setVisible(ui->cB_input2->isChecked());
  ui->stackedWidget->setCurrentIndex(PageMixer);
}

void MainWindow::on_pB_toCustom_settings_clicked() { on_pB_toCustom_home_clicked(); }

// Leaving the mixer page, here or towards the settings page, is the moment at which the fader
// positions are stored.
void MainWindow::on_pB_toHome_custom_clicked() {
  ui->stackedWidget->setCurrentIndex(PageInfo);
  saveFaderPositions();
}

void MainWindow::on_pB_toSettings_custom_clicked() {
  ui->stackedWidget->setCurrentIndex(PageSettings);
  saveFaderPositions();
}

// The group and key names must match those that loadSettings() reads, or the positions would not
// come back at the next start.
void MainWindow::saveFaderPositions() {
  writeIniValue("Mixer", "MixFader_IN1", ui->vS_in1->value());
  writeIniValue("Mixer", "MixFader_IN2", ui->vS_in2->value());
  writeIniValue("Mixer", "MixFader_Play", ui->vS_pcVol->value());
  writeIniValue("Mixer", "MixFader_Rec", ui->vS_broadcastVol->value());
}
