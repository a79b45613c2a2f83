// The driver object an ASIO host creates for "XQ-Lark & XQ-Wren": the IASIO
// interface, the state machine, the owner-window thread, channels, rates and
// buffers, and the streaming thread. Everything that touches the device goes
// through the facade.
#pragma once

#include <atomic>
#include <cstdint>
#include <vector>

#include "device_asio/device_facade.h"
#include "device_asio/device_list.h"
#include "device_asio/reg_util.h"
#include "platform/asio/asio.h"
#include "platform/asio/asio_com.h"
#include "platform/win32.h"

enum DriverState : int32_t {
  LOADED = 0,
  INITIALIZED = 1,
  PREPARED = 2,
  RUNNING = 3,
  SUSPENDED = 4,  // a running stream stopped by a system suspend
};

const char* DriverStateName(int32_t state);
const char* AsioErrorName(ASIOError error);

// The device channel and the index within it of one host buffer.
struct ChannelRef {
  uint32_t channel;
  uint32_t local;
};

// Where one host buffer's samples live in the device blocks: resolved once per
// prepared stream, so that a period only copies.
struct BlockRef {
  BYTE* block[2];   // the device block of each slot
  uint32_t stride;  // bytes from one frame of the block to the next
};

// Names of the ownership objects and the driver-wide mutex.
#define XQ_DRIVER_MUTEX_NAME WSTR("Global\\{95D7B808-FC05-4f1b-9935-CEE09556FE79}")
#define XQ_HOST_OWNER_MUTEX_NAME WSTR("Global\\{10F908AB-35A5-4C27-8B0A-6E0BD37334F5}")
#define XQ_OWNER_SERIAL_MUTEX_NAME WSTR("Global\\{5B10ECE6-EA7C-4B95-B1D9-7A86B31F6F58}")
#define XQ_HOST_ACTIVE_EVENT_NAME WSTR("Global\\{E0856C99-9C8C-42EB-A153-FA52A768BB29}")
#define XQ_OWNER_WINDOW_CLASS WSTR("Sevrin_XQ_Lark_Wren")

// Owner-window timers.
enum : UINT_PTR { TIMER_DEVICE_CHECK = 1, TIMER_PERIOD = 2 };

// How long a stop waits for the streaming thread before it cuts it off.
#define STREAM_STOP_TIMEOUT_MS 10000
#define DEVICE_POWER_WAIT_MS 3000

// Thread entries and the owner window's procedure; their argument is the driver object.
DWORD WINAPI OwnerWindowThreadProc(LPVOID param);
DWORD WINAPI StreamThreadProc(LPVOID param);
LRESULT CALLBACK OwnerWindowProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam);

class CItfAsioDriver : public IASIO, public CUnknown, private ISettingsWatchTarget {
 public:
  // The class-factory entry: null while another driver object lives in the process.
  static CUnknown* CreateInstance(LPUNKNOWN outer, HRESULT* hr);

  DECLARE_IUNKNOWN
  HRESULT STDMETHODCALLTYPE NonDelegatingQueryInterface(REFIID riid, LPVOID* ppv) override;

  // IASIO
  ASIOBool init(void* sysHandle) override;
  void getDriverName(char* name) override;
  int32_t getDriverVersion() override;
  void getErrorMessage(char* string) override;
  ASIOError start() override;
  ASIOError stop() override;
  ASIOError getChannels(int32_t* numInputChannels, int32_t* numOutputChannels) override;
  ASIOError getLatencies(int32_t* inputLatency, int32_t* outputLatency) override;
  ASIOError getBufferSize(int32_t* minSize, int32_t* maxSize, int32_t* preferredSize,
                          int32_t* granularity) override;
  ASIOError canSampleRate(ASIOSampleRate sampleRate) override;
  ASIOError getSampleRate(ASIOSampleRate* sampleRate) override;
  ASIOError setSampleRate(ASIOSampleRate sampleRate) override;
  ASIOError getClockSources(ASIOClockSource* clocks, int32_t* numSources) override;
  ASIOError setClockSource(int32_t reference) override;
  ASIOError getSamplePosition(ASIOSamples* sPos, ASIOTimeStamp* tStamp) override;
  ASIOError getChannelInfo(ASIOChannelInfo* info) override;
  ASIOError createBuffers(ASIOBufferInfo* bufferInfos, int32_t numChannels, int32_t bufferSize,
                          ASIOCallbacks* callbacks) override;
  ASIOError disposeBuffers() override;
  ASIOError controlPanel() override;
  ASIOError future(int32_t selector, void* opt) override;
  ASIOError outputReady() override;

