// Apartments per thread and in-process servers: HKCR\CLSID\{clsid}\InprocServer32
// names the library, which is loaded once and kept until its DllCanUnloadNow
// allows unloading.
#include <atomic>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "platform/internal/builtin_classes.h"
#include "platform/internal/wide.h"
#include "platform/win32.h"

namespace {

// This thread's COM initialisation: how often, and in which model.
struct Apartment {
  int count = 0;
  DWORD model = 0;
  ~Apartment();
};

std::atomic<int> g_apartments{0};  // threads with COM initialised
std::atomic<int> g_mta_threads{0};  // of those, the ones in the multithreaded apartment

Apartment::~Apartment() {
  // A thread that ends without CoUninitialize leaves its apartment.
  if (count > 0) {
    if (model == COINIT_MULTITHREADED) g_mta_threads.fetch_sub(1);
    g_apartments.fetch_sub(1);
  }
}

thread_local Apartment t_apartment;

// Threads outside any apartment belong to the process's multithreaded
// apartment while it exists.
bool com_usable_here() { return t_apartment.count > 0 || g_mta_threads.load() > 0; }

// One loaded in-process server. `busy` counts calls into it in progress; a
// busy server is never unloaded.
struct Server {
  std::u16string key;  // the registered path, lower-cased
  HMODULE module = nullptr;
  LPFNGETCLASSOBJECT get_class_object = nullptr;
  LPFNCANUNLOADNOW can_unload_now = nullptr;  // null: stays loaded
  int busy = 0;
};

std::mutex g_servers_mutex;
std::vector<Server>* g_servers = new std::vector<Server>;  // never destroyed: used until the process ends

std::u16string lowered(std::u16string s) {
  for (auto& c : s) c = xq::k::wlower(c);
  return s;
}

// The InprocServer32 path of a class, or REGDB_E_CLASSNOTREG.
HRESULT registered_server_path(REFCLSID clsid, std::u16string* path) {
  WCHAR text[40];
  StringFromGUID2(clsid, text, 40);
  std::u16string key = u"CLSID\\" + std::u16string(text) + u"\\InprocServer32";
  HKEY k = nullptr;
  if (RegOpenKeyExW(HKEY_CLASSES_ROOT, key.c_str(), 0, KEY_QUERY_VALUE, &k) != ERROR_SUCCESS)
    return REGDB_E_CLASSNOTREG;
  DWORD type = 0, bytes = 0;
  LONG rc = RegQueryValueExW(k, nullptr, nullptr, &type, nullptr, &bytes);
  std::u16string value;
  if (rc == ERROR_SUCCESS && (type == REG_SZ || type == REG_EXPAND_SZ) && bytes >= sizeof(WCHAR)) {
    value.resize(bytes / sizeof(WCHAR) + 1);
    DWORD got = bytes;
    rc = RegQueryValueExW(k, nullptr, nullptr, &type, reinterpret_cast<LPBYTE>(value.data()), &got);
    value.resize(rc == ERROR_SUCCESS ? got / sizeof(WCHAR) : 0);
  }
  RegCloseKey(k);
  // The stored string need not carry its terminator.
  size_t end = value.find(u'\0');
  if (end != std::u16string::npos) value.resize(end);
  if (value.empty()) return REGDB_E_CLASSNOTREG;
  *path = std::move(value);
  return S_OK;
}

template <typename Fn>
Fn proc(HMODULE module, const char* name) {
  // Through the generic function type, which converts to any other.
  return reinterpret_cast<Fn>(reinterpret_cast<void (*)()>(GetProcAddress(module, name)));
}

// Finds or loads the server of a class and marks it busy; release with done().
HRESULT acquire_server(REFCLSID clsid, LPFNGETCLASSOBJECT* get_class_object, std::u16string* key) {
  std::u16string path;
  HRESULT hr = registered_server_path(clsid, &path);
  if (FAILED(hr)) return hr;
  *key = lowered(path);
  {
    std::lock_guard<std::mutex> lock(g_servers_mutex);
    for (Server& s : *g_servers) {
      if (s.key == *key) {
        ++s.busy;
        *get_class_object = s.get_class_object;
        return S_OK;
      }
    }
  }
  // Loaded without the lock held: a library's start-up may use COM itself.
  HMODULE module = LoadLibraryW(path.c_str());
  if (!module) {
    DWORD err = GetLastError();
    return err ? HRESULT_FROM_WIN32(err) : CO_E_DLLNOTFOUND;
  }
  auto gco = proc<LPFNGETCLASSOBJECT>(module, "DllGetClassObject");
  if (!gco) {
    FreeLibrary(module);
    return CO_E_ERRORINDLL;
  }
  auto cun = proc<LPFNCANUNLOADNOW>(module, "DllCanUnloadNow");
  bool duplicate = false;
  {
    std::lock_guard<std::mutex> lock(g_servers_mutex);
    for (Server& s : *g_servers) {
      if (s.key == *key) {  // another thread loaded it meanwhile
        ++s.busy;
        gco = s.get_class_object;
        duplicate = true;
        break;
      }
    }
    if (!duplicate) {
      Server s;
      s.key = *key;
      s.module = module;
      s.get_class_object = gco;
      s.can_unload_now = cun;
      s.busy = 1;
      g_servers->push_back(std::move(s));
    }
  }
  if (duplicate) FreeLibrary(module);
  *get_class_object = gco;
  return S_OK;
}

void done(const std::u16string& key) {
  std::lock_guard<std::mutex> lock(g_servers_mutex);
  for (Server& s : *g_servers) {
    if (s.key == key) {
      --s.busy;
      return;
    }
  }
}

HRESULT get_class_object(REFCLSID rclsid, DWORD context, REFIID riid, LPVOID* ppv) {
  if (!com_usable_here()) return CO_E_NOTINITIALIZED;
  // Only in-process servers are registered on this machine.
  if (!(context & CLSCTX_INPROC_SERVER)) return REGDB_E_CLASSNOTREG;
  LPFNGETCLASSOBJECT gco = nullptr;
  std::u16string key;
  HRESULT hr = acquire_server(rclsid, &gco, &key);
  // The system's own classes, unless the registry names another server for them.
  if (hr == REGDB_E_CLASSNOTREG && xq::k::builtin_class_object(rclsid, riid, ppv) == S_OK) return S_OK;
  if (FAILED(hr)) return hr;
  try {
    hr = gco(rclsid, riid, ppv);
  } catch (const std::bad_alloc&) {
    hr = E_OUTOFMEMORY;
  } catch (...) {
    hr = E_UNEXPECTED;
  }
  done(key);
  if (FAILED(hr)) *ppv = nullptr;
  return hr;
}

void free_unused_libraries() {
  // Asked without the lock held; marked busy meanwhile so nobody unloads them twice.
  std::vector<std::pair<std::u16string, LPFNCANUNLOADNOW>> ask;
  {
    std::lock_guard<std::mutex> lock(g_servers_mutex);
    for (Server& s : *g_servers) {
      if (s.busy == 0 && s.can_unload_now) {
        ++s.busy;
        ask.emplace_back(s.key, s.can_unload_now);
      }
    }
  }
  std::vector<HMODULE> unload;
  for (auto& [key, can_unload] : ask) {
    HRESULT answer = S_FALSE;
    try {
      answer = can_unload();
    } catch (...) {
      answer = S_FALSE;
    }
    std::lock_guard<std::mutex> lock(g_servers_mutex);
    for (auto it = g_servers->begin(); it != g_servers->end(); ++it) {
      if (it->key != key) continue;
      if (--it->busy == 0 && answer == S_OK) {
        unload.push_back(it->module);
        g_servers->erase(it);
      }
      break;
    }
  }
  for (HMODULE m : unload) FreeLibrary(m);
}

}  // namespace

