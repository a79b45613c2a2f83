#include "mixer/engine_threads.h"

#include <vector>

#include "common/ccs.h"
#include "common/dbg_log.h"

namespace {

struct Started {
  HANDLE handle;
  const char* name;
  bool waited;
};

struct Threads {
  CCS lock;
  HANDLE stop = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  std::vector<Started> list;
};

Threads& threads() {
  static Threads* t = new Threads;  // never destroyed: threads may outlive main
  return *t;
}

}  // namespace

HANDLE engine_stop_event() { return threads().stop; }

bool engine_stopping() { return WaitForSingleObject(threads().stop, 0) == WAIT_OBJECT_0; }

bool engine_stop_wait(DWORD ms) { return WaitForSingleObject(threads().stop, ms) == WAIT_OBJECT_0; }

bool engine_start_thread(LPTHREAD_START_ROUTINE fn, void* arg, const char* name, bool waited) {
  HANDLE h = CreateThread(nullptr, 0, fn, arg, 0, nullptr);
  if (!h) {
    dbg_logf("engine_start_thread", "%s: not started (%lu)", name, static_cast<unsigned long>(GetLastError()));
    return false;
  }
  Threads& t = threads();
  CCSLock lock(t.lock);
  t.list.push_back({h, name, waited});
  return true;
}

void engine_join_threads(DWORD limit_ms) {
  Threads& t = threads();
  SetEvent(t.stop);
  std::vector<Started> list;
  {
    CCSLock lock(t.lock);
    list.swap(t.list);
  }
  for (const Started& s : list) {
    if (!s.waited) {
      dbg_logf("engine_join_threads", "%s: left to the end of the process", s.name);
      CloseHandle(s.handle);
      continue;
    }
    if (WaitForSingleObject(s.handle, limit_ms) == WAIT_OBJECT_0)
      dbg_logf("engine_join_threads", "%s: ended", s.name);
    else
      dbg_logf("engine_join_threads", "%s: still running after %lu ms", s.name, static_cast<unsigned long>(limit_ms));
    CloseHandle(s.handle);
  }
}
