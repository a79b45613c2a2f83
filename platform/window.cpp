// Windows and messages: classes, the window table, creation and destruction,
// the message functions, timers, message boxes and the drawing stubs.
#include "platform/window.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <new>
#include <string>
#include <unordered_map>

#include "platform/broadcast.h"
#include "platform/internal/msgqueue.h"
#include "platform/internal/window_registry.h"
#include "platform/internal/wide.h"
#include "platform/process.h"
#include "platform/sysroot.h"
#include "platform/thread.h"
#include "platform/timeapi.h"

namespace xq::win {
namespace {

struct Tables {
  std::mutex mutex;
  std::vector<std::shared_ptr<WindowClass>> classes;
  std::unordered_map<uintptr_t, std::shared_ptr<Window>> windows;
  // Handles are unique on the machine: the process id sits above the counter.
  uintptr_t next_hwnd = (static_cast<uintptr_t>(getpid()) << kHwndPidShift) + 0x10010;
  uint32_t next_atom = 0xC000;
};

// Never destroyed: threads ending during exit still drop their windows here.
Tables& tables() {
  static Tables* t = new Tables;
  return *t;
}

const HWND kThreadOnly = reinterpret_cast<HWND>(static_cast<LONG_PTR>(-1));

bool same_instance_loosely(HINSTANCE a, HINSTANCE b) { return a == b || !a || !b; }

// Local classes of the instance first, then global classes; a NULL instance on
// either side stands for the program itself and matches loosely last.
std::shared_ptr<WindowClass> find_class_locked(Tables& t, LPCWSTR name, HINSTANCE instance) {
  auto matches = [&](const WindowClass& c) {
    if (IS_INTRESOURCE(name)) return c.atom == static_cast<ATOM>(reinterpret_cast<ULONG_PTR>(name));
    return k::wequal_nocase(c.name, k::wview(name));
  };
  for (auto& c : t.classes)
    if (!(c->style & CS_GLOBALCLASS) && c->instance == instance && matches(*c)) return c;
  for (auto& c : t.classes)
    if ((c->style & CS_GLOBALCLASS) && matches(*c)) return c;
  for (auto& c : t.classes)
    if (same_instance_loosely(c->instance, instance) && matches(*c)) return c;
  return nullptr;
}

ATOM register_class(const WNDCLASSEXW& wc) {
  if (!wc.lpszClassName || IS_INTRESOURCE(wc.lpszClassName) || !wc.lpfnWndProc || wc.cbClsExtra < 0 ||
      wc.cbWndExtra < 0 || wc.cbWndExtra > 0x10000 || wc.cbClsExtra > 0x10000) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  std::u16string_view name = k::wview(wc.lpszClassName);
  if (name.empty() || name.size() > 255) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  try {
    auto c = std::make_shared<WindowClass>();
    c->name.assign(name);
    c->style = wc.style;
    c->proc = wc.lpfnWndProc;
    c->cls_extra = wc.cbClsExtra;
    c->wnd_extra = wc.cbWndExtra;
    c->instance = wc.hInstance;
    c->icon = wc.hIcon;
    c->icon_small = wc.hIconSm;
    c->cursor = wc.hCursor;
    c->background = wc.hbrBackground;
    Tables& t = tables();
    std::lock_guard<std::mutex> lock(t.mutex);
    const bool global = (wc.style & CS_GLOBALCLASS) != 0;
    for (auto& other : t.classes) {
      const bool other_global = (other->style & CS_GLOBALCLASS) != 0;
      if (k::wequal_nocase(other->name, name) && (global ? other_global : (!other_global && other->instance == wc.hInstance))) {
        SetLastError(ERROR_CLASS_ALREADY_EXISTS);
        return 0;
      }
    }
    // Class atoms live in 0xC000..0xFFFF, as string atoms do.
    for (uint32_t tries = 0; tries < 0x4000; ++tries) {
      ATOM a = static_cast<ATOM>(t.next_atom);
      t.next_atom = t.next_atom == 0xFFFF ? 0xC000 : t.next_atom + 1;
      bool used = false;
      for (auto& other : t.classes) used = used || other->atom == a;
      if (!used) {
        c->atom = a;
        t.classes.push_back(std::move(c));
        return a;
      }
    }
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return 0;
  } catch (const std::bad_alloc&) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return 0;
  }
}

HWND insert_window(const std::shared_ptr<Window>& w) {
  Tables& t = tables();
  std::lock_guard<std::mutex> lock(t.mutex);
  uintptr_t value = t.next_hwnd;
  t.next_hwnd += 4;
  w->hwnd = reinterpret_cast<HWND>(value);
  t.windows.emplace(value, w);
  w->cls->windows.fetch_add(1, std::memory_order_relaxed);
  return w->hwnd;
}

// Takes a window out of the table for good; its queue forgets its timers and messages.
void remove_window(const std::shared_ptr<Window>& w) {
  {
    Tables& t = tables();
    std::lock_guard<std::mutex> lock(t.mutex);
    if (t.windows.erase(reinterpret_cast<uintptr_t>(w->hwnd)) == 0) return;
    w->state.store(static_cast<int>(WindowState::Gone), std::memory_order_release);
  }
  if (w->top_level()) unpublish_window(w->hwnd);
  w->cls->windows.fetch_sub(1, std::memory_order_relaxed);
  w->queue->forget_window(w->hwnd);
}

// Windows of this thread whose parent (child windows) or owner (owned windows) is hwnd.
std::vector<std::shared_ptr<Window>> related(HWND hwnd, bool children) {
  std::vector<std::shared_ptr<Window>> out;
  const DWORD me = GetCurrentThreadId();
  Tables& t = tables();
  std::lock_guard<std::mutex> lock(t.mutex);
  for (auto& [value, w] : t.windows)
    if (w->parent.load() == hwnd && w->child == children && w->tid == me) out.push_back(w);
  return out;
}

void destroy(const std::shared_ptr<Window>& w) {
  int alive = static_cast<int>(WindowState::Alive);
  if (!w->state.compare_exchange_strong(alive, static_cast<int>(WindowState::Destroying))) return;
  // Owned windows go before their owner; WM_DESTROY reaches a parent before its
  // children, WM_NCDESTROY after them.
  for (auto& owned : related(w->hwnd, false)) destroy(owned);
  call_window(*w, WM_DESTROY, 0, 0);
  for (auto& child : related(w->hwnd, true)) destroy(child);
  call_window(*w, WM_NCDESTROY, 0, 0);
  remove_window(w);
}

std::shared_ptr<Window> lookup(HWND hwnd) {
  auto w = find_window(hwnd);
  if (!w) SetLastError(ERROR_INVALID_WINDOW_HANDLE);
  return w;
}

// Messages below WM_USER whose parameters point at data cannot be posted.
bool sync_only(UINT msg) {
  switch (msg) {
    case WM_CREATE:
    case WM_SETTEXT:
    case WM_GETTEXT:
    case WM_GETMINMAXINFO:
    case WM_DRAWITEM:
    case WM_MEASUREITEM:
    case WM_DELETEITEM:
    case WM_COMPAREITEM:
    case WM_WINDOWPOSCHANGING:
    case WM_WINDOWPOSCHANGED:
    case WM_COPYDATA:
    case WM_STYLECHANGING:
    case WM_STYLECHANGED:
    case WM_NCCREATE:
    case WM_NCCALCSIZE:
      return true;
    default:
      return false;
  }
}

// Validates a GetMessage/PeekMessage window filter: NULL, -1 or a window of this thread.
bool valid_filter(HWND filter) {
  if (!filter || filter == kThreadOnly) return true;
  auto w = find_window(filter);
  if (!w || w->tid != GetCurrentThreadId()) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return false;
  }
  return true;
}

