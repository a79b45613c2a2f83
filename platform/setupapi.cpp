// SetupAPI over the simulated device tree. A device information set is a
// snapshot of the tree taken by SetupDiGetClassDevsW.
#include "platform/setupapi.h"

#include <cstring>
#include <mutex>
#include <new>
#include <unordered_set>

#include "platform/device_tree.h"
#include "platform/internal/api_result.h"
#include "platform/internal/devset.h"
#include "platform/internal/wide.h"
#include "platform/sync.h"

using xq::k::fail;

namespace {

using xq::devtree::guid_equal;
using xq::devtree::Node;
using xq::k::wequal_nocase;
using xq::k::wview;

using xq::k::DevSet;
using xq::k::IfaceRef;
using xq::k::g_sets_mutex;
using xq::k::live_sets;
using xq::k::with_set;

using xq::k::device_of;

DWORD dev_inst(const Node& n) {
  uint32_t h = 2166136261u;
  for (char16_t c : n.instance_id) h = (h ^ xq::k::wlower(c)) * 16777619u;
  return h | 1u;
}

void fill_devinfo(const DevSet& set, uint32_t index, SP_DEVINFO_DATA* out) {
  out->ClassGuid = set.devices[index].setup_class;
  out->DevInst = dev_inst(set.devices[index]);
  out->Reserved = index + 1;
}

// The enumerator of an instance id: its text before the first backslash.
std::u16string_view enumerator_of(const Node& n) {
  std::u16string_view id = n.instance_id;
  size_t cut = id.find(u'\\');
  return n.enumerator.empty() ? id.substr(0, cut) : std::u16string_view(n.enumerator);
}

}  // namespace

XQ_API HDEVINFO WINAPI SetupDiGetClassDevsW(const GUID* ClassGuid, PCWSTR Enumerator, HWND, DWORD Flags) {
  constexpr DWORD kKnown = DIGCF_DEFAULT | DIGCF_PRESENT | DIGCF_ALLCLASSES | DIGCF_PROFILE | DIGCF_DEVICEINTERFACE;
  if (Flags & ~kKnown) {
    SetLastError(ERROR_INVALID_FLAGS);
    return INVALID_HANDLE_VALUE;
  }
  bool all = Flags & DIGCF_ALLCLASSES;
  bool by_iface = Flags & DIGCF_DEVICEINTERFACE;
  bool present = Flags & DIGCF_PRESENT;
  if (!ClassGuid && !all) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return INVALID_HANDLE_VALUE;
  }
  try {
    auto* set = new DevSet;
    std::u16string_view filter = wview(Enumerator);
    for (Node& n : xq::devtree::read_all()) {
      if (present && !n.present) continue;
      if (!filter.empty()) {
        // With interfaces the filter names one device instance; otherwise an enumerator.
        if (by_iface ? !wequal_nocase(filter, n.instance_id) : !wequal_nocase(filter, enumerator_of(n))) continue;
      }
      std::vector<uint32_t> ifaces;
      if (by_iface) {
        for (uint32_t i = 0; i < n.interfaces.size(); ++i) {
          const auto& itf = n.interfaces[i];
          if (present && !itf.active) continue;
          if (!all && !guid_equal(itf.class_guid, *ClassGuid)) continue;
          ifaces.push_back(i);
        }
        if (ifaces.empty()) continue;
      } else if (!all && !guid_equal(n.setup_class, *ClassGuid)) {
        continue;
      }
      uint32_t index = static_cast<uint32_t>(set->devices.size());
      set->devices.push_back(std::move(n));
      for (uint32_t i : ifaces) set->interfaces.push_back({index, i});
    }
    std::lock_guard<std::mutex> lock(g_sets_mutex);
    live_sets().insert(set);
    SetLastError(ERROR_SUCCESS);
    return set;
  } catch (const std::bad_alloc&) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return INVALID_HANDLE_VALUE;
  }
}

XQ_API BOOL WINAPI SetupDiDestroyDeviceInfoList(HDEVINFO h) {
  DevSet* doomed = nullptr;
  {
    std::lock_guard<std::mutex> lock(g_sets_mutex);
    auto* set = static_cast<DevSet*>(h);
    if (!h || h == INVALID_HANDLE_VALUE || !live_sets().erase(set)) return fail(ERROR_INVALID_HANDLE);
    doomed = set;
  }
  delete doomed;
  return TRUE;
}

XQ_API BOOL WINAPI SetupDiEnumDeviceInfo(HDEVINFO h, DWORD MemberIndex, PSP_DEVINFO_DATA data) {
  return with_set(h, [&](DevSet& set) -> BOOL {
    if (!data || data->cbSize != sizeof(SP_DEVINFO_DATA)) return fail(ERROR_INVALID_USER_BUFFER);
    if (MemberIndex >= set.devices.size()) return fail(ERROR_NO_MORE_ITEMS);
    fill_devinfo(set, MemberIndex, data);
    return TRUE;
  });
}

