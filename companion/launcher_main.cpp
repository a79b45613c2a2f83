// xqlarkwrensp: starts the settings panel and ends. A single-instance mutex
// and a hidden window that quits at once follow the start and change nothing.
#include "common/launcher.h"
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

  // This user's object (default security), inheritable, not owned.
  SECURITY_ATTRIBUTES sa{};
  sa.nLength = sizeof sa;
  sa.bInheritHandle = TRUE;
  HANDLE mutex = CreateMutexW(&sa, FALSE, kMutex);
  if (!mutex || GetLastError() == ERROR_ALREADY_EXISTS) {
    if (mutex) CloseHandle(mutex);
    return 0;
  }
  HINSTANCE instance = GetModuleHandleW(nullptr);
  WNDCLASSEXW wc{};
  wc.cbSize = sizeof wc;
  wc.style = CS_HREDRAW | CS_VREDRAW;
  wc.lpfnWndProc = window_proc;
  wc.hInstance = instance;
  wc.hCursor = LoadCursorW(nullptr, IDC_ARROW);
  wc.hbrBackground = reinterpret_cast<HBRUSH>(static_cast<INT_PTR>(COLOR_WINDOW + 1));
  wc.lpszClassName = kWindowClass;
  RegisterClassExW(&wc);
  HWND window = CreateWindowExW(0, kWindowClass, kWindowTitle, WS_OVERLAPPEDWINDOW, CW_USEDEFAULT, CW_USEDEFAULT,
                                CW_USEDEFAULT, CW_USEDEFAULT, nullptr, nullptr, instance, nullptr);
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