template <class T>
T read_extra(Window& w, int index, bool* ok) {
  T value{};
  std::lock_guard<std::mutex> lock(w.extra_mutex);
  *ok = index >= 0 && static_cast<size_t>(index) + sizeof(T) <= w.extra.size();
  if (*ok) std::memcpy(&value, w.extra.data() + index, sizeof(T));
  return value;
}

template <class T>
T write_extra(Window& w, int index, T value, bool* ok) {
  T old{};
  std::lock_guard<std::mutex> lock(w.extra_mutex);
  *ok = index >= 0 && static_cast<size_t>(index) + sizeof(T) <= w.extra.size();
  if (*ok) {
    std::memcpy(&old, w.extra.data() + index, sizeof(T));
    std::memcpy(w.extra.data() + index, &value, sizeof(T));
  }
  return old;
}

}  // namespace

std::shared_ptr<Window> find_window(HWND hwnd) {
  if (!hwnd) return nullptr;
  Tables& t = tables();
  std::lock_guard<std::mutex> lock(t.mutex);
  auto it = t.windows.find(reinterpret_cast<uintptr_t>(hwnd));
  return it == t.windows.end() ? nullptr : it->second;
}

LRESULT call_window(Window& w, UINT msg, WPARAM wp, LPARAM lp) {
  WNDPROC proc = w.proc.load(std::memory_order_acquire);
  return proc ? proc(w.hwnd, msg, wp, lp) : 0;
}

