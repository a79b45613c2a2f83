// Helper commands of the window tests.
#include "tests/helpers/child_main.h"

namespace {

HANDLE g_got = nullptr;
int g_message_only_hits = 0;

LRESULT CALLBACK top_level_proc(HWND h, UINT m, WPARAM wp, LPARAM lp) {
  switch (m) {
    case WM_POWERBROADCAST:
      if (wp == PBT_APMSUSPEND) SetEvent(g_got);
      if (wp == PBT_APMRESUMEAUTOMATIC) PostQuitMessage(0);
      return TRUE;
    case WM_DEVICECHANGE:
      if (wp == DBT_DEVNODES_CHANGED) SetEvent(g_got);
      return TRUE;
    default:
      return DefWindowProcW(h, m, wp, lp);
  }
}

LRESULT CALLBACK message_only_proc(HWND h, UINT m, WPARAM wp, LPARAM lp) {
  if (m == WM_POWERBROADCAST || m == WM_DEVICECHANGE) ++g_message_only_hits;
  return DefWindowProcW(h, m, wp, lp);
}

bool make_window(const WCHAR* class_name, WNDPROC proc, HWND parent) {
  WNDCLASSW wc{};
  wc.lpfnWndProc = proc;
  wc.hCursor = LoadCursorW(nullptr, IDC_ARROW);
  wc.lpszClassName = class_name;
  if (!RegisterClassW(&wc)) return false;
  return CreateWindowExW(0, class_name, u"listener", WS_OVERLAPPEDWINDOW, CW_USEDEFAULT, CW_USEDEFAULT,
                         CW_USEDEFAULT, CW_USEDEFAULT, parent, nullptr, nullptr, nullptr) != nullptr;
}

}  // namespace

// window_listen READY GOT: a hidden top-level window and a message-only window.
// READY is set once both exist; GOT on every WM_POWERBROADCAST(PBT_APMSUSPEND)
// and WM_DEVICECHANGE(DBT_DEVNODES_CHANGED) at the top-level window; it ends on
// PBT_APMRESUMEAUTOMATIC. Exit code 0, or 4 when the message-only window got a
// broadcast too.
XQT_CHILD_COMMAND(window_listen) {
  if (args.size() != 2) return 2;
  HANDLE ready = OpenEventW(EVENT_MODIFY_STATE, FALSE, args[0].c_str());
  g_got = OpenEventW(EVENT_MODIFY_STATE, FALSE, args[1].c_str());
  if (!ready || !g_got) return 2;
  if (!make_window(u"xqt-listener-top", top_level_proc, nullptr)) return 3;
  if (!make_window(u"xqt-listener-msg", message_only_proc, HWND_MESSAGE)) return 3;
  SetEvent(ready);
  MSG m;
  BOOL r;
  while ((r = GetMessageW(&m, nullptr, 0, 0)) > 0) DispatchMessageW(&m);
  if (r < 0) return 3;
  return g_message_only_hits ? 4 : 0;
}
