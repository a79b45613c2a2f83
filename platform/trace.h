// Event tracing, classic providers: registration with a control callback, the
// enable state a trace controller hands out, and trace records.
#pragma once

#include <cstdarg>
#include <string>

#include "platform/wintypes.h"

typedef uint64_t ULONG64;
typedef ULONG64 TRACEHANDLE, *PTRACEHANDLE;


#define TRACE_LEVEL_NONE 0
#define TRACE_LEVEL_CRITICAL 1
#define TRACE_LEVEL_FATAL 1
#define TRACE_LEVEL_ERROR 2
#define TRACE_LEVEL_WARNING 3
#define TRACE_LEVEL_INFORMATION 4
#define TRACE_LEVEL_VERBOSE 5

#define TRACE_MESSAGE_SEQUENCE 1
#define TRACE_MESSAGE_GUID 2
#define TRACE_MESSAGE_COMPONENTID 4
#define TRACE_MESSAGE_TIMESTAMP 8
#define TRACE_MESSAGE_SYSTEMINFO 16

typedef enum {
  WMI_GET_ALL_DATA = 0,
  WMI_GET_SINGLE_INSTANCE = 1,
  WMI_SET_SINGLE_INSTANCE = 2,
  WMI_SET_SINGLE_ITEM = 3,
  WMI_ENABLE_EVENTS = 4,
  WMI_DISABLE_EVENTS = 5,
  WMI_ENABLE_COLLECTION = 6,
  WMI_DISABLE_COLLECTION = 7,
  WMI_REGINFO = 8,
  WMI_EXECUTE_METHOD = 9,
} WMIDPREQUESTCODE;

typedef ULONG(WINAPI* WMIDPREQUEST)(WMIDPREQUESTCODE RequestCode, PVOID RequestContext, ULONG* BufferSize,
                                    PVOID Buffer);

typedef struct _TRACE_GUID_REGISTRATION {
  LPCGUID Guid;
  HANDLE RegHandle;
} TRACE_GUID_REGISTRATION, *PTRACE_GUID_REGISTRATION;

typedef struct _WNODE_HEADER {
  ULONG BufferSize;
  ULONG ProviderId;
  union {
    ULONG64 HistoricalContext;  // the logger handle on an enable request
    struct {
      ULONG Version;
      ULONG Linkage;
    };
  };
  union {
    HANDLE KernelHandle;
    LARGE_INTEGER TimeStamp;
  };
  GUID Guid;
  ULONG ClientContext;
  ULONG Flags;
} WNODE_HEADER, *PWNODE_HEADER;

typedef struct _EVENT_TRACE_HEADER {
  USHORT Size;  // header and data that follows it
  union {
    USHORT FieldTypeFlags;
    struct {
      UCHAR HeaderType;
      UCHAR MarkerFlags;
    };
  };
  union {
    ULONG Version;
    struct {
      UCHAR Type;
      UCHAR Level;
      USHORT Version;
    } Class;
  };
  ULONG ThreadId;
  ULONG ProcessId;
  LARGE_INTEGER TimeStamp;
  union {
    GUID Guid;
    ULONG64 GuidPtr;
  };
  union {
    struct {
      ULONG KernelTime;
      ULONG UserTime;
    };
    ULONG64 ProcessorTime;
  };
} EVENT_TRACE_HEADER, *PEVENT_TRACE_HEADER;

XQ_API ULONG WINAPI RegisterTraceGuidsW(WMIDPREQUEST RequestAddress, PVOID RequestContext, LPCGUID ControlGuid,
                                        ULONG GuidCount, PTRACE_GUID_REGISTRATION TraceGuidReg, LPCWSTR MofImagePath,
                                        LPCWSTR MofResourceName, PTRACEHANDLE RegistrationHandle);
XQ_API ULONG WINAPI RegisterTraceGuidsA(WMIDPREQUEST RequestAddress, PVOID RequestContext, LPCGUID ControlGuid,
                                        ULONG GuidCount, PTRACE_GUID_REGISTRATION TraceGuidReg, LPCSTR MofImagePath,
                                        LPCSTR MofResourceName, PTRACEHANDLE RegistrationHandle);
XQ_API ULONG WINAPI UnregisterTraceGuids(TRACEHANDLE RegistrationHandle);
XQ_API TRACEHANDLE WINAPI GetTraceLoggerHandle(PVOID Buffer);
XQ_API UCHAR WINAPI GetTraceEnableLevel(TRACEHANDLE TraceHandle);
XQ_API ULONG WINAPI GetTraceEnableFlags(TRACEHANDLE TraceHandle);
// Arguments after MessageNumber: pairs (const void* data, SIZE_T size), ended by a null pointer.
XQ_API ULONG WINAPIV TraceMessage(TRACEHANDLE LoggerHandle, ULONG MessageFlags, LPCGUID MessageGuid,
                                  USHORT MessageNumber, ...);
XQ_API ULONG WINAPI TraceMessageVa(TRACEHANDLE LoggerHandle, ULONG MessageFlags, LPCGUID MessageGuid,
                                   USHORT MessageNumber, va_list MessageArgList);
XQ_API ULONG WINAPI TraceEvent(TRACEHANDLE TraceHandle, PEVENT_TRACE_HEADER EventTrace);

namespace xq::trace {

// The trace controller (what a trace session does on Windows): enables or disables
// a provider machine-wide; every process that registered it gets its callback.
XQ_CPP_API bool enable(const GUID& provider, UCHAR level, ULONG flags);
XQ_CPP_API bool disable(const GUID& provider);
// The readable file that the provider's records go to, in the system root.
XQ_CPP_API std::string records_path(const GUID& provider);

}  // namespace xq::trace
