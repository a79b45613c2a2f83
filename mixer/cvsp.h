// Cvsp: the engine's server for the settings panel. One panel at a time sends
// 8-byte commands; the engine answers device queries through the device
// parameter library, carries out device settings through it, sets its own mix
// switches and faders, and sends the device notice when the device comes or goes.
#pragma once

#include <atomic>

#include "common/ccs.h"
#include "common/sp_cmd.h"
#include "mixer/evr_function_table.h"
#include "mixer/mix_switches.h"

class Cvsp {
 public:
  Cvsp();
  ~Cvsp();
  Cvsp(const Cvsp&) = delete;
  Cvsp& operator=(const Cvsp&) = delete;

  void start_server(MixSwitches* switches, HANDLE stop);
  void stop_server(DWORD limit_ms);

  // The device notice {22, 0x80 or 0x7F}; false without a binding or a panel.
  bool vsp_send_usb_connect_or_not();
  int vsp_get_sample();
  void vsp_set_sample(int rate);

  // Carries one command out; the reply (0 to 2 bytes) in `reply`, its length returned.
  size_t handle_command(const uint8_t command[SP_CMD_SIZE], uint8_t reply[8]);

  EvrFunctionTable m_evr{};
  CCS m_lock;

 private:
  static DWORD WINAPI vsp_thread_func(LPVOID self);
  void vsp_thread_function_svr();

  MixSwitches* m_switches = nullptr;
  HANDLE m_pipe = nullptr;  // between sessions null; changed under m_lock
  HANDLE m_stop = nullptr;
  HANDLE m_thread = nullptr;
  HANDLE m_notice_event = nullptr;
  std::atomic<bool> m_run{true};
};