void drop_thread_windows(DWORD tid) {
  std::vector<std::shared_ptr<Window>> mine;
  {
    Tables& t = tables();
    std::lock_guard<std::mutex> lock(t.mutex);
    for (auto it = t.windows.begin(); it != t.windows.end();) {
      if (it->second->tid == tid) {
        it->second->state.store(static_cast<int>(WindowState::Gone), std::memory_order_release);
        mine.push_back(std::move(it->second));
        it = t.windows.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (auto& w : mine) {
    if (w->top_level()) unpublish_window(w->hwnd);
    w->cls->windows.fetch_sub(1, std::memory_order_relaxed);
  }
}

void post_to_window(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
  if (auto w = find_window(hwnd)) w->queue->post(w.get(), hwnd, msg, wp, lp);
}

namespace {

std::vector<std::shared_ptr<Window>> top_level_windows() {
  std::vector<std::shared_ptr<Window>> out;
  Tables& t = tables();
  std::lock_guard<std::mutex> lock(t.mutex);
  for (auto& [value, w] : t.windows)
    if (w->top_level()) out.push_back(w);
  return out;
}

}  // namespace

int post_to_top_level(UINT msg, WPARAM wp, LPARAM lp) {
  int reached = 0;
  for (auto& w : top_level_windows())
    if (w->queue->post(w.get(), w->hwnd, msg, wp, lp) == ERROR_SUCCESS) ++reached;
  return reached;
}

void send_to_top_level(UINT msg, WPARAM wp, LPARAM lp) {
  for (auto& w : top_level_windows()) SendMessageW(w->hwnd, msg, wp, lp);
}

}  // namespace xq::win

namespace xq::broadcast {

int post(UINT msg, WPARAM wParam, LPARAM lParam) {
  try {
    int reached = win::broadcast_remote(msg, wParam, lParam);
    if (win::post_to_top_level(msg, wParam, lParam) > 0) ++reached;
    return reached;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "xq: broadcast 0x%x failed: %s\n", msg, e.what());
    return 0;
  }
}

}  // namespace xq::broadcast

using namespace xq::win;
using xq::k::wview;

// Classes ----------------------------------------------------------------------

XQ_API ATOM WINAPI RegisterClassExW(const WNDCLASSEXW* lpWndClass) {
  if (!lpWndClass || lpWndClass->cbSize != sizeof(WNDCLASSEXW)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  return register_class(*lpWndClass);
}

XQ_API ATOM WINAPI RegisterClassW(const WNDCLASSW* lpWndClass) {
  if (!lpWndClass) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  WNDCLASSEXW wc{};
  wc.cbSize = sizeof wc;
  wc.style = lpWndClass->style;
  wc.lpfnWndProc = lpWndClass->lpfnWndProc;
  wc.cbClsExtra = lpWndClass->cbClsExtra;
  wc.cbWndExtra = lpWndClass->cbWndExtra;
  wc.hInstance = lpWndClass->hInstance;
  wc.hIcon = lpWndClass->hIcon;
  wc.hCursor = lpWndClass->hCursor;
  wc.hbrBackground = lpWndClass->hbrBackground;
  wc.lpszMenuName = lpWndClass->lpszMenuName;
  wc.lpszClassName = lpWndClass->lpszClassName;
  return register_class(wc);
}

XQ_API BOOL WINAPI UnregisterClassW(LPCWSTR lpClassName, HINSTANCE hInstance) {
  if (!lpClassName) {
    SetLastError(ERROR_CLASS_DOES_NOT_EXIST);
    return FALSE;
  }
  Tables& t = tables();
  std::lock_guard<std::mutex> lock(t.mutex);
  std::shared_ptr<WindowClass> c = find_class_locked(t, lpClassName, hInstance);
  if (!c) {
    SetLastError(ERROR_CLASS_DOES_NOT_EXIST);
    return FALSE;
  }
  if (c->windows.load(std::memory_order_relaxed) > 0) {
    SetLastError(ERROR_CLASS_HAS_WINDOWS);
    return FALSE;
  }
  t.classes.erase(std::find(t.classes.begin(), t.classes.end(), c));
  return TRUE;
}

// Windows ----------------------------------------------------------------------

XQ_API HWND WINAPI CreateWindowExW(DWORD dwExStyle, LPCWSTR lpClassName, LPCWSTR lpWindowName, DWORD dwStyle, int X,
                                   int Y, int nWidth, int nHeight, HWND hWndParent, HMENU hMenu, HINSTANCE hInstance,
                                   LPVOID lpParam) {
  try {
    if (!lpClassName) {
      SetLastError(ERROR_INVALID_PARAMETER);
      return nullptr;
    }
    std::shared_ptr<WindowClass> cls;
    {
      Tables& t = tables();
      std::lock_guard<std::mutex> lock(t.mutex);
      cls = find_class_locked(t, lpClassName, hInstance);
    }
    if (!cls) {
      SetLastError(ERROR_CANNOT_FIND_WND_CLASS);
      return nullptr;
    }
    const bool message_only = hWndParent == HWND_MESSAGE;
    const bool child = !message_only && (dwStyle & WS_CHILD) != 0;
    if (!message_only && hWndParent && !find_window(hWndParent)) {
      SetLastError(ERROR_INVALID_WINDOW_HANDLE);
      return nullptr;
    }
    if (child && !hWndParent) {
      SetLastError(ERROR_TLW_WITH_WSCHILD);
      return nullptr;
    }
    std::shared_ptr<MsgQueue> queue = current_queue();
    if (!queue) {
      SetLastError(ERROR_NOT_ENOUGH_MEMORY);
      return nullptr;
    }
    auto w = std::make_shared<Window>();
    w->cls = cls;
    w->tid = GetCurrentThreadId();
    w->queue = queue;
    w->instance = hInstance;
    w->parent = message_only ? nullptr : hWndParent;
    w->message_only = message_only;
    w->child = child;
    w->proc = cls->proc;
    w->style = static_cast<LONG_PTR>(dwStyle);
    w->exstyle = static_cast<LONG_PTR>(dwExStyle);
    if (child) w->id = reinterpret_cast<LONG_PTR>(hMenu);  // a child's "menu" is its id
    w->extra.assign(static_cast<size_t>(cls->wnd_extra), 0);
    if (lpWindowName) w->title.assign(wview(lpWindowName));
    HWND hwnd = insert_window(w);
    if (w->top_level()) {
      ensure_broadcast_receiver();
      publish_window({hwnd, GetCurrentProcessId(), w->tid, cls->name, w->title});
    }

    CREATESTRUCTW cs{};
    cs.lpCreateParams = lpParam;
    cs.hInstance = hInstance;
    cs.hMenu = hMenu;
    cs.hwndParent = hWndParent;
    cs.cy = nHeight;
    cs.cx = nWidth;
    cs.y = Y;
    cs.x = X;
    cs.style = static_cast<LONG>(dwStyle);
    cs.lpszName = lpWindowName;
    cs.lpszClass = lpClassName;
    cs.dwExStyle = dwExStyle;
    if (!call_window(*w, WM_NCCREATE, 0, reinterpret_cast<LPARAM>(&cs))) {
      w->state.store(static_cast<int>(WindowState::Destroying));
      call_window(*w, WM_NCDESTROY, 0, 0);
      remove_window(w);
      return nullptr;
    }
    if (call_window(*w, WM_CREATE, 0, reinterpret_cast<LPARAM>(&cs)) == -1) {
      destroy(w);
      return nullptr;
    }
    // The window may have destroyed itself inside WM_CREATE.
    return w->gone() ? nullptr : hwnd;
  } catch (const std::bad_alloc&) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
}

XQ_API BOOL WINAPI DestroyWindow(HWND hWnd) {
  auto w = lookup(hWnd);
  if (!w) return FALSE;
  if (w->tid != GetCurrentThreadId()) {
    SetLastError(ERROR_ACCESS_DENIED);
    return FALSE;
  }
  try {
    destroy(w);
  } catch (const std::bad_alloc&) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return FALSE;
  }
  return TRUE;
}

namespace {

// A window of another process of the machine.
bool remote_window(HWND hwnd, PublishedWindow* out) {
  return hwnd && hwnd_process(hwnd) != GetCurrentProcessId() && find_published(hwnd, out);
}

}  // namespace

XQ_API BOOL WINAPI IsWindow(HWND hWnd) {
  PublishedWindow remote;
  return find_window(hWnd) || remote_window(hWnd, &remote) ? TRUE : FALSE;
}

XQ_API BOOL WINAPI IsWindowVisible(HWND hWnd) {
  auto w = find_window(hWnd);
  return w && (w->style.load() & WS_VISIBLE) ? TRUE : FALSE;
}

XQ_API BOOL WINAPI ShowWindow(HWND hWnd, int nCmdShow) {
  auto w = lookup(hWnd);
  if (!w) return FALSE;
  LONG_PTR old = nCmdShow == SW_HIDE ? w->style.fetch_and(~static_cast<LONG_PTR>(WS_VISIBLE))
                                     : w->style.fetch_or(static_cast<LONG_PTR>(WS_VISIBLE));
  return (old & WS_VISIBLE) ? TRUE : FALSE;
}

XQ_API BOOL WINAPI UpdateWindow(HWND hWnd) { return lookup(hWnd) ? TRUE : FALSE; }

XQ_API DWORD WINAPI GetWindowThreadProcessId(HWND hWnd, LPDWORD lpdwProcessId) {
  try {
    PublishedWindow remote;
    if (!find_window(hWnd) && remote_window(hWnd, &remote)) {
      if (lpdwProcessId) *lpdwProcessId = remote.pid;
      return remote.tid;
    }
  } catch (const std::bad_alloc&) {
  }
  auto w = lookup(hWnd);
  if (!w) return 0;
  if (lpdwProcessId) *lpdwProcessId = GetCurrentProcessId();
  return w->tid;
}

XQ_API LRESULT WINAPI DefWindowProcW(HWND hWnd, UINT Msg, WPARAM, LPARAM) {
  switch (Msg) {
    case WM_NCCREATE:
      return TRUE;
    case WM_CLOSE:
      DestroyWindow(hWnd);
      return 0;
    case WM_QUERYENDSESSION:
    case WM_DEVICECHANGE:     // grants any query
    case WM_POWERBROADCAST:
      return TRUE;
    default:
      return 0;
  }
}

XQ_API LRESULT WINAPI CallWindowProcW(WNDPROC lpPrevWndFunc, HWND hWnd, UINT Msg, WPARAM wParam, LPARAM lParam) {
  return lpPrevWndFunc ? lpPrevWndFunc(hWnd, Msg, wParam, lParam) : 0;
}

XQ_API LONG_PTR WINAPI GetWindowLongPtrW(HWND hWnd, int nIndex) {
  auto w = lookup(hWnd);
  if (!w) return 0;
  switch (nIndex) {
    case GWLP_WNDPROC:
      return reinterpret_cast<LONG_PTR>(w->proc.load());
    case GWLP_USERDATA:
      return w->userdata.load();
    case GWL_STYLE:
      return w->style.load();
    case GWL_EXSTYLE:
      return w->exstyle.load();
    case GWLP_ID:
      return w->id.load();
    case GWLP_HINSTANCE:
      return reinterpret_cast<LONG_PTR>(w->instance.load());
    case GWLP_HWNDPARENT:
      return reinterpret_cast<LONG_PTR>(w->parent.load());
    default: {
      bool ok = false;
      LONG_PTR v = read_extra<LONG_PTR>(*w, nIndex, &ok);
      if (!ok) SetLastError(ERROR_INVALID_INDEX);
      return v;
    }
  }
}

XQ_API LONG_PTR WINAPI SetWindowLongPtrW(HWND hWnd, int nIndex, LONG_PTR dwNewLong) {
  auto w = lookup(hWnd);
  if (!w) return 0;
  // Success with a previous value of 0 returns 0 and leaves the last error alone, as on Windows.
  switch (nIndex) {
    case GWLP_WNDPROC:
      if (!dwNewLong) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
      }
      return reinterpret_cast<LONG_PTR>(w->proc.exchange(reinterpret_cast<WNDPROC>(dwNewLong)));
    case GWLP_USERDATA:
      return w->userdata.exchange(dwNewLong);
    case GWL_STYLE:
      return w->style.exchange(dwNewLong);
    case GWL_EXSTYLE:
      return w->exstyle.exchange(dwNewLong);
    case GWLP_ID:
      return w->id.exchange(dwNewLong);
    case GWLP_HINSTANCE:
      return reinterpret_cast<LONG_PTR>(w->instance.exchange(reinterpret_cast<HINSTANCE>(dwNewLong)));
    case GWLP_HWNDPARENT:
      return reinterpret_cast<LONG_PTR>(w->parent.exchange(reinterpret_cast<HWND>(dwNewLong)));
    default: {
      bool ok = false;
      LONG_PTR v = write_extra<LONG_PTR>(*w, nIndex, dwNewLong, &ok);
      if (!ok) SetLastError(ERROR_INVALID_INDEX);
      return v;
    }
  }
}

