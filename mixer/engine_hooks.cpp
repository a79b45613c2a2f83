// What the engine window starts beyond the process itself. The settings-panel
// pipe and the virtual-device bridges are not in this build yet.
#include "mixer/engine_hooks.h"

#include "common/dbg_log.h"
#include "mixer/engine_globals.h"
#include "mixer/engine_threads.h"

void engine_start_servers(HWND) { g_cvasio.start_server(&g_mixer, engine_stop_event()); }

void engine_stop_servers() { g_cvasio.stop_server(2000); }

void engine_vwdm_status(int) {}

void engine_rate_changed(int32_t) {}

void engine_device_notice() {
  // The device back after a change of the device nodes: its running users get it again.
  g_mixer.reopen_if_wanted();
}

void engine_reset_request() { g_mixer.run_reset_request(); }

BridgeConsoleStatus engine_bridge_status(int) { return {}; }
