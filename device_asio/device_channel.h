// One opened device: the overlapped handle on its control path, the private
// I/O controls that configure and run its stream, its four audio blocks, and
// what it reported about itself.
#pragma once

#include <vector>

#include "platform/win32.h"

struct ModelDescriptor;

#define ASIODEV_CTL(fn) CTL_CODE(FILE_DEVICE_UNKNOWN, (fn), METHOD_BUFFERED, FILE_ANY_ACCESS)
#define IOCTL_ASIODEV_SET_SAMPLE_RATE ASIODEV_CTL(0x801)    // 0x222004, in u32
#define IOCTL_ASIODEV_GET_RATE_RANGE ASIODEV_CTL(0x802)     // 0x222008, out 2 x u32
#define IOCTL_ASIODEV_GET_RATE_CAPS ASIODEV_CTL(0x803)      // 0x22200C, in/out RateCaps
#define IOCTL_ASIODEV_GET_SAMPLE_RATE ASIODEV_CTL(0x804)    // 0x222010, out u32
#define IOCTL_ASIODEV_GET_DSD_SUPPORT ASIODEV_CTL(0x805)    // 0x222014, out u32
#define IOCTL_ASIODEV_GET_DEVICE_NAME ASIODEV_CTL(0x806)    // 0x222018, out u32 N + N+1 wide chars
#define IOCTL_ASIODEV_GET_INFO_DWORD ASIODEV_CTL(0x807)     // 0x22201C, out u32
#define IOCTL_ASIODEV_ACQUIRE ASIODEV_CTL(0x810)            // 0x222040
#define IOCTL_ASIODEV_PREPARE_STREAM ASIODEV_CTL(0x811)     // 0x222044, in StreamParams
#define IOCTL_ASIODEV_START_STREAM ASIODEV_CTL(0x812)       // 0x222048
#define IOCTL_ASIODEV_STOP_STREAM ASIODEV_CTL(0x813)        // 0x22204C
#define IOCTL_ASIODEV_RELEASE_STREAM ASIODEV_CTL(0x814)     // 0x222050
#define IOCTL_ASIODEV_RELEASE ASIODEV_CTL(0x815)            // 0x222054
#define IOCTL_ASIODEV_GET_EXTRA_LATENCY ASIODEV_CTL(0x816)  // 0x222058, out u32 ms
#define IOCTL_ASIODEV_PING ASIODEV_CTL(0x817)               // 0x22205C
#define IOCTL_ASIODEV_GET_STREAM_ERROR ASIODEV_CTL(0x818)   // 0x222060, out u32
#define IOCTL_ASIODEV_BEGIN_CAPTURE ASIODEV_CTL(0x819)      // 0x222064
#define IOCTL_ASIODEV_GET_SYNC_POINT ASIODEV_CTL(0x81A)     // 0x222068, out u32
#define IOCTL_ASIODEV_SET_SYNC_POINT ASIODEV_CTL(0x81B)     // 0x22206C, in u32

#pragma pack(push, 1)
struct RateCaps {
  UINT rate;
  UINT outputChannels;
  UINT outputBits;
  UINT inputChannels;
  UINT inputBits;
};
struct StreamParams {
  UINT frames;         // device frames per buffer
  UINT hasInput;       // 1 or 0
  UINT hasOutput;      // 1 or 0
  UINT bufferPercent;  // 0..100
  USHORT dsd;          // 1 in DSD mode
};
#pragma pack(pop)
static_assert(sizeof(RateCaps) == 20, "RateCaps is 20 bytes");
static_assert(sizeof(StreamParams) == 18, "StreamParams is 18 bytes");

// The candidate rates asked for capabilities, in this order.
extern const UINT g_CandidateRates[13];

// The sample rate a device that reports 0 runs at.
#define DEVICE_DEFAULT_RATE 44100
#define DEVICE_CHANNEL_NAME_BYTES 32

// One audio block and its transfer.
struct IoSlot {
  UINT length = 0;          // bytes of the block
  BYTE* buffer = nullptr;   // owned; `length` rounded up to whole 4-byte words
  OVERLAPPED overlapped{};  // its event (owned) only on the pacing slots
  UINT transferred = 0;
};

enum DeviceSlotIndex {
  SLOT_CAPTURE_0 = 0,
  SLOT_CAPTURE_1 = 1,
  SLOT_PLAYBACK_0 = 2,
  SLOT_PLAYBACK_1 = 3,
};

