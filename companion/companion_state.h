// What the companion's three threads share: the hidden window, the presence
// state and the event that wakes the presence thread.
#pragma once

#include <atomic>

#include "platform/win32.h"

// The window message the drvAutoSel watcher posts with the new value.
#define WM_APP_AUTOSEL_CHANGED (WM_APP + 10)

// 1 device handled as present, 0 handled as absent, -1 present branch to run without the panel.
enum PresenceState : int { kPresenceUnknown = -1, kPresenceAbsent = 0, kPresencePresent = 1 };

struct CompanionState {
  std::atomic<HWND> window{nullptr};
  std::atomic<int> presence{kPresenceUnknown};
  HANDLE presence_event = nullptr;  // auto-reset
};

CompanionState& companion();

// The settings panel at its install path, with the existence checks and their boxes.
void start_settings_panel();
// A DWORD of the per-user device settings key; 1 when the key or the value is missing or is
// not a 4-byte REG_DWORD. `found` (when given) tells whether it was there.
DWORD read_setting(const WCHAR* name, bool* found = nullptr);
// Sets REG_DWORD `sub_afterinstall` to 0 in the existing key, printing what it does.
void qmx_reg__set_dword();