XQ_API LONG WINAPI GetWindowLongW(HWND hWnd, int nIndex) {
  switch (nIndex) {
    case GWL_STYLE:
    case GWL_EXSTYLE:
    case GWL_ID:
    case GWLP_USERDATA:
      return static_cast<LONG>(GetWindowLongPtrW(hWnd, nIndex));
    default:
      break;
  }
  auto w = lookup(hWnd);
  if (!w) return 0;
  bool ok = false;
  LONG v = read_extra<LONG>(*w, nIndex, &ok);
  if (!ok) SetLastError(ERROR_INVALID_INDEX);
  return v;
}

XQ_API LONG WINAPI SetWindowLongW(HWND hWnd, int nIndex, LONG dwNewLong) {
  switch (nIndex) {
    case GWL_STYLE:
    case GWL_EXSTYLE:
    case GWL_ID:
    case GWLP_USERDATA:
      return static_cast<LONG>(SetWindowLongPtrW(hWnd, nIndex, dwNewLong));
    default:
      break;
  }
  auto w = lookup(hWnd);
  if (!w) return 0;
  bool ok = false;
  LONG v = write_extra<LONG>(*w, nIndex, dwNewLong, &ok);
  if (!ok) SetLastError(ERROR_INVALID_INDEX);
  return v;
}

