// Cvhost: the device ASIO driver as the engine holds it, a state machine over
// the ASIO host library. Each VH_* call refuses what the state does not allow,
// moves the state on success and, when the driver answers ASE_NotPresent,
// closes it in a fixed order. All but VH_OutputReady run under the engine lock.
#pragma once

#include <atomic>
#include <cstdint>

#include "mixer/callback_flags.h"
#include "platform/asio/asio.h"
#include "platform/win32.h"

enum VhStatus : int32_t {
  vhstatus_closed = 0,
  vhstatus_opened = 1,
  vhstatus_loaded = 2,
  vhstatus_inited = 3,
  vhstatus_buffer = 4,
  vhstatus_start = 5,
};

const char* vh_status_name(int32_t phase);

class Cvhost {
 public:
  Cvhost();
  virtual ~Cvhost() = default;
  Cvhost(const Cvhost&) = delete;
  Cvhost& operator=(const Cvhost&) = delete;

  void VH_load();
  bool VH_loadAsioDriver();
  ASIOBool VH_Init();
  ASIOError VH_GetBufferSize(int32_t* min, int32_t* max, int32_t* preferred, int32_t* granularity);
  ASIOError VH_GetChannels(int32_t* inputs, int32_t* outputs);
  ASIOError VH_GetChannelInfo(ASIOChannelInfo* info);
  ASIOError VH_GetSampleRate(ASIOSampleRate* rate);
  ASIOError VH_SetSampleRate(ASIOSampleRate rate);
  ASIOError VH_Future(int32_t selector, void* opt);
  ASIOError VH_CreateBuffers(ASIOBufferInfo* infos, int32_t count, int32_t size, ASIOCallbacks* callbacks);
  ASIOError VH_Start();
  ASIOError VH_GetLatencies(int32_t* input, int32_t* output);
  ASIOError VH_GetSamplePosition(ASIOSamples* samples, ASIOTimeStamp* stamp);
  // The buffer switch's end, on the driver's callback thread, without the
  // engine lock: a -1000 only marks the close and asks the window to do it.
  ASIOError VH_OutputReady();
  ASIOError VH_Stop();
  ASIOError VH_DisposeBuffers();
  ASIOError VH_Exit();
  void VH_removeCurrentDriver();
  void VH_unload();
  void VH_force_close();

  // Window thread, under the engine lock: the close VH_OutputReady asked for.
  void VH_run_marked_close();
  bool VH_close_marked() const { return m_close_marked.load(std::memory_order_acquire); }
  // Where VH_OutputReady posts WM_APP_FORCE_CLOSE (null: nowhere).
  void VH_set_window(HWND hwnd) { m_window.store(hwnd, std::memory_order_release); }
  // The order-keeping close at exit: stop, dispose, exit, remove, unload.
  void VH_close_in_order();

  int32_t phase() const { return m_phase.load(std::memory_order_acquire); }
  HWND window() const { return m_window.load(std::memory_order_acquire); }

  ASIOCallbacks* m_vh_callbacks = nullptr;
  CallbackFlags* m_in_callback = nullptr;                 // the engine's four flags
  std::atomic<uint8_t>* m_dispose_wait_flag = nullptr;    // set by the callback-pipe client
  static std::atomic<int32_t> or_times;

 protected:
  // The driver was just closed by VH_force_close (a -1000 answer).
  virtual void VH_force_closed() {}

  std::atomic<int32_t> m_phase{vhstatus_closed};
  std::atomic<uint8_t> m_f_force_close{0};

 private:
  // A result of -1000 from a library call closes the driver, unless a close runs.
  ASIOError closing_on_not_present(ASIOError err, bool unless_closing);
  bool at_least(int32_t phase) const { return m_phase.load(std::memory_order_acquire) >= phase; }

  std::atomic<bool> m_close_marked{false};
  std::atomic<HWND> m_window{nullptr};
};
