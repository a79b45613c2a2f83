// The presence thread: while an XQ-Lark or XQ-Wren is plugged in, the mixing
// endpoints are shown and "Mixing Driver 1" made the default when neither
// mixing driver is; while none is, they are hidden.
#pragma once

#include "platform/win32.h"

// Whether a present USB device's first hardware id names one of the two models.
bool is_device_present();
// Shows (1) or hides (0) both mixing devices' endpoints, printing each result.
void set_mixing_endpoints_visibility(int visible);
// One pass of the presence thread.
void presence_pass();
DWORD WINAPI presence_thread(LPVOID);