// Messages ---------------------------------------------------------------------

XQ_API LRESULT WINAPI SendMessageW(HWND hWnd, UINT Msg, WPARAM wParam, LPARAM lParam) {
  try {
    if (hWnd == HWND_BROADCAST) {
      // This process's windows synchronously; other processes get it posted.
      send_to_top_level(Msg, wParam, lParam);
      broadcast_remote(Msg, wParam, lParam);
      return 0;
    }
    auto w = lookup(hWnd);
    if (!w) return 0;
    if (w->tid == GetCurrentThreadId()) return call_window(*w, Msg, wParam, lParam);
    std::shared_ptr<MsgQueue> me = current_queue();
    if (!me) {
      SetLastError(ERROR_NOT_ENOUGH_MEMORY);
      return 0;
    }
    auto m = std::make_shared<SentMsg>();
    m->hwnd = hWnd;
    m->msg = Msg;
    m->wp = wParam;
    m->lp = lParam;
    m->sender = me;
    if (!w->queue->send(m)) {
      SetLastError(ERROR_INVALID_WINDOW_HANDLE);
      return 0;
    }
    // While waiting, messages sent to this thread are served, so two threads
    // sending to each other do not deadlock.
    for (;;) {
      uint32_t seen = me->seq();
      if (m->done.load(std::memory_order_acquire)) break;
      me->process_sent();
      if (m->done.load(std::memory_order_acquire)) break;
      me->wait_change(seen, -1, false);
    }
    return m->result;
  } catch (const std::bad_alloc&) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return 0;
  }
}

XQ_API BOOL WINAPI PostThreadMessageW(DWORD idThread, UINT Msg, WPARAM wParam, LPARAM lParam) {
  if (sync_only(Msg)) {
    SetLastError(ERROR_MESSAGE_SYNC_ONLY);
    return FALSE;
  }
  try {
    std::shared_ptr<MsgQueue> q = queue_of_thread(idThread);
    if (!q) {
      SetLastError(ERROR_INVALID_THREAD_ID);
      return FALSE;
    }
    DWORD e = q->post(nullptr, nullptr, Msg, wParam, lParam);
    if (e != ERROR_SUCCESS) {
      SetLastError(e);
      return FALSE;
    }
    return TRUE;
  } catch (const std::bad_alloc&) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return FALSE;
  }
}

