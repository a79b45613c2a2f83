/*
 * Runs the event loop for a moment before grabbing the widget, so that queued layout and paint
 * events are handled before the picture is taken and written.
 */
#include "tools/panel_screenshot/shoot.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QPixmap>
#include <QWidget>
#include <cstdio>

void settle(int ms) {
  QDeadlineTimer until(ms);
  while (!until.hasExpired()) QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
}

bool shoot(QWidget& window, const QString& folder, const char* name) {
  settle(100);
  const QPixmap picture = window.grab();
  const QString path = folder + '/' + QLatin1String(name) + ".png";
  // The folder must exist already; save() does not create it.
  if (!picture.save(path, "PNG")) {
    std::fprintf(stderr, "xq-panelshot: cannot write %s\n", qPrintable(path));
    return false;
  }
  std::printf("%s %dx%d\n", qPrintable(path), picture.width(), picture.height());
  return true;
}
