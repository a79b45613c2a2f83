// The agent protocol between the mixer ASIO driver and the mixing engine: the
// message records and codes of the function pipe (driver -> engine) and the
// callback pipe (engine -> driver). Little-endian, packed as laid out; both
// sides build from these definitions, nothing on the wire carries a version.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/asio/asio.h"
#include "platform/win32.h"

// Pipe instance parameters (the names are in common/xq_names.h): one
// instance each, byte mode, 1000 ms default time-out.
enum {
  NPA_FUNCTION_PIPE_BUFFER = 256,
  NPA_CALLBACK_PIPE_BUFFER = 512,
  NPA_PIPE_DEFAULT_TIMEOUT = 1000,
};

// 16 characters, no terminator.
#define NPA_MAGIC_FUNCTION "XQ-AGENTfunction"
#define NPA_MAGIC_CALLBACK "XQ-AGENTcallback"
enum { NPA_MAGIC_SIZE = 16 };

enum : uint8_t {
  NPA_KIND_CALLBACK_REQUEST = 10,
  NPA_KIND_CALLBACK_REPLY = 11,
  NPA_KIND_FUNCTION_REQUEST = 12,
  NPA_KIND_FUNCTION_REPLY = 13,
};

enum : uint32_t {
  NPA_FUNCTIONCODE_DISCONNECT = 0xAF00,
  NPA_FUNCTIONCODE_ASIOINIT = 0xAF11,
  NPA_FUNCTIONCODE_ASIOEXIT = 0xAF12,
  NPA_FUNCTIONCODE_ASIOSTART = 0xAF13,
  NPA_FUNCTIONCODE_ASIOSTOP = 0xAF14,
  NPA_FUNCTIONCODE_ASIOGETCHANNELS = 0xAF15,
  NPA_FUNCTIONCODE_ASIOGETLATENCIES = 0xAF16,
  NPA_FUNCTIONCODE_ASIOGETBUFFERSIZE = 0xAF17,
  NPA_FUNCTIONCODE_ASIOCANSAMPLERATE = 0xAF18,
  NPA_FUNCTIONCODE_ASIOGETSAMPLERATE = 0xAF19,
  NPA_FUNCTIONCODE_ASIOSETSAMPLERATE = 0xAF1A,
  NPA_FUNCTIONCODE_ASIOGETCLOCKSOURCES = 0xAF1B,
  NPA_FUNCTIONCODE_ASIOSetClockSource = 0xAF1C,
  NPA_FUNCTIONCODE_ASIOGetSamplePosition = 0xAF1D,
  NPA_FUNCTIONCODE_ASIOGetChannelInfo = 0xAF1E,
  NPA_FUNCTIONCODE_ASIOCreateBuffers = 0xAF1F,
  NPA_FUNCTIONCODE_ASIODisposeBuffers = 0xAF21,
  NPA_FUNCTIONCODE_ASIOOutputReady = 0xAF32,
  NPA_FUNCTIONCODE_ASIOControlPanel = 0xAF33,
  NPA_FUNCTIONCODE_ASIOFuture = 0xAF34,
  NPA_FUNCTIONCODE_FIRST = 0xAF00,
  NPA_FUNCTIONCODE_LAST = 0xAF34,
};

enum : uint32_t {
  NPA_CALLBACK_bufferSwitch = 0xCB11,
  NPA_CALLBACK_bufferSwitchTimeInfo = 0xCB12,
  NPA_CALLBACK_sampleRateDidChange = 0xCB13,
  NPA_CALLBACK_asioMessage = 0xCB14,
};

enum {
  NPA_BODY_BUFFER_MIN = 1024,     // engine's body buffer; only CreateBuffers bodies may be larger
  NPA_MAX_CLOCK_SOURCES = 16,     // records in one GETCLOCKSOURCES request
  NPA_MAX_BUFFER_ENTRIES = 64,    // ASIOBufferInfo entries in one CreateBuffers request
};

#pragma pack(push, 1)

// Arguments and outputs of a call: i32 at 48/52/56/60, a double at 48 or 56,
// or the sample position at 48 and its time stamp at 56.
typedef union NPA_PARAM {
  int32_t i32[4];
  double f64[2];
  struct {
    ASIOSamples samples;
    ASIOTimeStamp stamp;
  } pos;
} NPA_PARAM;

