// The update tests run in one headless Qt application with a settings file,
// a temporary folder and a system root of their own.
#include <gtest/gtest.h>

#include <QApplication>
#include <QDir>
#include <QSettings>
#include <QTemporaryDir>

int main(int argc, char** argv) {
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  QTemporaryDir home;
  QDir(home.path()).mkpath(QStringLiteral("tmp"));
  QDir(home.path()).mkpath(QStringLiteral("root"));
  qputenv("XQ_SYSTEM_ROOT", home.filePath(QStringLiteral("root")).toLocal8Bit());
  QApplication app(argc, argv);
  QSettings::setPath(QSettings::IniFormat, QSettings::UserScope, home.filePath(QStringLiteral("config")));
  ::testing::InitGoogleTest(&argc, argv);
  // Tests compare this folder before and after to see what the product made.
  qputenv("TMPDIR", home.filePath(QStringLiteral("tmp")).toLocal8Bit());
  return RUN_ALL_TESTS();
}
