// The installed ASIO drivers, from HKLM\SOFTWARE\ASIO.
#include "platform/asio/asio_list.h"

#include <algorithm>
#include <cstring>
#include <new>

namespace {

using wstring = std::basic_string<WCHAR>;

constexpr DWORD kMaxKeyName = 255;  // registry key names are at most this long
constexpr DWORD kMaxValueChars = 1024;
constexpr size_t kCutLength = 28;

class Key {
 public:
  Key() = default;
  Key(const Key&) = delete;
  Key& operator=(const Key&) = delete;
  ~Key() {
    if (h_) RegCloseKey(h_);
  }
  bool open(HKEY parent, const WCHAR* path) {
    return RegOpenKeyExW(parent, path, 0, KEY_READ, &h_) == ERROR_SUCCESS;
  }
  operator HKEY() const { return h_; }

 private:
  HKEY h_ = nullptr;
};

// A string value, or false when it is missing, not a string or too long.
bool read_string(HKEY key, const WCHAR* name, wstring* out) {
  wstring buf(kMaxValueChars + 1, 0);
  DWORD type = 0;
  DWORD bytes = kMaxValueChars * sizeof(WCHAR);
  if (RegQueryValueExW(key, name, nullptr, &type, reinterpret_cast<LPBYTE>(buf.data()), &bytes) != ERROR_SUCCESS)
    return false;
  if (type != REG_SZ && type != REG_EXPAND_SZ) return false;
  buf.resize(bytes / sizeof(WCHAR));
  size_t end = buf.find(WCHAR(0));
  if (end != wstring::npos) buf.resize(end);
  *out = std::move(buf);
  return true;
}

bool file_exists(const wstring& path) {
  DWORD attrs = GetFileAttributesW(path.c_str());
  return attrs != INVALID_FILE_ATTRIBUTES && !(attrs & FILE_ATTRIBUTE_DIRECTORY);
}

std::string narrow(const wstring& s) {
  if (s.empty()) return {};
  int n = WideCharToMultiByte(CP_ACP, 0, s.data(), static_cast<int>(s.size()), nullptr, 0, nullptr, nullptr);
  if (n <= 0) return {};
  std::string out(static_cast<size_t>(n), '\0');
  WideCharToMultiByte(CP_ACP, 0, s.data(), static_cast<int>(s.size()), out.data(), n, nullptr, nullptr);
  return out;
}

std::string display_name(wstring name) {
  if (name.size() >= static_cast<size_t>(kAsioMaxDriverName)) name = name.substr(0, kCutLength) + WSTR("...");
  return narrow(name);
}

void copy_cut(const std::string& s, char* out, int size) {
  if (size <= 0) return;
  size_t n = std::min(s.size(), static_cast<size_t>(size - 1));
  std::memcpy(out, s.data(), n);
  out[n] = 0;
}

}  // namespace

AsioDriverList::AsioDriverList() {
  try {
    Key asio;
    if (!asio.open(HKEY_LOCAL_MACHINE, WSTR("software\\asio"))) return;
    for (DWORD i = 0;; ++i) {
      WCHAR sub[kMaxKeyName + 1];
      DWORD n = kMaxKeyName + 1;
      LONG rc = RegEnumKeyExW(asio, i, sub, &n, nullptr, nullptr, nullptr, nullptr);
      if (rc == ERROR_MORE_DATA) continue;
      if (rc != ERROR_SUCCESS) break;
      wstring subkey(sub, n);
      Key driver;
      if (!driver.open(asio, subkey.c_str())) continue;
      wstring clsid_text;
      CLSID clsid;
      if (!read_string(driver, WSTR("clsid"), &clsid_text) || FAILED(CLSIDFromString(clsid_text.c_str(), &clsid)))
        continue;
      WCHAR text[40];
      StringFromGUID2(clsid, text, 40);
      Key server;
      wstring path;
      if (!server.open(HKEY_CLASSES_ROOT, (WSTR("clsid\\") + wstring(text) + WSTR("\\InprocServer32")).c_str()) ||
          !read_string(server, nullptr, &path) || path.empty() || !file_exists(path))
        continue;
      wstring description;
      if (!read_string(driver, WSTR("description"), &description)) description = subkey;
      AsioDriverEntry e;
      e.index = static_cast<int>(entries_.size());
      e.clsid = clsid;
      e.dllPath = std::move(path);
      e.name = display_name(std::move(description));
      entries_.push_back(std::move(e));
    }
  } catch (const std::bad_alloc&) {
    // A partial list is still a list.
  }
  if (!entries_.empty()) {
    com_initialized_ = SUCCEEDED(CoInitialize(nullptr));
    builder_thread_ = GetCurrentThreadId();
  }
}

