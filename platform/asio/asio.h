// The ASIO driver interface: records, constants and the IASIO interface, laid
// out as the published Windows ABI gives them. ASIO's `long` is 32-bit there
// (LLP64), so every such field is int32_t/uint32_t here; records use 4-byte
// packing.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/win32.h"

#pragma pack(push, 4)

typedef int32_t ASIOBool;
enum { ASIOFalse = 0, ASIOTrue = 1 };

typedef int32_t ASIOError;
enum {
  ASE_OK = 0,                    // plain success
  ASE_SUCCESS = 0x3f4847a0,      // answer of future() for a supported selector
  ASE_NotPresent = -1000,        // hardware input or output is not present or available
  ASE_HWMalfunction = -999,      // hardware is malfunctioning
  ASE_InvalidParameter = -998,   // input parameter invalid
  ASE_InvalidMode = -997,        // hardware is in a bad mode or used in a bad mode
  ASE_SPNotAdvancing = -996,     // hardware is not running when sample position is inquired
  ASE_NoClock = -995,            // sample clock or rate cannot be determined or is not present
  ASE_NoMemory = -994            // not enough memory to complete the request
};

typedef double ASIOSampleRate;

// 64-bit sample counts and nanosecond time stamps as two 32-bit halves.
typedef struct ASIOSamples {
  uint32_t hi;
  uint32_t lo;
} ASIOSamples;

typedef struct ASIOTimeStamp {
  uint32_t hi;
  uint32_t lo;
} ASIOTimeStamp;

typedef int32_t ASIOSampleType;
enum {
  ASIOSTInt16MSB = 0,
  ASIOSTInt24MSB = 1,  // packed 24 bits
  ASIOSTInt32MSB = 2,
  ASIOSTFloat32MSB = 3,  // IEEE 754 32-bit float
  ASIOSTFloat64MSB = 4,  // IEEE 754 64-bit double float
  // 32-bit containers with the sample aligned at the low end
  ASIOSTInt32MSB16 = 8,
  ASIOSTInt32MSB18 = 9,
  ASIOSTInt32MSB20 = 10,
  ASIOSTInt32MSB24 = 11,

  ASIOSTInt16LSB = 16,
  ASIOSTInt24LSB = 17,
  ASIOSTInt32LSB = 18,
  ASIOSTFloat32LSB = 19,
  ASIOSTFloat64LSB = 20,
  ASIOSTInt32LSB16 = 24,
  ASIOSTInt32LSB18 = 25,
  ASIOSTInt32LSB20 = 26,
  ASIOSTInt32LSB24 = 27,

  // DSD: 1 bit per sample, 8 samples per byte, first sample in the least or most significant bit
  ASIOSTDSDInt8LSB1 = 32,
  ASIOSTDSDInt8MSB1 = 33,
  ASIOSTDSDInt8NER8 = 40,  // 1 sample per byte, 8 bits used

  ASIOSTLastEntry
};

typedef struct ASIODriverInfo {
  int32_t asioVersion;     // in: the host's ASIO version
  int32_t driverVersion;   // out
  char name[32];           // out
  char errorMessage[124];  // out
  void* sysRef;            // in: the host's window handle on Windows
} ASIODriverInfo;

typedef struct ASIOClockSource {
  int32_t index;              // as used by setClockSource
  int32_t associatedChannel;  // first channel of an associated group, -1 for none
  int32_t associatedGroup;    // -1 for none
  ASIOBool isCurrentSource;
  char name[32];
} ASIOClockSource;

typedef struct ASIOChannelInfo {
  int32_t channel;       // in: channel index
  ASIOBool isInput;      // in
  ASIOBool isActive;     // out
  int32_t channelGroup;  // out
  ASIOSampleType type;   // out
  char name[32];         // out
} ASIOChannelInfo;

typedef struct ASIOBufferInfo {
  ASIOBool isInput;    // in
  int32_t channelNum;  // in
  void* buffers[2];    // out: the two halves of the double buffer
} ASIOBufferInfo;

// Time information flags (AsioTimeInfo::flags).
enum AsioTimeInfoFlags {
  kSystemTimeValid = 1,
  kSamplePositionValid = 1 << 1,
  kSampleRateValid = 1 << 2,
  kSpeedValid = 1 << 3,
  kSampleRateChanged = 1 << 4,
  kClockSourceChanged = 1 << 5
};

