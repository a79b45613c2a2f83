// Driver lists of device information sets and their install parameters.
#include "platform/setupapi_drivers.h"

#include <cstring>

#include "platform/internal/devset.h"

namespace {

using xq::k::DevSet;
using xq::k::DriverRecord;
using xq::k::fail;
using xq::k::with_set;

constexpr int kClassList = -1;

std::mutex g_fail_mutex;
std::string g_fail_function;
DWORD g_fail_error = 0;

// True (error set) when the function is made to fail.
bool made_to_fail(const char* function) {
  std::lock_guard<std::mutex> lock(g_fail_mutex);
  if (g_fail_function.empty() || g_fail_function != function) return false;
  SetLastError(g_fail_error);
  return true;
}

bool driver_data_size_ok(const SP_DRVINFO_DATA_A* d) {
  return d && (d->cbSize == sizeof(SP_DRVINFO_DATA_V2_A) || d->cbSize == sizeof(SP_DRVINFO_DATA_V1_A));
}

// The list key a SP_DEVINFO_DATA names: its device's index, or the class list without one.
bool list_key(DevSet& set, const SP_DEVINFO_DATA* dev, int* key) {
  if (!dev) {
    *key = kClassList;
    return true;
  }
  uint32_t index = 0;
  if (!xq::k::device_of(set, dev, &index)) return false;
  *key = static_cast<int>(index);
  return true;
}

// An entry's Reserved value: its list and its place, so that a caller's copy finds it again.
ULONG_PTR entry_tag(int key, size_t index) {
  return (static_cast<ULONG_PTR>(static_cast<uint32_t>(key + 2)) << 32) | static_cast<ULONG_PTR>(index + 1);
}

DriverRecord* entry_of(DevSet& set, const SP_DEVINFO_DATA* dev, const SP_DRVINFO_DATA_A* drv) {
  if (!driver_data_size_ok(drv)) {
    SetLastError(ERROR_INVALID_USER_BUFFER);
    return nullptr;
  }
  int key;
  if (!list_key(set, dev, &key)) return nullptr;
  // A compatible entry needs its device; a class entry is the set's.
  int tagged = static_cast<int>(drv->Reserved >> 32) - 2;
  size_t index = static_cast<size_t>(drv->Reserved & 0xFFFFFFFFu);
  if (drv->DriverType == SPDIT_CLASSDRIVER) key = kClassList;
  auto it = set.drivers.find(key);
  if (tagged != key || it == set.drivers.end() || index == 0 || index > it->second.size()) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  return &it->second[index - 1];
}

void copy_text(CHAR* out, const std::string& text) {
  size_t n = text.size() < LINE_LEN - 1 ? text.size() : LINE_LEN - 1;
  std::memcpy(out, text.data(), n);
  out[n] = 0;
}

}  // namespace

namespace xq::setupapi {

bool attach_drivers(HDEVINFO h, int member, const std::vector<Driver>& drivers) {
  return with_set(h, [&](DevSet& set) -> BOOL {
    if (member >= static_cast<int>(set.devices.size())) return fail(ERROR_INVALID_PARAMETER);
    int key = member < 0 ? kClassList : member;
    auto& list = set.drivers[key];
    list.clear();
    for (auto& d : drivers) {
      DriverRecord r;
      r.type = member < 0 ? SPDIT_CLASSDRIVER : SPDIT_COMPATDRIVER;
      r.description = d.description;
      r.manufacturer = d.manufacturer;
      r.provider = d.provider;
      r.date = d.date;
      r.version = d.version;
      r.rank = d.rank;
      r.flags = d.flags;
      list.push_back(std::move(r));
    }
    return TRUE;
  }) != FALSE;
}

std::vector<Driver> drivers_of(HDEVINFO h, int member) {
  std::vector<Driver> out;
  with_set(h, [&](DevSet& set) -> BOOL {
    auto it = set.drivers.find(member < 0 ? kClassList : member);
    if (it == set.drivers.end()) return TRUE;
    for (auto& r : it->second) out.push_back({r.description, r.manufacturer, r.provider, r.date, r.version, r.rank, r.flags});
    return TRUE;
  });
  return out;
}

bool set_driver_path(HDEVINFO h, const std::string& path) {
  return with_set(h, [&](DevSet& set) -> BOOL {
    set.driver_path = path;
    return TRUE;
  }) != FALSE;
}

void fail_calls(const std::string& function, DWORD error) {
  std::lock_guard<std::mutex> lock(g_fail_mutex);
  g_fail_function = function;
  g_fail_error = error;
}

}  // namespace xq::setupapi

