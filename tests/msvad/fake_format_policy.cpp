// A format policy object of a test's own, registered in HKCR in place of the
// system's: its device format claims 30 extra bytes (48 in all), and it
// counts the formats set in HKCU "Software\XQTest\FormatPolicy" value "sets".
#include <atomic>
#include <cstring>
#include <new>

#include "platform/win32.h"

namespace {

void count_set() {
  HKEY key = nullptr;
  if (RegCreateKeyExW(HKEY_CURRENT_USER, WSTR("Software\\XQTest\\FormatPolicy"), 0, nullptr, 0, KEY_ALL_ACCESS,
                      nullptr, &key, nullptr) != ERROR_SUCCESS)
    return;
  // Stays 0 when the value doesn't exist yet, so the first set writes 1.
  DWORD n = 0, size = sizeof n;
  RegQueryValueExW(key, WSTR("sets"), nullptr, nullptr, reinterpret_cast<BYTE*>(&n), &size);
  ++n;
  RegSetValueExW(key, WSTR("sets"), 0, REG_DWORD, reinterpret_cast<const BYTE*>(&n), sizeof n);
  RegCloseKey(key);
}

class LargeFormatPolicy final : public IEndpointFormatPolicy {
 public:
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override {
    if (!ppv) return E_POINTER;
    if (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, IID_IEndpointFormatPolicy)) {
      AddRef();
      *ppv = this;
      return S_OK;
    }
    *ppv = nullptr;
    return E_NOINTERFACE;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return ++refs_; }
  ULONG STDMETHODCALLTYPE Release() override {
    // Kept in a local because refs_ is gone after the delete.
    ULONG n = --refs_;
    if (!n) delete this;
    return n;
  }
  HRESULT STDMETHODCALLTYPE Unused4() override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetDeviceFormat(LPCWSTR, INT, WAVEFORMATEX** out) override {
    // The caller owns this block and frees it with CoTaskMemFree. It is zeroed, so the bytes past
    // the 18-byte WAVEFORMATEX read as zero.
    auto* f = static_cast<BYTE*>(CoTaskMemAlloc(48));
    if (!f) return E_OUTOFMEMORY;
    std::memset(f, 0, 48);
    auto* w = reinterpret_cast<WAVEFORMATEX*>(f);
    w->wFormatTag = 0xFFFE;
    w->nChannels = 2;
    w->nSamplesPerSec = 44100;
    // Two channels of 16 bits make 4 bytes a frame, and 44100 frames a second make 176400 bytes.
    w->nBlockAlign = 4;
    w->nAvgBytesPerSec = 176400;
    w->wBitsPerSample = 16;
    w->cbSize = 30;
    *out = w;
    return S_OK;
  }
  // Counts the call but keeps nothing of the format, so GetDeviceFormat goes on giving the same
  // answer.
  HRESULT STDMETHODCALLTYPE SetDeviceFormat(LPCWSTR, WAVEFORMATEX*, WAVEFORMATEX*) override {
    count_set();
    return S_OK;
  }

 private:
  // The first reference belongs to the creator; CreateInstance gives it up.
  std::atomic<ULONG> refs_{1};
};

// Lives as a static object, so its reference counts are fixed numbers and Release never deletes
// it.
class Factory : public IClassFactory {
 public:
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override {
    if (!ppv) return E_POINTER;
    if (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, IID_IClassFactory)) {
      *ppv = this;
      return S_OK;
    }
    *ppv = nullptr;
    return E_NOINTERFACE;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return 2; }
  ULONG STDMETHODCALLTYPE Release() override { return 1; }
  HRESULT STDMETHODCALLTYPE CreateInstance(IUnknown* outer, REFIID riid, void** ppv) override {
    if (!ppv) return E_POINTER;
    *ppv = nullptr;
    if (outer) return CLASS_E_NOAGGREGATION;
    auto* p = new (std::nothrow) LargeFormatPolicy();
    if (!p) return E_OUTOFMEMORY;
    HRESULT hr = p->QueryInterface(riid, ppv);
    // Drops the creator's reference: on success the count goes 1, 2, 1 and the caller holds the
    // last one; on failure the object is deleted here.
    p->Release();
    return hr;
  }
  HRESULT STDMETHODCALLTYPE LockServer(BOOL) override { return S_OK; }
};

Factory g_factory;

}  // namespace

STDAPI DllGetClassObject(REFCLSID rclsid, REFIID riid, LPVOID* ppv) {
  if (!ppv) return E_POINTER;
  *ppv = nullptr;
  if (!IsEqualCLSID(rclsid, CLSID_EndpointFormatPolicy)) return CLASS_E_CLASSNOTAVAILABLE;
  return g_factory.QueryInterface(riid, ppv);
}

// Keeps COM from unloading the DLL, so pointers to the static factory and to live policy objects
// stay valid.
STDAPI DllCanUnloadNow(void) { return S_FALSE; }