XQ_API BOOL WINAPI PostMessageW(HWND hWnd, UINT Msg, WPARAM wParam, LPARAM lParam) {
  if (sync_only(Msg)) {
    SetLastError(ERROR_MESSAGE_SYNC_ONLY);
    return FALSE;
  }
  if (hWnd == HWND_BROADCAST) {
    xq::broadcast::post(Msg, wParam, lParam);
    return TRUE;
  }
  if (!hWnd) return PostThreadMessageW(GetCurrentThreadId(), Msg, wParam, lParam);
  try {
    auto w = find_window(hWnd);
    if (!w && hwnd_process(hWnd) != GetCurrentProcessId()) {
      DWORD e = post_remote(hWnd, Msg, wParam, lParam);
      if (e != ERROR_SUCCESS) SetLastError(e);
      return e == ERROR_SUCCESS ? TRUE : FALSE;
    }
    if (!w) w = lookup(hWnd);
    if (!w) return FALSE;
    DWORD e = w->queue->post(w.get(), hWnd, Msg, wParam, lParam);
    if (e != ERROR_SUCCESS) {
      SetLastError(e);
      return FALSE;
    }
    return TRUE;
  } catch (const std::bad_alloc&) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return FALSE;
  }
}

XQ_API HWND WINAPI FindWindowW(LPCWSTR lpClassName, LPCWSTR lpWindowName) {
  try {
    std::u16string cls;
    if (lpClassName && IS_INTRESOURCE(lpClassName)) {
      Tables& t = tables();
      std::lock_guard<std::mutex> lock(t.mutex);
      std::shared_ptr<WindowClass> c = find_class_locked(t, lpClassName, nullptr);
      if (!c) return nullptr;
      cls = c->name;
    } else if (lpClassName) {
      cls.assign(wview(lpClassName));
    }
    for (const PublishedWindow& w : published_windows()) {
      if (lpClassName && !xq::k::wequal_nocase(w.cls, cls)) continue;
      if (lpWindowName && !xq::k::wequal_nocase(w.title, wview(lpWindowName))) continue;
      return w.hwnd;
    }
  } catch (const std::bad_alloc&) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  SetLastError(ERROR_SUCCESS);
  return nullptr;
}

XQ_API BOOL WINAPI EnumWindows(WNDENUMPROC lpEnumFunc, LPARAM lParam) {
  if (!lpEnumFunc) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  std::vector<PublishedWindow> all;
  try {
    all = published_windows();
  } catch (const std::bad_alloc&) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return FALSE;
  }
  for (const PublishedWindow& w : all)
    if (!lpEnumFunc(w.hwnd, lParam)) return TRUE;
  return TRUE;
}

XQ_API void WINAPI PostQuitMessage(int nExitCode) {
  if (auto q = current_queue()) q->quit(nExitCode);
}

XQ_API BOOL WINAPI GetMessageW(LPMSG lpMsg, HWND hWnd, UINT wMsgFilterMin, UINT wMsgFilterMax) {
  if (!lpMsg) {
    SetLastError(ERROR_NOACCESS);
    return -1;
  }
  if (!valid_filter(hWnd)) return -1;
  std::shared_ptr<MsgQueue> q = current_queue();
  if (!q) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return -1;
  }
  try {
    for (;;) {
      uint32_t seen = q->seq();
      if (q->peek(lpMsg, hWnd, wMsgFilterMin, wMsgFilterMax, PM_REMOVE)) return lpMsg->message != WM_QUIT;
      // The filter window may have been destroyed by a sent message.
      if (!valid_filter(hWnd)) return -1;
      q->wait_change(seen, -1);
    }
  } catch (const std::bad_alloc&) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return -1;
  }
}

XQ_API BOOL WINAPI PeekMessageW(LPMSG lpMsg, HWND hWnd, UINT wMsgFilterMin, UINT wMsgFilterMax, UINT wRemoveMsg) {
  if (!lpMsg) {
    SetLastError(ERROR_NOACCESS);
    return FALSE;
  }
  if (!valid_filter(hWnd)) return FALSE;
  std::shared_ptr<MsgQueue> q = current_queue();
  if (!q) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return FALSE;
  }
  try {
    return q->peek(lpMsg, hWnd, wMsgFilterMin, wMsgFilterMax, wRemoveMsg) ? TRUE : FALSE;
  } catch (const std::bad_alloc&) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return FALSE;
  }
}

XQ_API BOOL WINAPI TranslateMessage(const MSG* lpMsg) {
  // No keyboard: nothing to translate, but key messages report success as on Windows.
  if (!lpMsg) return FALSE;
  switch (lpMsg->message) {
    case WM_KEYDOWN:
    case WM_KEYUP:
    case WM_SYSKEYDOWN:
    case WM_SYSKEYUP:
      return TRUE;
    default:
      return FALSE;
  }
}

XQ_API LRESULT WINAPI DispatchMessageW(const MSG* lpMsg) {
  if (!lpMsg) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  std::shared_ptr<Window> w;
  if (lpMsg->hwnd) {
    w = lookup(lpMsg->hwnd);
    if (!w) return 0;
    if (w->tid != GetCurrentThreadId()) {
      SetLastError(ERROR_WINDOW_OF_OTHER_THREAD);
      return 0;
    }
  }
  if (lpMsg->message == WM_TIMER && lpMsg->lParam) {
    // Only a procedure that SetTimer was given is called, never an arbitrary address.
    TIMERPROC proc = reinterpret_cast<TIMERPROC>(lpMsg->lParam);
    if (!known_timer_proc(proc)) return 0;
    proc(lpMsg->hwnd, WM_TIMER, lpMsg->wParam, lpMsg->time);
    return 0;
  }
  if (!w) return 0;  // thread messages have no window procedure
  return call_window(*w, lpMsg->message, lpMsg->wParam, lpMsg->lParam);
}

