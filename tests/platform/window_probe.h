// A window procedure that records what reaches it, for the window tests.
// The Probe travels as the creation data and is kept in GWLP_USERDATA from
// WM_NCCREATE on, as product windows keep their owner object.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <string>
#include <vector>

#include "tests/testlib/testlib.h"

namespace xqt {

struct Probe {
  std::vector<UINT> seen;  // every message, in order (written on the window's thread)
  void* nccreate_param = nullptr;
  void* create_param = nullptr;
  HWND create_hwnd = nullptr;
  BOOL nccreate_result = TRUE;
  LRESULT create_result = 0;
  std::atomic<DWORD> last_thread{0};
  // Optional handler: returns true when it answered the message in *result.
  std::function<bool(HWND, UINT, WPARAM, LPARAM, LRESULT*)> on;

  size_t count(UINT msg) const {
    size_t n = 0;
    for (UINT m : seen) n += m == msg;
    return n;
  }
};

inline LRESULT CALLBACK probe_proc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
  Probe* p = nullptr;
  if (msg == WM_NCCREATE) {
    auto* cs = reinterpret_cast<CREATESTRUCTW*>(lp);
    p = static_cast<Probe*>(cs->lpCreateParams);
    SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(p));
    if (p) p->nccreate_param = cs->lpCreateParams;
  } else {
    p = reinterpret_cast<Probe*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
  }
  if (!p) return DefWindowProcW(hwnd, msg, wp, lp);
  p->seen.push_back(msg);
  p->last_thread = GetCurrentThreadId();
  if (msg == WM_NCCREATE && !p->nccreate_result) return FALSE;
  if (msg == WM_CREATE) {
    p->create_param = reinterpret_cast<CREATESTRUCTW*>(lp)->lpCreateParams;
    p->create_hwnd = hwnd;
    return p->create_result;
  }
  LRESULT r = 0;
  if (p->on && p->on(hwnd, msg, wp, lp, &r)) return r;
  return DefWindowProcW(hwnd, msg, wp, lp);
}

// A class of the probe procedure under a name unique to this test.
class ProbeClass {
 public:
  explicit ProbeClass(int wnd_extra = 0, WNDPROC proc = probe_proc) : name_(unique_name("cls")) {
    WNDCLASSW wc{};
    wc.lpfnWndProc = proc;
    wc.cbWndExtra = wnd_extra;
    wc.hbrBackground = reinterpret_cast<HBRUSH>(static_cast<INT_PTR>(COLOR_WINDOW + 1));
    wc.lpszClassName = name_.c_str();
    atom_ = RegisterClassW(&wc);
  }
  ~ProbeClass() { UnregisterClassW(name_.c_str(), nullptr); }
  ATOM atom() const { return atom_; }
  LPCWSTR name() const { return name_.c_str(); }

  // A hidden top-level window (parent NULL) or a message-only one (HWND_MESSAGE).
  HWND create(Probe* p, HWND parent = nullptr) const {
    return CreateWindowExW(0, name(), u"probe", WS_OVERLAPPEDWINDOW, CW_USEDEFAULT, CW_USEDEFAULT, CW_USEDEFAULT,
                           CW_USEDEFAULT, parent, nullptr, nullptr, p);
  }

 private:
  std::u16string name_;
  ATOM atom_ = 0;
};

}  // namespace xqt