XQ_API BOOL WINAPI SetupDiEnumDeviceInterfaces(HDEVINFO h, PSP_DEVINFO_DATA devinfo, const GUID* guid,
                                               DWORD MemberIndex, PSP_DEVICE_INTERFACE_DATA data) {
  return with_set(h, [&](DevSet& set) -> BOOL {
    if (!guid) return fail(ERROR_INVALID_PARAMETER);
    if (!data || data->cbSize != sizeof(SP_DEVICE_INTERFACE_DATA)) return fail(ERROR_INVALID_USER_BUFFER);
    uint32_t only = UINT32_MAX;
    if (devinfo && !device_of(set, devinfo, &only)) return FALSE;
    DWORD seen = 0;
    for (uint32_t k = 0; k < set.interfaces.size(); ++k) {
      const IfaceRef& r = set.interfaces[k];
      if (only != UINT32_MAX && r.device != only) continue;
      const auto& itf = set.devices[r.device].interfaces[r.iface];
      if (!guid_equal(itf.class_guid, *guid)) continue;
      if (seen++ != MemberIndex) continue;
      data->InterfaceClassGuid = itf.class_guid;
      data->Flags = (itf.active && set.devices[r.device].present) ? SPINT_ACTIVE : 0;
      data->Reserved = k + 1;
      return TRUE;
    }
    return fail(ERROR_NO_MORE_ITEMS);
  });
}

XQ_API BOOL WINAPI SetupDiGetDeviceInterfaceDetailW(HDEVINFO h, PSP_DEVICE_INTERFACE_DATA data,
                                                    PSP_DEVICE_INTERFACE_DETAIL_DATA_W detail, DWORD size,
                                                    PDWORD required, PSP_DEVINFO_DATA devinfo) {
  return with_set(h, [&](DevSet& set) -> BOOL {
    if (!data || data->cbSize != sizeof(SP_DEVICE_INTERFACE_DATA)) return fail(ERROR_INVALID_USER_BUFFER);
    if (data->Reserved == 0 || data->Reserved > set.interfaces.size()) return fail(ERROR_INVALID_PARAMETER);
    if (devinfo && devinfo->cbSize != sizeof(SP_DEVINFO_DATA)) return fail(ERROR_INVALID_USER_BUFFER);
    if (detail) {
      if (detail->cbSize != sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_W)) return fail(ERROR_INVALID_USER_BUFFER);
    } else if (size != 0) {
      return fail(ERROR_INVALID_USER_BUFFER);
    }
    const IfaceRef& r = set.interfaces[data->Reserved - 1];
    const std::u16string& path = set.devices[r.device].interfaces[r.iface].path;
    DWORD need = static_cast<DWORD>(offsetof(SP_DEVICE_INTERFACE_DETAIL_DATA_W, DevicePath) +
                                    (path.size() + 1) * sizeof(WCHAR));
    if (required) *required = need;
    if (devinfo) fill_devinfo(set, r.device, devinfo);
    if (!detail || size < need) return fail(ERROR_INSUFFICIENT_BUFFER);
    std::memcpy(detail->DevicePath, path.c_str(), (path.size() + 1) * sizeof(WCHAR));
    return TRUE;
  });
}

XQ_API BOOL WINAPI SetupDiGetDeviceRegistryPropertyW(HDEVINFO h, PSP_DEVINFO_DATA devinfo, DWORD property,
                                                     PDWORD type, PBYTE buffer, DWORD size, PDWORD required) {
  return with_set(h, [&](DevSet& set) -> BOOL {
    const Node* n = device_of(set, devinfo);
    if (!n) return FALSE;
    if (!buffer && size) return fail(ERROR_INVALID_USER_BUFFER);
    std::u16string value;
    DWORD kind = REG_SZ;
    auto multi = [&](const std::vector<std::u16string>& list) {
      kind = REG_MULTI_SZ;
      for (auto& s : list) {
        value += s;
        value += u'\0';
      }
      if (!value.empty()) value += u'\0';
    };
    switch (property) {
      case SPDRP_DEVICEDESC: value = n->description; break;
      case SPDRP_FRIENDLYNAME: value = n->friendly_name; break;
      case SPDRP_SERVICE: value = n->service; break;
      case SPDRP_MFG: value = n->service.empty() ? u"" : u"Sevrin"; break;
      case SPDRP_ENUMERATOR_NAME: value = std::u16string(enumerator_of(*n)); break;
      case SPDRP_CLASSGUID: value = xq::devtree::guid_text(n->setup_class, false); break;
      case SPDRP_CLASS:
        if (guid_equal(n->setup_class, GUID_DEVCLASS_MEDIA)) value = u"MEDIA";
        break;
      case SPDRP_HARDWAREID: multi(n->hardware_ids); break;
      case SPDRP_COMPATIBLEIDS: multi(n->compatible_ids); break;
      default:
        if (property > 0x25) return fail(ERROR_INVALID_PARAMETER);
        return fail(ERROR_INVALID_DATA);
    }
    if (value.empty()) return fail(ERROR_INVALID_DATA);
    if (kind == REG_SZ) value += u'\0';
    DWORD need = static_cast<DWORD>(value.size() * sizeof(WCHAR));
    if (type) *type = kind;
    if (required) *required = need;
    if (size < need) return fail(ERROR_INSUFFICIENT_BUFFER);
    std::memcpy(buffer, value.data(), need);
    return TRUE;
  });
}

XQ_API BOOL WINAPI SetupDiGetDeviceInstanceIdW(HDEVINFO h, PSP_DEVINFO_DATA devinfo, PWSTR id, DWORD size,
                                               PDWORD required) {
  return with_set(h, [&](DevSet& set) -> BOOL {
    const Node* n = device_of(set, devinfo);
    if (!n) return FALSE;
    if (!id && size) return fail(ERROR_INVALID_USER_BUFFER);
    DWORD need = static_cast<DWORD>(n->instance_id.size() + 1);
    if (required) *required = need;
    if (size < need) return fail(ERROR_INSUFFICIENT_BUFFER);
    std::memcpy(id, n->instance_id.c_str(), need * sizeof(WCHAR));
    return TRUE;
  });
}
