// What the engine window starts beyond the process itself: the function-pipe
// and panel-pipe servers and the two virtual-device bridges.
#include "mixer/engine_hooks.h"

#include "common/dbg_log.h"
#include "mixer/engine_globals.h"
#include "mixer/cvwdm.h"
#include "mixer/engine_threads.h"

namespace {
// Made at window creation, never destroyed (their stores may be in use to the end).
Cvwdm* g_bridges[2] = {};
}  // namespace

void engine_start_servers(HWND window) {
  g_mixer.m_vsp = &g_cvsp;
  g_cvasio.start_server(&g_mixer, engine_stop_event());
  g_cvsp.start_server(&g_mixer.m_switches, engine_stop_event());
  for (int i = 0; i < 2; ++i) g_bridges[i] = new Cvwdm(i);
  for (int i = 0; i < 2; ++i) g_bridges[i]->Attach(&g_mixer, window, engine_stop_event());
}

void engine_stop_servers() {
  g_cvasio.stop_server(2000);
  g_cvsp.stop_server(2000);
  for (Cvwdm* b : g_bridges)
    if (b) b->Detach(2000);
}

void engine_vwdm_status(int index) {
  if (index >= 0 && index < 2 && g_bridges[index]) g_bridges[index]->GetVwdmStatus();
}

void engine_rate_changed(int32_t rate) {
  for (Cvwdm* b : g_bridges)
    if (b) b->SetRate(rate);
}

void engine_device_notice() {
  g_cvsp.vsp_send_usb_connect_or_not();
  // The device back after a change of the device nodes: its running users get it again.
  g_mixer.reopen_if_wanted();
}

void engine_reset_request() { g_mixer.run_reset_request(); }

BridgeConsoleStatus engine_bridge_status(int index) {
  BridgeConsoleStatus s;
  Cvwdm* b = index >= 0 && index < 2 ? g_bridges[index] : nullptr;
  if (!b) return s;
  s.device_rate = b->m_device_rate;
  s.vwdm_state = g_mixer.m_vwdm[index].m_vwdm_state;
  s.play_running = g_mixer.m_vwdm[index].play_running;
  s.rec_running = g_mixer.m_vwdm[index].rec_running;
  s.play_ks = b->GetPlayKsState();
  s.rec_ks = b->GetRecKsState();
  s.stored_play = static_cast<int32_t>(b->stored_play());
  s.stored_rec = static_cast<int32_t>(b->stored_rec());
  return s;
}