XQ_API HDEVINFO WINAPI SetupDiCreateDeviceInfoList(const GUID*, HWND) {
  if (made_to_fail("SetupDiCreateDeviceInfoList")) return INVALID_HANDLE_VALUE;
  try {
    auto* set = new DevSet;
    std::lock_guard<std::mutex> lock(xq::k::g_sets_mutex);
    xq::k::live_sets().insert(set);
    SetLastError(ERROR_SUCCESS);
    return set;
  } catch (const std::bad_alloc&) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return INVALID_HANDLE_VALUE;
  }
}

XQ_API BOOL WINAPI SetupDiEnumDriverInfoA(HDEVINFO h, PSP_DEVINFO_DATA dev, DWORD type, DWORD index,
                                          PSP_DRVINFO_DATA_A out) {
  if (made_to_fail("SetupDiEnumDriverInfoA")) return FALSE;
  return with_set(h, [&](DevSet& set) -> BOOL {
    if (!out) return fail(ERROR_INVALID_PARAMETER);
    if (!driver_data_size_ok(out)) return fail(ERROR_INVALID_USER_BUFFER);
    if (type != SPDIT_CLASSDRIVER && type != SPDIT_COMPATDRIVER) return fail(ERROR_INVALID_PARAMETER);
    if (type == SPDIT_COMPATDRIVER && !dev) return fail(ERROR_INVALID_PARAMETER);
    int key;
    if (!list_key(set, dev, &key)) return FALSE;
    if (type == SPDIT_CLASSDRIVER) key = kClassList;
    auto it = set.drivers.find(key);
    if (it == set.drivers.end() || index >= it->second.size()) return fail(ERROR_NO_MORE_ITEMS);
    const DriverRecord& r = it->second[index];
    DWORD size = out->cbSize;
    std::memset(reinterpret_cast<BYTE*>(out) + sizeof(DWORD), 0, size - sizeof(DWORD));
    out->DriverType = r.type;
    out->Reserved = entry_tag(key, index);
    copy_text(out->Description, r.description);
    copy_text(out->MfgName, r.manufacturer);
    copy_text(out->ProviderName, r.provider);
    if (size == sizeof(SP_DRVINFO_DATA_V2_A)) {
      out->DriverDate = r.date;
      out->DriverVersion = r.version;
    }
    return TRUE;
  });
}

XQ_API BOOL WINAPI SetupDiGetDeviceInstallParamsA(HDEVINFO h, PSP_DEVINFO_DATA dev, PSP_DEVINSTALL_PARAMS_A out) {
  if (made_to_fail("SetupDiGetDeviceInstallParamsA")) return FALSE;
  return with_set(h, [&](DevSet& set) -> BOOL {
    if (!out) return fail(ERROR_INVALID_PARAMETER);
    if (out->cbSize != sizeof(SP_DEVINSTALL_PARAMS_A)) return fail(ERROR_INVALID_USER_BUFFER);
    int key;
    if (!list_key(set, dev, &key)) return FALSE;
    std::memset(reinterpret_cast<BYTE*>(out) + sizeof(DWORD), 0, sizeof *out - sizeof(DWORD));
    size_t n = set.driver_path.size() < MAX_PATH - 1 ? set.driver_path.size() : MAX_PATH - 1;
    std::memcpy(out->DriverPath, set.driver_path.data(), n);
    return TRUE;
  });
}

XQ_API BOOL WINAPI SetupDiGetDriverInstallParamsA(HDEVINFO h, PSP_DEVINFO_DATA dev, PSP_DRVINFO_DATA_A drv,
                                                  PSP_DRVINSTALL_PARAMS out) {
  if (made_to_fail("SetupDiGetDriverInstallParamsA")) return FALSE;
  return with_set(h, [&](DevSet& set) -> BOOL {
    if (!out) return fail(ERROR_INVALID_PARAMETER);
    if (out->cbSize != sizeof(SP_DRVINSTALL_PARAMS)) return fail(ERROR_INVALID_USER_BUFFER);
    DriverRecord* r = entry_of(set, dev, drv);
    if (!r) return FALSE;
    out->Rank = r->rank;
    out->Flags = r->flags;
    out->PrivateData = 0;
    out->Reserved = 0;
    return TRUE;
  });
}

XQ_API BOOL WINAPI SetupDiSetDriverInstallParamsA(HDEVINFO h, PSP_DEVINFO_DATA dev, PSP_DRVINFO_DATA_A drv,
                                                  PSP_DRVINSTALL_PARAMS in) {
  if (made_to_fail("SetupDiSetDriverInstallParamsA")) return FALSE;
  return with_set(h, [&](DevSet& set) -> BOOL {
    if (!in) return fail(ERROR_INVALID_PARAMETER);
    if (in->cbSize != sizeof(SP_DRVINSTALL_PARAMS)) return fail(ERROR_INVALID_USER_BUFFER);
    DriverRecord* r = entry_of(set, dev, drv);
    if (!r) return FALSE;
    r->rank = in->Rank;
    r->flags = in->Flags;
    return TRUE;
  });
}
