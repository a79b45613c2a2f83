// The audio endpoint enumerator, its collections, endpoints and property
// stores, and the two policy objects, over the endpoint store.
#include "platform/mmdevice.h"

#include <atomic>
#include <new>
#include <vector>

#include "platform/endpoints.h"
#include "platform/internal/builtin_classes.h"
#include "platform/internal/wide.h"

namespace {

using xq::endpoints::Endpoint;

// Reference counting shared by every object here; the interface is the one it serves.
template <class Interface>
class Object : public Interface {
 public:
  virtual ~Object() = default;
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override {
    if (!ppv) return E_POINTER;
    if (riid == IID_IUnknown || riid == iid()) {
      AddRef();
      *ppv = static_cast<Interface*>(this);
      return S_OK;
    }
    *ppv = nullptr;
    return E_NOINTERFACE;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return ++refs_; }
  ULONG STDMETHODCALLTYPE Release() override {
    ULONG left = --refs_;
    if (!left) delete this;
    return left;
  }

 protected:
  virtual const IID& iid() const = 0;

 private:
  std::atomic<ULONG> refs_{1};
};

// Hands a new object out as `riid`; the creation reference is dropped either way.
template <class T>
HRESULT hand_out(T* object, REFIID riid, void** ppv) {
  HRESULT hr = object->QueryInterface(riid, ppv);
  object->Release();
  return hr;
}

HRESULT copy_text(const std::u16string& text, LPWSTR* out) {
  auto* p = static_cast<WCHAR*>(CoTaskMemAlloc((text.size() + 1) * sizeof(WCHAR)));
  if (!p) return E_OUTOFMEMORY;
  std::memcpy(p, text.c_str(), (text.size() + 1) * sizeof(WCHAR));
  *out = p;
  return S_OK;
}

bool same_key(REFPROPERTYKEY a, REFPROPERTYKEY b) { return a.pid == b.pid && IsEqualGUID(a.fmtid, b.fmtid); }

class PropertyStore : public Object<IPropertyStore> {
 public:
  explicit PropertyStore(std::u16string id) : id_(std::move(id)) {}
  HRESULT STDMETHODCALLTYPE GetCount(DWORD* n) override {
    if (!n) return E_POINTER;
    *n = 2;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE GetAt(DWORD i, PROPERTYKEY* key) override {
    if (!key) return E_POINTER;
    if (i >= 2) return E_INVALIDARG;
    *key = i == 0 ? PKEY_DeviceInterface_FriendlyName : PKEY_Device_FriendlyName;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE GetValue(REFPROPERTYKEY key, PROPVARIANT* pv) override {
    if (!pv) return E_POINTER;
    PropVariantInit(pv);
    Endpoint e;
    if (!xq::endpoints::find(id_, &e)) return S_OK;  // gone since: no value
    if (same_key(key, PKEY_DeviceInterface_FriendlyName) || same_key(key, PKEY_Device_FriendlyName)) {
      HRESULT hr = copy_text(same_key(key, PKEY_Device_FriendlyName) ? e.friendly_name() : e.adapter, &pv->pwszVal);
      if (FAILED(hr)) return hr;
      pv->vt = VT_LPWSTR;
    }
    return S_OK;  // an unknown key has no value (VT_EMPTY)
  }
  HRESULT STDMETHODCALLTYPE SetValue(REFPROPERTYKEY, REFPROPVARIANT) override { return STG_E_ACCESSDENIED; }
  HRESULT STDMETHODCALLTYPE Commit() override { return STG_E_ACCESSDENIED; }

 protected:
  const IID& iid() const override { return IID_IPropertyStore; }

 private:
  std::u16string id_;
};

class Device : public Object<IMMDevice> {
 public:
  explicit Device(std::u16string id) : id_(std::move(id)) {}
  HRESULT STDMETHODCALLTYPE Activate(REFIID, DWORD, PROPVARIANT*, void** ppv) override {
    if (!ppv) return E_POINTER;
    *ppv = nullptr;
    return E_NOINTERFACE;  // no audio clients on this machine
  }
  HRESULT STDMETHODCALLTYPE OpenPropertyStore(DWORD access, IPropertyStore** out) override {
    if (!out) return E_POINTER;
    *out = nullptr;
    if (access > STGM_READWRITE) return E_INVALIDARG;
    if (access != STGM_READ) return E_ACCESSDENIED;
    auto* store = new (std::nothrow) PropertyStore(id_);
    if (!store) return E_OUTOFMEMORY;
    *out = store;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE GetId(LPWSTR* out) override {
    if (!out) return E_POINTER;
    *out = nullptr;
    return copy_text(id_, out);
  }
  HRESULT STDMETHODCALLTYPE GetState(DWORD* state) override {
    if (!state) return E_POINTER;
    Endpoint e;
    *state = xq::endpoints::find(id_, &e) ? e.state : DEVICE_STATE_NOTPRESENT;
    return S_OK;
  }

 protected:
  const IID& iid() const override { return IID_IMMDevice; }

 private:
  std::u16string id_;
};

HRESULT new_device(const std::u16string& id, IMMDevice** out) {
  auto* d = new (std::nothrow) Device(id);
  if (!d) return E_OUTOFMEMORY;
  *out = d;
  return S_OK;
}

class Collection : public Object<IMMDeviceCollection> {
 public:
  explicit Collection(std::vector<std::u16string> ids) : ids_(std::move(ids)) {}
  HRESULT STDMETHODCALLTYPE GetCount(UINT* n) override {
    if (!n) return E_POINTER;
    *n = static_cast<UINT>(ids_.size());
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE Item(UINT i, IMMDevice** out) override {
    if (!out) return E_POINTER;
    *out = nullptr;
    if (i >= ids_.size()) return E_INVALIDARG;
    return new_device(ids_[i], out);
  }

 protected:
  const IID& iid() const override { return IID_IMMDeviceCollection; }

 private:
  std::vector<std::u16string> ids_;
};

class Enumerator : public Object<IMMDeviceEnumerator> {
 public:
  HRESULT STDMETHODCALLTYPE EnumAudioEndpoints(EDataFlow flow, DWORD mask, IMMDeviceCollection** out) override {
    if (!out) return E_POINTER;
    *out = nullptr;
    if (flow < eRender || flow > eAll || (mask & ~static_cast<DWORD>(DEVICE_STATEMASK_ALL)) || !mask)
      return E_INVALIDARG;
    std::vector<std::u16string> ids;
    for (auto& e : xq::endpoints::list())
      if ((flow == eAll || e.flow == flow) && (e.state & mask)) ids.push_back(e.id);
    auto* c = new (std::nothrow) Collection(std::move(ids));
    if (!c) return E_OUTOFMEMORY;
    *out = c;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE GetDefaultAudioEndpoint(EDataFlow flow, ERole role, IMMDevice** out) override {
    if (!out) return E_POINTER;
    *out = nullptr;
    if (flow < eRender || flow > eCapture || role < eConsole || role > eCommunications) return E_INVALIDARG;
    Endpoint e;
    if (!xq::endpoints::get_default(flow, role, &e)) return E_NOTFOUND;
    return new_device(e.id, out);
  }
  HRESULT STDMETHODCALLTYPE GetDevice(LPCWSTR id, IMMDevice** out) override {
    if (!out) return E_POINTER;
    *out = nullptr;
    if (!id) return E_POINTER;
    Endpoint e;
    if (!xq::endpoints::find(xq::k::wview(id), &e)) return E_NOTFOUND;
    return new_device(e.id, out);
  }
  HRESULT STDMETHODCALLTYPE RegisterEndpointNotificationCallback(IMMNotificationClient* c) override {
    return c ? S_OK : E_POINTER;
  }
  HRESULT STDMETHODCALLTYPE UnregisterEndpointNotificationCallback(IMMNotificationClient* c) override {
    return c ? S_OK : E_POINTER;
  }

 protected:
  const IID& iid() const override { return IID_IMMDeviceEnumerator; }
};

class DefaultPolicy : public Object<IEndpointDefaultPolicy> {
 public:
  HRESULT STDMETHODCALLTYPE Unused4() override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE Unused5() override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE Unused6() override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE Unused7() override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE Unused8() override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE Unused9() override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE Unused10() override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE Unused11() override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE Unused12() override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE Unused13() override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE SetDefaultEndpoint(LPCWSTR id, ERole role) override {
    if (!id) return E_POINTER;
    return xq::endpoints::set_default(xq::k::wview(id), role);
  }
  HRESULT STDMETHODCALLTYPE SetEndpointVisibility(LPCWSTR id, INT visible) override {
    if (!id) return E_POINTER;
    return xq::endpoints::set_visibility(xq::k::wview(id), visible != 0);
  }

 protected:
  const IID& iid() const override { return IID_IEndpointDefaultPolicy; }
};

const GUID kPcmSubFormat = {0x00000001, 0x0000, 0x0010, {0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71}};

class FormatPolicy : public Object<IEndpointFormatPolicy> {
 public:
  HRESULT STDMETHODCALLTYPE Unused4() override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetDeviceFormat(LPCWSTR id, INT use_default, WAVEFORMATEX** out) override {
    if (!id || !out) return E_POINTER;
    *out = nullptr;
    Endpoint e;
    if (!xq::endpoints::find(xq::k::wview(id), &e)) return E_NOTFOUND;
    if (e.rates.empty()) return E_FAIL;
    auto* f = static_cast<WAVEFORMATEXTENSIBLE*>(CoTaskMemAlloc(sizeof(WAVEFORMATEXTENSIBLE)));
    if (!f) return E_OUTOFMEMORY;
    std::memset(f, 0, sizeof *f);
    f->Format.wFormatTag = WAVE_FORMAT_EXTENSIBLE;
    f->Format.nChannels = e.channels;
    f->Format.nSamplesPerSec = use_default ? e.rates[0] : e.rate;
    f->Format.wBitsPerSample = e.bits;
    f->Format.nBlockAlign = static_cast<WORD>(e.channels * e.bits / 8);
    f->Format.nAvgBytesPerSec = f->Format.nSamplesPerSec * f->Format.nBlockAlign;
    f->Format.cbSize = 22;
    f->Samples.wValidBitsPerSample = e.bits;
    f->dwChannelMask = e.channels == 2 ? 0x3 : (1u << e.channels) - 1;
    f->SubFormat = kPcmSubFormat;
    *out = &f->Format;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE SetDeviceFormat(LPCWSTR id, WAVEFORMATEX* format, WAVEFORMATEX*) override {
    if (!id || !format) return E_POINTER;
    Endpoint e;
    if (!xq::endpoints::find(xq::k::wview(id), &e)) return E_NOTFOUND;
    const WAVEFORMATEX& f = *format;
    bool extensible = f.wFormatTag == WAVE_FORMAT_EXTENSIBLE;
    // A consistent PCM format of what the endpoint offers; a refusal changes nothing.
    if (!(f.wFormatTag == WAVE_FORMAT_PCM || (extensible && f.cbSize == 22)) || f.nChannels != e.channels ||
        f.wBitsPerSample != e.bits || f.nBlockAlign != f.nChannels * f.wBitsPerSample / 8 ||
        f.nAvgBytesPerSec != f.nSamplesPerSec * f.nBlockAlign)
      return E_INVALIDARG;
    if (extensible) {
      auto& x = *reinterpret_cast<const WAVEFORMATEXTENSIBLE*>(format);
      if (!IsEqualGUID(x.SubFormat, kPcmSubFormat)) return E_INVALIDARG;
    }
    return xq::endpoints::set_rate(e.id, f.nSamplesPerSec);
  }

 protected:
  const IID& iid() const override { return IID_IEndpointFormatPolicy; }
};

template <class T>
class Factory : public Object<IClassFactory> {
 public:
  HRESULT STDMETHODCALLTYPE CreateInstance(IUnknown* outer, REFIID riid, void** ppv) override {
    if (!ppv) return E_POINTER;
    *ppv = nullptr;
    if (outer) return CLASS_E_NOAGGREGATION;
    auto* object = new (std::nothrow) T();
    if (!object) return E_OUTOFMEMORY;
    return hand_out(object, riid, ppv);
  }
  HRESULT STDMETHODCALLTYPE LockServer(BOOL) override { return S_OK; }

 protected:
  const IID& iid() const override { return IID_IClassFactory; }
};

template <class T>
HRESULT factory(REFIID riid, void** ppv) {
  auto* f = new (std::nothrow) Factory<T>();
  if (!f) return E_OUTOFMEMORY;
  return hand_out(f, riid, ppv);
}

}  // namespace

namespace xq::k {

HRESULT builtin_class_object(REFCLSID clsid, REFIID riid, void** ppv) {
  if (clsid == CLSID_MMDeviceEnumerator) return factory<Enumerator>(riid, ppv);
  if (clsid == CLSID_EndpointDefaultPolicy) return factory<DefaultPolicy>(riid, ppv);
  if (clsid == CLSID_EndpointFormatPolicy) return factory<FormatPolicy>(riid, ppv);
  return CLASS_E_CLASSNOTAVAILABLE;
}

}  // namespace xq::k

XQ_API HRESULT WINAPI PropVariantClear(PROPVARIANT* pvar) {
  if (!pvar) return S_OK;
  if (pvar->vt == VT_LPWSTR) CoTaskMemFree(pvar->pwszVal);
  PropVariantInit(pvar);
  return S_OK;
}
