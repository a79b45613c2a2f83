#include "settings_panel/xqslider.h"

#include <QMouseEvent>

XQSlider::XQSlider(QWidget* parent) : QSlider(parent) {}

XQSlider::~XQSlider() = default;

void XQSlider::mouseDoubleClickEvent(QMouseEvent* event) {
  event->ignore();
  emit sig_faderDoubleClicked();
}
