// Cvwdm: the bridge between the engine and one virtual audio device. It owns
// the device's control path and a sample store whose slots the mix reads and
// writes; in each buffer switch it reads what Windows programs play into the
// device and writes the record signal back; on every stream change it decides
// whether the device is a user of the device driver and adopts its rate.
#pragma once

#include <atomic>
#include <cstdint>

#include "common/ccs.h"
#include "platform/win32.h"

class CMixerCore;

struct VwdmStreamStatus {
  int32_t channels = 0;
  int32_t samplingrate = 0;
  int32_t bits = 0;
  int32_t ksstate = 0;  // 0 stop, 1 acquire, 2 pause, 3 run
};

class Cvwdm : public CCS {
 public:
  static constexpr size_t kStoreBytes = 16777216;
  static constexpr size_t kSlotBytes = 131072;
  static constexpr size_t kRecordArea = 4194304;
  static constexpr size_t kIoBytes = 65536;

  explicit Cvwdm(int index);
  ~Cvwdm();
  Cvwdm(const Cvwdm&) = delete;
  Cvwdm& operator=(const Cvwdm&) = delete;

  // Registers with the mixer core and starts the event thread.
  void Attach(CMixerCore* core, HWND window, HANDLE stop);
  // Ends and joins the event thread.
  void Detach(DWORD limit_ms);

  void Write(int32_t index);
  void Read(int32_t index);
  void QZ_ReadBufferReset();
  void SetRate(int32_t rate);
  void ClearBuffer(int32_t direction);
  void GetVwdmStatus();
  int32_t GetPlayKsState();
  int32_t GetRecKsState();
  DWORD stored_play();
  DWORD stored_rec();

  int16_t* play_slot(int k) { return reinterpret_cast<int16_t*>(m_store + k * kSlotBytes); }
  int16_t* rec_slot(int k) { return reinterpret_cast<int16_t*>(m_store + kRecordArea + k * kSlotBytes); }

  VwdmStreamStatus m_old_rec_status, m_old_play_status, m_play_status, m_rec_status;
  std::atomic<int32_t> m_device_rate{0};
  bool has_device() const { return m_device_handle != INVALID_HANDLE_VALUE; }
  // Reads that came short or failed, and the runs of failed device calls.
  uint32_t short_reads() const { return m_short_reads.load(std::memory_order_relaxed); }
  uint32_t failure_runs() const { return m_failure_runs.load(std::memory_order_relaxed); }
  bool waiting() const { return read_wait; }
  int32_t full_reads_in_a_row() const { return renzonread; }

 private:
  static DWORD WINAPI QZ_thread_vwdm_func(LPVOID self);

  int m_index;
  CMixerCore* m_mixercore = nullptr;
  uint8_t* m_store = nullptr;
  HANDLE m_device_handle = INVALID_HANDLE_VALUE;
  HANDLE m_event = nullptr;
  HANDLE m_stop = nullptr;
  HANDLE m_thread = nullptr;
  std::atomic<HWND> m_window{nullptr};
  uint8_t m_play_format[40] = {}, m_rec_format[40] = {};
  uint8_t m_io_buffer[kIoBytes] = {};
  // Kept per bridge: one device's short read does not hold up the other.
  bool read_wait = false;
  int32_t renzonread = 0;
  bool m_call_failing = false;  // in a run of failed device calls, logged once
  bool m_wait_logged = false;
  std::atomic<uint32_t> m_short_reads{0};
  std::atomic<uint32_t> m_failure_runs{0};
  bool first_failure();
};
