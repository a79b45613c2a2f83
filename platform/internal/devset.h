// Device information sets of the SetupAPI layer: the devices of a snapshot of
// the device tree, their interfaces, and the driver lists attached to them.
#pragma once

#include <map>
#include <mutex>
#include <new>
#include <string>
#include <unordered_set>
#include <vector>

#include "platform/device_tree.h"
#include "platform/internal/api_result.h"
#include "platform/setupapi.h"

namespace xq::k {

struct IfaceRef {
  uint32_t device;
  uint32_t iface;
};

// One entry of a driver list: what SP_DRVINFO_DATA_V2_A shows and its install parameters.
struct DriverRecord {
  DWORD type = 0;  // SPDIT_COMPATDRIVER or SPDIT_CLASSDRIVER
  std::string description, manufacturer, provider;
  FILETIME date{};
  ULONGLONG version = 0;
  DWORD rank = 0, flags = 0;
};

struct DevSet {
  std::vector<xq::devtree::Node> devices;
  std::vector<IfaceRef> interfaces;  // listed interfaces, in device order
  // Driver lists: the compatible list of device i (key i), the set's class list (key -1).
  std::map<int, std::vector<DriverRecord>> drivers;
  std::string driver_path;  // DriverPath of the device install parameters
};

inline std::mutex g_sets_mutex;
inline std::unordered_set<DevSet*>& live_sets() {
  static auto* s = new std::unordered_set<DevSet*>;
  return *s;
}

// Runs `fn` on the set while it cannot be destroyed; ERROR_INVALID_HANDLE when it is not a live set.
template <class Fn>
BOOL with_set(HDEVINFO h, Fn fn) {
  std::lock_guard<std::mutex> lock(g_sets_mutex);
  auto* set = static_cast<DevSet*>(h);
  if (!h || h == INVALID_HANDLE_VALUE || !live_sets().count(set)) return fail(ERROR_INVALID_HANDLE);
  try {
    return fn(*set);
  } catch (const std::bad_alloc&) {
    return fail(ERROR_NOT_ENOUGH_MEMORY);
  }
}

// The device that a SP_DEVINFO_DATA of this set names, or null (error set).
inline const xq::devtree::Node* device_of(DevSet& set, const SP_DEVINFO_DATA* data, uint32_t* index = nullptr) {
  if (!data || data->cbSize != sizeof(SP_DEVINFO_DATA)) {
    SetLastError(ERROR_INVALID_USER_BUFFER);
    return nullptr;
  }
  if (data->Reserved == 0 || data->Reserved > set.devices.size()) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  if (index) *index = static_cast<uint32_t>(data->Reserved - 1);
  return &set.devices[data->Reserved - 1];
}

}  // namespace xq::k
