// The co-installer loaded by its file name from the program's folder, as the
// device installer loads it. Windows API only.
#pragma once

#include <gtest/gtest.h>

#include "platform/win32.h"

namespace coinst_test {

typedef DWORD(CALLBACK* EntryPoint)(DI_FUNCTION, HDEVINFO, PSP_DEVINFO_DATA, PCOINSTALLER_CONTEXT_DATA);

struct Coinstaller {
  HMODULE module = nullptr;
  EntryPoint entry = nullptr;
  bool load() {
    module = LoadLibraryW(WSTR("XQ-Lark_XQ-Wren_coinst.dll"));
    if (!module) return false;
    entry = reinterpret_cast<EntryPoint>(reinterpret_cast<void (*)()>(GetProcAddress(module, "CoInstallerEntryPoint")));
    return entry != nullptr;
  }
  void unload() {
    if (module) FreeLibrary(module);
    module = nullptr;
    entry = nullptr;
  }
  ~Coinstaller() { unload(); }
};

}  // namespace coinst_test
