/*
 * Paints a picture from the resources behind the window's widgets and turns a close made by the
 * user into closedByUser, while a close() made by the program passes without a signal.
 */
#include "settings_panel/update/information_box.h"

#include <QCloseEvent>
#include <QPainter>

InformationBox::InformationBox(QWidget* parent) : QWidget(parent) {
  setupUi(this);
  setWindowFlags(Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowSystemMenuHint);
  textMessage->setStyleSheet(QStringLiteral("color: white; font: 12pt;"));
}

InformationBox::~InformationBox() = default;

void InformationBox::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  painter.drawImage(QPoint(0, 0), QImage(QStringLiteral(":/Resource/update/info_570x160_icon.png")));
}

void InformationBox::closeEvent(QCloseEvent* event) {
  // A close from the window system is spontaneous; one of ours is not.
  if (event->spontaneous() && isVisible()) emit closedByUser();
  // The base class accepts the event, so the window still closes after closedByUser.
  QWidget::closeEvent(event);
}
