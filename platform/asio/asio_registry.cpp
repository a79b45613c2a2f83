// Registration helpers of ASIO driver libraries.
#include "platform/asio/asio_registry.h"

#include <new>
#include <string>
#include <string_view>

namespace {

using wstring = std::basic_string<WCHAR>;
using wstring_view = std::basic_string_view<WCHAR>;

constexpr DWORD kMaxModulePath = 360;
constexpr size_t kClsidTextChars = 100;

wstring lowered(wstring_view s) {
  wstring out(s);
  if (!out.empty()) CharLowerBuffW(out.data(), static_cast<DWORD>(out.size()));
  return out;
}

wstring_view view(LPCWSTR s) { return s ? wstring_view(s, static_cast<size_t>(lstrlenW(s))) : wstring_view(); }

class Key {
 public:
  Key() = default;
  Key(const Key&) = delete;
  Key& operator=(const Key&) = delete;
  ~Key() {
    if (h_) RegCloseKey(h_);
  }
  HKEY* out() { return &h_; }
  operator HKEY() const { return h_; }

 private:
  HKEY h_ = nullptr;
};

bool open_key(HKEY parent, const wstring& path, REGSAM access, Key* key) {
  return RegOpenKeyExW(parent, path.c_str(), 0, access, key->out()) == ERROR_SUCCESS;
}

bool create_key(HKEY parent, const wstring& path, Key* key) {
  return RegCreateKeyExW(parent, path.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS, nullptr,
                         key->out(), nullptr) == ERROR_SUCCESS;
}

bool set_string(HKEY key, const WCHAR* name, wstring_view value) {
  wstring data(value);
  return RegSetValueExW(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(data.c_str()),
                        static_cast<DWORD>((data.size() + 1) * sizeof(WCHAR))) == ERROR_SUCCESS;
}

// The default value of a key as text (empty when missing or not a string).
wstring read_default(HKEY key, DWORD max_chars) {
  wstring buf(max_chars + 1, 0);
  DWORD type = 0;
  DWORD bytes = max_chars * sizeof(WCHAR);
  if (RegQueryValueExW(key, nullptr, nullptr, &type, reinterpret_cast<LPBYTE>(buf.data()), &bytes) !=
          ERROR_SUCCESS ||
      (type != REG_SZ && type != REG_EXPAND_SZ))
    return {};
  buf.resize(bytes / sizeof(WCHAR));
  size_t end = buf.find(WCHAR(0));
  if (end != wstring::npos) buf.resize(end);
  return buf;
}

// Steps shared by both directions: the module's lower-cased path and the class id text.
LONG module_and_clsid(REFCLSID clsid, LPCWSTR dll_file_name, wstring* path, wstring* clsid_text) {
  HMODULE module = dll_file_name ? GetModuleHandleW(dll_file_name) : nullptr;
  if (!module) return kAsioRegModuleNotFound;
  WCHAR buf[kMaxModulePath];
  DWORD n = GetModuleFileNameW(module, buf, kMaxModulePath);
  if (n == 0 || n >= kMaxModulePath) return kAsioRegNoModulePath;
  *path = lowered(wstring_view(buf, n));
  LPOLESTR text = nullptr;
  if (FAILED(StringFromCLSID(clsid, &text)) || !text) return kAsioRegClsidText;
  wstring t(view(text));
  CoTaskMemFree(text);
  if (t.empty() || t.size() >= kClsidTextChars) return kAsioRegClsidCopy;
  *clsid_text = std::move(t);
  return kAsioRegOk;
}

LONG do_register(REFCLSID clsid, LPCWSTR dll_file_name, LPCWSTR driver_name, LPCWSTR description,
                 LPCWSTR threading_model) {
  wstring path, clsid_text;
  LONG rc = module_and_clsid(clsid, dll_file_name, &path, &clsid_text);
  if (rc != kAsioRegOk) return rc;
  const wstring class_key = WSTR("CLSID\\") + clsid_text;

  bool class_current = false;
  {
    Key existing;
    if (open_key(HKEY_CLASSES_ROOT, class_key, KEY_READ, &existing)) {
      Key server;
      if (open_key(existing, WSTR("InprocServer32"), KEY_READ, &server))
        class_current = lowered(read_default(server, kMaxModulePath)) == path;
    }
  }
  if (!class_current) {
    LONG del = RegDeleteTreeW(HKEY_CLASSES_ROOT, class_key.c_str());
    if (del != ERROR_SUCCESS && del != ERROR_FILE_NOT_FOUND) return kAsioRegDeleteClass;
    Key cls, server;
    if (!create_key(HKEY_CLASSES_ROOT, class_key, &cls) || !set_string(cls, nullptr, view(description)) ||
        !create_key(cls, WSTR("InprocServer32"), &server) || !set_string(server, nullptr, path) ||
        !set_string(server, WSTR("ThreadingModel"), view(threading_model)))
      return kAsioRegWriteClass;
  }

  const wstring name(view(driver_name));
  Key asio;
  if (open_key(HKEY_LOCAL_MACHINE, WSTR("SOFTWARE\\ASIO"), KEY_ALL_ACCESS, &asio)) {
    LONG del = RegDeleteTreeW(asio, name.c_str());
    if (del != ERROR_SUCCESS && del != ERROR_FILE_NOT_FOUND) return kAsioRegDeleteAsio;
  } else if (!create_key(HKEY_LOCAL_MACHINE, WSTR("SOFTWARE\\ASIO"), &asio)) {
    return kAsioRegWriteAsio;
  }
  Key driver;
  if (!create_key(asio, name, &driver) || !set_string(driver, WSTR("CLSID"), clsid_text) ||
      !set_string(driver, WSTR("Description"), name))
    return kAsioRegWriteAsio;
  return kAsioRegOk;
}

LONG do_unregister(REFCLSID clsid, LPCWSTR dll_file_name, LPCWSTR driver_name) {
  wstring path, clsid_text;
  LONG rc = module_and_clsid(clsid, dll_file_name, &path, &clsid_text);
  if (rc != kAsioRegOk) return rc;
  LONG del = RegDeleteTreeW(HKEY_CLASSES_ROOT, (WSTR("CLSID\\") + clsid_text).c_str());
  if (del != ERROR_SUCCESS && del != ERROR_FILE_NOT_FOUND) return kAsioRegDeleteClass;
  Key asio;
  if (open_key(HKEY_LOCAL_MACHINE, WSTR("SOFTWARE\\ASIO"), KEY_ALL_ACCESS, &asio)) {
    del = RegDeleteTreeW(asio, wstring(view(driver_name)).c_str());
    if (del != ERROR_SUCCESS && del != ERROR_FILE_NOT_FOUND) return kAsioRegDeleteAsio;
  }
  return kAsioRegOk;
}

}  // namespace

XQ_CPP_API LONG RegisterAsioDriver(REFCLSID clsid, LPCWSTR dllFileName, LPCWSTR driverName, LPCWSTR description,
                                   LPCWSTR threadingModel) {
  if (!driverName || !*driverName || !description || !threadingModel) return kAsioRegWriteAsio;
  try {
    return do_register(clsid, dllFileName, driverName, description, threadingModel);
  } catch (const std::bad_alloc&) {
    return kAsioRegWriteClass;
  }
}

XQ_CPP_API LONG UnregisterAsioDriver(REFCLSID clsid, LPCWSTR dllFileName, LPCWSTR driverName) {
  if (!driverName || !*driverName) return kAsioRegDeleteAsio;
  try {
    return do_unregister(clsid, dllFileName, driverName);
  } catch (const std::bad_alloc&) {
    return kAsioRegDeleteClass;
  }
}
