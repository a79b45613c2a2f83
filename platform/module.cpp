// Libraries by Windows path: LoadLibrary maps the path and dlopens the file,
// HMODULE is the loader's handle, and the library's exported DllMain sees
// the process attach and detach as on Windows.
//
// One recursive lock plays the loader lock: DllMain runs under it, and may
// itself load libraries or ask for module names.
#include <dlfcn.h>
#include <link.h>
#include <sys/stat.h>

#include <cstring>
#include <map>
#include <mutex>
#include <new>
#include <vector>

#include "platform/internal/api_result.h"
#include "platform/internal/modules.h"
#include "platform/internal/paths.h"
#include "platform/internal/wide.h"
#include "platform/module.h"
#include "platform/sync.h"
#include "platform/sysroot.h"

namespace xq::k {
namespace {

typedef BOOL(WINAPI* DllMainFn)(HINSTANCE, DWORD, LPVOID);

struct Module {
  std::string path;       // Linux path as the loader knows it
  int loads = 0;          // LoadLibrary calls and counted GetModuleHandleEx calls not yet freed
  bool attached = false;  // DllMain saw DLL_PROCESS_ATTACH
  bool pinned = false;
  bool main = false;
};

struct Table {
  std::recursive_mutex mutex;
  std::map<void*, Module> modules;
  void* main_handle = nullptr;
};

// Never destroyed: libraries may be freed from static destructors.
Table& table() {
  static Table* t = [] {
    Table* table = new Table;
    table->main_handle = dlopen(nullptr, RTLD_NOW);
    Module m;
    m.main = true;
    m.pinned = true;
    table->modules.emplace(table->main_handle, std::move(m));
    return table;
  }();
  return *t;
}

bool is_sep(char16_t c) { return c == u'\\' || c == u'/'; }

// Windows adds ".dll" to a library name without an extension.
std::u16string with_default_extension(std::u16string_view name) {
  size_t start = 0;
  for (size_t i = 0; i < name.size(); ++i)
    if (is_sep(name[i]) || name[i] == u':') start = i + 1;
  std::u16string out(name);
  if (name.substr(start).find(u'.') == std::u16string_view::npos && start < name.size()) out += u".dll";
  return out;
}

bool is_bare_name(std::u16string_view name) {
  for (char16_t c : name)
    if (is_sep(c) || c == u':') return false;
  return true;
}

std::string dir_of(const std::string& p) {
  size_t slash = p.find_last_of('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : p.substr(0, slash);
}

std::string base_of(const std::string& p) {
  size_t slash = p.find_last_of('/');
  return slash == std::string::npos ? p : p.substr(slash + 1);
}

// The loader's record of a handle.
struct link_map* link_of(void* handle) {
  struct link_map* lm = nullptr;
  if (dlinfo(handle, RTLD_DI_LINKMAP, &lm) != 0) return nullptr;
  return lm;
}

// A symbol the module itself defines: dlsym also searches the module's
// dependencies, and GetProcAddress must not.
void* own_symbol(void* handle, const char* name) {
  void* sym = dlsym(handle, name);
  if (!sym) return nullptr;
  Dl_info info;
  struct link_map* owner = nullptr;
  if (!dladdr1(sym, &info, reinterpret_cast<void**>(&owner), RTLD_DL_LINKMAP) || !owner) return nullptr;
  return owner == link_of(handle) ? sym : nullptr;
}

// Registers a handle the loader gave us (the table lock is held).
Module& entry_for(void* handle) {
  Table& t = table();
  auto it = t.modules.find(handle);
  if (it != t.modules.end()) return it->second;
  Module m;
  if (struct link_map* lm = link_of(handle)) m.path = lm->l_name ? lm->l_name : "";
  return t.modules.emplace(handle, std::move(m)).first->second;
}

std::string path_of(const Module& m) { return m.main || m.path.empty() ? program_file() : m.path; }

DWORD dlopen_error() {
  const char* e = dlerror();
  std::string text = e ? e : "";
  if (text.find("undefined symbol") != std::string::npos) return ERROR_PROC_NOT_FOUND;
  if (text.find("cannot open shared object file") != std::string::npos) return ERROR_MOD_NOT_FOUND;
  if (text.find("Permission denied") != std::string::npos) return ERROR_ACCESS_DENIED;
  return ERROR_BAD_EXE_FORMAT;
}

struct Loaded {
  std::string path;
  bool main;
};

int collect_loaded(struct dl_phdr_info* info, size_t, void* data) {
  auto* out = static_cast<std::vector<Loaded>*>(data);
  const char* name = info->dlpi_name;
  if (!name || !*name) {
    if (out->empty()) out->push_back({std::string(), true});  // the first entry is the program
  } else if (std::strchr(name, '/')) {
    out->push_back({name, false});
  }
  return 0;
}

// The handle of a loaded module named by file name or path (the table lock is
// held); null when no loaded module has that name. The reference count is unchanged.
void* find_loaded(std::u16string_view requested) {
  std::u16string name = with_default_extension(requested);
  std::vector<Loaded> loaded;
  dl_iterate_phdr(&collect_loaded, &loaded);
  const std::string program = program_file();
  bool by_path = !is_bare_name(name);
  struct stat want{};
  if (by_path) {
    MappedPath m;
    if (map_windows_path(name, &m) != ERROR_SUCCESS || stat(m.linux_path.c_str(), &want) != 0) return nullptr;
  }
  for (const Loaded& l : loaded) {
    const std::string& p = l.main ? program : l.path;
    if (by_path) {
      struct stat st;
      if (stat(p.c_str(), &st) != 0 || st.st_dev != want.st_dev || st.st_ino != want.st_ino) continue;
    } else if (!wequal_nocase(utf8_to_u16(base_of(p)), name)) {
      continue;
    }
    if (l.main) return table().main_handle;
    void* h = dlopen(p.c_str(), RTLD_NOW | RTLD_NOLOAD);
    if (!h) continue;
    dlclose(h);  // NOLOAD still counts a reference; this lookup must not
    entry_for(h);
    return h;
  }
  return nullptr;
}

// The module holding an address (the table lock is held), or null.
void* module_from_address(const void* address) {
  Dl_info info;
  struct link_map* lm = nullptr;
  if (!dladdr1(address, &info, reinterpret_cast<void**>(&lm), RTLD_DL_LINKMAP) || !lm) return nullptr;
  Table& t = table();
  if (lm == link_of(t.main_handle)) return t.main_handle;
  if (!lm->l_name || !*lm->l_name) return nullptr;
  void* h = dlopen(lm->l_name, RTLD_NOW | RTLD_NOLOAD);
  if (!h) return nullptr;
  dlclose(h);
  entry_for(h);
  return h;
}

DllMainFn entry_point(void* handle) { return reinterpret_cast<DllMainFn>(own_symbol(handle, "DllMain")); }

bool call_entry(DllMainFn fn, void* handle, DWORD reason) {
  try {
    return fn(static_cast<HINSTANCE>(handle), reason, nullptr) != FALSE;
  } catch (...) {
    return false;  // an exception must not leave the library's entry point
  }
}

HMODULE load_library(std::u16string_view requested) {
  if (requested.empty()) {
    SetLastError(ERROR_MOD_NOT_FOUND);
    return nullptr;
  }
  std::u16string name = with_default_extension(requested);
  // A bare name is looked for in the program's own folder and nowhere else.
  if (is_bare_name(name)) name = xq::sysroot::to_windows_path(dir_of(program_file())) + u"\\" + name;
  MappedPath m;
  if (DWORD err = map_windows_path(name, &m)) {
    SetLastError(err == ERROR_INVALID_NAME ? err : ERROR_MOD_NOT_FOUND);
    return nullptr;
  }
  struct stat st;
  if (stat(m.linux_path.c_str(), &st) != 0) {
    SetLastError(ERROR_MOD_NOT_FOUND);
    return nullptr;
  }
  if (S_ISDIR(st.st_mode)) {
    SetLastError(ERROR_ACCESS_DENIED);
    return nullptr;
  }

  Table& t = table();
  std::lock_guard<std::recursive_mutex> lock(t.mutex);
  void* h = dlopen(m.linux_path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!h) {
    SetLastError(dlopen_error());
    return nullptr;
  }
  Module& mod = entry_for(h);
  ++mod.loads;
  if (!mod.attached && !mod.main) {
    mod.attached = true;
    if (DllMainFn fn = entry_point(h)) {
      if (!call_entry(fn, h, DLL_PROCESS_ATTACH)) {
        // A refused attach is followed by the detach, then the library goes.
        call_entry(fn, h, DLL_PROCESS_DETACH);
        Module& again = entry_for(h);  // DllMain may have changed the table
        again.attached = false;
        if (--again.loads <= 0) t.modules.erase(h);
        dlclose(h);
        SetLastError(ERROR_DLL_INIT_FAILED);
        return nullptr;
      }
    }
  }
  return static_cast<HMODULE>(h);
}

DWORD copy_name(const std::string& utf8, const std::u16string& wide, bool narrow, void* buffer, DWORD size) {
  if (!buffer && size) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  if (size == 0) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return 0;
  }
  if (narrow) {
    char* out = static_cast<char*>(buffer);
    if (utf8.size() < size) {
      std::memcpy(out, utf8.data(), utf8.size());
      out[utf8.size()] = 0;
      SetLastError(ERROR_SUCCESS);
      return static_cast<DWORD>(utf8.size());
    }
    // Cut to nSize characters with the terminator, never inside a character.
    size_t n = size - 1;
    while (n > 0 && (static_cast<unsigned char>(utf8[n]) & 0xC0) == 0x80) --n;
    std::memcpy(out, utf8.data(), n);
    out[n] = 0;
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return size;
  }
  WCHAR* out = static_cast<WCHAR*>(buffer);
  if (wide.size() < size) {
    wide.copy(out, wide.size());
    out[wide.size()] = 0;
    SetLastError(ERROR_SUCCESS);
    return static_cast<DWORD>(wide.size());
  }
  wide.copy(out, size - 1);
  out[size - 1] = 0;
  SetLastError(ERROR_INSUFFICIENT_BUFFER);
  return size;
}

DWORD module_file_name(HMODULE module, void* buffer, DWORD size, bool narrow) {
  std::string path;
  if (!module_linux_path(module, &path)) {
    SetLastError(ERROR_MOD_NOT_FOUND);
    return 0;
  }
  std::u16string wide = xq::sysroot::to_windows_path(path);
  std::string utf8 = narrow ? u16_to_utf8(wide) : std::string();
  return copy_name(utf8, wide, narrow, buffer, size);
}

}  // namespace

bool module_linux_path(HMODULE module, std::string* path) {
  Table& t = table();
  std::lock_guard<std::recursive_mutex> lock(t.mutex);
  if (!module) {
    *path = program_file();
    return !path->empty();
  }
  auto it = t.modules.find(module);
  if (it == t.modules.end()) return false;
  *path = path_of(it->second);
  return !path->empty();
}

}  // namespace xq::k

