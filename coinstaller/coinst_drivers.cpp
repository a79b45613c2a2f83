// The driver-list walk and its two callbacks.
#include <cstring>

#include "coinstaller/coinst.h"
#include "coinstaller/coinst_trace.h"

COINST_TRACE_FILE(COINST_TRACE_FILE_DRIVERS);

namespace {

const char kOwnManufacturer[] = "Orlune Corporation";
const char* const kOwnModels[] = {"XQ-Lark", "XQ-Wren"};

// A field equal to `text`: the comparison stays within the field, so an unterminated one is no match.
template <size_t N>
bool field_is(const CHAR (&field)[N], const char* text) {
  size_t n = std::strlen(text);
  return n < N && std::memcmp(field, text, n) == 0 && field[n] == 0;
}

// The driver's date and time as the user's locale writes them.
void format_date(const FILETIME& utc, char* date, int date_size, char* time, int time_size) {
  date[0] = time[0] = 0;
  FILETIME local;
  SYSTEMTIME st;
  if (!FileTimeToLocalFileTime(&utc, &local) || !FileTimeToSystemTime(&local, &st)) return;
  if (!GetDateFormatA(LOCALE_USER_DEFAULT, 0, &st, nullptr, date, date_size)) date[0] = 0;
  if (!GetTimeFormatA(LOCALE_USER_DEFAULT, 0, &st, nullptr, time, time_size)) time[0] = 0;
}

}  // namespace

bool IsOwnDriver(const SP_DRVINFO_DATA_V2_A& driver) {
  if (!field_is(driver.MfgName, kOwnManufacturer)) return false;
  for (const char* model : kOwnModels)
    if (field_is(driver.Description, model)) return true;
  return false;
}

DWORD FindOwnDriverCallback(HDEVINFO, PSP_DEVINFO_DATA, PSP_DRVINFO_DATA_V2_A driver, PSP_DRVINSTALL_PARAMS,
                            void* context) {
  if (!context) return ERROR_INVALID_PARAMETER;
  if (driver && IsOwnDriver(*driver)) *static_cast<BOOL*>(context) = TRUE;
  return 0;
}

DWORD DemoteForeignDriverCallback(HDEVINFO set, PSP_DEVINFO_DATA device, PSP_DRVINFO_DATA_V2_A driver,
                                  PSP_DRVINSTALL_PARAMS params, void*) {
  if (!driver || !params) return ERROR_INVALID_PARAMETER;
  if (IsOwnDriver(*driver)) {
    COINST_TRACE_INFO("own driver keeps its rank", params->Rank);
    return 0;
  }
  params->Rank = COINST_WORST_RANK;
  if (!SetupDiSetDriverInstallParamsA(set, device, driver, params)) {
    DWORD error = GetLastError();
    COINST_TRACE_ERROR("SetupDiSetDriverInstallParamsA failed", error);
    return error ? error : ERROR_GEN_FAILURE;
  }
  COINST_TRACE_INFO("foreign driver demoted", driver->Description);
  return 0;
}

DWORD ForEachDriver(HDEVINFO set, PSP_DEVINFO_DATA device, DriverCallback callback, void* context) {
  DWORD type = device ? SPDIT_COMPATDRIVER : SPDIT_CLASSDRIVER;
  DWORD result = 0;
  for (DWORD index = 0;; ++index) {
    SP_DRVINFO_DATA_V2_A driver;
    std::memset(&driver, 0, sizeof driver);
    driver.cbSize = sizeof driver;  // the structure of this build (796 bytes only in 32-bit ones)
    if (!SetupDiEnumDriverInfoA(set, device, type, index, &driver)) {
      DWORD error = GetLastError();
      if (error != ERROR_NO_MORE_ITEMS) COINST_TRACE_ERROR("SetupDiEnumDriverInfoA failed", index, error);
      break;
    }
    SP_DEVINSTALL_PARAMS_A install;
    std::memset(&install, 0, sizeof install);
    install.cbSize = sizeof install;
    if (!SetupDiGetDeviceInstallParamsA(set, device, &install)) {
      COINST_TRACE_ERROR("SetupDiGetDeviceInstallParamsA failed", index, GetLastError());
      break;
    }
    char date[64], time[64];
    format_date(driver.DriverDate, date, sizeof date, time, sizeof time);
    COINST_TRACE_VERBOSE("driver", index, install.DriverPath, driver.Description, driver.MfgName, driver.ProviderName,
                         date, time);
    COINST_TRACE_VERBOSE("driver version", index, driver.DriverVersion);
    SP_DRVINSTALL_PARAMS params;
    std::memset(&params, 0, sizeof params);
    params.cbSize = sizeof params;
    if (!SetupDiGetDriverInstallParamsA(set, device, &driver, &params)) {
      result = GetLastError();
      COINST_TRACE_ERROR("SetupDiGetDriverInstallParamsA failed", index, result);
      break;
    }
    COINST_TRACE_VERBOSE("rank and flags", index, params.Rank, params.Flags);
    DWORD r = callback(set, device, &driver, &params, context);
    if (r) result = r;
  }
  return result;
}