typedef struct AsioTimeInfo {
  double speed;                 // absolute speed (1. = nominal)
  ASIOTimeStamp systemTime;     // system time of the buffer switch, nanoseconds
  ASIOSamples samplePosition;
  ASIOSampleRate sampleRate;    // current rate, unsigned
  uint32_t flags;               // AsioTimeInfoFlags
  char reserved[12];
} AsioTimeInfo;

// Time code flags (ASIOTimeCode::flags).
enum ASIOTimeCodeFlags {
  kTcValid = 1,
  kTcRunning = 1 << 1,
  kTcReverse = 1 << 2,
  kTcOnspeed = 1 << 3,
  kTcStill = 1 << 4,
  kTcSpeedValid = 1 << 8
};

typedef struct ASIOTimeCode {
  double speed;                 // speed relation (fraction of nominal speed)
  ASIOSamples timeCodeSamples;  // time in samples
  uint32_t flags;               // ASIOTimeCodeFlags
  char future[64];
} ASIOTimeCode;

typedef struct ASIOTime {
  int32_t reserved[4];    // must be 0
  struct AsioTimeInfo timeInfo;
  struct ASIOTimeCode timeCode;
} ASIOTime;

typedef struct ASIOCallbacks {
  void (*bufferSwitch)(int32_t doubleBufferIndex, ASIOBool directProcess);
  void (*sampleRateDidChange)(ASIOSampleRate sRate);
  int32_t (*asioMessage)(int32_t selector, int32_t value, void* message, double* opt);
  ASIOTime* (*bufferSwitchTimeInfo)(ASIOTime* params, int32_t doubleBufferIndex, ASIOBool directProcess);
} ASIOCallbacks;

// Selectors of ASIOCallbacks::asioMessage.
enum {
  kAsioSelectorSupported = 1,  // value: the selector asked about
  kAsioEngineVersion,          // 2: host's ASIO version, 2 or higher
  kAsioResetRequest,           // 3: the driver asks the host for a full reset
  kAsioBufferSizeChange,       // 4: value: new buffer size
  kAsioResyncRequest,          // 5: samples were lost
  kAsioLatenciesChanged,       // 6
  kAsioSupportsTimeInfo,       // 7: bufferSwitchTimeInfo is supported
  kAsioSupportsTimeCode,       // 8
  kAsioMMCCommand,             // 9: value: the command, message: the MMC text
  kAsioSupportsInputMonitor,   // 10
  kAsioSupportsInputGain,      // 11
  kAsioSupportsInputMeter,     // 12
  kAsioSupportsOutputGain,     // 13
  kAsioSupportsOutputMeter,    // 14
  kAsioOverload,               // 15: the driver detected an overload
  kAsioNumMessageSelectors
};

// Selectors of IASIO::future.
enum {
  kAsioEnableTimeCodeRead = 1,
  kAsioDisableTimeCodeRead,   // 2
  kAsioSetInputMonitor,       // 3: ASIOInputMonitor*
  kAsioTransport,             // 4: ASIOTransportParameters*
  kAsioSetInputGain,          // 5: ASIOChannelControls*
  kAsioGetInputMeter,         // 6: ASIOChannelControls*
  kAsioSetOutputGain,         // 7: ASIOChannelControls*
  kAsioGetOutputMeter,        // 8: ASIOChannelControls*
  kAsioCanInputMonitor,       // 9
  kAsioCanTimeInfo,           // 10
  kAsioCanTimeCode,           // 11
  kAsioCanTransport,          // 12
  kAsioCanInputGain,          // 13
  kAsioCanInputMeter,         // 14
  kAsioCanOutputGain,         // 15
  kAsioCanOutputMeter,        // 16
  kAsioOptionalOne,           // 17

  kAsioSetIoFormat = 0x23111961,              // ASIOIoFormat*
  kAsioGetIoFormat = 0x23111983,              // ASIOIoFormat*
  kAsioCanDoIoFormat = 0x23112004,            // ASIOIoFormat*
  kAsioCanReportOverload = 0x24042012,        // the driver sends kAsioOverload
  kAsioGetInternalBufferSamples = 0x25042012, // ASIOInternalBufferInfo*
  kAsioSupportsInputResampling = 0x26092017   // int32_t*: 1 when input resampling is active
};

typedef struct ASIOInputMonitor {
  int32_t input;   // this input was set to monitor (or off), -1: all
  int32_t output;  // suggested output for monitoring the input
  int32_t gain;    // 0 .. 0x7fffffff (-inf .. +12 dB)
  ASIOBool state;  // on or off
  int32_t pan;     // 0 = left .. 0x7fffffff = right
} ASIOInputMonitor;

