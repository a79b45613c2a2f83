// The process's handle table, CloseHandle, DuplicateHandle and the last error.
#include <pthread.h>
#include <sched.h>

#include <atomic>
#include <mutex>
#include <vector>

#include "platform/internal/object.h"
#include "platform/internal/thread_ctx.h"
#include "platform/process.h"
#include "platform/thread.h"

namespace xq::k {
namespace {

// Handle values are multiples of 4 from 4 on, as on Windows; a closed slot is
// reused only after every other free slot, so a stale handle rarely names a new object.
constexpr uintptr_t kHandleStep = 4;
constexpr size_t kChunkBits = 12;
constexpr size_t kChunkSize = size_t{1} << kChunkBits;
constexpr size_t kMaxHandles = 1u << 20;
constexpr size_t kChunks = kMaxHandles / kChunkSize;

// Lookups take no lock: a reader announces itself in `readers`, then copies
// `object` while `open` is set. A close clears `open`, waits until no reader
// is inside, and only then takes the object out.
struct Slot {
  std::atomic<uint32_t> open{0};
  std::atomic<uint32_t> readers{0};
  std::shared_ptr<Object> object;  // written only while `open` is 0, under the table's mutex
};

struct Table {
  std::mutex mutex;  // inserts and removals
  std::atomic<Slot*> chunks[kChunks] = {};
  size_t used = 0;  // slots ever handed out
  uint32_t open = 0;
  uint32_t* published = nullptr;  // written under `mutex`, read by other processes without a lock
  std::vector<uint32_t> free_fifo;
  size_t free_head = 0;
};

Table& table() {
  static Table* t = new Table;  // never destroyed: handles may be closed from static destructors
  return *t;
}

Slot* slot_at(Table& t, size_t index) {
  if (index >= kMaxHandles) return nullptr;
  Slot* chunk = t.chunks[index >> kChunkBits].load(std::memory_order_acquire);
  return chunk ? &chunk[index & (kChunkSize - 1)] : nullptr;
}

const HANDLE kCurrentProcess = reinterpret_cast<HANDLE>(static_cast<intptr_t>(-1));
const HANDLE kCurrentThread = reinterpret_cast<HANDLE>(static_cast<intptr_t>(-2));

// Called with the table's mutex held.
void count_changed(Table& t, int by) {
  t.open = static_cast<uint32_t>(static_cast<int64_t>(t.open) + by);
  if (t.published) std::atomic_ref<uint32_t>(*t.published).store(t.open, std::memory_order_relaxed);
}

// The forked copy's table is not the one its parent published.
void forget_published_in_child() { table().published = nullptr; }

}  // namespace

uint32_t open_handle_count() {
  Table& t = table();
  std::lock_guard<std::mutex> lock(t.mutex);
  return t.open;
}

void publish_handle_count(uint32_t* where) {
  static std::once_flag at_fork;
  std::call_once(at_fork, [] { pthread_atfork(nullptr, nullptr, &forget_published_in_child); });
  Table& t = table();
  std::lock_guard<std::mutex> lock(t.mutex);
  t.published = where;
  count_changed(t, 0);
}

HANDLE insert_handle(std::shared_ptr<Object> object) {
  Table& t = table();
  std::lock_guard<std::mutex> lock(t.mutex);
  uint32_t index;
  if (t.free_head < t.free_fifo.size() && (t.free_fifo.size() - t.free_head > 64 || t.used >= kMaxHandles)) {
    index = t.free_fifo[t.free_head++];
    if (t.free_head > 4096 && t.free_head * 2 > t.free_fifo.size()) {
      t.free_fifo.erase(t.free_fifo.begin(), t.free_fifo.begin() + static_cast<ptrdiff_t>(t.free_head));
      t.free_head = 0;
    }
  } else {
    if (t.used >= kMaxHandles) return nullptr;
    index = static_cast<uint32_t>(t.used);
    std::atomic<Slot*>& chunk = t.chunks[index >> kChunkBits];
    if (!chunk.load(std::memory_order_relaxed)) chunk.store(new Slot[kChunkSize], std::memory_order_release);
    ++t.used;
  }
  Slot* s = slot_at(t, index);
  object->open_handles.fetch_add(1, std::memory_order_relaxed);
  s->object = std::move(object);
  s->open.store(1, std::memory_order_seq_cst);
  count_changed(t, 1);
  return reinterpret_cast<HANDLE>((static_cast<uintptr_t>(index) + 1) * kHandleStep);
}

static bool handle_index(HANDLE handle, size_t* index) {
  uintptr_t v = reinterpret_cast<uintptr_t>(handle);
  if (v == 0 || v % kHandleStep != 0) return false;
  *index = v / kHandleStep - 1;
  return true;
}

std::shared_ptr<Object> lookup_handle(HANDLE handle) {
  if (handle == kCurrentThread) return current_thread_ctx()->object();
  size_t index;
  if (!handle_index(handle, &index)) return nullptr;
  Slot* s = slot_at(table(), index);
  if (!s) return nullptr;
  std::shared_ptr<Object> out;
  s->readers.fetch_add(1, std::memory_order_seq_cst);
  if (s->open.load(std::memory_order_seq_cst)) out = s->object;
  s->readers.fetch_sub(1, std::memory_order_release);
  return out;
}

std::shared_ptr<Object> remove_handle(HANDLE handle) {
  size_t index;
  if (!handle_index(handle, &index)) return nullptr;
  Table& t = table();
  std::shared_ptr<Object> out;
  {
    std::lock_guard<std::mutex> lock(t.mutex);
    Slot* s = index < t.used ? slot_at(t, index) : nullptr;
    if (!s || !s->open.load(std::memory_order_relaxed)) return nullptr;
    s->open.store(0, std::memory_order_seq_cst);
    // A lookup that saw the slot open copies the object within a few instructions.
    while (s->readers.load(std::memory_order_acquire) != 0) sched_yield();
    out = std::move(s->object);
    s->object.reset();
    out->open_handles.fetch_sub(1, std::memory_order_relaxed);
    t.free_fifo.push_back(static_cast<uint32_t>(index));
    count_changed(t, -1);
  }
  return out;
}

}  // namespace xq::k

