// Device I/O: I/O-control codes and the device power query. The generic calls
// (CreateFileW, DeviceIoControl, ReadFile, WriteFileEx, CancelIo) are in fileapi.h.
#pragma once

#include "platform/fileapi.h"

#define FILE_DEVICE_UNKNOWN 0x00000022
#define FILE_DEVICE_KS 0x0000002F
#define METHOD_BUFFERED 0
#define METHOD_IN_DIRECT 1
#define METHOD_OUT_DIRECT 2
#define METHOD_NEITHER 3
#define FILE_ANY_ACCESS 0
#define FILE_READ_ACCESS 0x0001
#define FILE_WRITE_ACCESS 0x0002
#define CTL_CODE(DeviceType, Function, Method, Access) \
  (((DWORD)(DeviceType) << 16) | ((DWORD)(Access) << 14) | ((DWORD)(Function) << 2) | (DWORD)(Method))
#define DEVICE_TYPE_FROM_CTL_CODE(ctrlCode) (((DWORD)(ctrlCode)&0xffff0000) >> 16)
#define METHOD_FROM_CTL_CODE(ctrlCode) ((DWORD)((ctrlCode)&3))

// pfOn receives TRUE when the device is in its working state. Fails on a
// handle that is not a device's, or on a removed device.
XQ_API BOOL WINAPI GetDevicePowerState(HANDLE hDevice, BOOL* pfOn);