AsioDriverList::~AsioDriverList() {
  for (AsioDriverEntry& e : entries_) {
    if (e.driver) e.driver->Release();
    e.driver = nullptr;
  }
  if (com_initialized_ && builder_thread_ == GetCurrentThreadId()) CoUninitialize();
}

LONG AsioDriverList::asioOpenDriver(int index, void** asiodrv) {
  if (!asiodrv) return DRVERR_INVALID_PARAM;
  if (index < 0 || index >= static_cast<int>(entries_.size())) return DRVERR_DEVICE_NOT_FOUND;
  AsioDriverEntry& e = entries_[index];
  if (e.driver) return DRVERR_DEVICE_ALREADY_OPEN;
  *asiodrv = nullptr;
  // An ASIO driver answers its own class id as the interface id of IASIO.
  HRESULT hr = CoCreateInstance(e.clsid, nullptr, CLSCTX_INPROC_SERVER, e.clsid, asiodrv);
  if (FAILED(hr)) {
    *asiodrv = nullptr;
    return hr;
  }
  e.driver = static_cast<IASIO*>(*asiodrv);
  return 0;
}

LONG AsioDriverList::asioCloseDriver(int index) {
  if (index < 0 || index >= static_cast<int>(entries_.size())) return DRVERR_DEVICE_NOT_FOUND;
  AsioDriverEntry& e = entries_[index];
  if (e.driver) {
    IASIO* d = e.driver;
    e.driver = nullptr;
    d->Release();
  }
  return 0;
}

LONG AsioDriverList::asioGetDriverName(int index, char* name, int size) const {
  if (index < 0 || index >= static_cast<int>(entries_.size())) return DRVERR_DEVICE_NOT_FOUND;
  if (!name) return DRVERR_INVALID_PARAM;
  copy_cut(entries_[index].name, name, size);
  return 0;
}

LONG AsioDriverList::asioGetDriverPath(int index, char* path, int size) const {
  if (index < 0 || index >= static_cast<int>(entries_.size())) return DRVERR_DEVICE_NOT_FOUND;
  if (!path) return DRVERR_INVALID_PARAM;
  copy_cut(narrow(entries_[index].dllPath), path, size);
  return 0;
}

LONG AsioDriverList::asioGetDriverCLSID(int index, CLSID* clsid) const {
  if (index < 0 || index >= static_cast<int>(entries_.size())) return DRVERR_DEVICE_NOT_FOUND;
  if (!clsid) return DRVERR_INVALID_PARAM;
  *clsid = entries_[index].clsid;
  return 0;
}

bool AsioDrivers::open_index(int index) {
  void* p = nullptr;
  LONG rc = asioOpenDriver(index, &p);
  if (rc == DRVERR_DEVICE_ALREADY_OPEN) p = entries()[index].driver;  // opened through the list already
  else if (rc != 0) p = nullptr;
  driver_ = static_cast<IASIO*>(p);
  current_ = driver_ ? index : -1;
  return driver_ != nullptr;
}

bool AsioDrivers::loadDriver(const char* name) {
  if (!name) return false;
  int wanted = -1;
  for (const AsioDriverEntry& e : entries()) {
    if (e.name == name) {
      wanted = e.index;
      break;
    }
  }
  if (wanted < 0) return false;
  int previous = current_;
  std::string previous_name = previous >= 0 ? entries()[previous].name : std::string();
  removeCurrentDriver();
  if (open_index(wanted)) return true;
  if (previous >= 0 && previous_name != name) open_index(previous);
  return false;
}

void AsioDrivers::removeCurrentDriver() {
  if (current_ >= 0) asioCloseDriver(current_);
  current_ = -1;
  driver_ = nullptr;
}

bool AsioDrivers::getCurrentDriverName(char* name) const {
  if (!name) return false;
  if (current_ < 0) {
    name[0] = 0;
    return false;
  }
  copy_cut(entries()[current_].name, name, kAsioMaxDriverName);
  return true;
}

LONG AsioDrivers::getDriverNames(char** names, LONG max) const {
  LONG n = asioGetNumDev();
  for (LONG i = 0; names && i < n && i < max; ++i)
    if (names[i]) copy_cut(entries()[i].name, names[i], kAsioMaxDriverName);
  return n;
}
