// `xqsim close NAME.exe`: posts WM_CLOSE to the top-level windows of every
// process of that name, as taskkill /IM without /F does.
#include <cstdio>
#include <set>
#include <string>

#include "platform/win32.h"
#include "sim/xqsim/commands.h"

namespace xqsim {
namespace {

struct Targets {
  std::set<DWORD> pids;
  int posted = 0;
};

BOOL CALLBACK close_window(HWND hwnd, LPARAM param) {
  auto* t = reinterpret_cast<Targets*>(param);
  DWORD pid = 0;
  GetWindowThreadProcessId(hwnd, &pid);
  if (t->pids.count(pid) && PostMessageW(hwnd, WM_CLOSE, 0, 0)) ++t->posted;
  return TRUE;
}

}  // namespace

int cmd_close(const Args& args) {
  if (args.size() != 1 || args[0].empty()) {
    std::fprintf(stderr, "usage: xqsim close NAME.exe\n");
    return 2;
  }
  std::u16string name(args[0].begin(), args[0].end());
  Targets t;
  DWORD ids[4096], bytes = 0;
  if (!EnumProcesses(ids, sizeof ids, &bytes)) return 1;
  for (DWORD i = 0; i < bytes / sizeof(DWORD); ++i) {
    HANDLE h = OpenProcess(PROCESS_QUERY_INFORMATION | PROCESS_VM_READ, FALSE, ids[i]);
    if (!h) continue;
    HMODULE module = nullptr;
    DWORD needed = 0;
    WCHAR base[MAX_PATH];
    if (EnumProcessModules(h, &module, sizeof module, &needed) && GetModuleBaseNameW(h, module, base, MAX_PATH) &&
        lstrcmpiW(base, name.c_str()) == 0)
      t.pids.insert(ids[i]);
    CloseHandle(h);
  }
  if (t.pids.empty()) {
    std::fprintf(stderr, "xqsim close: no process \"%s\" runs\n", args[0].c_str());
    return 1;
  }
  EnumWindows(close_window, reinterpret_cast<LPARAM>(&t));
  std::printf("xqsim close: WM_CLOSE posted to %d window(s) of %zu process(es)\n", t.posted, t.pids.size());
  return t.posted ? 0 : 1;
}

}  // namespace xqsim
