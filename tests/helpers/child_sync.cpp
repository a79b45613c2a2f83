// Helper commands for the multi-process tests of named events and mutexes.
// Waits are bounded only so that an orphaned helper ends by itself.
#include <cstdio>
#include <vector>

#include "tests/helpers/child_main.h"

namespace {

constexpr DWORD kPatience = 60000;

std::string narrow(const xqt::wstring& s) { return std::string(s.begin(), s.end()); }

bool is_none(const xqt::wstring& s) { return s == WSTR("-"); }

int report(int code, const char* what) {
  std::fprintf(stderr, "xqtest-child: %s (error %lu)\n", what, static_cast<unsigned long>(GetLastError()));
  return code;
}

// Opens a named event made by the test and sets it.
bool set_named(const xqt::wstring& name) {
  HANDLE e = OpenEventW(EVENT_MODIFY_STATE, FALSE, name.c_str());
  if (!e) return false;
  BOOL ok = SetEvent(e);
  CloseHandle(e);
  return ok != FALSE;
}

}  // namespace

// sync_set_event NAME: sets the named event.
XQT_CHILD_COMMAND(sync_set_event) {
  if (args.size() != 1) return 2;
  return set_named(args[0]) ? 0 : report(10, "set_event");
}

// sync_wait_event NAME READY [DONE]: sets READY, then waits for NAME (or DONE).
// Exits 0 when NAME woke it, 1 when DONE did.
XQT_CHILD_COMMAND(sync_wait_event) {
  if (args.size() != 2 && args.size() != 3) return 2;
  HANDLE handles[2] = {OpenEventW(SYNCHRONIZE, FALSE, args[0].c_str()), nullptr};
  if (!handles[0]) return report(10, "open the awaited event");
  DWORD count = 1;
  if (args.size() == 3) {
    handles[1] = OpenEventW(SYNCHRONIZE, FALSE, args[2].c_str());
    if (!handles[1]) return report(11, "open the done event");
    count = 2;
  }
  if (!set_named(args[1])) return report(12, "set ready");
  DWORD r = WaitForMultipleObjects(count, handles, FALSE, kPatience);
  for (DWORD i = 0; i < count; ++i) CloseHandle(handles[i]);
  if (r == WAIT_OBJECT_0) return 0;
  if (r == WAIT_OBJECT_0 + 1) return 1;
  return report(13, "wait_event: no wake-up");
}

// sync_hold EVENT MUTEX HELD GO: makes the named event and the named mutex (owned),
// sets HELD, and ends when GO is set. "-" skips an object.
XQT_CHILD_COMMAND(sync_hold) {
  if (args.size() != 4) return 2;
  HANDLE e = nullptr;
  HANDLE m = nullptr;
  if (!is_none(args[0])) {
    e = CreateEventW(nullptr, TRUE, FALSE, args[0].c_str());
    if (!e || GetLastError() == ERROR_ALREADY_EXISTS) return report(10, "create a new event");
  }
  if (!is_none(args[1])) {
    m = CreateMutexW(nullptr, TRUE, args[1].c_str());
    if (!m || GetLastError() == ERROR_ALREADY_EXISTS) return report(11, "create a new mutex");
  }
  HANDLE go = OpenEventW(SYNCHRONIZE, FALSE, args[3].c_str());
  if (!go) return report(12, "open go");
  if (!set_named(args[2])) return report(13, "set held");
  DWORD r = WaitForSingleObject(go, kPatience);
  if (m) ReleaseMutex(m);
  if (m) CloseHandle(m);
  if (e) CloseHandle(e);
  CloseHandle(go);
  return r == WAIT_OBJECT_0 ? 0 : report(14, "hold: go never came");
}

// sync_wait_mutex MUTEX READY: sets READY, waits for the mutex without a time-out
// (its holder ends within its own patience), releases it, and exits with what
// the wait returned (WAIT_OBJECT_0 or WAIT_ABANDONED).
XQT_CHILD_COMMAND(sync_wait_mutex) {
  if (args.size() != 2) return 2;
  HANDLE m = OpenMutexW(SYNCHRONIZE, FALSE, args[0].c_str());
  if (!m) return report(10, "open the mutex");
  if (!set_named(args[1])) return report(11, "set ready");
  DWORD r = WaitForSingleObject(m, INFINITE);
  if (r == WAIT_OBJECT_0 || r == WAIT_ABANDONED) ReleaseMutex(m);
  CloseHandle(m);
  return static_cast<int>(r);
}

// sync_create_mutex MUTEX: the mutex exists and another process owns it, so the
// create must open it, say so, and not take it.
XQT_CHILD_COMMAND(sync_create_mutex) {
  if (args.size() != 1) return 2;
  HANDLE m = CreateMutexW(nullptr, TRUE, args[0].c_str());
  if (!m) return report(10, "create_mutex");
  DWORD error = GetLastError();
  int code = 0;
  if (error != ERROR_ALREADY_EXISTS) code = report(11, ("not reported existing: " + narrow(args[0])).c_str());
  else if (WaitForSingleObject(m, 0) != WAIT_TIMEOUT) code = report(12, "took a mutex another process owns");
  CloseHandle(m);
  return code;
}

// hold_events N STEP GO: in three steps, each announced on the named event STEP
// and left when GO is set (both auto-reset, made by the test): with none of its
// own, holding N unnamed events, and with them closed again.
XQT_CHILD_COMMAND(hold_events) {
  if (args.size() != 3) return 2;
  DWORD n = 0;
  for (auto c : args[0]) n = n * 10 + static_cast<DWORD>(c - '0');
  HANDLE step = OpenEventW(EVENT_MODIFY_STATE, FALSE, args[1].c_str());
  HANDLE go = OpenEventW(SYNCHRONIZE, FALSE, args[2].c_str());
  if (!step || !go) return 3;
  std::vector<HANDLE> held;
  int code = 0;
  for (int stage = 0; stage < 3 && code == 0; ++stage) {
    if (stage == 1)
      for (DWORD i = 0; i < n; ++i) held.push_back(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    if (stage == 2) {
      for (HANDLE h : held) CloseHandle(h);
      held.clear();
    }
    if (!SetEvent(step) || WaitForSingleObject(go, kPatience) != WAIT_OBJECT_0) code = 4;
  }
  for (HANDLE h : held) CloseHandle(h);
  CloseHandle(step);
  CloseHandle(go);
  return code;
}