XQ_API HRESULT WINAPI CoInitializeEx(LPVOID, DWORD dwCoInit) {
  const DWORD known = COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE | COINIT_SPEED_OVER_MEMORY;
  if (dwCoInit & ~known) return E_INVALIDARG;
  DWORD model = dwCoInit & COINIT_APARTMENTTHREADED;
  Apartment& a = t_apartment;
  if (a.count > 0) {
    if (a.model != model) return RPC_E_CHANGED_MODE;
    ++a.count;
    return S_FALSE;
  }
  a.count = 1;
  a.model = model;
  g_apartments.fetch_add(1);
  if (model == COINIT_MULTITHREADED) g_mta_threads.fetch_add(1);
  return S_OK;
}

XQ_API HRESULT WINAPI CoInitialize(LPVOID pvReserved) { return CoInitializeEx(pvReserved, COINIT_APARTMENTTHREADED); }

XQ_API void WINAPI CoUninitialize(void) {
  Apartment& a = t_apartment;
  if (a.count == 0) return;
  if (--a.count > 0) return;
  if (a.model == COINIT_MULTITHREADED) g_mta_threads.fetch_sub(1);
  // The last apartment of the process going away: servers that allow it are unloaded.
  if (g_apartments.fetch_sub(1) == 1) CoFreeUnusedLibraries();
}

XQ_API HRESULT WINAPI CoGetClassObject(REFCLSID rclsid, DWORD dwClsContext, LPVOID, REFIID riid, LPVOID* ppv) {
  if (!ppv) return E_INVALIDARG;
  *ppv = nullptr;
  try {
    return get_class_object(rclsid, dwClsContext, riid, ppv);
  } catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
  }
}

XQ_API HRESULT WINAPI CoCreateInstance(REFCLSID rclsid, LPUNKNOWN pUnkOuter, DWORD dwClsContext, REFIID riid,
                                       LPVOID* ppv) {
  if (!ppv) return E_POINTER;
  *ppv = nullptr;
  IClassFactory* factory = nullptr;
  HRESULT hr;
  try {
    hr = get_class_object(rclsid, dwClsContext, IID_IClassFactory, reinterpret_cast<LPVOID*>(&factory));
  } catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
  }
  if (FAILED(hr)) return hr;
  try {
    hr = factory->CreateInstance(pUnkOuter, riid, ppv);
  } catch (const std::bad_alloc&) {
    hr = E_OUTOFMEMORY;
  } catch (...) {
    hr = E_UNEXPECTED;
  }
  factory->Release();
  if (FAILED(hr)) *ppv = nullptr;
  return hr;
}

XQ_API void WINAPI CoFreeUnusedLibraries(void) {
  try {
    free_unused_libraries();
  } catch (...) {
  }
}

XQ_API void WINAPI CoFreeUnusedLibrariesEx(DWORD, DWORD) { CoFreeUnusedLibraries(); }
