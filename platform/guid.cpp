// GUID constants and text forms, and the task allocator.
#include <cstdlib>

#include "platform/com.h"

XQ_API const IID IID_IUnknown = {0x00000000, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
XQ_API const IID IID_IClassFactory = {0x00000001, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
XQ_API const GUID GUID_NULL = {0, 0, 0, {0, 0, 0, 0, 0, 0, 0, 0}};

namespace {

constexpr int kGuidChars = 38;  // without the terminator

int hex_value(WCHAR c) {
  if (c >= u'0' && c <= u'9') return c - u'0';
  if (c >= u'a' && c <= u'f') return c - u'a' + 10;
  if (c >= u'A' && c <= u'F') return c - u'A' + 10;
  return -1;
}

// Reads `digits` hex digits at s[*pos].
bool read_hex(LPCOLESTR s, int* pos, int digits, uint32_t* out) {
  uint32_t v = 0;
  for (int i = 0; i < digits; ++i) {
    int d = hex_value(s[*pos + i]);
    if (d < 0) return false;
    v = (v << 4) | static_cast<uint32_t>(d);
  }
  *pos += digits;
  *out = v;
  return true;
}

bool expect(LPCOLESTR s, int* pos, WCHAR c) {
  if (s[*pos] != c) return false;
  ++*pos;
  return true;
}

// Only the braced form is a GUID; ProgIDs do not exist on this machine.
bool parse_guid(LPCOLESTR s, GUID* g) {
  for (int i = 0; i < kGuidChars; ++i)
    if (s[i] == 0) return false;
  if (s[kGuidChars] != 0) return false;
  int pos = 0;
  uint32_t v;
  if (!expect(s, &pos, u'{') || !read_hex(s, &pos, 8, &v)) return false;
  g->Data1 = v;
  if (!expect(s, &pos, u'-') || !read_hex(s, &pos, 4, &v)) return false;
  g->Data2 = static_cast<uint16_t>(v);
  if (!expect(s, &pos, u'-') || !read_hex(s, &pos, 4, &v)) return false;
  g->Data3 = static_cast<uint16_t>(v);
  if (!expect(s, &pos, u'-')) return false;
  for (int i = 0; i < 8; ++i) {
    if (i == 2 && !expect(s, &pos, u'-')) return false;
    if (!read_hex(s, &pos, 2, &v)) return false;
    g->Data4[i] = static_cast<uint8_t>(v);
  }
  return expect(s, &pos, u'}');
}

void put_hex(LPOLESTR out, int* pos, uint32_t v, int digits) {
  static const char kDigits[] = "0123456789ABCDEF";
  for (int i = digits - 1; i >= 0; --i) out[(*pos)++] = static_cast<WCHAR>(kDigits[(v >> (4 * i)) & 0xF]);
}

void format_guid(REFGUID g, LPOLESTR out) {
  int pos = 0;
  out[pos++] = u'{';
  put_hex(out, &pos, g.Data1, 8);
  out[pos++] = u'-';
  put_hex(out, &pos, g.Data2, 4);
  out[pos++] = u'-';
  put_hex(out, &pos, g.Data3, 4);
  out[pos++] = u'-';
  for (int i = 0; i < 8; ++i) {
    if (i == 2) out[pos++] = u'-';
    put_hex(out, &pos, g.Data4[i], 2);
  }
  out[pos++] = u'}';
  out[pos] = 0;
}

HRESULT guid_to_new_string(REFGUID g, LPOLESTR* out) {
  if (!out) return E_INVALIDARG;
  *out = nullptr;
  auto* text = static_cast<LPOLESTR>(CoTaskMemAlloc((kGuidChars + 1) * sizeof(OLECHAR)));
  if (!text) return E_OUTOFMEMORY;
  format_guid(g, text);
  *out = text;
  return S_OK;
}

}  // namespace

XQ_API HRESULT WINAPI CLSIDFromString(LPCOLESTR lpsz, LPCLSID pclsid) {
  if (!pclsid) return E_INVALIDARG;
  *pclsid = GUID_NULL;
  if (!lpsz) return S_OK;  // no text names the null class
  GUID g{};
  if (!parse_guid(lpsz, &g)) return CO_E_CLASSSTRING;
  *pclsid = g;
  return S_OK;
}

XQ_API HRESULT WINAPI IIDFromString(LPCOLESTR lpsz, LPIID lpiid) {
  if (!lpiid) return E_INVALIDARG;
  *lpiid = GUID_NULL;
  if (!lpsz) return S_OK;
  GUID g{};
  if (!parse_guid(lpsz, &g)) return E_INVALIDARG;
  *lpiid = g;
  return S_OK;
}

XQ_API int WINAPI StringFromGUID2(REFGUID rguid, LPOLESTR lpsz, int cchMax) {
  if (!lpsz || cchMax < kGuidChars + 1) return 0;
  format_guid(rguid, lpsz);
  return kGuidChars + 1;
}

XQ_API HRESULT WINAPI StringFromCLSID(REFCLSID rclsid, LPOLESTR* lplpsz) { return guid_to_new_string(rclsid, lplpsz); }

XQ_API HRESULT WINAPI StringFromIID(REFIID rclsid, LPOLESTR* lplpsz) { return guid_to_new_string(rclsid, lplpsz); }

// The task allocator is the C heap, so that memory other parts of the layer
// hand out this way (item lists of the shell) is freed here as well.
XQ_API LPVOID WINAPI CoTaskMemAlloc(SIZE_T cb) { return std::malloc(cb ? cb : 1); }

XQ_API LPVOID WINAPI CoTaskMemRealloc(LPVOID pv, SIZE_T cb) {
  if (pv && cb == 0) {
    std::free(pv);
    return nullptr;
  }
  return std::realloc(pv, cb ? cb : 1);
}

XQ_API void WINAPI CoTaskMemFree(LPVOID pv) { std::free(pv); }