XQ_API DWORD WINAPI GetQueueStatus(UINT flags) {
  if (flags & ~static_cast<UINT>(QS_ALLINPUT | QS_ALLPOSTMESSAGE)) {
    SetLastError(ERROR_INVALID_FLAGS);
    return 0;
  }
  std::shared_ptr<MsgQueue> q = current_queue();
  return q ? q->status(flags) : 0;
}

XQ_API DWORD WINAPI MsgWaitForMultipleObjectsEx(DWORD nCount, const HANDLE* pHandles, DWORD dwMilliseconds,
                                                DWORD dwWakeMask, DWORD dwFlags) {
  if (nCount > MAXIMUM_WAIT_OBJECTS - 1 || (nCount && !pHandles) ||
      (dwFlags & ~static_cast<DWORD>(MWMO_WAITALL | MWMO_ALERTABLE | MWMO_INPUTAVAILABLE))) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return WAIT_FAILED;
  }
  if (dwWakeMask & ~static_cast<DWORD>(QS_ALLINPUT | QS_ALLPOSTMESSAGE)) {
    SetLastError(ERROR_INVALID_FLAGS);
    return WAIT_FAILED;
  }
  if ((dwFlags & MWMO_WAITALL) && nCount > 0) {
    SetLastError(ERROR_NOT_SUPPORTED);
    return WAIT_FAILED;
  }
  std::shared_ptr<MsgQueue> q = current_queue();
  if (!q) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return WAIT_FAILED;
  }
  std::shared_ptr<xq::k::Object> keep[MAXIMUM_WAIT_OBJECTS];
  xq::k::Waitable* objects[MAXIMUM_WAIT_OBJECTS];
  for (DWORD i = 0; i < nCount; ++i) {
    keep[i] = xq::k::lookup_handle(pHandles[i]);
    objects[i] = dynamic_cast<xq::k::Waitable*>(keep[i].get());
    if (!objects[i]) {
      SetLastError(ERROR_INVALID_HANDLE);
      return WAIT_FAILED;
    }
  }
  // The queue is one more waitable after the handles: its index is nCount, and
  // wait_any reports the lowest signalled index, so handles come first.
  objects[nCount] = q.get();
  q->set_wait(dwWakeMask, (dwFlags & MWMO_INPUTAVAILABLE) != 0);
  const bool alertable = (dwFlags & MWMO_ALERTABLE) != 0;
  const int64_t deadline = dwMilliseconds == INFINITE ? -1 : now_ns() + static_cast<int64_t>(dwMilliseconds) * 1000000;
  for (;;) {
    // Wake at the next timer deadline too, so that a due timer counts as input.
    int64_t until = deadline;
    if (dwWakeMask & QS_TIMER) {
      int64_t t = q->next_timer_deadline();
      if (t >= 0 && (until < 0 || t < until)) until = t;
    }
    DWORD timeout = INFINITE;
    if (until >= 0) {
      int64_t left = until - now_ns();
      timeout = left <= 0 ? 0 : static_cast<DWORD>(std::min<int64_t>((left + 999999) / 1000000, INFINITE - 1));
    }
    DWORD r = xq::k::wait_any(objects, nCount + 1, timeout, alertable);
    if (r == WAIT_OBJECT_0 + nCount && q->take_reschedule()) continue;
    if (r != WAIT_TIMEOUT) return r;
    if (deadline >= 0 && now_ns() >= deadline) return WAIT_TIMEOUT;
  }
}

XQ_API DWORD WINAPI MsgWaitForMultipleObjects(DWORD nCount, const HANDLE* pHandles, BOOL fWaitAll,
                                              DWORD dwMilliseconds, DWORD dwWakeMask) {
  return MsgWaitForMultipleObjectsEx(nCount, pHandles, dwMilliseconds, dwWakeMask, fWaitAll ? MWMO_WAITALL : 0);
}

XQ_API BOOL WINAPI WaitMessage(void) {
  return MsgWaitForMultipleObjectsEx(0, nullptr, INFINITE, QS_ALLINPUT, 0) == WAIT_FAILED ? FALSE : TRUE;
}

// Timers -----------------------------------------------------------------------

XQ_API UINT_PTR WINAPI SetTimer(HWND hWnd, UINT_PTR nIDEvent, UINT uElapse, TIMERPROC lpTimerFunc) {
  try {
    std::shared_ptr<MsgQueue> q;
    if (hWnd) {
      auto w = lookup(hWnd);
      if (!w) return 0;
      q = w->queue;  // ticks go to the window's thread, whoever sets the timer
    } else {
      q = current_queue();
    }
    if (!q) {
      SetLastError(ERROR_NOT_ENOUGH_MEMORY);
      return 0;
    }
    UINT_PTR id = q->set_timer(hWnd, nIDEvent, uElapse, lpTimerFunc);
    if (!id) SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return id;
  } catch (const std::bad_alloc&) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return 0;
  }
}

XQ_API BOOL WINAPI KillTimer(HWND hWnd, UINT_PTR uIDEvent) {
  try {
    if (hWnd) {
      auto w = lookup(hWnd);
      if (!w) return FALSE;
      if (w->queue->kill_timer(hWnd, uIDEvent)) return TRUE;
    } else {
      // Thread timers have ids unique in the process: the caller's first, then any thread's.
      if (auto mine = current_queue(); mine && mine->kill_timer(nullptr, uIDEvent)) return TRUE;
      for (auto& q : all_queues())
        if (q->kill_timer(nullptr, uIDEvent)) return TRUE;
    }
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  } catch (const std::bad_alloc&) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return FALSE;
  }
}

