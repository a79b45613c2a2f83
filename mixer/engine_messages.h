// Window messages of the engine's hidden window beyond the system's.
#pragma once

#include "platform/win32.h"

// wParam 0, lParam 0: a virtual device's status changed (bridge 0 / bridge 1).
constexpr UINT WM_APP_VWDM_STATUS_0 = WM_APP;
constexpr UINT WM_APP_VWDM_STATUS_1 = WM_APP + 1;
// lParam = the new sample rate in Hz.
constexpr UINT WM_APP_RATE_CHANGED = WM_APP + 10;
// The device driver answered ASE_NotPresent on its callback thread: close it here.
constexpr UINT WM_APP_FORCE_CLOSE = WM_APP + 20;
// The device driver asked for a reset: carry it out here.
constexpr UINT WM_APP_RESET_REQUEST = WM_APP + 21;
