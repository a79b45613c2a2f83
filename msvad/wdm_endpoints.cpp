// Endpoints of the mixing devices: name matching, visibility, default endpoint and device format rate.
#include <cstring>

#include "msvad/wdm_text.h"
#include "msvad/xqagent_wdm_api.h"

namespace {

// Public identifiers of the Windows audio endpoint API, declared here so that no SDK library must carry them.
const CLSID kClsidDeviceEnumerator = {0xBCDE0395, 0xE52F, 0x467C, {0x8E, 0x3D, 0xC4, 0x57, 0x92, 0x91, 0x69, 0x2E}};
const IID kIidDeviceEnumerator = {0xA95664D2, 0x9614, 0x4F35, {0xA7, 0x46, 0xDE, 0x8D, 0xB6, 0x36, 0x17, 0xE6}};
const PROPERTYKEY kEndpointNameKey = {{0x026E516E, 0xB814, 0x414B, {0x83, 0xCD, 0x85, 0x6D, 0x6F, 0xEF, 0x48, 0x22}}, 2};

// COM for the time of one function's work.
struct ComScope {
  ComScope() : hr(CoInitialize(nullptr)) {}
  ~ComScope() {
    if (SUCCEEDED(hr)) CoUninitialize();
  }
  HRESULT hr;
};

template <class T>
void release(T*& p) {
  if (p) p->Release();
  p = nullptr;
}

const ERole kRoles[3] = {eConsole, eMultimedia, eCommunications};

}  // namespace

HRESULT endpoint_name_matches(IMMDevice* endpoint, const WCHAR* text) {
  if (!endpoint || !text) return E_POINTER;
  IPropertyStore* store = nullptr;
  HRESULT hr = endpoint->OpenPropertyStore(STGM_READ, &store);
  if (FAILED(hr)) {
    wdm_error_line(kStepPropertyStore);
    return hr;
  }
  PROPVARIANT name;
  PropVariantInit(&name);
  hr = store->GetValue(kEndpointNameKey, &name);
  if (FAILED(hr)) {
    wdm_error_line(kStepNameRead);
  } else {
    hr = name.vt == VT_LPWSTR && wdm_contains(name.pwszVal, text) ? S_OK : E_FAIL;
  }
  PropVariantClear(&name);
  store->Release();
  return hr;
}

void end_matching_endpoints(MixingEndpointIterator* it) {
  if (!it) return;
  release(it->endpoint);
  release(it->collection);
  release(it->enumerator);
  if (it->id) CoTaskMemFree(it->id);
  it->id = nullptr;
  it->count = it->next = 0;
}

HRESULT next_matching_endpoint(MixingEndpointIterator* it, IMMDevice** endpoint, LPWSTR* id, DWORD state_mask) {
  if (!it || !it->text) return E_FAIL;
  release(it->endpoint);
  if (it->id) CoTaskMemFree(it->id);
  it->id = nullptr;
  if (!it->collection) {
    HRESULT hr = CoCreateInstance(kClsidDeviceEnumerator, nullptr, CLSCTX_ALL, kIidDeviceEnumerator,
                                  reinterpret_cast<void**>(&it->enumerator));
    if (FAILED(hr)) {
      wdm_error_line(kStepEnumerator);
      end_matching_endpoints(it);
      return E_FAIL;
    }
    if (FAILED(it->enumerator->EnumAudioEndpoints(eAll, state_mask, &it->collection)) ||
        FAILED(it->collection->GetCount(&it->count))) {
      wdm_error_line(kStepEnumerate);
      end_matching_endpoints(it);
      return E_FAIL;
    }
    it->next = 0;
  }
  while (it->next < it->count) {
    IMMDevice* candidate = nullptr;
    if (FAILED(it->collection->Item(it->next++, &candidate))) continue;
    LPWSTR candidate_id = nullptr;
    if (endpoint_name_matches(candidate, it->text) == S_OK) {
      if (SUCCEEDED(candidate->GetId(&candidate_id))) {
        it->endpoint = candidate;
        it->id = candidate_id;
        if (endpoint) *endpoint = candidate;
        if (id) *id = candidate_id;
        return S_OK;
      }
      wdm_error_line(kStepEndpointId);
    }
    candidate->Release();
  }
  end_matching_endpoints(it);
  return E_FAIL;
}

HRESULT set_default_endpoint(LPCWSTR id) {
  IEndpointDefaultPolicy* policy = nullptr;
  HRESULT hr = CoCreateInstance(CLSID_EndpointDefaultPolicy, nullptr, CLSCTX_ALL, IID_IEndpointDefaultPolicy,
                                reinterpret_cast<void**>(&policy));
  if (FAILED(hr)) {
    wdm_error_line(kStepDefaultPolicy);
    return hr;
  }
  for (ERole role : kRoles) {
    hr = policy->SetDefaultEndpoint(id, role);
    if (FAILED(hr)) wdm_error_line(kStepDefaultRole);
  }
  policy->Release();
  return hr;
}

HRESULT make_endpoint_default(const WCHAR* text) {
  ComScope com;
  MixingEndpointIterator it{};
  it.text = text;
  LPWSTR id = nullptr;
  bool any = false;
  while (next_matching_endpoint(&it, nullptr, &id, DEVICE_STATE_ACTIVE) == S_OK)
    if (SUCCEEDED(set_default_endpoint(id))) any = true;
  return any ? S_OK : E_FAIL;
}

