// Shows each page of the real settings panel window (offscreen) and saves one
// PNG of the window per page into a folder, then the online update's windows:
//   xq-panelshot OUT-DIR
// The window talks to whatever serves the panel pipe of the current system
// root (XQ_SYSTEM_ROOT); message boxes are answered with their default button.
#include <QApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QLabel>
#include <QStackedWidget>
#include <QTimer>
#include <cstdio>

#include "settings_panel/communicatedriver.h"
#include "settings_panel/machine.h"
#include "settings_panel/mainwindow.h"
#include "tools/panel_screenshot/shoot.h"
#include "tools/panel_screenshot/update_shots.h"

int main(int argc, char* argv[]) {
  qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);
  if (argc != 2) {
    std::fprintf(stderr, "usage: xq-panelshot OUT-DIR\n");
    return 2;
  }
  const QString folder = QString::fromLocal8Bit(argv[1]);
  if (!QDir().mkpath(folder)) {
    std::fprintf(stderr, "xq-panelshot: cannot make %s\n", argv[1]);
    return 1;
  }
  machine::setupSettingsPath();

  // Nobody is there to click: close each box as it comes up.
  QTimer boxes;
  QObject::connect(&boxes, &QTimer::timeout, [] {
    if (QWidget* modal = QApplication::activeModalWidget())
      QMetaObject::invokeMethod(modal, "accept", Qt::QueuedConnection);
  });
  boxes.start(50);

  CommunicateDriver driver;
  bool ok = true;
  {
    MainWindow window;
    window.show();
    // The device shows once the query chain has run (the panel may first start the engine).
    auto* device = window.findChild<QLabel*>("label_device");
    QDeadlineTimer deadline(20000);
    while (!deadline.hasExpired() &&
           (device->text() == QLatin1String("No Device") || driver.pendingCommand() != Cmd_None))
      settle(50);
    if (device->text() == QLatin1String("No Device")) std::fprintf(stderr, "xq-panelshot: no device shown\n");

    auto* pages = window.findChild<QStackedWidget*>("stackedWidget");
    const char* names[] = {"home", "settings", "mixer", "no-device"};
    for (int i = 0; i < 4; ++i) {
      pages->setCurrentIndex(i);
      ok &= shoot(window, folder, names[i]);
    }
    window.setupForLark();
    pages->setCurrentIndex(MainWindow::PageSettings);
    ok &= shoot(window, folder, "settings-xq-lark");
  }
  boxes.stop();  // the update's boxes are shown, not answered
  ok &= shootUpdateWindows(folder);
  return ok ? 0 : 1;
}
