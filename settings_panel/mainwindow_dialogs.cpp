// The wake-up hint, the licence and About dialogs, the web pages and the update entry.
#include <QCheckBox>
#include <QDebug>
#include <QDesktopServices>
#include <QDialog>
#include <QFile>
#include <QHBoxLayout>
#include <QLabel>
#include <QLocale>
#include <QMessageBox>
#include <QTextBrowser>
#include <QUrl>
#include <QVBoxLayout>

#include "settings_panel/mainwindow.h"
#include "settings_panel/panel_build_settings.h"
#include "settings_panel/update_link.h"
#include "ui_mainwindow.h"

namespace {

struct WakeUpText {
  const char* message;
  const char* checkBox;
};

WakeUpText wakeUpText(QLocale::Language language) {
  switch (language) {
    case QLocale::Japanese:
      return {"Settings Panelご使用にあたって<p>ASIO対応のソフトウェアで下記のドライバーが選択されているか<br>"
              "ご確認ください。<p><big>'XQ-Lark & XQ-Wren Mixing Driver'</big>",
              "次からは表示しない"};
    case QLocale::Chinese:
      return {"当使用Settings Panel时,<p>请确认ASIO软件是否设定为以下的驱动程序。<p><big>'XQ-Lark & XQ-Wren "
              "Mixing Driver'</big>",
              "不再提示"};
    default:
      return {"When using the Settings Panel.<p>Please make sure the following driver has been selected with an "
              "ASIO-compatible software settings.<p><big>'XQ-Lark & XQ-Wren Mixing Driver'</big>",
              "Do not show again"};
  }
}

}  // namespace

void MainWindow::showWakeUpMessage() {
  if (!readIniBoolDefaultTrue("PopupMessage", "WakeUp")) return;
  const QLocale::Language language = QLocale().language();
  qDebug() << QLocale::languageToString(language);
  const WakeUpText text = wakeUpText(language);

  QMessageBox box;
  box.setIcon(QMessageBox::Information);
  box.setWindowTitle(QStringLiteral("Sevrin XQ-Lark & XQ-Wren Information"));
  box.setText(QString::fromUtf8(text.message));
  box.setStandardButtons(QMessageBox::Ok);
  auto* dontShow = new QCheckBox(QString::fromUtf8(text.checkBox), &box);
  dontShow->blockSignals(true);  // ticking it must not close the box
  box.addButton(dontShow, QMessageBox::AcceptRole);
  box.exec();
  if (dontShow->isChecked()) writeIniValue("PopupMessage", "WakeUp", false);
}

void MainWindow::on_pB_license_clicked() { showLicense(); }

void MainWindow::on_actionLicense_triggered() { showLicense(); }

void MainWindow::showLicense() {
  QFile file(QStringLiteral(":/Resource/LICENSE.txt"));
  if (!file.open(QIODevice::ReadOnly)) {
    QMessageBox::warning(this, tr("File Missing!"),
                         tr("There is a possibility that the file has been moved or deleted."), QMessageBox::Ok);
    return;
  }
  QString text = QString::fromUtf8(file.readAll());
  text.remove(QChar(12));

  QDialog dialog;
  dialog.setWindowTitle(QStringLiteral("License Information"));
  dialog.setFixedSize(650, 400);
  auto* layout = new QVBoxLayout;
  auto* browser = new QTextBrowser;
  browser->setPlainText(text);
  layout->addWidget(browser);
  dialog.setLayout(layout);
  dialog.exec();
  delete browser;
  delete layout;
}

void MainWindow::on_actionSevrin_XQ_Lark_XQ_Wren_triggered() {
  QDialog dialog;
  dialog.setWindowTitle(QStringLiteral("Sevrin XQ-Lark/XQ-Wren"));
  dialog.setFixedSize(600, 250);
  QFont titleFont(QStringLiteral("Meiryo"), 14, QFont::Bold);
  QFont textFont(QStringLiteral("Meiryo"), 9);

  auto* top = new QHBoxLayout;
  top->setAlignment(Qt::AlignCenter);
  auto* icon = new QLabel(&dialog);
  icon->setPixmap(QPixmap(QStringLiteral(":/Resource/icon/icon_128x128.png")));
  auto* title = new QLabel(QStringLiteral("Sevrin XQ-Lark/XQ-Wren"), &dialog);
  title->setFont(titleFont);
  title->setMargin(10);
  top->addWidget(icon);
  top->addWidget(title);

  auto* column = new QVBoxLayout(&dialog);
  column->setAlignment(Qt::AlignCenter);
  column->addLayout(top);
  auto* copyright = new QLabel(QString::fromUtf8(panel::kCopyrightNotice), &dialog);
  copyright->setAlignment(Qt::AlignCenter);
  copyright->setFont(textFont);
  copyright->setMargin(10);
  column->addWidget(copyright);
  auto* asio = new QLabel(QStringLiteral("ASIO Technology by Steinberg Media Technologies Gmbh."), &dialog);
  asio->setAlignment(Qt::AlignCenter);
  asio->setFont(textFont);
  column->addWidget(asio);

  dialog.exec();
  column->removeItem(top);
  delete top;
  delete column;
}

void MainWindow::openProductPage(const char* page) {
  const char* host =
      QLocale().language() == QLocale::Japanese ? panel::kWebHostJapan : panel::kWebHostGlobal;
  const char* model = ui->label_device->text() == QLatin1String("Sevrin XQ-Wren") ? "xq-wren" : "xq-lark";
  QDesktopServices::openUrl(
      QUrl(QStringLiteral("http://%1/product/%2/%3").arg(QLatin1String(host), QLatin1String(model),
                                                         QLatin1String(page)),
           QUrl::TolerantMode));
}

void MainWindow::on_actionProduct_Information_triggered() { openProductPage("top"); }

void MainWindow::on_actionFAQ_triggered() { openProductPage("faqs"); }

void MainWindow::on_actionUpdate_triggered() {
  ui->actionUpdate->setEnabled(false);
  writeIniValue("Update", "SoftDialog", QString());
  writeIniValue("Update", "FirmDialog", QString());
  updateCheckSoftware(updateSoftware);
}