// Results of DeviceChannel::WaitBuffer and DeviceFacade::WaitPeriod.
enum WaitResult : int {
  WAIT_PERIOD_DONE = 0,
  WAIT_PERIOD_STOP = 1,
  WAIT_PERIOD_ERROR = 2,
};

class DeviceChannel {
 public:
  DeviceChannel();
  ~DeviceChannel();
  DeviceChannel(const DeviceChannel&) = delete;
  DeviceChannel& operator=(const DeviceChannel&) = delete;

  // Non-zero for success, 0 for failure, unless stated.
  BOOL Open(const WCHAR* controlPath, const WCHAR* instanceIdText, const WCHAR* descriptionText);
  void Close();
  // One control request under ioctlLock; waits until it has completed.
  BOOL Ioctl(DWORD code, const void* in, DWORD inSize, void* out, DWORD outSize, DWORD* returned = nullptr);

  BOOL Acquire();
  BOOL Release();
  BOOL PrepareStream(UINT frames, UINT bytesPerSample, BOOL hasInput, BOOL hasOutput, UINT bufferPercent, BOOL dsd);
  // Sends the request, then frees the slots whatever the answer.
  BOOL ReleaseStream();
  BOOL StartStream();
  BOOL StopStream();
  BOOL BeginCapture();
  BOOL Ping();
  // On success stores `rate` and applies its capabilities.
  BOOL SetSampleRate(UINT newRate);
  BOOL GetSampleRate(UINT* out);
  BOOL GetRateRange(UINT* low, UINT* high);
  BOOL GetDsdSupport(UINT* out);  // stores 0 on failure
  // 0 unless the device answered exactly 4 bytes.
  BOOL GetExtraLatency(UINT* out);
  BOOL GetStreamError(UINT* out);
  BOOL GetSyncPoint(UINT* out);
  BOOL SetSyncPoint(UINT value);
  // Latencies in samples at the current rate for a buffer of `bufferFrames`.
  BOOL GetLatencies(UINT bufferFrames, UINT* inputLatency, UINT* outputLatency);
  // The 8-bit ASIO name of channel `localIndex` into a 32-byte field.
  // Throws std::out_of_range for an index at or beyond the count and
  // std::invalid_argument for a missing field.
  void GetChannelName(bool isInput, UINT localIndex, char* name, UINT baseIndex);
  void FillSilence();
  // ReadFile of the whole capture block `slot` (0 or 1); ReadFile's result.
  BOOL ReadBuffer(int slot);
  // WriteFile (pacing slot) or WriteFileEx of playback block `slot`; the call's result.
  BOOL WriteBuffer(int slot);
  // WAIT_PERIOD_DONE, WAIT_PERIOD_STOP or WAIT_PERIOD_ERROR.
  int WaitBuffer(int slot, HANDLE stopEvent);
  // The blocks for the copies of the streaming thread; null when not allocated.
  BYTE* CaptureBlock(int slot) const;
  BYTE* PlaybackBlock(int slot) const;
  BOOL CancelIo();
  BOOL GetPowerState(BOOL* powered);

  // Rates: true without a model, false for a model without rows, else one of its rows' rates.
  bool IsRateInModel(UINT candidate) const;
  void QueryRateCaps();
  void ApplyRateCaps();
  bool IsOpen() const { return handle != INVALID_HANDLE_VALUE; }

  HANDLE handle = INVALID_HANDLE_VALUE;
  CRITICAL_SECTION ioctlLock{};
  bool ioctlLockInitialized = false;
  OVERLAPPED ioctlOverlapped{};
  IoSlot slots[4];
  UINT capturePaced = 0;
  UINT rate = DEVICE_DEFAULT_RATE;
  UINT inputCount = 0;
  UINT outputCount = 0;
  UINT sampleBits = 32;
  USHORT dsdMode = 0;
  WCHAR instanceId[260] = {};
  WCHAR description[128] = {};
  const ModelDescriptor* model = nullptr;
  UINT rateMin = 0;
  UINT rateMax = 0;
  std::vector<RateCaps> rateCaps;
  UINT dsdSupport = 0;
  UINT extraLatencyMs = 0;

 private:
  BOOL Configure();
  bool AllocateSlots(UINT frames, UINT bytesPerSample, BOOL hasInput, BOOL hasOutput);
  void FreeSlots();
  int PacingSlot(int slot) const;
};
