// A classic event-tracing provider and its trace points, one implementation
// for every library of the package that traces.
//
// Every trace point is a binary record: a message GUID that names the source
// file (the control GUID with the file's id in its last byte), a message
// number (the source line) and the raw bytes of its arguments. Nothing is
// formatted inside the library. A trace point costs one test of the enable
// state while the provider is not enabled; it may be used on any thread, but
// not once per period on a streaming path.
#pragma once

#include <atomic>
#include <cstddef>
#include <type_traits>

#include "platform/win32.h"

// A process-wide control block. `linked` names another block whose enable
// state this one shares (null: its own). The control callback writes the
// enable state on the system's thread while trace points read it, hence atomics.
struct TraceControlBlock {
  TRACEHANDLE registration;
  std::atomic<TRACEHANDLE> logger;
  std::atomic<UCHAR> level;
  std::atomic<ULONG> flags;
  std::atomic<BOOL> present;  // FALSE until registration and again after it: nothing is traced
  TraceControlBlock* linked;
};

// The trace controller's requests for the block `context` (or `fallback` when
// the context is null): WMI_ENABLE_EVENTS takes the logger handle, level and
// flags from the buffer; WMI_DISABLE_EVENTS clears them; anything else answers
// ERROR_INVALID_PARAMETER and changes nothing. The buffer size becomes 0.
ULONG TraceControlRequest(TraceControlBlock* fallback, WMIDPREQUESTCODE requestCode, PVOID context, ULONG* bufferSize,
                          PVOID buffer);

class TraceProvider {
 public:
  // `callback` is the provider's control callback (it calls TraceControlRequest
  // with `block`). Constant-initialised, so usable from static constructors.
  constexpr TraceProvider(const GUID& controlGuid, TraceControlBlock& block, WMIDPREQUEST callback)
      : guid_(controlGuid), block_(block), callback_(callback) {}
  TraceProvider(const TraceProvider&) = delete;
  TraceProvider& operator=(const TraceProvider&) = delete;

  // Registers the provider (RegisterTraceGuidsW with the callback, the block as
  // context, the control GUID and one registration entry). Calls are counted:
  // it stays registered until the last matching Unregister. A failed
  // registration leaves the library running without tracing.
  void Register();
  // Unregisters on the last matching call and marks the block absent.
  void Unregister();
  // True when a record of `level` would be written: the block is present, bit 0
  // of the enable flags is set and the enable level is at least `level`.
  bool LevelEnabled(UCHAR level) const;
  // Writes one record; `args`/`sizes` hold `count` arguments (count <= 8).
  void Record(UCHAR file, USHORT number, const void* const* args, const SIZE_T* sizes, int count) const;

  const GUID& controlGuid() const { return guid_; }
  TraceControlBlock& block() const { return block_; }

 private:
  const TraceControlBlock& enableState() const { return block_.linked ? *block_.linked : block_; }

  const GUID& guid_;
  TraceControlBlock& block_;
  WMIDPREQUEST callback_;
  LONG registrations_ = 0;
};

namespace trace_detail {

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
inline void Trace(const TraceProvider& provider, UCHAR file, USHORT number, const A&... a) {
  static_assert(sizeof...(A) <= 8, "at most 8 trace arguments");
  Arg list[sizeof...(A) + 1] = {MakeArg(a)..., {nullptr, 0}};
  const void* data[sizeof...(A) + 1] = {};
  SIZE_T sizes[sizeof...(A) + 1] = {};
  for (size_t i = 0; i < sizeof...(A); ++i) {
    data[i] = list[i].data;
    sizes[i] = list[i].size;
  }
  provider.Record(file, number, data, sizes, static_cast<int>(sizeof...(A)));
}

}  // namespace trace_detail

// One trace point of `provider` in the source file `file`: level
// (TRACE_LEVEL_ERROR, _WARNING, _INFORMATION, _VERBOSE) and up to 8 arguments
// (plain values, or narrow or wide strings). Each library wraps it in its own macro.
#define XQ_TRACE_POINT(provider, file, level, ...)                                            \
  do {                                                                                        \
    if ((provider).LevelEnabled(level))                                                       \
      ::trace_detail::Trace((provider), (file), (USHORT)__LINE__ __VA_OPT__(, ) __VA_ARGS__); \
  } while (0)
