/*
 * Translates between the panel's Qt types and the platform layer, which works with UTF-16 Windows
 * paths, Linux paths in std::string and registry values. The path functions ask that layer for a
 * location and return it as a QString, while setupSettingsPath() hands it to QSettings instead.
 * The registry methods read and write single DWORDs under one fixed key. Failures come back as an
 * empty string, 0 or false, or leave a default in place; nothing is logged here.
 */
#include "settings_panel/machine.h"

#include <QDir>
#include <QSettings>
#include <string>

#include "common/sp_cmd.h"
#include "platform/regstore.h"
#include "platform/shell.h"
#include "platform/sysroot.h"
#include "settings_panel/panel_constants.h"

namespace {

std::u16string toU16(const QString& s) { return s.toStdU16String(); }

// Decodes the bytes as UTF-8, which is what QString::fromStdString() expects.
QString fromLocal(const std::string& s) { return QString::fromStdString(s); }

}  // namespace

namespace machine {

QString panelPipeServerName() { return fromLocal(xq::sysroot::pipe_socket_path(WSTR(SP_PIPE_NAME))); }

// The flag creates the folder if it does not exist yet. If the lookup or the mapping fails, Qt's
// own default path stays in force.
void setupSettingsPath() {
  WCHAR path[MAX_PATH] = {};
  std::string linux_path;
  if (SUCCEEDED(SHGetFolderPathW(nullptr, CSIDL_APPDATA | CSIDL_FLAG_CREATE, nullptr, 0, path)) &&
      xq::sysroot::to_linux_path(path, &linux_path)) {
    QSettings::setPath(QSettings::IniFormat, QSettings::UserScope, fromLocal(linux_path));
  }
}

QString engineProgramPath() {
  std::string linux_path;
  if (!xq::sysroot::to_linux_path(toU16(QString::fromUtf8(panel::kEngineProgram)), &linux_path)) return {};
  return fromLocal(linux_path);
}

QString runtimeFolder() { return fromLocal(xq::sysroot::runtime_dir()); }

}  // namespace machine

// A failed read and a stored 0 look the same to the caller.
quint32 DeviceSettingsKey::readDword(const char* name) {
  xq::reg::Value v;
  if (xq::reg::read_value(toU16(QString::fromUtf8(panel::kDeviceSettingsKey)), toU16(QString::fromUtf8(name)), &v) !=
      ERROR_SUCCESS)
    return 0;
  return v.as_dword().value_or(0);
}

// Returns true only when the registry reports success, so a caller can tell that the value was not
// stored.
bool DeviceSettingsKey::writeDword(const char* name, quint32 value) {
  return xq::reg::write_value(toU16(QString::fromUtf8(panel::kDeviceSettingsKey)), toU16(QString::fromUtf8(name)),
                              xq::reg::Value::dword(value)) == ERROR_SUCCESS;
}