typedef struct ASIOChannelControls {
  int32_t channel;
  ASIOBool isInput;
  int32_t gain;   // 0 .. 0x7fffffff (-inf .. +12 dB)
  int32_t meter;  // 0 .. 0x7fffffff (-inf .. +12 dB)
  char future[32];
} ASIOChannelControls;

typedef struct ASIOTransportParameters {
  int32_t command;  // kTransStart ...
  ASIOSamples samplePosition;
  int32_t track;
  int32_t trackSwitches[16];  // 512 tracks, one bit each
  char future[64];
} ASIOTransportParameters;

enum {
  kTransStart = 1,
  kTransStop,
  kTransLocate,     // to samplePosition
  kTransPunchIn,
  kTransPunchOut,
  kTransArmOn,      // track
  kTransArmOff,     // track
  kTransMonitorOn,  // track
  kTransMonitorOff, // track
  kTransArm,        // trackSwitches
  kTransMonitor     // trackSwitches
};

typedef int32_t ASIOIoFormatType;
enum { kASIOFormatInvalid = -1, kASIOPCMFormat = 0, kASIODSDFormat = 1 };

typedef struct ASIOIoFormat {
  ASIOIoFormatType FormatType;
  char future[512 - sizeof(ASIOIoFormatType)];
} ASIOIoFormat;

typedef struct ASIOInternalBufferInfo {
  int32_t inputSamples;   // size of the driver's internal input buffering, in samples
  int32_t outputSamples;  // size of the driver's internal output buffering, in samples
} ASIOInternalBufferInfo;

#pragma pack(pop)

// The driver object's interface. Its methods use the compiler's default member
// calling convention, not STDMETHODCALLTYPE, as the published interface does;
// the interface id of a driver is its class id.
struct IASIO : public IUnknown {
  virtual ASIOBool init(void* sysHandle) = 0;
  virtual void getDriverName(char* name) = 0;  // at most 32 bytes with the terminator
  virtual int32_t getDriverVersion() = 0;
  virtual void getErrorMessage(char* string) = 0;  // at most 124 bytes with the terminator
  virtual ASIOError start() = 0;
  virtual ASIOError stop() = 0;
  virtual ASIOError getChannels(int32_t* numInputChannels, int32_t* numOutputChannels) = 0;
  virtual ASIOError getLatencies(int32_t* inputLatency, int32_t* outputLatency) = 0;
  virtual ASIOError getBufferSize(int32_t* minSize, int32_t* maxSize, int32_t* preferredSize,
                                  int32_t* granularity) = 0;
  virtual ASIOError canSampleRate(ASIOSampleRate sampleRate) = 0;
  virtual ASIOError getSampleRate(ASIOSampleRate* sampleRate) = 0;
  virtual ASIOError setSampleRate(ASIOSampleRate sampleRate) = 0;
  virtual ASIOError getClockSources(ASIOClockSource* clocks, int32_t* numSources) = 0;
  virtual ASIOError setClockSource(int32_t reference) = 0;
  virtual ASIOError getSamplePosition(ASIOSamples* sPos, ASIOTimeStamp* tStamp) = 0;
  virtual ASIOError getChannelInfo(ASIOChannelInfo* info) = 0;
  virtual ASIOError createBuffers(ASIOBufferInfo* bufferInfos, int32_t numChannels, int32_t bufferSize,
                                  ASIOCallbacks* callbacks) = 0;
  virtual ASIOError disposeBuffers() = 0;
  virtual ASIOError controlPanel() = 0;
  virtual ASIOError future(int32_t selector, void* opt) = 0;
  virtual ASIOError outputReady() = 0;
};

// Layout checks: the sizes hold for 32- and 64-bit builds alike.
#define XQ_ASIO_PTR sizeof(void*)
static_assert(sizeof(ASIOBool) == 4 && sizeof(ASIOError) == 4 && sizeof(ASIOSampleType) == 4);
static_assert(sizeof(ASIOSampleRate) == 8);
static_assert(sizeof(ASIOSamples) == 8 && offsetof(ASIOSamples, hi) == 0 && offsetof(ASIOSamples, lo) == 4);
static_assert(sizeof(ASIOTimeStamp) == 8 && offsetof(ASIOTimeStamp, hi) == 0 && offsetof(ASIOTimeStamp, lo) == 4);

