// Driver lists for the device installer's stand-in and tests. Not Windows API:
// on Windows the device installer builds these lists from the installation
// files; here a list is attached to a device information set by hand.
#pragma once

#include <string>
#include <vector>

#include "platform/setupapi.h"

namespace xq::setupapi {

struct Driver {
  std::string description, manufacturer, provider;
  FILETIME date{};
  ULONGLONG version = 0;
  DWORD rank = 0, flags = 0;
};

// Attaches (or replaces) the compatible driver list of the set's device at
// enumeration index `member`, or the set's class driver list (member < 0).
XQ_CPP_API bool attach_drivers(HDEVINFO set, int member, const std::vector<Driver>& drivers);
// The list as it stands now, ranks and flags included; empty when there is none.
XQ_CPP_API std::vector<Driver> drivers_of(HDEVINFO set, int member);
// The DriverPath the device install parameters report.
XQ_CPP_API bool set_driver_path(HDEVINFO set, const std::string& path);
// Makes every later call of the named SetupAPI function fail with `error` in
// this process; an empty name ends it.
XQ_CPP_API void fail_calls(const std::string& function, DWORD error);

}  // namespace xq::setupapi
