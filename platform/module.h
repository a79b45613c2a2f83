// Modules: loading libraries by Windows path, symbols, the own module's file name.
#pragma once

#include "platform/wintypes.h"

#define GET_MODULE_HANDLE_EX_FLAG_PIN 0x00000001
#define GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT 0x00000002
#define GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS 0x00000004

#define DLL_PROCESS_DETACH 0
#define DLL_PROCESS_ATTACH 1
#define DLL_THREAD_ATTACH 2
#define DLL_THREAD_DETACH 3

typedef intptr_t(WINAPI* FARPROC)();

// A bare file name resolves in the calling program's own folder only.
XQ_API HMODULE WINAPI LoadLibraryW(LPCWSTR lpLibFileName);
XQ_API HMODULE WINAPI LoadLibraryA(LPCSTR lpLibFileName);
XQ_API BOOL WINAPI FreeLibrary(HMODULE hLibModule);
XQ_API FARPROC WINAPI GetProcAddress(HMODULE hModule, LPCSTR lpProcName);
XQ_API HMODULE WINAPI GetModuleHandleW(LPCWSTR lpModuleName);
XQ_API BOOL WINAPI GetModuleHandleExW(DWORD dwFlags, LPCWSTR lpModuleName, HMODULE* phModule);
XQ_API DWORD WINAPI GetModuleFileNameW(HMODULE hModule, LPWSTR lpFilename, DWORD nSize);
XQ_API DWORD WINAPI GetModuleFileNameA(HMODULE hModule, LPSTR lpFilename, DWORD nSize);

// A library's entry point. Declared here with default visibility so that a
// library's own definition is exported and LoadLibrary/FreeLibrary can call it
// (DLL_PROCESS_ATTACH on the first load, DLL_PROCESS_DETACH when the last
// reference goes). Thread notifications are not sent.
extern "C" __attribute__((visibility("default"))) BOOL WINAPI DllMain(HINSTANCE hinstDLL, DWORD fdwReason,
                                                                      LPVOID lpvReserved);
