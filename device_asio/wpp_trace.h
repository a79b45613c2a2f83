// The driver's trace provider and its trace points.
//
// Every trace point is a binary record: a message GUID that names the source
// file, a message number (the source line) and the raw bytes of its
// arguments. Nothing is formatted inside the library. A trace point costs one
// test of the enable state while the provider is not enabled; it may be used
// on any thread, but not once per period on the streaming path.
//
// Usage in a source file:
//   DRV_TRACE_FILE(DRV_TRACE_FILE_DEVICE_CHANNEL);
//   ...
//   DRV_TRACE(TRACE_LEVEL_ERROR, code, GetLastError());
#pragma once

#include <atomic>
#include <cstddef>
#include <type_traits>

#include "platform/win32.h"

// The process-wide control block. `linked` names another block whose enable
// state this one shares (null: its own). The control callback writes the
// enable state on the system's thread while trace points read it, hence atomics.
struct WppControlBlock {
  TRACEHANDLE registration;
  std::atomic<TRACEHANDLE> logger;
  std::atomic<UCHAR> level;
  std::atomic<ULONG> flags;
  std::atomic<BOOL> present;  // FALSE until WppInit and again after WppCleanup: nothing is traced
  WppControlBlock* linked;
};

extern WppControlBlock g_WppControl;

// Registers the provider (RegisterTraceGuidsW with WppControlCallback, the
// control GUID and one registration entry). A failure leaves the driver
// running without tracing. Nested calls are counted: the provider stays
// registered until the last matching WppCleanup.
void WppInit(LPCWSTR providerName);
// Unregisters the provider and marks the block absent.
void WppCleanup();
// The trace controller's requests: WMI_ENABLE_EVENTS takes the logger handle,
// level and flags from the buffer; WMI_DISABLE_EVENTS clears them; anything
// else answers ERROR_INVALID_PARAMETER and changes nothing.
ULONG WINAPI WppControlCallback(WMIDPREQUESTCODE requestCode, PVOID context, ULONG* bufferSize, PVOID buffer);

// True when a record of `level` would be written: the block is present, bit 0
// of the enable flags is set and the enable level is at least `level`.
bool WppLevelEnabled(UCHAR level);

// Source files that trace, one message GUID each.
enum DrvTraceFile : UCHAR {
  DRV_TRACE_FILE_DLL = 1,
  DRV_TRACE_FILE_REG_UTIL = 2,
  DRV_TRACE_FILE_DEVICE_LIST = 3,
  DRV_TRACE_FILE_DEVICE_CHANNEL = 4,
  DRV_TRACE_FILE_DEVICE_FACADE = 5,
  DRV_TRACE_FILE_CONTROL_PANEL = 6,
  DRV_TRACE_FILE_SETTINGS_WATCH = 7,
  // Host-facing half.
  DRV_TRACE_FILE_DRIVER = 16,
  DRV_TRACE_FILE_OWNER_WINDOW = 17,
  DRV_TRACE_FILE_BUFFERS = 18,
  DRV_TRACE_FILE_STREAMING = 19,
  DRV_TRACE_FILE_OTHER = 31,
};

// Writes one record. `args`/`sizes` hold `count` arguments (count <= 8).
void WppTraceRecord(UCHAR level, UCHAR file, USHORT number, const void* const* args, const SIZE_T* sizes, int count);

namespace wpp_detail {

template <typename C>
inline SIZE_T TextBytes(const C* s, SIZE_T limit) {
  SIZE_T n = 0;
  while (n + 1 < limit && s[n]) ++n;
  return (n + 1) * sizeof(C);  // the terminator included (or the last character of a full field)
}

struct Arg {
  const void* data;
  SIZE_T size;
};

inline Arg MakeArg(const WCHAR* s) {
  static const WCHAR empty[1] = {0};
  return s ? Arg{s, TextBytes(s, 1024)} : Arg{empty, sizeof empty};
}
inline Arg MakeArg(WCHAR* s) { return MakeArg(static_cast<const WCHAR*>(s)); }
inline Arg MakeArg(const char* s) {
  static const char empty[1] = {0};
  return s ? Arg{s, TextBytes(s, 1024)} : Arg{empty, sizeof empty};
}
inline Arg MakeArg(char* s) { return MakeArg(static_cast<const char*>(s)); }
// Character fields: never read past the field.
template <size_t N>
inline Arg MakeArg(const WCHAR (&s)[N]) {
  return Arg{s, TextBytes(s, N)};
}
template <size_t N>
inline Arg MakeArg(const char (&s)[N]) {
  return Arg{s, TextBytes(s, N)};
}
template <typename T>
inline Arg MakeArg(const T& v) {
  static_assert(std::is_trivially_copyable_v<T> && !std::is_pointer_v<T>,
                "trace arguments are plain values or strings");
  return {&v, sizeof(T)};
}

template <typename... A>
inline void Trace(UCHAR level, UCHAR file, USHORT number, const A&... a) {
  static_assert(sizeof...(A) <= 8, "at most 8 trace arguments");
  Arg list[sizeof...(A) + 1] = {MakeArg(a)..., {nullptr, 0}};
  const void* data[sizeof...(A) + 1] = {};
  SIZE_T sizes[sizeof...(A) + 1] = {};
  for (size_t i = 0; i < sizeof...(A); ++i) {
    data[i] = list[i].data;
    sizes[i] = list[i].size;
  }
  WppTraceRecord(level, file, number, data, sizes, static_cast<int>(sizeof...(A)));
}

}  // namespace wpp_detail

// Names the source file's message GUID; once per file, before its trace points.
#define DRV_TRACE_FILE(id) static constexpr UCHAR kDrvTraceFileId = (id)

// One trace point: level (TRACE_LEVEL_ERROR, _WARNING, _INFORMATION, _VERBOSE)
// and up to 8 arguments (plain values, or narrow or wide strings).
#define DRV_TRACE(level, ...)                                                                            \
  do {                                                                                                   \
    if (WppLevelEnabled(level))                                                                          \
      ::wpp_detail::Trace((UCHAR)(level), kDrvTraceFileId, (USHORT)__LINE__ __VA_OPT__(, ) __VA_ARGS__); \
  } while (0)

#define DRV_TRACE_ERROR(...) DRV_TRACE(TRACE_LEVEL_ERROR __VA_OPT__(, ) __VA_ARGS__)
#define DRV_TRACE_WARNING(...) DRV_TRACE(TRACE_LEVEL_WARNING __VA_OPT__(, ) __VA_ARGS__)
#define DRV_TRACE_INFO(...) DRV_TRACE(TRACE_LEVEL_INFORMATION __VA_OPT__(, ) __VA_ARGS__)
#define DRV_TRACE_VERBOSE(...) DRV_TRACE(TRACE_LEVEL_VERBOSE __VA_OPT__(, ) __VA_ARGS__)
