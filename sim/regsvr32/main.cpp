// regsvr32 [/u] [/s] PATH: loads a library and calls its DllRegisterServer, or
// with /u its DllUnregisterServer. PATH is a Windows path, or a Linux path that
// is taken as the Windows path it appears under. The exit codes are regsvr32's:
// 0 done, 1 bad arguments, 2 COM failed, 3 the library did not load, 4 it has no
// such entry point, 5 the call failed. There are no message boxes: what they
// would show goes to stderr (failures) or stdout (success), and /s silences both.
// regsvr32 is a windowed program: a library it loads has no console, so what
// the library itself prints goes nowhere.
#include <fcntl.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <filesystem>
#include <string>

#include "platform/sysroot.h"
#include "platform/win32.h"

namespace {

enum ExitCode { kOk = 0, kFailArgs = 1, kFailOle = 2, kFailLoad = 3, kFailEntry = 4, kFailReg = 5 };

int usage() {
  std::fprintf(stderr, "usage: regsvr32 [/u] [/s] PATH\n");
  return kFailArgs;
}

std::u16string widen(const std::string& s) {
  int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
  std::u16string out(n > 0 ? n : 0, u'\0');
  if (n > 0) MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), out.data(), n);
  return out;
}

std::string narrow(const std::u16string& s) {
  int n = WideCharToMultiByte(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0, nullptr, nullptr);
  std::string out(n > 0 ? n : 0, '\0');
  if (n > 0) WideCharToMultiByte(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), out.data(), n, nullptr, nullptr);
  return out;
}

bool is_windows_path(const std::string& p) {
  bool drive = p.size() >= 3 && std::isalpha(static_cast<unsigned char>(p[0])) && p[1] == ':' &&
               (p[2] == '\\' || p[2] == '/');
  return drive || (p.size() >= 2 && p[0] == '\\' && p[1] == '\\');
}

std::u16string windows_path(const std::string& arg) {
  if (is_windows_path(arg)) return widen(arg);
  std::error_code ec;
  std::filesystem::path abs = std::filesystem::absolute(arg, ec);
  return xq::sysroot::to_windows_path(ec ? arg : abs.lexically_normal().string());
}

// While it lives, the standard output is discarded (the library's console lines).
class NoConsole {
 public:
  NoConsole() {
    std::fflush(stdout);
    saved_ = dup(STDOUT_FILENO);
    int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (null >= 0) {
      dup2(null, STDOUT_FILENO);
      close(null);
    }
  }
  ~NoConsole() {
    std::fflush(stdout);
    if (saved_ >= 0) {
      dup2(saved_, STDOUT_FILENO);
      close(saved_);
    }
  }
  NoConsole(const NoConsole&) = delete;
  NoConsole& operator=(const NoConsole&) = delete;

 private:
  int saved_ = -1;
};

bool is_switch(const std::string& a, char letter) {
  return a.size() == 2 && (a[0] == '/' || a[0] == '-') && (a[1] == letter || a[1] == letter - 'a' + 'A');
}

}  // namespace

int main(int argc, char** argv) {
  bool unregister = false, silent = false;
  std::string path;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (is_switch(a, 'u'))
      unregister = true;
    else if (is_switch(a, 's'))
      silent = true;
    else if (!a.empty() && (a[0] == '/' && a.size() == 2))
      return usage();  // a switch we do not know (a Linux path is longer)
    else if (path.empty())
      path = a;
    else
      return usage();
  }
  if (path.empty()) return usage();

  const std::u16string target = windows_path(path);
  const std::string shown = narrow(target);
  const char* entry = unregister ? "DllUnregisterServer" : "DllRegisterServer";

  HRESULT init = CoInitialize(nullptr);
  if (FAILED(init)) {
    if (!silent) std::fprintf(stderr, "regsvr32: COM could not be initialised (0x%08X)\n", static_cast<unsigned>(init));
    return kFailOle;
  }
  int code = kOk;
  HRESULT hr = S_OK;
  DWORD loadError = 0;
  bool found = false;
  {
    NoConsole quiet;
    HMODULE module = LoadLibraryW(target.c_str());
    loadError = module ? 0 : GetLastError();
    if (module) {
      auto fn = reinterpret_cast<HRESULT(STDMETHODCALLTYPE*)()>(
          reinterpret_cast<void (*)()>(GetProcAddress(module, entry)));
      found = fn != nullptr;
      if (fn) hr = fn();
      FreeLibrary(module);
    } else {
      code = kFailLoad;
    }
  }
  if (code == kFailLoad) {
    if (!silent) std::fprintf(stderr, "regsvr32: the module \"%s\" failed to load (error %u)\n", shown.c_str(),
                 static_cast<unsigned>(loadError));
  } else if (!found) {
    if (!silent) std::fprintf(stderr, "regsvr32: the module \"%s\" was loaded but the entry point %s was not found\n",
                 shown.c_str(), entry);
    code = kFailEntry;
  } else if (FAILED(hr)) {
    if (!silent) std::fprintf(stderr, "regsvr32: the module \"%s\" was loaded but the call to %s failed with 0x%08X\n",
                 shown.c_str(), entry, static_cast<unsigned>(hr));
    code = kFailReg;
  } else if (!silent) {
    std::printf("%s in %s succeeded.\n", entry, shown.c_str());
  }
  CoUninitialize();
  return code;
}
