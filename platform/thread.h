// Threads: creation, suspension gate, priorities, exit codes, ids.
#pragma once

#include "platform/sync.h"

typedef DWORD(WINAPI* LPTHREAD_START_ROUTINE)(LPVOID lpThreadParameter);

#define CREATE_SUSPENDED 0x00000004
#define STACK_SIZE_PARAM_IS_A_RESERVATION 0x00010000

#define THREAD_PRIORITY_IDLE (-15)
#define THREAD_PRIORITY_LOWEST (-2)
#define THREAD_PRIORITY_BELOW_NORMAL (-1)
#define THREAD_PRIORITY_NORMAL 0
#define THREAD_PRIORITY_ABOVE_NORMAL 1
#define THREAD_PRIORITY_HIGHEST 2
#define THREAD_PRIORITY_TIME_CRITICAL 15
#define THREAD_PRIORITY_ERROR_RETURN (0x7fffffff)

#define THREAD_ALL_ACCESS (STANDARD_RIGHTS_REQUIRED | SYNCHRONIZE | 0xFFFF)
#define THREAD_QUERY_INFORMATION 0x0040
#define THREAD_SET_INFORMATION 0x0020
#define THREAD_TERMINATE 0x0001
#define THREAD_SUSPEND_RESUME 0x0002

XQ_API HANDLE WINAPI CreateThread(LPSECURITY_ATTRIBUTES lpThreadAttributes, SIZE_T dwStackSize,
                                  LPTHREAD_START_ROUTINE lpStartAddress, LPVOID lpParameter, DWORD dwCreationFlags,
                                  LPDWORD lpThreadId);
XQ_API HANDLE WINAPI GetCurrentThread(void);
XQ_API DWORD WINAPI GetCurrentThreadId(void);
XQ_API DWORD WINAPI GetThreadId(HANDLE Thread);
XQ_API HANDLE WINAPI OpenThread(DWORD dwDesiredAccess, BOOL bInheritHandle, DWORD dwThreadId);
XQ_API DWORD WINAPI ResumeThread(HANDLE hThread);
// Only a thread created suspended and never resumed can be terminated: it then never runs.
// Any other thread answers FALSE with ERROR_NOT_SUPPORTED; stop it cooperatively.
XQ_API BOOL WINAPI TerminateThread(HANDLE hThread, DWORD dwExitCode);
XQ_API BOOL WINAPI GetExitCodeThread(HANDLE hThread, LPDWORD lpExitCode);
XQ_API void WINAPI ExitThread(DWORD dwExitCode);
XQ_API BOOL WINAPI SetThreadPriority(HANDLE hThread, int nPriority);
XQ_API int WINAPI GetThreadPriority(HANDLE hThread);
XQ_API BOOL WINAPI SwitchToThread(void);
