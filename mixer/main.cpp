// xqvmix: the mixing engine's process. One engine at a time (its named
// mutex), one hidden window whose creation starts the servers and threads,
// and the window's message loop.
#include "common/dbg_log.h"
#include "common/log_ring.h"
#include "common/popup_queue.h"
#include "common/xq_names.h"
#include "mixer/debug_pipe.h"
#include "mixer/engine_globals.h"
#include "mixer/engine_threads.h"
#include "mixer/engine_window.h"

namespace {

// The command line after the program's own name.
const WCHAR* arguments() {
  const WCHAR* c = GetCommandLineW();
  if (*c == WCHAR('"')) {
    ++c;
    while (*c && *c != WCHAR('"')) ++c;
    if (*c) ++c;
  } else {
    while (*c && *c != WCHAR(' ') && *c != WCHAR('\t')) ++c;
  }
  while (*c == WCHAR(' ') || *c == WCHAR('\t')) ++c;
  return c;
}

bool debug_switch(const WCHAR* args) { return args[0] == 'm' && args[1] == 's' && args[2] == 'g'; }

DebugPipeArgs g_debug_pipe{nullptr, nullptr, xq_names::kDebugPipe};

}  // namespace

int main() {
  g_debug_pipe.ring = &log_ring();
  g_debug_pipe.stop = engine_stop_event();
  engine_start_thread(debug_pipe_thread, &g_debug_pipe, "debug pipe");

  g_debug_mode = debug_switch(arguments());
  dbg_set_console(g_debug_mode);
  if (g_debug_mode) open_debug_console();

  // This user's object; inheritable, not owned, held for the life of the process.
  SECURITY_ATTRIBUTES sa{};
  sa.nLength = sizeof sa;
  sa.bInheritHandle = TRUE;
  HANDLE mutex = CreateMutexW(&sa, FALSE, xq_names::kEngineMutex);
  const DWORD created = GetLastError();
  if (!mutex) {
    char text[512];
    error_text(created, text, sizeof text);
    dbg_logf("main", "CreateMutex failed (%lu): %s", static_cast<unsigned long>(created), text);
    popup_message(text[0] ? text : "CreateMutex failed");
    engine_join_threads(2000);
    return 1;
  }
  if (created == ERROR_ALREADY_EXISTS) {
    dbg_log("main", "Already started.");
    popup_message("Already started.");
    engine_join_threads(2000);
    CloseHandle(mutex);
    return 0;
  }

  HINSTANCE instance = GetModuleHandleW(nullptr);
  register_engine_window_class(instance);
  HWND window = create_engine_window(instance);
  if (!window) {
    dbg_logf("main", "CreateWindow failed (%lu)", static_cast<unsigned long>(GetLastError()));
    engine_join_threads(2000);
    CloseHandle(mutex);
    return 0;
  }
  UpdateWindow(window);
  HACCEL accelerators = LoadAcceleratorsW(instance, MAKEINTRESOURCEW(101));

  MSG msg{};
  while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
    if (accelerators && TranslateAcceleratorW(msg.hwnd, accelerators, &msg)) continue;
    TranslateMessage(&msg);
    DispatchMessageW(&msg);
  }
  dbg_log("main", "message loop ended");
  CloseHandle(mutex);
  if (g_debug_mode) FreeConsole();
  return static_cast<int>(msg.wParam);
}
