// The library's trace provider "Sevrin_XQ_Lark_Wren_devparam" (classic event
// tracing). A trace point writes one binary record: a message GUID naming the
// source file, the source line as message number, and its arguments' raw
// bytes. Nothing is written unless a trace controller enabled the provider
// with flag bit 0 and at least the point's level.
#pragma once

#include <type_traits>

#include "platform/win32.h"

// {62AF8822-C52E-40D6-A7CF-AA829E5DEF56}
extern const GUID DEVPARAM_TRACE_CONTROL_GUID;
#define DEVPARAM_TRACE_PROVIDER_NAME WSTR("Sevrin_XQ_Lark_Wren_devparam")

void DevparamTraceInit();
void DevparamTraceCleanup();
bool DevparamTraceEnabled(UCHAR level);
void DevparamTraceRecord(UCHAR file, USHORT line, const void* const* data, const SIZE_T* sizes, int count);

enum DevparamTraceFile : UCHAR {
  DEVPARAM_TRACE_FILE_VENDOR_REQUEST = 1,
  DEVPARAM_TRACE_FILE_DEV_INFO = 2,
  DEVPARAM_TRACE_FILE_SAMPLE_RATE = 3,
  DEVPARAM_TRACE_FILE_SETTINGS = 4,
  DEVPARAM_TRACE_FILE_APP = 5,
  DEVPARAM_TRACE_FILE_EXPORTS = 6,
};

namespace devparam_trace {

struct Arg {
  const void* data;
  SIZE_T size;
};

// Wide text up to its terminator (at most the field's size), or a plain value.
template <size_t N>
inline Arg MakeArg(const WCHAR (&s)[N]) {
  SIZE_T n = 0;
  while (n + 1 < N && s[n]) ++n;
  return {s, (n + 1) * sizeof(WCHAR)};
}
template <typename T>
inline Arg MakeArg(const T& v) {
  static_assert(std::is_trivially_copyable_v<T> && !std::is_pointer_v<T>, "trace plain values or character fields");
  return {&v, sizeof(T)};
}

template <typename... A>
inline void Trace(UCHAR file, USHORT line, const A&... a) {
  static_assert(sizeof...(A) <= 4, "at most 4 trace arguments");
  const Arg list[sizeof...(A) + 1] = {MakeArg(a)..., {nullptr, 0}};
  const void* data[sizeof...(A) + 1];
  SIZE_T sizes[sizeof...(A) + 1];
  for (size_t i = 0; i < sizeof...(A); ++i) {
    data[i] = list[i].data;
    sizes[i] = list[i].size;
  }
  DevparamTraceRecord(file, line, data, sizes, static_cast<int>(sizeof...(A)));
}

}  // namespace devparam_trace

#define DEVPARAM_TRACE_FILE(id) static constexpr UCHAR kDevparamTraceFile = (id)

#define DEVPARAM_TRACE(level, ...)                                                              \
  do {                                                                                          \
    if (DevparamTraceEnabled(level))                                                            \
      ::devparam_trace::Trace(kDevparamTraceFile, (USHORT)__LINE__ __VA_OPT__(, ) __VA_ARGS__); \
  } while (0)

#define DEVPARAM_TRACE_ERROR(...) DEVPARAM_TRACE(TRACE_LEVEL_ERROR __VA_OPT__(, ) __VA_ARGS__)
#define DEVPARAM_TRACE_INFO(...) DEVPARAM_TRACE(TRACE_LEVEL_INFORMATION __VA_OPT__(, ) __VA_ARGS__)
