// The settings panel program.
#include <QApplication>

#include "settings_panel/communicatedriver.h"
#include "settings_panel/machine.h"
#include "settings_panel/mainwindow.h"
#include "settings_panel/panel_constants.h"
#include "settings_panel/singleinstance.h"

int main(int argc, char* argv[]) {
  QApplication app(argc, argv);
  machine::setupSettingsPath();  // before any QSettings exists
  // Comes before the driver and the window, so a second copy of the program never opens the pipe.
  // It passes its message to the running one and exits with 0, or with 1 if the message could not
  // be delivered.
  SingleInstance instance(machine::runtimeFolder());
  if (instance.isRunning())
    return instance.sendMessage(QString::fromLatin1(panel::kSingleInstanceMessage), panel::kSingleInstanceTimeoutMs)
               ? 0
               : 1;

  QApplication::setApplicationVersion(QString::fromLatin1(panel::kApplicationVersion));
  // Must exist before the window, whose constructor dereferences CommunicateDriver::instance().
  // The inner block ends the window's life while the driver and the application are still there.
  CommunicateDriver driver;
  int result = 0;
  {
    MainWindow window;
    instance.setActivationWindow(&window, true);
    window.show();
    result = app.exec();
  }
  return result;
}