// Message boxes ----------------------------------------------------------------

namespace {

// The button a user would get by pressing Enter: the default button of the set.
int default_button(UINT type) {
  static const int kButtons[7][3] = {
      {IDOK, 0, 0},        {IDOK, IDCANCEL, 0},   {IDABORT, IDRETRY, IDIGNORE}, {IDYES, IDNO, IDCANCEL},
      {IDYES, IDNO, 0},    {IDRETRY, IDCANCEL, 0}, {IDCANCEL, IDTRYAGAIN, IDCONTINUE},
  };
  static const int kCount[7] = {1, 2, 3, 3, 2, 2, 3};
  UINT kind = type & MB_TYPEMASK;
  if (kind > 6) return 0;
  UINT def = (type & MB_DEFMASK) >> 8;
  if (def >= static_cast<UINT>(kCount[kind])) def = 0;  // past the last button (or Help): the first
  return kButtons[kind][def];
}

// One line per box: line breaks in the text are written as \n and \r.
std::string one_line(std::u16string_view s) {
  std::string utf8 = xq::k::u16_to_utf8(s);
  std::string out;
  out.reserve(utf8.size());
  for (char c : utf8) {
    if (c == '\n')
      out += "\\n";
    else if (c == '\r')
      out += "\\r";
    else
      out += c;
  }
  return out;
}

void append_log(const std::string& line) {
  const std::string path = xq::sysroot::root() + "/messages.log";
  int fd = open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0 && errno == ENOENT) {
    std::error_code ec;
    std::filesystem::create_directories(xq::sysroot::root(), ec);
    fd = open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  }
  if (fd >= 0) {
    // One write per line: O_APPEND keeps lines of several processes whole.
    ssize_t n;
    do n = write(fd, line.data(), line.size());
    while (n < 0 && errno == EINTR);
    close(fd);
  } else {
    std::fprintf(stderr, "xq: cannot write %s: %s\n", path.c_str(), std::strerror(errno));
  }
}

}  // namespace

XQ_API int WINAPI MessageBoxW(HWND hWnd, LPCWSTR lpText, LPCWSTR lpCaption, UINT uType) {
  if (hWnd && !lookup(hWnd)) return 0;
  int result = default_button(uType);
  if (!result) {
    SetLastError(ERROR_INVALID_MSGBOX_STYLE);
    return 0;
  }
  try {
    char type[16];
    std::snprintf(type, sizeof type, "0x%x", uType);
    std::string line = "MessageBox caption=" + one_line(lpCaption ? wview(lpCaption) : std::u16string_view(u"Error")) +
                       " text=" + one_line(wview(lpText)) + " type=" + type + "\n";
    append_log(line);
    std::fputs(line.c_str(), stderr);
  } catch (const std::bad_alloc&) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return 0;
  }
  return result;
}

XQ_API int WINAPI MessageBoxA(HWND hWnd, LPCSTR lpText, LPCSTR lpCaption, UINT uType) {
  try {
    // The ANSI code page is UTF-8 here.
    std::u16string text = lpText ? xq::k::utf8_to_u16(lpText) : std::u16string();
    std::u16string caption = lpCaption ? xq::k::utf8_to_u16(lpCaption) : std::u16string();
    return MessageBoxW(hWnd, text.c_str(), lpCaption ? caption.c_str() : nullptr, uType);
  } catch (const std::bad_alloc&) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return 0;
  }
}

// Icons, cursors, accelerators, GDI objects --------------------------------------

namespace {
// Distinct addresses stand in for the handles; nothing behind them is ever used.
char g_icon, g_cursor, g_accel;
char g_stock[20];
}  // namespace

XQ_API HICON WINAPI LoadIconW(HINSTANCE, LPCWSTR) { return reinterpret_cast<HICON>(&g_icon); }

XQ_API HCURSOR WINAPI LoadCursorW(HINSTANCE, LPCWSTR) { return reinterpret_cast<HCURSOR>(&g_cursor); }

XQ_API BOOL WINAPI DestroyIcon(HICON hIcon) {
  if (!hIcon) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  return TRUE;
}

XQ_API BOOL WINAPI DestroyCursor(HCURSOR hCursor) { return DestroyIcon(hCursor); }

XQ_API HACCEL WINAPI LoadAcceleratorsW(HINSTANCE, LPCWSTR) { return reinterpret_cast<HACCEL>(&g_accel); }

XQ_API BOOL WINAPI DestroyAcceleratorTable(HACCEL hAccel) { return hAccel ? TRUE : FALSE; }

XQ_API int WINAPI TranslateAcceleratorW(HWND, HACCEL, LPMSG) { return 0; }  // no keyboard, nothing to translate

XQ_API HGDIOBJ WINAPI GetStockObject(int i) {
  if (i < 0 || i >= static_cast<int>(sizeof g_stock) || i == 9) return nullptr;
  return &g_stock[i];
}

XQ_API BOOL WINAPI DeleteObject(HGDIOBJ ho) { return ho ? TRUE : FALSE; }