 private:
  friend class DriverLock;
  friend class StreamLockHold;
  friend LRESULT CALLBACK OwnerWindowProc(HWND, UINT, WPARAM, LPARAM);
  friend DWORD WINAPI OwnerWindowThreadProc(LPVOID);
  friend DWORD WINAPI StreamThreadProc(LPVOID);

  CItfAsioDriver(LPUNKNOWN outer, HRESULT* hr);
  ~CItfAsioDriver() override;

  // Driver object (itf_asio_driver.cpp).
  void CleanUpFailedInit();
  void EndOwnerThread();
  void EndSettingsWatch();
  void NormaliseStoredRate();
  void ResetByteSizes();
  bool ConfigureDevice();
  bool EnsureDeviceReady();
  // Sends kAsioResetRequest under the driver-wide mutex; the host's answer, 0 without callbacks.
  LONG RequestHostReset(DWORD reason) override;
  void ChooseDevice() override;
  // The settings-watch thread's view of the driver.
  void LockDriver() override;
  void UnlockDriver() override;
  int CurrentBufferSizeIndex() override { return bufferSizeIndex; }
  DWORD CurrentSampleRate() override { return sampleRate; }
  const WCHAR* CurrentSelectedId() override { return selectedId; }
  bool HasHostCallbacks() override { return callbacks != nullptr; }
  void StoreBufferSizeIndex(int index) override { bufferSizeIndex = index; }
  void StoreAppliedRate(DWORD rate) override { appliedRate = rate; }

  // Host ownership and device watch (owner_window.cpp).
  void OwnerWindowLoop();
  void OnSuspend();
  void OnPeriodTimer();
  void OnDeviceCheckTimer();
  void KillOwnerTimers();
  bool WaitDevicePowered(DWORD milliseconds);

  // Channels, rates and buffers (asio_buffers.cpp).
  int32_t GetAsioSampleType() const;
  bool IsDsdFormat() const { return ioFormat.FormatType == kASIODSDFormat; }
  bool IsSupportedSampleRate(double rate) const;
  bool SetDeviceRate(uint32_t rate);
  ASIOError ApplySampleRate(double rate);
  bool ToDeviceFrames(int32_t hostSize, uint32_t* frames) const;
  uint32_t StoredBufferFrames() const;
  void FreeBuffers();
  bool ResolveBlocks();

  // Streaming (asio_streaming.cpp).
  ASIOError StartStreamingGuarded();
  ASIOError StopStreamingGuarded();
  ASIOError StartStreaming(bool resetPosition);
  ASIOError StopStreaming(bool deviceStop);
  void JoinCutOffThread(DWORD milliseconds);
  DWORD StreamBody();
  DWORD InputPacedLoop();
  DWORD OutputPacedLoop();
  bool ProcessPeriod(bool noOutput);
  void ToggleBufferIndex() { bufferIndex.store(1 - bufferIndex.load(std::memory_order_relaxed), std::memory_order_relaxed); }
  void WritePlaybackBlock();
  void CopyOutputToDevice(int half);
  void CopyInputFromDevice(int half);
  void StreamFailed();
  void RequestHostResetFromStream(DWORD reason);
  void QueueHostReset(DWORD reason);
  void AdvancePosition();
  void ReadPosition(double* position, ASIOTimeStamp* stamp) const;
  bool StreamCutOff() const { return cutOff.load(std::memory_order_acquire) != 0; }

  // Host interface.
  std::atomic<int32_t> state{LOADED};
  char errorText[128] = {};
  ASIOCallbacks* callbacks = nullptr;
  std::atomic<uint32_t> pendingResetReason{0};

