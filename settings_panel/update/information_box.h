// One of the update's three small windows: a message in rich text over a
// background picture, with accept and decline buttons and a check box.
#pragma once

#include <QWidget>

#include "ui_information_box.h"

class InformationBox : public QWidget, public Ui::InformationBox {
  Q_OBJECT

 public:
  explicit InformationBox(QWidget* parent = nullptr);
  ~InformationBox() override;

 signals:
  // The title bar's close button, not a close() of the program's own.
  void closedByUser();

 protected:
  void paintEvent(QPaintEvent* event) override;
  void closeEvent(QCloseEvent* event) override;
};
