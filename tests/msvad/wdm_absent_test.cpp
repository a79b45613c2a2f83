// The virtual audio device API on a machine without the virtual audio driver:
// every function answers its failure and nothing crashes. Windows API only,
// so it runs under Wine too.
#include <gtest/gtest.h>

#include "msvad/xqagent_wdm_api.h"

namespace {

TEST(WdmAbsent, DeviceAccessFindsNothingAndOpensNothing) {
  WCHAR path[VWDM_MAX_PATH + 1] = {'x', 0};
  HRESULT copied = S_FALSE;
  EXPECT_EQ(find_mixing_device_path(kMixingDeviceDescription[0], path, VWDM_MAX_PATH + 1, &copied), 0);
  EXPECT_EQ(path[0], WCHAR('x'));
  EXPECT_EQ(copied, S_FALSE);
  EXPECT_EQ(find_mixing_device_path(nullptr, path, VWDM_MAX_PATH + 1, &copied), 0);
  for (int index : {0, 1, 2, -1}) EXPECT_EQ(open_mixing_device_asio(index), INVALID_HANDLE_VALUE) << index;
  BYTE f[VWDM_STATUS_BYTES];
  DWORD s = 0;
  EXPECT_EQ(vwdm_get_play_status(INVALID_HANDLE_VALUE, f), 0);
  EXPECT_EQ(vwdm_get_rec_stored(INVALID_HANDLE_VALUE), 0u);
  EXPECT_EQ(vwdm_get_play_ksstate(INVALID_HANDLE_VALUE, &s), 0);
  EXPECT_EQ(vwdm_unregister_event(INVALID_HANDLE_VALUE), 0);
}

TEST(WdmAbsent, EndpointFunctionsFindNoMixingEndpoint) {
  EXPECT_EQ(set_endpoint_visibility(kMixingDeviceDescription[0], 1), E_FAIL);
  EXPECT_EQ(set_endpoint_visibility(kMixingDeviceDescription[1], 0), E_FAIL);
  EXPECT_EQ(make_endpoint_default(kMixingDeviceDescription[0]), E_FAIL);
  EXPECT_EQ(set_matching_endpoints_rate(kMixingDeviceDescription[1], 48000), E_FAIL);
  set_mixing_device_rate(0, 48000);
  set_mixing_device_rate(5, 48000);
  EXPECT_EQ(endpoint_name_matches(nullptr, WSTR("x")), E_POINTER);
  MixingEndpointIterator it{};
  EXPECT_EQ(next_matching_endpoint(&it, nullptr, nullptr, DEVICE_STATE_ACTIVE), E_FAIL);  // no text
  EXPECT_EQ(next_matching_endpoint(nullptr, nullptr, nullptr, DEVICE_STATE_ACTIVE), E_FAIL);
}

}  // namespace