namespace {
thread_local DWORD t_last_error = 0;
}

XQ_API DWORD WINAPI GetLastError(void) { return t_last_error; }
XQ_API void WINAPI SetLastError(DWORD dwErrCode) { t_last_error = dwErrCode; }

XQ_API BOOL WINAPI CloseHandle(HANDLE hObject) {
  if (hObject == xq::k::kCurrentProcess || hObject == xq::k::kCurrentThread) return TRUE;  // pseudo handles
  std::shared_ptr<xq::k::Object> object = xq::k::remove_handle(hObject);
  if (!object) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  object->on_handle_closed();
  object.reset();  // the last reference ends the object outside the table lock
  return TRUE;
}

XQ_API BOOL WINAPI DuplicateHandle(HANDLE hSourceProcessHandle, HANDLE hSourceHandle, HANDLE hTargetProcessHandle,
                                   LPHANDLE lpTargetHandle, DWORD, BOOL, DWORD dwOptions) {
  // Only within this process, as the system uses it.
  if (hSourceProcessHandle != xq::k::kCurrentProcess || hTargetProcessHandle != xq::k::kCurrentProcess) {
    SetLastError(ERROR_NOT_SUPPORTED);
    return FALSE;
  }
  if (!lpTargetHandle) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  std::shared_ptr<xq::k::Object> object = xq::k::lookup_handle(hSourceHandle);
  if (!object) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  HANDLE h = xq::k::insert_handle(object);
  if (!h) {
    SetLastError(ERROR_TOO_MANY_OPEN_FILES);
    return FALSE;
  }
  if ((dwOptions & DUPLICATE_CLOSE_SOURCE) && hSourceHandle != xq::k::kCurrentThread) CloseHandle(hSourceHandle);
  *lpTargetHandle = h;
  return TRUE;
}
