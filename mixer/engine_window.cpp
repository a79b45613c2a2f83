#include "mixer/engine_window.h"

#include "common/dbg_log.h"
#include "common/launcher.h"
#include "common/log_ring.h"
#include "common/popup_queue.h"
#include "common/xq_names.h"
#include "mixer/debug_console.h"
#include "mixer/engine_globals.h"
#include "mixer/engine_hooks.h"
#include "mixer/engine_messages.h"
#include "mixer/engine_threads.h"
#include "mixer/engine_timer.h"
#include "mixer/registry_watch.h"

namespace {

constexpr UINT_PTR kTimerId = 1;
constexpr DWORD kJoinLimitMs = 2000;

EngineTimer& engine_timer() {
  static EngineTimer timer({
      [] { flush_popup_queue(); },
      [] { engine_device_notice(); },
      [] { return is_process_running(xq_names::kCompanionProcess); },
      [] { launch_program(xq_names::kCompanionProgram, nullptr, false); },
  });
  return timer;
}

RegistryWatchArgs g_registry_watch{&g_engine_window, nullptr};

void on_create(HWND hwnd) {
  g_engine_window.store(hwnd);
  g_mixer.VH_set_window(hwnd);
  engine_start_servers(hwnd);
  if (g_debug_mode) engine_start_thread(debug_console_thread, &g_mixer, "debug console", false);
  SetTimer(hwnd, kTimerId, 500, nullptr);
  popup_message("Sound Engine started");
  g_registry_watch.stop = engine_stop_event();
  engine_start_thread(registry_watch_thread, &g_registry_watch, "registry watch");
}

void on_destroy(HWND hwnd) {
  dbg_log("WndProc", "WM_DESTROY");
  KillTimer(hwnd, kTimerId);
  {
    CCSLock lock(g_mixer.m_engine_lock);
    g_mixer.VH_close_in_order();
  }
  engine_stop_servers();
  engine_join_threads(kJoinLimitMs);
  g_mixer.VH_set_window(nullptr);
  g_engine_window.store(nullptr);
  PostQuitMessage(0);
}

}  // namespace

bool register_engine_window_class(HINSTANCE instance) {
  WNDCLASSEXW wc{};
  wc.cbSize = sizeof wc;
  wc.style = CS_HREDRAW | CS_VREDRAW;
  wc.lpfnWndProc = engine_window_proc;
  wc.hInstance = instance;
  wc.hIcon = LoadIconW(instance, MAKEINTRESOURCEW(102));
  wc.hIconSm = LoadIconW(instance, MAKEINTRESOURCEW(103));
  wc.hCursor = LoadCursorW(nullptr, IDC_ARROW);
  wc.hbrBackground = reinterpret_cast<HBRUSH>(static_cast<INT_PTR>(COLOR_WINDOW + 1));
  wc.lpszClassName = xq_names::kEngineWindowClass;
  return RegisterClassExW(&wc) != 0;
}

HWND create_engine_window(HINSTANCE instance) {
  return CreateWindowExW(0, xq_names::kEngineWindowClass, xq_names::kEngineWindowTitle, WS_OVERLAPPEDWINDOW,
                         CW_USEDEFAULT, CW_USEDEFAULT, CW_USEDEFAULT, CW_USEDEFAULT, nullptr, nullptr, instance,
                         nullptr);
}

LRESULT CALLBACK engine_window_proc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
  switch (msg) {
    case WM_CREATE:
      on_create(hwnd);
      return 0;
    case WM_DESTROY:
      on_destroy(hwnd);
      return 0;
    case WM_TIMER:
      if (wp == kTimerId) engine_timer().tick();
      return 0;
    case WM_DEVICECHANGE:
      if (wp == DBT_DEVNODES_CHANGED) {
        engine_timer().device_nodes_changed();
        dbg_logf("WndProc", "wParam:%x, lParam:%x\n", static_cast<unsigned>(wp), static_cast<unsigned>(lp));
      }
      return TRUE;
    case WM_APP_VWDM_STATUS_0:
    case WM_APP_VWDM_STATUS_1:
      engine_vwdm_status(static_cast<int>(msg - WM_APP_VWDM_STATUS_0));
      return 0;
    case WM_APP_RATE_CHANGED:
      dbg_logf("WndProc", "rate:%d", static_cast<int>(lp));
      engine_rate_changed(static_cast<int32_t>(lp));
      return 0;
    case WM_APP_FORCE_CLOSE: {
      CCSLock lock(g_mixer.m_engine_lock);
      g_mixer.VH_run_marked_close();
      return 0;
    }
    case WM_APP_RESET_REQUEST:
      engine_reset_request();
      return 0;
    default:
      return DefWindowProcW(hwnd, msg, wp, lp);
  }
}
