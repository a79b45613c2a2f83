// The parts of the engine that serve its pipes and virtual devices are not
// in this build yet: the window runs what exists and these do nothing.
#include "mixer/engine_hooks.h"

#include "common/dbg_log.h"

void engine_start_servers(HWND) {}

void engine_stop_servers() {}

void engine_vwdm_status(int) {}

void engine_rate_changed(int32_t) {}

void engine_device_notice() { dbg_log("engine_device_notice", "no panel server in this build"); }

void engine_reset_request() {}

BridgeConsoleStatus engine_bridge_status(int) { return {}; }
