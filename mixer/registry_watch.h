// The registry watch: a change of "sampling_rate" in the device settings key
// reaches the engine window as WM_APP_RATE_CHANGED with the new rate.
#pragma once

#include <atomic>

#include "platform/win32.h"

struct RegistryWatchArgs {
  std::atomic<HWND>* window;  // where the rate goes
  HANDLE stop;                // manual-reset; the thread ends when it is set
};

DWORD WINAPI registry_watch_thread(LPVOID args);
