// Owners for what tests open: handles, mapped views, threads, helper processes
// and the named events that pass hand-offs between processes.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <utility>

#include "platform/win32.h"
#include "tests/testlib/testlib.h"

namespace xqt {

// Closes its handle (null and INVALID_HANDLE_VALUE are none) when it goes.
struct Handle {
  HANDLE h = INVALID_HANDLE_VALUE;
  Handle() = default;
  explicit Handle(HANDLE v) : h(v) {}
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  ~Handle() { reset(); }
  void reset() {
    if (ok()) CloseHandle(h);
    h = INVALID_HANDLE_VALUE;
  }
  void close() { reset(); }
  bool ok() const { return h && h != INVALID_HANDLE_VALUE; }
  bool valid() const { return h != INVALID_HANDLE_VALUE; }
  operator HANDLE() const { return h; }
};

// Unmaps its view when it goes.
struct ViewPtr {
  unsigned char* p = nullptr;
  explicit ViewPtr(LPVOID v) : p(static_cast<unsigned char*>(v)) {}
  ViewPtr(const ViewPtr&) = delete;
  ViewPtr& operator=(const ViewPtr&) = delete;
  ~ViewPtr() { unmap(); }
  void unmap() {
    if (p) UnmapViewOfFile(p);
    p = nullptr;
  }
};

// An OVERLAPPED with its own manual-reset event.
struct Ov {
  OVERLAPPED ov{};
  Ov() { ov.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr); }
  Ov(const Ov&) = delete;
  Ov& operator=(const Ov&) = delete;
  ~Ov() { CloseHandle(ov.hEvent); }
  OVERLAPPED* operator&() { return &ov; }
};

// A pipe name of this test process's own.
inline wstring pipe_name(const char* stem) { return WSTR("\\\\.\\pipe\\") + unique_name(stem); }

// A thread running `fn`, joined when it goes.
class Thread {
 public:
  explicit Thread(std::function<void()> fn) : fn_(std::move(fn)) {
    h_ = CreateThread(nullptr, 0, &Thread::entry, this, 0, &id_);
    EXPECT_NE(h_, nullptr);
  }
  Thread(const Thread&) = delete;
  Thread& operator=(const Thread&) = delete;
  ~Thread() { join(); }
  void join() {
    if (!h_) return;
    EXPECT_EQ(WaitForSingleObject(h_, 120000), WAIT_OBJECT_0);
    CloseHandle(h_);
    h_ = nullptr;
  }
  DWORD id() const { return id_; }

 private:
  static DWORD WINAPI entry(LPVOID self) {
    static_cast<Thread*>(self)->fn_();
    return 0;
  }
  std::function<void()> fn_;
  HANDLE h_ = nullptr;
  DWORD id_ = 0;
};

// A helper process that is waited for, or killed when the test leaves early.
class Child {
 public:
  static constexpr DWORD kPatience = 30000;  // only against hangs
  explicit Child(const wstring& args) : h_(spawn_child(args)) {}
  ~Child() {
    if (h_) wait_child(h_, 0);  // kills it if still running
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  bool started() const { return h_ != nullptr; }
  HANDLE handle() const { return h_; }
  // The exit code, or -1 when it had to be killed.
  int wait(DWORD timeout_ms = kPatience) {
    HANDLE h = h_;
    h_ = nullptr;
    return wait_child(h, timeout_ms);
  }
  int kill(UINT code) {
    TerminateProcess(h_, code);
    return wait();
  }

 private:
  HANDLE h_;
};

// A named event for parent-child hand-offs.
struct Signal {
  wstring name;
  Handle h;
  explicit Signal(const char* stem, BOOL manual = FALSE)
      : name(unique_name(stem)), h(CreateEventW(nullptr, manual, FALSE, name.c_str())) {}
};

// True when `event` is set before the child ends.
inline bool signalled_by(HANDLE event, const Child& child) {
  HANDLE hs[2] = {event, child.handle()};
  return WaitForMultipleObjects(2, hs, FALSE, Child::kPatience) == WAIT_OBJECT_0;
}

}  // namespace xqt
