// The one header product code includes for the operating system.
#pragma once

#if defined(_WIN32)
// The real thing: the SDK headers that declare what platform/ implements on
// Linux (kernel32 with device I/O, user32 with device broadcasts, advapi32
// with event tracing, shell32, shlwapi, ole32, avrt, winmm, setupapi, psapi
// with process lists, kernel streaming).
#ifndef NOMINMAX
#define NOMINMAX  // std::min and std::max stay usable
#endif
#ifndef UNICODE
#define UNICODE  // resource and class-name macros (IDC_ARROW, ...) give wide strings
#endif
#ifndef _UNICODE
#define _UNICODE
#endif
#include <windows.h>
#include <objbase.h>
#include <shellapi.h>
#include <shlobj.h>
#include <shlwapi.h>
#include <psapi.h>
#include <avrt.h>
#include <wmistr.h>
#include <evntrace.h>
#include <mmsystem.h>
#include <dbt.h>
#include <winioctl.h>
#include <setupapi.h>
#include <ks.h>
#include <ksmedia.h>
#include <mmreg.h>
#include <mmdeviceapi.h>
#include <propidl.h>
#include "platform/endpoint_policy.h"
// rpcndr.h's old "small" keyword macro would turn an ordinary name into a type.
#undef small

// What our own code needs beyond the SDK: wide literals of WCHAR (wchar_t
// here), and the layer's export macros, which mean nothing on Windows.
#define WSTR_(s) L##s
#define WSTR(s) WSTR_(s)
#define XQ_API
#define XQ_CPP_API
// The C runtime's wide formatting under the names the layer gives it on Linux.
#include <stdio.h>
#define xq_snwprintf _snwprintf
#define xq_vsnwprintf _vsnwprintf
#define xq_wprintf wprintf

// An in-process server exports these by name (platform/com.h makes them
// visible on Linux); declared once more here with dllexport, a DLL that
// defines them exports them without a .def file.
extern "C" __declspec(dllexport) HRESULT STDAPICALLTYPE DllGetClassObject(REFCLSID rclsid, REFIID riid, LPVOID* ppv);
extern "C" __declspec(dllexport) HRESULT STDAPICALLTYPE DllCanUnloadNow(void);
extern "C" __declspec(dllexport) HRESULT STDAPICALLTYPE DllRegisterServer(void);
extern "C" __declspec(dllexport) HRESULT STDAPICALLTYPE DllUnregisterServer(void);
#else
#include "platform/wintypes.h"
#include "platform/winerror.h"
#include "platform/sync.h"
#include "platform/thread.h"
#include "platform/timeapi.h"
#include "platform/strings.h"
#include "platform/fileapi.h"
#include "platform/pipe.h"
#include "platform/mapping.h"
#include "platform/process.h"
#include "platform/module.h"
#include "platform/trace.h"
#include "platform/avrt.h"
#include "platform/shell.h"
#include "platform/registry.h"
#include "platform/window.h"
#include "platform/com.h"
#include "platform/setupapi.h"
#include "platform/device_io.h"
#include "platform/ks.h"
#include "platform/mmdevice.h"
#include "platform/crt.h"
#endif