static_assert(offsetof(ASIODriverInfo, asioVersion) == 0);
static_assert(offsetof(ASIODriverInfo, driverVersion) == 4);
static_assert(offsetof(ASIODriverInfo, name) == 8);
static_assert(offsetof(ASIODriverInfo, errorMessage) == 40);
static_assert(offsetof(ASIODriverInfo, sysRef) == 164);
static_assert(sizeof(ASIODriverInfo) == 164 + XQ_ASIO_PTR);

static_assert(offsetof(ASIOClockSource, index) == 0);
static_assert(offsetof(ASIOClockSource, associatedChannel) == 4);
static_assert(offsetof(ASIOClockSource, associatedGroup) == 8);
static_assert(offsetof(ASIOClockSource, isCurrentSource) == 12);
static_assert(offsetof(ASIOClockSource, name) == 16);
static_assert(sizeof(ASIOClockSource) == 48);

static_assert(offsetof(ASIOChannelInfo, channel) == 0);
static_assert(offsetof(ASIOChannelInfo, isInput) == 4);
static_assert(offsetof(ASIOChannelInfo, isActive) == 8);
static_assert(offsetof(ASIOChannelInfo, channelGroup) == 12);
static_assert(offsetof(ASIOChannelInfo, type) == 16);
static_assert(offsetof(ASIOChannelInfo, name) == 20);
static_assert(sizeof(ASIOChannelInfo) == 52);

static_assert(offsetof(ASIOBufferInfo, isInput) == 0);
static_assert(offsetof(ASIOBufferInfo, channelNum) == 4);
static_assert(offsetof(ASIOBufferInfo, buffers) == 8);
static_assert(sizeof(ASIOBufferInfo) == 8 + 2 * XQ_ASIO_PTR);

static_assert(offsetof(AsioTimeInfo, speed) == 0);
static_assert(offsetof(AsioTimeInfo, systemTime) == 8);
static_assert(offsetof(AsioTimeInfo, samplePosition) == 16);
static_assert(offsetof(AsioTimeInfo, sampleRate) == 24);
static_assert(offsetof(AsioTimeInfo, flags) == 32);
static_assert(offsetof(AsioTimeInfo, reserved) == 36);
static_assert(sizeof(AsioTimeInfo) == 48);

static_assert(offsetof(ASIOTimeCode, speed) == 0);
static_assert(offsetof(ASIOTimeCode, timeCodeSamples) == 8);
static_assert(offsetof(ASIOTimeCode, flags) == 16);
static_assert(offsetof(ASIOTimeCode, future) == 20);
static_assert(sizeof(ASIOTimeCode) == 84);

static_assert(offsetof(ASIOTime, reserved) == 0);
static_assert(offsetof(ASIOTime, timeInfo) == 16);
static_assert(offsetof(ASIOTime, timeCode) == 64);
static_assert(sizeof(ASIOTime) == 148);

static_assert(offsetof(ASIOCallbacks, bufferSwitch) == 0);
static_assert(offsetof(ASIOCallbacks, sampleRateDidChange) == XQ_ASIO_PTR);
static_assert(offsetof(ASIOCallbacks, asioMessage) == 2 * XQ_ASIO_PTR);
static_assert(offsetof(ASIOCallbacks, bufferSwitchTimeInfo) == 3 * XQ_ASIO_PTR);
static_assert(sizeof(ASIOCallbacks) == 4 * XQ_ASIO_PTR);

static_assert(sizeof(ASIOInputMonitor) == 20);
static_assert(offsetof(ASIOInputMonitor, pan) == 16);
static_assert(sizeof(ASIOChannelControls) == 48);
static_assert(offsetof(ASIOChannelControls, future) == 16);
static_assert(offsetof(ASIOTransportParameters, samplePosition) == 4);
static_assert(offsetof(ASIOTransportParameters, track) == 12);
static_assert(offsetof(ASIOTransportParameters, trackSwitches) == 16);
static_assert(offsetof(ASIOTransportParameters, future) == 80);
static_assert(sizeof(ASIOTransportParameters) == 144);

static_assert(offsetof(ASIOIoFormat, FormatType) == 0);
static_assert(offsetof(ASIOIoFormat, future) == 4);
static_assert(sizeof(ASIOIoFormat) == 512);
static_assert(sizeof(ASIOInternalBufferInfo) == 8);
#undef XQ_ASIO_PTR
