// Registration of an ASIO driver library, for its DllRegisterServer and
// DllUnregisterServer:
//   HKCR\CLSID\{clsid}                 (default) = description
//   HKCR\CLSID\{clsid}\InprocServer32  (default) = the library's full path, lower-cased
//                                      "ThreadingModel" = threading model
//   HKLM\SOFTWARE\ASIO\<driver name>   "CLSID" = {clsid}, "Description" = driver name
// All values REG_SZ. The result is 0, or one of the negative step codes below;
// nothing written before a failing step is undone.
#pragma once

#include "platform/win32.h"

enum AsioRegistrationError : LONG {
  kAsioRegOk = 0,
  kAsioRegModuleNotFound = -101,    // no loaded module has the given file name
  kAsioRegNoModulePath = -102,      // its full path is empty or longer than 360 characters
  kAsioRegClsidText = -103,         // the class id has no text form
  kAsioRegClsidCopy = -104,         // the class id text does not fit its 100-character buffer
  kAsioRegDeleteClass = -105,       // the class key of another path could not be removed
  kAsioRegWriteClass = -106,        // the class key or its InprocServer32 could not be written
  kAsioRegWriteAsio = -107,         // the driver's key under SOFTWARE\ASIO could not be written
  kAsioRegDeleteAsio = -108,        // the old driver key under SOFTWARE\ASIO could not be removed
};

// Registers the library loaded under `dllFileName` (a bare file name). When the
// class is registered already from the same path (compared lower-cased), its
// class entries are left as they are; from another path they are replaced. The
// driver's key under SOFTWARE\ASIO is always written anew.
XQ_CPP_API LONG RegisterAsioDriver(REFCLSID clsid, LPCWSTR dllFileName, LPCWSTR driverName, LPCWSTR description,
                                   LPCWSTR threadingModel);

// Removes HKCR\CLSID\{clsid} and HKLM\SOFTWARE\ASIO\<driver name> with their
// subkeys; SOFTWARE\ASIO itself stays. The library must be loaded, as for
// registering (codes -101 to -104).
XQ_CPP_API LONG UnregisterAsioDriver(REFCLSID clsid, LPCWSTR dllFileName, LPCWSTR driverName);
