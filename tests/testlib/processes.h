// The machine's processes by program name, as a test finds and ends what the
// programs it ran started in turn (an engine's companion, a second engine).
#pragma once

#include <vector>

#include "common/xq_names.h"
#include "platform/win32.h"
#include "tests/testlib/testlib.h"

namespace xqt {

// The running processes whose main module has this base name (any case).
inline std::vector<DWORD> processes_named(const WCHAR* name) {
  std::vector<DWORD> found;
  DWORD ids[1024], bytes = 0;
  if (!EnumProcesses(ids, sizeof ids, &bytes)) return found;
  for (DWORD i = 0; i < bytes / sizeof(DWORD); ++i) {
    HANDLE h = OpenProcess(PROCESS_QUERY_INFORMATION | PROCESS_VM_READ, FALSE, ids[i]);
    if (!h) continue;
    WCHAR base[MAX_PATH] = {};
    if (GetModuleBaseNameW(h, nullptr, base, MAX_PATH) > 0 && lstrcmpiW(base, name) == 0) found.push_back(ids[i]);
    CloseHandle(h);
  }
  return found;
}

// Ends every process of that name and waits for each (up to `ms`).
inline void end_processes_named(const WCHAR* name, DWORD ms = 10000) {
  for (DWORD pid : processes_named(name)) {
    HANDLE h = OpenProcess(PROCESS_TERMINATE | SYNCHRONIZE, FALSE, pid);
    if (!h) continue;
    TerminateProcess(h, 1);
    WaitForSingleObject(h, ms);
    CloseHandle(h);
  }
}

// What the engine starts in turn (its companion, the pop-up program, the
// panel the companion starts): ended after a test, as they would outlive it
// holding its output open and the install folder's files busy.
inline void end_engine_programs() {
  for (const WCHAR* name : {xq_names::kCompanionProcess, xq_names::kPopupProcess, WSTR("xqlarkwrensp.exe"),
                            WSTR("XQ-Lark_XQ-Wren_SettingsPanel.exe")})
    end_processes_named(name);
}

}  // namespace xqt
