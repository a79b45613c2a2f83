// The ASIO drivers installed on the machine, and loading one of them by name.
//
// The list is built from the subkeys of HKLM\SOFTWARE\ASIO in enumeration
// order. A subkey is kept when its "CLSID" value is a class id whose
// HKCR\CLSID\{clsid}\InprocServer32 names a file that exists; its name is the
// subkey's "Description", or the subkey name when there is none. A name of 32
// characters or more is kept (and compared) as its first 28 characters and
// "...". Building a non-empty list initialises COM on the building thread. The
// destructor releases the instances the list still holds and balances its COM
// initialisation when it runs on the building thread.
#pragma once

#include <string>
#include <vector>

#include "platform/asio/asio.h"

// Results of the list's open and close calls.
enum : LONG {
  DRVERR = -5000,
  DRVERR_INVALID_PARAM = DRVERR - 1,
  DRVERR_DEVICE_ALREADY_OPEN = DRVERR - 2,
  DRVERR_DEVICE_NOT_FOUND = DRVERR - 3,
};

constexpr int kAsioMaxDriverName = 32;  // names this long or longer are cut

struct AsioDriverEntry {
  int index = 0;             // position in the list
  CLSID clsid{};
  std::basic_string<WCHAR> dllPath;  // the registered InprocServer32 path
  std::string name;          // in the ANSI code page, cut as above
  IASIO* driver = nullptr;   // the instance this list opened, or null
};

class XQ_CPP_API AsioDriverList {
 public:
  AsioDriverList();
  virtual ~AsioDriverList();
  AsioDriverList(const AsioDriverList&) = delete;
  AsioDriverList& operator=(const AsioDriverList&) = delete;

  LONG asioGetNumDev() const { return static_cast<LONG>(entries_.size()); }
  // Creates the driver of entry `index` (CoCreateInstance with its class id as
  // the interface id). 0, DRVERR_INVALID_PARAM, DRVERR_DEVICE_NOT_FOUND,
  // DRVERR_DEVICE_ALREADY_OPEN (while this list holds an instance of it), or
  // the failing HRESULT.
  LONG asioOpenDriver(int index, void** asiodrv);
  // Releases the instance that entry `index` opened. 0 or DRVERR_DEVICE_NOT_FOUND.
  LONG asioCloseDriver(int index);
  // Copies the name (cut to the buffer), the path in the ANSI code page, or
  // the class id. 0, DRVERR_INVALID_PARAM or DRVERR_DEVICE_NOT_FOUND.
  LONG asioGetDriverName(int index, char* name, int size) const;
  LONG asioGetDriverPath(int index, char* path, int size) const;
  LONG asioGetDriverCLSID(int index, CLSID* clsid) const;

  const std::vector<AsioDriverEntry>& entries() const { return entries_; }

 private:
  std::vector<AsioDriverEntry> entries_;
  bool com_initialized_ = false;
  DWORD builder_thread_ = 0;
};

// The list with one current driver, loaded by name.
class XQ_CPP_API AsioDrivers : public AsioDriverList {
 public:
  AsioDrivers() = default;

  // Takes the first entry whose name equals `name` exactly. Without one: false,
  // and the current driver stays. Otherwise the current driver is released and
  // the named one created; when that fails there is no current driver, except
  // that a previous driver of another name is opened again; false.
  bool loadDriver(const char* name);
  // Releases the current driver (one Release); no current driver afterwards.
  void removeCurrentDriver();

  IASIO* currentDriver() const { return driver_; }
  int getCurrentDriverIndex() const { return current_; }
  bool getCurrentDriverName(char* name) const;  // at least 32 bytes
  // Fills up to `max` names (each buffer at least 32 bytes); returns the number of drivers.
  LONG getDriverNames(char** names, LONG max) const;

 private:
  bool open_index(int index);
  IASIO* driver_ = nullptr;
  int current_ = -1;
};
