// The drvAutoSel watcher: posts WM_APP_AUTOSEL_CHANGED with the new value
// whenever the value of the device settings key changes.
#pragma once

#include "platform/win32.h"

DWORD WINAPI autosel_watch_thread(LPVOID);
