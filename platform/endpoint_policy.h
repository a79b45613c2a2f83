// The two endpoint policy interfaces of Windows' audio service, which its SDK
// does not declare: ours on both systems, their operations in Windows' slot
// order. Only the operations this system calls have names; the others keep
// their slots and answer E_NOTIMPL in our objects.
#pragma once

// Default endpoint and visibility: SetDefaultEndpoint is the 14th operation
// (counting IUnknown's three), SetEndpointVisibility the 15th.
struct IEndpointDefaultPolicy : public IUnknown {
  virtual HRESULT STDMETHODCALLTYPE Unused4() = 0;
  virtual HRESULT STDMETHODCALLTYPE Unused5() = 0;
  virtual HRESULT STDMETHODCALLTYPE Unused6() = 0;
  virtual HRESULT STDMETHODCALLTYPE Unused7() = 0;
  virtual HRESULT STDMETHODCALLTYPE Unused8() = 0;
  virtual HRESULT STDMETHODCALLTYPE Unused9() = 0;
  virtual HRESULT STDMETHODCALLTYPE Unused10() = 0;
  virtual HRESULT STDMETHODCALLTYPE Unused11() = 0;
  virtual HRESULT STDMETHODCALLTYPE Unused12() = 0;
  virtual HRESULT STDMETHODCALLTYPE Unused13() = 0;
  virtual HRESULT STDMETHODCALLTYPE SetDefaultEndpoint(LPCWSTR id, ERole role) = 0;
  virtual HRESULT STDMETHODCALLTYPE SetEndpointVisibility(LPCWSTR id, INT visible) = 0;
};

// Device format: GetDeviceFormat is the 5th operation, SetDeviceFormat the 6th.
struct IEndpointFormatPolicy : public IUnknown {
  virtual HRESULT STDMETHODCALLTYPE Unused4() = 0;
  // The endpoint's device format (or, with use_default, its default format) as a CoTaskMem copy.
  virtual HRESULT STDMETHODCALLTYPE GetDeviceFormat(LPCWSTR id, INT use_default, WAVEFORMATEX** format) = 0;
  virtual HRESULT STDMETHODCALLTYPE SetDeviceFormat(LPCWSTR id, WAVEFORMATEX* endpoint_format,
                                                    WAVEFORMATEX* mix_format) = 0;
};

static const CLSID CLSID_EndpointDefaultPolicy = {
    0x870AF99C, 0x171D, 0x4F9E, {0xAF, 0x0D, 0xE6, 0x3D, 0xF4, 0x0C, 0x2B, 0xC9}};
static const IID IID_IEndpointDefaultPolicy = {
    0xF8679F50, 0x850A, 0x41CF, {0x9C, 0x72, 0x43, 0x0F, 0x29, 0x02, 0x90, 0xC8}};
static const CLSID CLSID_EndpointFormatPolicy = {
    0x294935CE, 0xF637, 0x4E7C, {0xA4, 0x1B, 0xAB, 0x25, 0x54, 0x60, 0xB8, 0x62}};
static const IID IID_IEndpointFormatPolicy = {
    0x568B9108, 0x44BF, 0x40B4, {0x90, 0x06, 0x86, 0xAF, 0xE5, 0xB5, 0xA6, 0x20}};
