// xqlarkwrensp: starts the settings panel and ends. A single-instance mutex
// and a hidden window that quits at once follow the start and change nothing.
#include "common/launcher.h"
#include "companion/hidden_window.h"
#include "common/xq_names.h"

namespace {

const WCHAR kMutex[] = WSTR("XQ-Fennmoss_Software_Mixer");
const WCHAR kWindowClass[] = WSTR("xqfennmoss_softwaremixer_window_class");
const WCHAR kWindowTitle[] = WSTR("XQ-Fennmoss_Software_Mixer");

LRESULT CALLBACK window_proc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
  if (msg == WM_CREATE || msg == WM_DESTROY) {
    PostQuitMessage(0);
    return 0;
  }
  return DefWindowProcW(hwnd, msg, wp, lp);
}

}  // namespace

int main() {
  // The panel in the launcher's own folder, no checks, no message box; a failure prints its line.
  launch_program(xq_names::kSettingsPanelProgram, nullptr, false);

  HANDLE mutex = take_instance_mutex(kMutex);
  if (!mutex) return 0;
  HINSTANCE instance = GetModuleHandleW(nullptr);
  HWND window = make_hidden_window(instance, window_proc, nullptr, kWindowClass, kWindowTitle);
  if (window) {
    MSG msg{};
    while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
      TranslateMessage(&msg);
      DispatchMessageW(&msg);
    }
  }
  CloseHandle(mutex);
  return 0;
}
