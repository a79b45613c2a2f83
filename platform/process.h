// Processes: start, wait, exit codes, the process list, command lines, consoles.
#pragma once

#include "platform/sync.h"

#define CREATE_NEW_CONSOLE 0x00000010
#define CREATE_NO_WINDOW 0x08000000
#define DETACHED_PROCESS 0x00000008
#define CREATE_UNICODE_ENVIRONMENT 0x00000400
#define NORMAL_PRIORITY_CLASS 0x00000020
#define HIGH_PRIORITY_CLASS 0x00000080
#define REALTIME_PRIORITY_CLASS 0x00000100

#define STARTF_USESHOWWINDOW 0x00000001
#define STARTF_USESTDHANDLES 0x00000100

#define PROCESS_TERMINATE 0x0001
#define PROCESS_VM_READ 0x0010
#define PROCESS_QUERY_INFORMATION 0x0400
#define PROCESS_QUERY_LIMITED_INFORMATION 0x1000
#define PROCESS_ALL_ACCESS (STANDARD_RIGHTS_REQUIRED | SYNCHRONIZE | 0xFFFF)

#ifndef ERROR_ENVVAR_NOT_FOUND
#define ERROR_ENVVAR_NOT_FOUND 203L
#endif

typedef struct _STARTUPINFOW {
  DWORD cb;
  LPWSTR lpReserved;
  LPWSTR lpDesktop;
  LPWSTR lpTitle;
  DWORD dwX;
  DWORD dwY;
  DWORD dwXSize;
  DWORD dwYSize;
  DWORD dwXCountChars;
  DWORD dwYCountChars;
  DWORD dwFillAttribute;
  DWORD dwFlags;
  WORD wShowWindow;
  WORD cbReserved2;
  LPBYTE lpReserved2;
  HANDLE hStdInput;
  HANDLE hStdOutput;
  HANDLE hStdError;
} STARTUPINFOW, *LPSTARTUPINFOW;

typedef struct _PROCESS_INFORMATION {
  HANDLE hProcess;
  HANDLE hThread;
  DWORD dwProcessId;
  DWORD dwThreadId;
} PROCESS_INFORMATION, *PPROCESS_INFORMATION, *LPPROCESS_INFORMATION;

// The program is found as Windows documents it (quoted or blank-containing
// first token, ".exe" appended); the child gets the exact command line from
// GetCommandLineW and, for Linux programs, an argv split with Windows rules.
// Limits: lpEnvironment must be NULL (the child inherits ours); handles are
// never inherited (bInheritHandles and STARTF_USESTDHANDLES are ignored: the
// child shares our stdin/stdout/stderr); CREATE_SUSPENDED is refused; console
// flags are accepted and ignored. Exit codes: a program of ours that ends
// through exit() or ExitProcess reports its full 32-bit code; any other
// program 0..255; one killed by a signal we did not send, 128 + the signal.
XQ_API BOOL WINAPI CreateProcessW(LPCWSTR lpApplicationName, LPWSTR lpCommandLine,
                                  LPSECURITY_ATTRIBUTES lpProcessAttributes, LPSECURITY_ATTRIBUTES lpThreadAttributes,
                                  BOOL bInheritHandles, DWORD dwCreationFlags, LPVOID lpEnvironment,
                                  LPCWSTR lpCurrentDirectory, LPSTARTUPINFOW lpStartupInfo,
                                  LPPROCESS_INFORMATION lpProcessInformation);
XQ_API HANDLE WINAPI GetCurrentProcess(void);
XQ_API DWORD WINAPI GetCurrentProcessId(void);
XQ_API DWORD WINAPI GetProcessId(HANDLE Process);
// Any process of the simulated machine (listed by EnumProcesses); its end is noticed like a child's.
XQ_API HANDLE WINAPI OpenProcess(DWORD dwDesiredAccess, BOOL bInheritHandle, DWORD dwProcessId);
XQ_API BOOL WINAPI GetExitCodeProcess(HANDLE hProcess, LPDWORD lpExitCode);
XQ_API BOOL WINAPI TerminateProcess(HANDLE hProcess, UINT uExitCode);
// This process or another one of the machine: the layer's handles it holds
// plus its open descriptors (an ended process: 0). A null pdwHandleCount
// fails with ERROR_NOACCESS, as the system's buffer probe does; the handle's
// access rights are not checked.
XQ_API BOOL WINAPI GetProcessHandleCount(HANDLE hProcess, PDWORD pdwHandleCount);
// Ends at once, output flushed; static destructors do not run (other threads would race them).
XQ_API void WINAPI ExitProcess(UINT uExitCode);
XQ_API LPWSTR WINAPI GetCommandLineW(void);
XQ_API LPSTR WINAPI GetCommandLineA(void);
// Windows splitting rules; the array is one LocalAlloc block, freed with LocalFree.
XQ_API LPWSTR* WINAPI CommandLineToArgvW(LPCWSTR lpCmdLine, int* pNumArgs);

// The process list of the simulated machine (psapi): every process that loaded
// this layer with the same system root. A process's only module listed is its
// main program; GetModuleBaseNameW names its program file.
XQ_API BOOL WINAPI EnumProcesses(DWORD* lpidProcess, DWORD cb, LPDWORD lpcbNeeded);
XQ_API BOOL WINAPI EnumProcessModules(HANDLE hProcess, HMODULE* lphModule, DWORD cb, LPDWORD lpcbNeeded);
XQ_API DWORD WINAPI GetModuleBaseNameW(HANDLE hProcess, HMODULE hModule, LPWSTR lpBaseName, DWORD nSize);
XQ_API DWORD WINAPI GetModuleBaseNameA(HANDLE hProcess, HMODULE hModule, LPSTR lpBaseName, DWORD nSize);

// Environment
XQ_API DWORD WINAPI GetEnvironmentVariableW(LPCWSTR lpName, LPWSTR lpBuffer, DWORD nSize);
XQ_API BOOL WINAPI SetEnvironmentVariableW(LPCWSTR lpName, LPCWSTR lpValue);

// Consoles: the process keeps its terminal; these only track the state.
XQ_API BOOL WINAPI AllocConsole(void);
XQ_API BOOL WINAPI FreeConsole(void);
