// What the engine window starts and asks beyond the process itself: the
// function-pipe and panel-pipe servers, the two virtual-device bridges and
// their status, the rate hand-over and the settings panel's device notice.
#pragma once

#include <cstdint>

#include "platform/win32.h"

struct BridgeConsoleStatus {
  int32_t device_rate = 0;
  int32_t vwdm_state = 0;
  int32_t play_running = 0, rec_running = 0;
  int32_t play_ks = 0, rec_ks = 0;
  int32_t stored_play = 0, stored_rec = 0;
};

// WM_CREATE steps 2 to 4; stopped again (threads joined) at WM_DESTROY.
void engine_start_servers(HWND window);
void engine_stop_servers();
void engine_vwdm_status(int index);
void engine_rate_changed(int32_t rate);
void engine_device_notice();
void engine_reset_request();
BridgeConsoleStatus engine_bridge_status(int index);
