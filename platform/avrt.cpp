// Multimedia class scheduler on SCHED_FIFO. Joining succeeds even where the
// system refuses real-time scheduling (the thread then keeps its policy), as
// the callers treat the class as a hint. XQ_REALTIME=0 keeps every thread normal.
#include "platform/avrt.h"

#include <pthread.h>
#include <sched.h>

#include <atomic>
#include <cstdlib>
#include <cstring>

#include "platform/internal/object.h"
#include "platform/internal/wide.h"

namespace {

std::atomic<DWORD> g_failure{0};

DWORD failure() {
  if (DWORD f = g_failure.load()) return f;
  const char* env = std::getenv("XQ_MMCSS_FAIL");
  if (env && *env) {
    long v = std::strtol(env, nullptr, 10);
    return v > 0 ? static_cast<DWORD>(v) : ERROR_ACCESS_DENIED;
  }
  return 0;
}

const char16_t* const kTasks[] = {u"Audio", u"Capture", u"Distribution", u"Games", u"Playback", u"Pro Audio",
                                  u"Window Manager"};

// The real-time priority of each class (Pro Audio above Audio) and the step of AVRT_PRIORITY.
int base_priority(std::u16string_view task) {
  if (xq::k::wequal_nocase(task, u"Pro Audio")) return 70;
  if (xq::k::wequal_nocase(task, u"Audio") || xq::k::wequal_nocase(task, u"Capture") ||
      xq::k::wequal_nocase(task, u"Playback"))
    return 50;
  return 0;
}

class AvrtTask : public xq::k::Object {
 public:
  AvrtTask() : Object(xq::k::ObjType::Other) {}
  DWORD thread = 0;
  int old_policy = SCHED_OTHER;
  sched_param old_param{};
  int base = 0;
  bool realtime = false;
};

bool realtime_allowed() {
  const char* env = std::getenv("XQ_REALTIME");
  return !(env && std::strcmp(env, "0") == 0);
}

bool apply(int priority) {
  if (!realtime_allowed() || priority <= 0) return false;
  sched_param p{};
  p.sched_priority = priority;
  return pthread_setschedparam(pthread_self(), SCHED_FIFO, &p) == 0;
}

}  // namespace

namespace xq::avrt {
void set_failure(DWORD error) { g_failure.store(error); }
bool thread_is_realtime() {
  int policy;
  sched_param p;
  return pthread_getschedparam(pthread_self(), &policy, &p) == 0 && (policy == SCHED_FIFO || policy == SCHED_RR);
}
}  // namespace xq::avrt

XQ_API HANDLE WINAPI AvSetMmThreadCharacteristicsW(LPCWSTR TaskName, LPDWORD TaskIndex) {
  if (!TaskName || !TaskIndex) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  std::u16string_view name = xq::k::wview(TaskName);
  bool known = false;
  for (const char16_t* t : kTasks) known = known || xq::k::wequal_nocase(name, t);
  if (!known) {
    SetLastError(ERROR_INVALID_TASK_NAME);
    return nullptr;
  }
  if (DWORD f = failure()) {
    SetLastError(f);
    return nullptr;
  }
  auto task = std::make_shared<AvrtTask>();
  task->thread = static_cast<DWORD>(xq::k::owner_id() & 0xFFFFFFFFu);
  pthread_getschedparam(pthread_self(), &task->old_policy, &task->old_param);
  task->base = base_priority(name);
  task->realtime = apply(task->base);
  HANDLE h = xq::k::insert_handle(task);
  if (!h) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  if (*TaskIndex == 0) *TaskIndex = 1;
  SetLastError(ERROR_SUCCESS);
  return h;
}

XQ_API HANDLE WINAPI AvSetMmThreadCharacteristicsA(LPCSTR TaskName, LPDWORD TaskIndex) {
  if (!TaskName) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  std::u16string w = xq::k::utf8_to_u16(TaskName);
  return AvSetMmThreadCharacteristicsW(w.c_str(), TaskIndex);
}

static std::shared_ptr<AvrtTask> own_task(HANDLE h) {
  auto task = xq::k::lookup_as<AvrtTask>(h);
  if (!task || task->thread != static_cast<DWORD>(xq::k::owner_id() & 0xFFFFFFFFu)) {
    SetLastError(ERROR_INVALID_HANDLE);
    return nullptr;
  }
  return task;
}

XQ_API BOOL WINAPI AvSetMmThreadPriority(HANDLE AvrtHandle, AVRT_PRIORITY Priority) {
  auto task = own_task(AvrtHandle);
  if (!task) return FALSE;
  if (Priority < AVRT_PRIORITY_VERYLOW || Priority > AVRT_PRIORITY_CRITICAL) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  if (task->base > 0) task->realtime = apply(task->base + 5 * static_cast<int>(Priority));
  return TRUE;
}

XQ_API BOOL WINAPI AvRevertMmThreadCharacteristics(HANDLE AvrtHandle) {
  auto task = own_task(AvrtHandle);
  if (!task) return FALSE;
  if (task->realtime) pthread_setschedparam(pthread_self(), task->old_policy, &task->old_param);
  xq::k::remove_handle(AvrtHandle);
  return TRUE;
}
