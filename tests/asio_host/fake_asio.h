// The fake ASIO driver of the host tests (xqfakeasio.dll): what a test needs to
// register it, script it and read its call log.
//
// It serves two driver classes ("XQ Fake ASIO" and "XQ Fake ASIO 2"; its
// DllRegisterServer registers the first) and reads its settings from HKCU
// kConfigKey when an object is created:
//   inputs, outputs        DWORD, channel counts (4, 4)
//   buffer_size            DWORD, preferred buffer size (256); any size 16..8192 is taken
//   rate                   DWORD, sample rate at creation (48000); 44100, 48000, 88200, 96000 offered
//   sample_type            DWORD, ASIO sample type of every channel (18, ASIOSTInt32LSB)
//   extra_latency          DWORD, output latency beyond one buffer (32); input latency is one buffer
//   loopback               DWORD, input i plays output i back (1)
//   reset_after            DWORD, asks for a reset after that many periods (0: never)
//   drop_at                DWORD, skips that period: no callback, the position moves on (0: never)
//   answers                REG_SZ "method=value,...": those methods answer the value and do nothing
//   error_text             REG_SZ, what getErrorMessage gives after a scripted failure
//   thread_probe           DWORD, 1: future() takes a ThreadProbe (below)
//
// While running it calls the host's buffer switch from its own thread once per
// period, paced by the clock. With loopback, an output sample that the host
// hands over in the period at sample position P (outputReady called in the
// callback) comes back on the input at position P + input + output latency; a
// half handed over without outputReady is taken one period later.
#pragma once

#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

#include "platform/win32.h"

namespace xqt::fake {

constexpr char kName[] = "XQ Fake ASIO";
constexpr char kName2[] = "XQ Fake ASIO 2";
constexpr int32_t kVersion = 3;
inline constexpr WCHAR kFileName[] = WSTR("xqfakeasio.dll");
inline constexpr WCHAR kConfigKey[] = WSTR("Software\\XQ Test\\Fake ASIO");  // under HKCU

inline constexpr CLSID kClsid = {0x3A6F0C51, 0x7B2E, 0x4D19, {0x9C, 0x41, 0x5E, 0x8A, 0x20, 0x6D, 0xB3, 0x01}};
inline constexpr CLSID kClsid2 = {0x3A6F0C51, 0x7B2E, 0x4D19, {0x9C, 0x41, 0x5E, 0x8A, 0x20, 0x6D, 0xB3, 0x02}};
inline constexpr WCHAR kClsidText[] = WSTR("{3A6F0C51-7B2E-4D19-9C41-5E8A206DB301}");
inline constexpr WCHAR kClsid2Text[] = WSTR("{3A6F0C51-7B2E-4D19-9C41-5E8A206DB302}");

// Exports for tests that load the library themselves.
// The call log, one line per call made from a thread other than the driver's
// own ("create NAME", "init", "canSampleRate 44100", ..., "release NAME");
// copies as much as fits with a terminator and returns the full length.
typedef int (*CallLogFn)(char* out, int size);
constexpr char kCallLog[] = "XqFakeAsio_CallLog";
typedef void (*ClearLogFn)();
constexpr char kClearLog[] = "XqFakeAsio_ClearLog";
// The call log's lines, read through the library's export.
inline std::vector<std::string> call_log_lines(CallLogFn call_log) {
  std::string text(static_cast<size_t>(call_log(nullptr, 0)) + 1, '\0');
  call_log(text.data(), static_cast<int>(text.size()));
  std::vector<std::string> lines;
  std::istringstream in(text.c_str());
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}
// A test's probe of the thread that calls future(): with thread_probe set,
// future(kAsioGetIoFormat, body) with a body that starts with this record calls `fn(ctx)` on the
// calling thread first thing and answers ASE_SUCCESS (the body travels through
// the engine's function pipe when the test is the engine's client too).
struct ThreadProbe {
  int32_t format_type = 0;
  char tag[8] = {'x', 'q', 'p', 'r', 'o', 'b', 'e', 0};
  void (*fn)(void* ctx) = nullptr;
  void* ctx = nullptr;
};

// Driver objects alive now.
typedef LONG (*LiveObjectsFn)();
constexpr char kLiveObjects[] = "XqFakeAsio_LiveObjects";

}  // namespace xqt::fake