using namespace xq::k;

XQ_API HMODULE WINAPI LoadLibraryW(LPCWSTR lpLibFileName) {
  return guarded(HMODULE(nullptr), [&]() -> HMODULE {
    if (!lpLibFileName) {
      SetLastError(ERROR_INVALID_PARAMETER);
      return nullptr;
    }
    return load_library(wview(lpLibFileName));
  });
}

XQ_API HMODULE WINAPI LoadLibraryA(LPCSTR lpLibFileName) {
  return guarded(HMODULE(nullptr), [&]() -> HMODULE {
    if (!lpLibFileName) {
      SetLastError(ERROR_INVALID_PARAMETER);
      return nullptr;
    }
    return load_library(utf8_to_u16(lpLibFileName));
  });
}

XQ_API BOOL WINAPI FreeLibrary(HMODULE hLibModule) {
  return guarded(FALSE, [&]() -> BOOL {
    Table& t = table();
    std::lock_guard<std::recursive_mutex> lock(t.mutex);
    auto it = t.modules.find(hLibModule);
    if (!hLibModule || it == t.modules.end()) return fail(ERROR_MOD_NOT_FOUND);
    Module& mod = it->second;
    // The program, pinned modules and modules we hold no reference to stay.
    if (mod.main || mod.pinned || mod.loads <= 0) return TRUE;
    if (--mod.loads == 0) {
      if (mod.attached) {
        mod.attached = false;
        if (DllMainFn fn = entry_point(hLibModule)) call_entry(fn, hLibModule, DLL_PROCESS_DETACH);
      }
      auto again = t.modules.find(hLibModule);  // DllMain may have loaded it again
      if (again != t.modules.end() && again->second.loads == 0) t.modules.erase(again);
    }
    dlclose(hLibModule);
    return TRUE;
  });
}

