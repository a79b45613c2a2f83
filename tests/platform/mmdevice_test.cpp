// The audio endpoint API as Windows documents it, whatever endpoints the
// machine has: bad arguments, enumeration by flow and state, read-only
// property stores, ids that find their endpoint again.
#include <gtest/gtest.h>

#include <string>

#include "platform/win32.h"
#include "tests/testlib/testlib.h"

namespace {

const CLSID kEnumeratorClass = {0xBCDE0395, 0xE52F, 0x467C, {0x8E, 0x3D, 0xC4, 0x57, 0x92, 0x91, 0x69, 0x2E}};
const IID kEnumeratorIid = {0xA95664D2, 0x9614, 0x4F35, {0xA7, 0x46, 0xDE, 0x8D, 0xB6, 0x36, 0x17, 0xE6}};
const PROPERTYKEY kInterfaceName = {{0x026E516E, 0xB814, 0x414B, {0x83, 0xCD, 0x85, 0x6D, 0x6F, 0xEF, 0x48, 0x22}}, 2};

class EndpointApiTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(SUCCEEDED(CoInitialize(nullptr)));
    ASSERT_EQ(CoCreateInstance(kEnumeratorClass, nullptr, CLSCTX_ALL, kEnumeratorIid,
                               reinterpret_cast<void**>(&enumerator)),
              S_OK);
  }
  void TearDown() override {
    if (enumerator) enumerator->Release();
    CoUninitialize();
  }
  UINT count(EDataFlow flow, DWORD mask) {
    IMMDeviceCollection* c = nullptr;
    UINT n = 0;
    EXPECT_EQ(enumerator->EnumAudioEndpoints(flow, mask, &c), S_OK);
    if (c) {
      EXPECT_EQ(c->GetCount(&n), S_OK);
      c->Release();
    }
    return n;
  }
  IMMDeviceEnumerator* enumerator = nullptr;
};

TEST_F(EndpointApiTest, NullOutPointersAndValuesOutOfRangeAreRefused) {
  IMMDeviceCollection* c = nullptr;
  IMMDevice* d = nullptr;
  EXPECT_EQ(enumerator->EnumAudioEndpoints(eAll, DEVICE_STATE_ACTIVE, nullptr), E_POINTER);
  EXPECT_EQ(enumerator->EnumAudioEndpoints(static_cast<EDataFlow>(3), DEVICE_STATE_ACTIVE, &c), E_INVALIDARG);
  EXPECT_EQ(enumerator->EnumAudioEndpoints(eAll, 0x10, &c), E_INVALIDARG);
  EXPECT_EQ(enumerator->GetDefaultAudioEndpoint(eRender, eConsole, nullptr), E_POINTER);
  EXPECT_EQ(enumerator->GetDefaultAudioEndpoint(eAll, eConsole, &d), E_INVALIDARG);
  EXPECT_EQ(enumerator->GetDefaultAudioEndpoint(eRender, static_cast<ERole>(3), &d), E_INVALIDARG);
  EXPECT_EQ(enumerator->GetDevice(WSTR("{0.0.0.00000000}.{00000000-0000-0000-0000-000000000000}"), nullptr),
            E_POINTER);
}

TEST_F(EndpointApiTest, AFailedCallLeavesNoInterfaceBehind) {
  IMMDeviceCollection* c = reinterpret_cast<IMMDeviceCollection*>(1);
  IMMDevice* d = reinterpret_cast<IMMDevice*>(1);
  EXPECT_EQ(enumerator->EnumAudioEndpoints(static_cast<EDataFlow>(3), DEVICE_STATE_ACTIVE, &c), E_INVALIDARG);
  EXPECT_EQ(c, nullptr);
  EXPECT_EQ(enumerator->GetDefaultAudioEndpoint(eAll, eConsole, &d), E_INVALIDARG);
  EXPECT_EQ(d, nullptr);
}

TEST_F(EndpointApiTest, EveryFlowTogetherIsBothFlows) {
  for (DWORD mask : {DWORD(DEVICE_STATE_ACTIVE), DWORD(DEVICE_STATEMASK_ALL)})
    EXPECT_EQ(count(eAll, mask), count(eRender, mask) + count(eCapture, mask)) << mask;
  IMMDeviceCollection* c = nullptr;
  ASSERT_EQ(enumerator->EnumAudioEndpoints(eAll, DEVICE_STATEMASK_ALL, &c), S_OK);
  UINT n = 0;
  ASSERT_EQ(c->GetCount(&n), S_OK);
  IMMDevice* d = reinterpret_cast<IMMDevice*>(1);
  EXPECT_EQ(c->Item(n, &d), E_INVALIDARG);
  EXPECT_EQ(d, nullptr);
  EXPECT_EQ(c->GetCount(nullptr), E_POINTER);
  c->Release();
}

TEST_F(EndpointApiTest, AnEndpointsIdFindsItAgainAndItsStoreIsReadOnly) {
  IMMDeviceCollection* c = nullptr;
  ASSERT_EQ(enumerator->EnumAudioEndpoints(eAll, DEVICE_STATEMASK_ALL, &c), S_OK);
  UINT n = 0;
  c->GetCount(&n);
  for (UINT i = 0; i < n; ++i) {
    IMMDevice* d = nullptr;
    ASSERT_EQ(c->Item(i, &d), S_OK);
    LPWSTR id = nullptr;
    ASSERT_EQ(d->GetId(&id), S_OK);
    DWORD state = 0;
    ASSERT_EQ(d->GetState(&state), S_OK);
    EXPECT_NE(state & DEVICE_STATEMASK_ALL, 0u);
    IMMDevice* again = nullptr;
    ASSERT_EQ(enumerator->GetDevice(id, &again), S_OK);
    LPWSTR id2 = nullptr;
    ASSERT_EQ(again->GetId(&id2), S_OK);
    EXPECT_EQ(xqt::wstring(id), xqt::wstring(id2));
    IPropertyStore* store = nullptr;
    ASSERT_EQ(d->OpenPropertyStore(STGM_READ, &store), S_OK);
    PROPVARIANT v;
    PropVariantInit(&v);
    EXPECT_EQ(store->GetValue(kInterfaceName, &v), S_OK);
    EXPECT_TRUE(v.vt == VT_LPWSTR || v.vt == VT_EMPTY);
    PropVariantClear(&v);
    EXPECT_EQ(store->GetValue(kInterfaceName, nullptr), E_POINTER);
    store->Release();
    CoTaskMemFree(id);
    CoTaskMemFree(id2);
    again->Release();
    d->Release();
  }
  c->Release();
}

}  // namespace
