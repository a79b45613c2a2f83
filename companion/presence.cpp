#include "companion/presence.h"

#include <cstdio>
#include <cstring>

#include "companion/companion_state.h"
#include "msvad/xqagent_wdm_api.h"
#include "xq_build_ids.h"

namespace {

const WCHAR* const kModelIds[2] = {WSTR("USB\\VID_" XQ_USB_VENDOR_ID_STR "&PID_" XQ_LARK_PRODUCT_ID_STR),
                                   WSTR("USB\\VID_" XQ_USB_VENDOR_ID_STR "&PID_" XQ_WREN_PRODUCT_ID_STR)};
constexpr size_t kIdPrefix = 21;  // "USB\VID_vvvv&PID_pppp"

bool starts_with_model(const WCHAR* id) {
  size_t n = 0;
  while (n < kIdPrefix && id[n]) ++n;
  if (n < kIdPrefix) return false;
  for (const WCHAR* model : kModelIds)
    if (std::memcmp(id, model, kIdPrefix * sizeof(WCHAR)) == 0) return true;
  return false;
}

// Whether every role of a flow has the device's endpoint as default, for each flow.
void defaults_of(const WCHAR* description, int* render, int* capture) {
  if (FAILED(check_default_endpoints(description, render, capture))) *render = *capture = 0;
}

}  // namespace

bool is_device_present() {
  HDEVINFO set = SetupDiGetClassDevsW(nullptr, WSTR("USB"), nullptr, DIGCF_PRESENT | DIGCF_ALLCLASSES | DIGCF_PROFILE);
  if (set == INVALID_HANDLE_VALUE) return false;
  bool present = false;
  SP_DEVINFO_DATA dev{};
  dev.cbSize = sizeof dev;
  for (DWORD i = 0; SetupDiEnumDeviceInfo(set, i, &dev); ++i) {
    // Read zero-filled and terminated, whatever the device gave.
    WCHAR ids[256 + 2];
    std::memset(ids, 0, sizeof ids);
    if (!SetupDiGetDeviceRegistryPropertyW(set, &dev, SPDRP_HARDWAREID, nullptr, reinterpret_cast<BYTE*>(ids), 512,
                                           nullptr))
      continue;
    ids[256] = 0;
    OutputDebugStringW(ids);
    OutputDebugStringW(WSTR("\n"));
    present = present || starts_with_model(ids);
  }
  SetupDiDestroyDeviceInfoList(set);
  return present;
}

void set_mixing_endpoints_visibility(int visible) {
  for (const WCHAR* description : kMixingDeviceDescription) {
    std::printf("set visibility = %d\n", visible);
    std::fflush(stdout);
    bool ok = SUCCEEDED(set_endpoint_visibility(description, visible));
    std::printf(ok ? "ok\n" : "error\n");
    std::fflush(stdout);
  }
}

void presence_pass() {
  CompanionState& c = companion();
  if (is_device_present()) {
    std::printf("exist\n");
    std::fflush(stdout);
    int state = c.presence.load();
    if (state == kPresencePresent) return;
    set_mixing_endpoints_visibility(1);
    set_mixing_endpoints_visibility(1);
    Sleep(20);
    int render[2], capture[2];
    defaults_of(kMixingDeviceDescription[0], &render[0], &capture[0]);
    defaults_of(kMixingDeviceDescription[1], &render[1], &capture[1]);
    Sleep(20);
    if (!(render[0] || render[1]) || !(capture[0] || capture[1])) make_endpoint_default(kMixingDeviceDescription[0]);
    if (state != kPresenceUnknown) start_settings_panel();
    c.presence.store(kPresencePresent);
  } else {
    std::printf("not exist\n");
    std::fflush(stdout);
    if (c.presence.load() == kPresenceAbsent) return;
    set_mixing_endpoints_visibility(0);
    set_mixing_endpoints_visibility(0);
    c.presence.store(kPresenceAbsent);
  }
}

DWORD WINAPI presence_thread(LPVOID) {
  // Kept open for the life of the process.
  HANDLE devices[2] = {open_mixing_device_asio(0), open_mixing_device_asio(1)};
  (void)devices;
  for (;;) {
    presence_pass();
    WaitForSingleObject(companion().presence_event, INFINITE);
  }
  return 0;
}