XQ_API FARPROC WINAPI GetProcAddress(HMODULE hModule, LPCSTR lpProcName) {
  return guarded(FARPROC(nullptr), [&]() -> FARPROC {
    Table& t = table();
    std::lock_guard<std::recursive_mutex> lock(t.mutex);
    void* handle = hModule ? static_cast<void*>(hModule) : t.main_handle;
    if (t.modules.find(handle) == t.modules.end()) {
      SetLastError(ERROR_MOD_NOT_FOUND);
      return nullptr;
    }
    // Exports by ordinal (a name pointer below 64 K) do not exist here.
    if (!lpProcName || reinterpret_cast<uintptr_t>(lpProcName) <= 0xFFFF) {
      SetLastError(ERROR_PROC_NOT_FOUND);
      return nullptr;
    }
    void* sym = own_symbol(handle, lpProcName);
    if (!sym) {
      SetLastError(ERROR_PROC_NOT_FOUND);
      return nullptr;
    }
    return reinterpret_cast<FARPROC>(sym);
  });
}

XQ_API HMODULE WINAPI GetModuleHandleW(LPCWSTR lpModuleName) {
  return guarded(HMODULE(nullptr), [&]() -> HMODULE {
    Table& t = table();
    std::lock_guard<std::recursive_mutex> lock(t.mutex);
    if (!lpModuleName) return static_cast<HMODULE>(t.main_handle);
    void* h = find_loaded(wview(lpModuleName));
    if (!h) SetLastError(ERROR_MOD_NOT_FOUND);
    return static_cast<HMODULE>(h);
  });
}

