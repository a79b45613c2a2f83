// The one place where the panel meets the simulated machine: the engine's
// pipe socket, the shared mixer settings file, the device settings key, the
// engine program and the per-root runtime folder. Everything else is plain Qt.
#pragma once

#include <QString>
#include <QtGlobal>

namespace machine {

// Absolute socket path of the engine's panel pipe in the user's private runtime folder.
QString panelPipeServerName();
// Points Qt's user-scope INI files at the roaming application-data folder, so
// the panel and the engine share one mixer settings file. Call before any QSettings exists.
void setupSettingsPath();
// Linux path of the installed engine program; empty when the install folder has no mapping.
QString engineProgramPath();
// The root's runtime folder (mode 0700): per user and per root.
QString runtimeFolder();

}  // namespace machine

// The per-user device settings key, one registry write per value.
class DeviceSettingsKey {
 public:
  // A DWORD value; a missing one, or one that is not a 4-byte REG_DWORD, reads as 0.
  static quint32 readDword(const char* name);
  static bool writeDword(const char* name, quint32 value);
};