HRESULT set_endpoint_visibility(const WCHAR* text, int visible) {
  ComScope com;
  MixingEndpointIterator it{};
  it.text = text;
  LPWSTR id = nullptr;
  bool any = false;
  // A hidden endpoint is a disabled one: showing reaches those too.
  DWORD mask = visible ? DEVICE_STATE_ACTIVE | DEVICE_STATE_DISABLED : DEVICE_STATE_ACTIVE;
  while (next_matching_endpoint(&it, nullptr, &id, mask) == S_OK) {
    IEndpointDefaultPolicy* policy = nullptr;
    HRESULT hr = CoCreateInstance(CLSID_EndpointDefaultPolicy, nullptr, CLSCTX_ALL, IID_IEndpointDefaultPolicy,
                                  reinterpret_cast<void**>(&policy));
    if (FAILED(hr)) {
      wdm_error_line(kStepDefaultPolicy);
      continue;
    }
    if (SUCCEEDED(policy->SetEndpointVisibility(id, visible))) any = true;
    else wdm_error_line(kStepVisibility);
    policy->Release();
  }
  return any ? S_OK : E_FAIL;
}

HRESULT check_default_endpoints(const WCHAR* text, int* render_is_default, int* capture_is_default) {
  ComScope com;
  IMMDeviceEnumerator* enumerator = nullptr;
  if (FAILED(CoCreateInstance(kClsidDeviceEnumerator, nullptr, CLSCTX_ALL, kIidDeviceEnumerator,
                              reinterpret_cast<void**>(&enumerator)))) {
    wdm_error_line(kStepEnumerator);
    return E_FAIL;
  }
  int matched[2] = {1, 1};
  bool has_default[2] = {false, false};
  const EDataFlow flows[2] = {eRender, eCapture};
  for (int f = 0; f < 2; ++f) {
    for (ERole role : kRoles) {
      IMMDevice* endpoint = nullptr;
      if (FAILED(enumerator->GetDefaultAudioEndpoint(flows[f], role, &endpoint)) || !endpoint) {
        matched[f] = 0;  // a role without a default is not ours
        continue;
      }
      has_default[f] = true;
      if (endpoint_name_matches(endpoint, text) != S_OK) matched[f] = 0;
      endpoint->Release();
    }
  }
  enumerator->Release();
  if (!has_default[0] || !has_default[1]) return E_FAIL;
  if (render_is_default) *render_is_default = matched[0];
  if (capture_is_default) *capture_is_default = matched[1];
  return S_OK;
}

namespace {

int count_active(const WCHAR* text) {
  MixingEndpointIterator it{};
  it.text = text;
  int n = 0;
  while (next_matching_endpoint(&it, nullptr, nullptr, DEVICE_STATE_ACTIVE) == S_OK) ++n;
  return n;
}

}  // namespace

bool device_endpoints_outnumber_mixer() {
  ComScope com;
  int mixing = count_active(kMixingDeviceDescription[0]) + count_active(kMixingDeviceDescription[1]);
  if (count_active(WSTR("XQ-Lark")) >= mixing + 2) return true;
  return count_active(WSTR("XQ-Wren")) >= mixing + 2;
}

HRESULT set_endpoint_rate(LPCWSTR id, DWORD rate) {
  IEndpointFormatPolicy* policy = nullptr;
  HRESULT hr = CoCreateInstance(CLSID_EndpointFormatPolicy, nullptr, CLSCTX_ALL, IID_IEndpointFormatPolicy,
                                reinterpret_cast<void**>(&policy));
  if (FAILED(hr)) {
    wdm_error_line(kStepFormatPolicy);
    return hr;
  }
  WAVEFORMATEX* current = nullptr;
  hr = policy->GetDeviceFormat(id, FALSE, &current);
  if (FAILED(hr) || !current) {
    wdm_error_line(kStepGetFormat);
    policy->Release();
    return FAILED(hr) ? hr : E_FAIL;
  }
  // The whole format must fit the 40-byte record; a larger one is not handed on cut.
  BYTE record[40] = {};
  size_t size = sizeof(WAVEFORMATEX) + current->cbSize;
  if (size > sizeof record) {
    wdm_error_line(kStepFormatTooLarge);
    CoTaskMemFree(current);
    policy->Release();
    return E_FAIL;
  }
  std::memcpy(record, current, size);
  CoTaskMemFree(current);
  auto* format = reinterpret_cast<WAVEFORMATEX*>(record);
  if (format->nSamplesPerSec == rate) {
    policy->Release();
    return S_OK;
  }
  format->nSamplesPerSec = rate;
  format->nAvgBytesPerSec = rate * format->nBlockAlign;
  hr = policy->SetDeviceFormat(id, format, nullptr);
  if (FAILED(hr)) wdm_error_line(kStepSetFormat);
  policy->Release();
  return hr;
}

HRESULT set_matching_endpoints_rate(const WCHAR* text, DWORD rate) {
  ComScope com;
  MixingEndpointIterator it{};
  it.text = text;
  LPWSTR id = nullptr;
  HRESULT hr = E_FAIL;
  while (next_matching_endpoint(&it, nullptr, &id, DEVICE_STATE_ACTIVE) == S_OK) hr = set_endpoint_rate(id, rate);
  return hr;
}

void set_mixing_device_rate(int index, DWORD rate) {
  if (index == 0 || index == 1) set_matching_endpoints_rate(kMixingDeviceDescription[index], rate);
}