// The 64-byte header of every message on both pipes.
typedef struct NPA_HEADER {
  char magic[NPA_MAGIC_SIZE];
  uint32_t code;
  uint8_t kind;
  uint8_t ptr_size;   // the function-pipe client's pointer size; 0 in callback messages
  uint8_t reserved1[2];
  int32_t body_size;  // body bytes after a function request; its reply body has the same size
  int32_t req_mark;   // 1 in function requests, echoed back
  uint8_t reserved2[8];
  int32_t result;     // ASIOError/ASIOBool of a reply, the host's asioMessage answer of a callback reply
  uint8_t reserved3[4];
  NPA_PARAM param;
} NPA_HEADER;

// The driver information body of ASIOINIT: ASIODriverInfo without sysRef.
typedef struct NPA_DRIVER_INFO {
  int32_t asioVersion;
  int32_t driverVersion;
  char name[32];
  char errorMessage[124];
} NPA_DRIVER_INFO;

// The 256-byte callback message; the time record only in bufferSwitchTimeInfo.
typedef struct NPA_CALLBACK_MSG {
  NPA_HEADER header;
  ASIOTime time;
  uint8_t reserved[44];
} NPA_CALLBACK_MSG;

#pragma pack(pop)

static_assert(sizeof(NPA_PARAM) == 16);
static_assert(sizeof(NPA_HEADER) == 64);
static_assert(offsetof(NPA_HEADER, magic) == 0);
static_assert(offsetof(NPA_HEADER, code) == 16);
static_assert(offsetof(NPA_HEADER, kind) == 20);
static_assert(offsetof(NPA_HEADER, ptr_size) == 21);
static_assert(offsetof(NPA_HEADER, body_size) == 24);
static_assert(offsetof(NPA_HEADER, req_mark) == 28);
static_assert(offsetof(NPA_HEADER, result) == 40);
static_assert(offsetof(NPA_HEADER, param) == 48);
static_assert(offsetof(NPA_HEADER, param.i32[1]) == 52);
static_assert(offsetof(NPA_HEADER, param.f64[1]) == 56);
static_assert(offsetof(NPA_HEADER, param.pos.stamp) == 56);

static_assert(sizeof(NPA_DRIVER_INFO) == 164);
static_assert(offsetof(NPA_DRIVER_INFO, name) == 8);
static_assert(offsetof(NPA_DRIVER_INFO, errorMessage) == 40);
static_assert(offsetof(ASIODriverInfo, sysRef) == sizeof(NPA_DRIVER_INFO));

static_assert(sizeof(NPA_CALLBACK_MSG) == 256);
static_assert(offsetof(NPA_CALLBACK_MSG, time) == 64);
static_assert(offsetof(NPA_CALLBACK_MSG, reserved) == 212);

// Body records that keep their published layout on every pointer size.
static_assert(sizeof(ASIOClockSource) == 48 && sizeof(ASIOChannelInfo) == 52);

// Bytes of one ASIOBufferInfo entry in a CreateBuffers body from a client of
// this pointer size: isInput, channelNum, then two pointers.
constexpr int32_t npa_buffer_info_size(uint8_t ptr_size) { return 8 + 2 * ptr_size; }
static_assert(npa_buffer_info_size(sizeof(void*)) == sizeof(ASIOBufferInfo));

// A request header: zeros, then magic, code, kind 12, this build's pointer size, req_mark 1.
void npa_init_request(NPA_HEADER* h, uint32_t code);
// A callback message: 256 zero bytes, then magic, code and kind 10.
void npa_init_callback(NPA_CALLBACK_MSG* m, uint32_t code);

bool npa_is_function_magic(const NPA_HEADER* h);
bool npa_is_callback_magic(const NPA_HEADER* h);

// Codes the engine carries out (every other code of 0xAF00..0xAF34 is dropped).
bool npa_function_code_served(uint32_t code);
// Served codes that get a reply (DISCONNECT and OutputReady do not).
bool npa_function_code_answered(uint32_t code);
// Future selectors whose parameter record travels as a body.
bool npa_future_has_body(int32_t selector);

bool npa_callback_code_known(uint32_t code);
// Callbacks answered with the whole message back (kind 11).
bool npa_callback_code_answered(uint32_t code);
