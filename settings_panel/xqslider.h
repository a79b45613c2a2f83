// A vertical fader that announces a double click.
#pragma once

#include <QSlider>

class XQSlider : public QSlider {
  Q_OBJECT

 public:
  explicit XQSlider(QWidget* parent = nullptr);
  ~XQSlider() override;

 signals:
  void sig_faderDoubleClicked();

 protected:
  // Not handed to QSlider, which would take the second press as one more press on the groove.
  void mouseDoubleClickEvent(QMouseEvent* event) override;
};
