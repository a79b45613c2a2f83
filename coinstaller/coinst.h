// The device co-installer: when Windows chooses the best compatible driver
// for a device and the list holds one of the package's own drivers, every
// other driver is given the worst rank. Every request is traced.
#pragma once

#include "platform/win32.h"

// The worst rank a driver can have.
#define COINST_WORST_RANK 0xFFFFFFFFu

typedef DWORD (*DriverCallback)(HDEVINFO set, PSP_DEVINFO_DATA device, PSP_DRVINFO_DATA_V2_A driver,
                                PSP_DRVINSTALL_PARAMS params, void* context);

// Walks the device's compatible driver list (the set's class list without
// device data) and calls `callback` for each entry. Returns the last non-zero
// value a callback or a failed step produced, else 0.
DWORD ForEachDriver(HDEVINFO set, PSP_DEVINFO_DATA device, DriverCallback callback, void* context);
// Sets *(BOOL*)context when the entry is one of the package's own drivers.
DWORD FindOwnDriverCallback(HDEVINFO set, PSP_DEVINFO_DATA device, PSP_DRVINFO_DATA_V2_A driver,
                            PSP_DRVINSTALL_PARAMS params, void* context);
// Gives every entry but the package's own the worst rank.
DWORD DemoteForeignDriverCallback(HDEVINFO set, PSP_DEVINFO_DATA device, PSP_DRVINFO_DATA_V2_A driver,
                                  PSP_DRVINSTALL_PARAMS params, void* context);
// Whether an entry is the package's own: manufacturer "Orlune Corporation",
// description "XQ-Lark" or "XQ-Wren" (exact, within their fields).
bool IsOwnDriver(const SP_DRVINFO_DATA_V2_A& driver);

extern "C" DWORD CALLBACK CoInstallerEntryPoint(DI_FUNCTION request, HDEVINFO set, PSP_DEVINFO_DATA device,
                                                PCOINSTALLER_CONTEXT_DATA context);
