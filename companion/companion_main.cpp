// xqvmixsub: the mixer's companion. A windowless program that keeps the
// mixing endpoints shown and the default while an XQ-Lark or XQ-Wren is
// plugged in, hides them while none is, and starts the settings panel when a
// device arrives and once per log-on after installation.
#include "companion/autosel_watch.h"
#include "companion/companion_state.h"
#include "companion/hidden_window.h"
#include "companion/presence.h"
#include "msvad/xqagent_wdm_api.h"

namespace {

const WCHAR kMutex[] = WSTR("XQVMIX_Software_Mixer_Sub");
const WCHAR kWindowClass[] = WSTR("xqvmix_softwaremixer_sub_window_class");
const WCHAR kWindowTitle[] = WSTR("XQVMIX_Software_Mixer_Sub");
constexpr UINT_PTR kTimerId = 1;

bool g_first_tick = true;  // window thread only
int g_ticks = 3;           // window thread only

void after_install() {
  if (read_setting(WSTR("sub_afterinstall")) != 0) {
    qmx_reg__set_dword();
    return;
  }
  if (device_endpoints_outnumber_mixer()) start_settings_panel();
}

void start_thread(LPTHREAD_START_ROUTINE fn) {
  HANDLE t = CreateThread(nullptr, 0, fn, nullptr, 0, nullptr);
  if (t) CloseHandle(t);
}

LRESULT CALLBACK window_proc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
  CompanionState& c = companion();
  c.window.store(hwnd);
  switch (msg) {
    case WM_CREATE:
      SetTimer(hwnd, kTimerId, 500, nullptr);
      start_thread(autosel_watch_thread);
      c.presence_event = CreateEventW(nullptr, FALSE, FALSE, nullptr);
      start_thread(presence_thread);
      return 0;
    case WM_TIMER:
      if (g_first_tick) {
        // Cleared first: a message box of the step delivers the next ticks in its own loop.
        g_first_tick = false;
        after_install();
      }
      if (int taken = g_ticks++; taken == 4 || taken == 7) SetEvent(c.presence_event);
      return 0;
    case WM_DEVICECHANGE:
      if (wp == DBT_DEVNODES_CHANGED) g_ticks = 0;
      return TRUE;
    case WM_APP_AUTOSEL_CHANGED:
      if (wp == 1) {
        c.presence.store(kPresenceUnknown);
        SetEvent(c.presence_event);
      }
      return 0;
    case WM_DESTROY:
      PostQuitMessage(0);
      return 0;
    default:
      return DefWindowProcW(hwnd, msg, wp, lp);
  }
}

}  // namespace

int main() {
  HANDLE mutex = take_instance_mutex(kMutex);
  if (!mutex) return 0;
  HINSTANCE instance = GetModuleHandleW(nullptr);
  HWND window = make_hidden_window(instance, window_proc, LoadIconW(instance, MAKEINTRESOURCEW(102)), kWindowClass,
                                   kWindowTitle);
  if (!window) {
    CloseHandle(mutex);
    return 0;
  }
  MSG msg{};
  while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
    TranslateMessage(&msg);
    DispatchMessageW(&msg);
  }
  CloseHandle(mutex);
  // The watcher and presence threads are not stopped: the process ends under them.
  ExitProcess(static_cast<UINT>(msg.wParam));
}