XQ_API BOOL WINAPI GetModuleHandleExW(DWORD dwFlags, LPCWSTR lpModuleName, HMODULE* phModule) {
  return guarded(FALSE, [&]() -> BOOL {
    if (!phModule) return fail(ERROR_INVALID_PARAMETER);
    *phModule = nullptr;
    const DWORD known = GET_MODULE_HANDLE_EX_FLAG_PIN | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT |
                        GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS;
    if ((dwFlags & ~known) || ((dwFlags & GET_MODULE_HANDLE_EX_FLAG_PIN) &&
                               (dwFlags & GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT)))
      return fail(ERROR_INVALID_PARAMETER);
    Table& t = table();
    std::lock_guard<std::recursive_mutex> lock(t.mutex);
    void* h;
    if (dwFlags & GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS)
      h = module_from_address(lpModuleName);
    else
      h = lpModuleName ? find_loaded(wview(lpModuleName)) : t.main_handle;
    if (!h) return fail(ERROR_MOD_NOT_FOUND);
    Module& mod = entry_for(h);
    if (!mod.main) {
      if (dwFlags & GET_MODULE_HANDLE_EX_FLAG_PIN) {
        // Never unloaded from now on, whatever FreeLibrary is called.
        if (void* again = dlopen(mod.path.c_str(), RTLD_NOW | RTLD_NOLOAD | RTLD_NODELETE)) dlclose(again);
        mod.pinned = true;
      } else if (!(dwFlags & GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT) && !mod.pinned) {
        // A counted reference, as LoadLibrary takes; FreeLibrary gives it back.
        if (!dlopen(mod.path.c_str(), RTLD_NOW | RTLD_NOLOAD)) return fail(ERROR_MOD_NOT_FOUND);
        ++mod.loads;
      }
    }
    *phModule = static_cast<HMODULE>(h);
    return TRUE;
  });
}

XQ_API DWORD WINAPI GetModuleFileNameW(HMODULE hModule, LPWSTR lpFilename, DWORD nSize) {
  return guarded(DWORD(0), [&] { return module_file_name(hModule, lpFilename, nSize, false); });
}

XQ_API DWORD WINAPI GetModuleFileNameA(HMODULE hModule, LPSTR lpFilename, DWORD nSize) {
  return guarded(DWORD(0), [&] { return module_file_name(hModule, lpFilename, nSize, true); });
}