  // Device and format.
  DeviceList devices;
  WCHAR selectedId[XQ_SELECTED_ID_CHARS + 1] = {};
  uint32_t inputCount = 0;
  uint32_t outputCount = 0;
  uint32_t sampleBits = 32;
  uint32_t bytesPerSample = 4;
  int32_t sampleType = ASIOSTInt32LSB;
  uint32_t rateMin = 0;
  uint32_t rateMax = 0;
  ASIOIoFormat ioFormat = {};
  BOOL dsdCapable = FALSE;

  // Rates and buffer size.
  std::atomic<uint32_t> sampleRate{0};  // also read by the owner-window and streaming threads
  uint32_t appliedRate = 0;
  double pendingRate = 0;
  int bufferSizeIndex = XQ_DEFAULT_BUFFER_SIZE_INDEX;

  // Buffers.
  uint32_t deviceFrames = 0;
  uint32_t asioBufferSize = 0;
  uint32_t bytesPerBuffer = 0;  // one host buffer, rounded up to whole 4-byte words
  std::vector<uint8_t> inputUsed, outputUsed;
  std::vector<ChannelRef> inputRefs, outputRefs;
  std::vector<BlockRef> inputBlocks, outputBlocks;
  std::vector<void*> hostInputBuffers[2], hostOutputBuffers[2];

  // Streaming.
  std::atomic<int> bufferIndex{0};
  // samplePosition and periodTimeStamp, published as one pair (sequence lock).
  std::atomic<uint32_t> positionSeq{0};
  std::atomic<double> samplePosition{0};
  std::atomic<uint32_t> periodStampHi{0}, periodStampLo{0};
  ASIOTime asioTime = {};
  uint32_t timeInfoMode = 0;
  std::atomic<uint32_t> timeCodeRead{0};
  std::atomic<uint32_t> stopRequested{0};
  std::atomic<uint32_t> periodFailed{0};
  std::atomic<uint32_t> outputReadySupported{0};
  std::atomic<uint32_t> outputReadyCalled{0};
  HANDLE stopEvent = nullptr;
  HANDLE streamThread = nullptr;
  std::atomic<DWORD> streamThreadId{0};
  // A thread that did not end in time: no longer touches buffers or device, joined later.
  HANDLE cutOffThread = nullptr;
  std::atomic<uint32_t> cutOff{0};
  // A reset the streaming thread could not send because a stop was waiting for it.
  std::atomic<uint32_t> streamDeferredReset{0};
  CRITICAL_SECTION streamLock = {};  // made with the object, deleted with it
  int streamLockDepth = 0;            // only under streamLock
  uint32_t deferredResetMask = 0;     // only under streamLock: bit r = reason r

  // Threads and synchronisation.
  HANDLE driverMutex = nullptr;
  CRegUtil2 settings;
  SettingsWatchContext watchContext = {};
  HANDLE settingsThread = nullptr;
  HANDLE ownerThread = nullptr;
  HANDLE ownerReadyEvent = nullptr;
  std::atomic<HWND> ownerWindow{nullptr};
  uint32_t resumeRetries = 0;
  // The suspension's clock (under streamLock): when it began and the buffers it has counted since.
  LARGE_INTEGER suspendedSince{};
  uint64_t suspendedPeriods = 0;
  HANDLE hostOwnerMutex = nullptr;
  HANDLE ownerSerialMutex = nullptr;
  HANDLE hostActiveEvent = nullptr;

  DeviceFacade facade;
};

// Holds the driver-wide mutex for a scope (nothing while it does not exist).
class DriverLock {
 public:
  explicit DriverLock(CItfAsioDriver* driver);
  ~DriverLock();
  DriverLock(const DriverLock&) = delete;
  DriverLock& operator=(const DriverLock&) = delete;

 private:
  HANDLE mutex_;
};

// Holds streamLock for a scope. Reset requests raised meanwhile go to the host
// after the lock is left, so that streamLock is never held while waiting for
// the driver-wide mutex (whose holder may be waiting for streamLock).
class StreamLockHold {
 public:
  explicit StreamLockHold(CItfAsioDriver* driver);
  ~StreamLockHold();
  StreamLockHold(const StreamLockHold&) = delete;
  StreamLockHold& operator=(const StreamLockHold&) = delete;

 private:
  CItfAsioDriver* driver_;
};
