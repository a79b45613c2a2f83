// The driver object's single door to the hardware: the opened device
// channels, each operation once for all of them, under one lock.
//
// Lock order: the driver-wide mutex, then this facade's lock, then a
// channel's ioctlLock. WaitPeriod holds the facade lock while it waits for
// the period's transfer.
#pragma once

#include <vector>

#include "device_asio/device_channel.h"
#include "platform/win32.h"

class DeviceFacade {
 public:
  DeviceFacade();
  ~DeviceFacade();
  DeviceFacade(const DeviceFacade&) = delete;
  DeviceFacade& operator=(const DeviceFacade&) = delete;

  // Results are non-zero for success and 0 for failure unless stated; on an
  // empty list an operation returns 0.
  BOOL Open(const WCHAR* controlPath, const WCHAR* instanceId, const WCHAR* description);
  void CloseAll();
  BOOL Acquire();
  BOOL PrepareStream(UINT frames, UINT bytesPerSample, BOOL hasInput, BOOL hasOutput, UINT bufferPercent, BOOL dsd);
  BOOL ReleaseStream();  // always 1
  BOOL StartStream();
  BOOL StopStream();  // always 1
  BOOL BeginCapture();
  BOOL Ping();
  // Rate in Hz; DSD rates already divided by 32.
  BOOL SetSampleRate(UINT rate);
  // Always succeeds: the intersection of the channels' ranges; 0/0 when it is
  // empty; 0/0xFFFFFFFF for an empty list.
  BOOL GetRateRange(UINT* lowest, UINT* highest);
  UINT GetSampleBits();  // smallest over the channels, 32 for none
  UINT GetInputCount();
  UINT GetOutputCount();
  BOOL IsDsdCapable();
  BOOL GetLatencies(UINT bufferFrames, UINT* inputLatency, UINT* outputLatency);
  // Throws std::out_of_range for an index at or beyond the total.
  void LocateChannel(bool isInput, UINT globalIndex, UINT* position, UINT* localIndex);
  // Throws as LocateChannel and DeviceChannel::GetChannelName.
  void GetChannelName(bool isInput, UINT globalIndex, char* name);
  // 1 when a channel reported a stream error, 0 when none did or a request failed.
  BOOL GetStreamError();
  BOOL SyncStreams();
  // 0 when a query failed or the list is empty (then *powered is left alone).
  BOOL GetPowerState(BOOL* powered);
  void FillSilence();
  BOOL CancelIo();  // always 1
  // After a failure GetLastError() is the failing call's error.
  BOOL QueueRead(int slot);
  BOOL QueueWrite(int slot);
  // WAIT_PERIOD_DONE, WAIT_PERIOD_STOP or WAIT_PERIOD_ERROR.
  int WaitPeriod(int slot, HANDLE stopEvent);

  // The channel at `position`; null beyond the list.
  DeviceChannel* ChannelAt(UINT position);
  UINT ChannelCount();

  // For the streaming thread's per-period copies, without the facade lock:
  // the list and the blocks do not change from PrepareStream to ReleaseStream,
  // and only the streaming thread uses the blocks meanwhile. Null or 0 beyond
  // the list or for a block that does not exist.
  BYTE* CaptureBlock(UINT position, int slot) const;
  BYTE* PlaybackBlock(UINT position, int slot) const;
  UINT ChannelInputCount(UINT position) const;
  UINT ChannelOutputCount(UINT position) const;

 private:
  class Lock;
  CRITICAL_SECTION lock_{};
  bool lockInitialized_ = false;
  std::vector<DeviceChannel*> channels_;
};
