// Handles that do I/O (files, pipes, devices) and the overlapped-request helpers
// they share.
#pragma once

#include "platform/fileapi.h"
#include "platform/internal/object.h"

namespace xq::k {

class IoObject : public Object {
 public:
  using Object::Object;
  // Opened with FILE_FLAG_OVERLAPPED.
  bool overlapped_mode = false;

  // Each returns like the Windows call and sets the last error.
  virtual BOOL read(void* buffer, DWORD size, DWORD* done, OVERLAPPED* ov);
  virtual BOOL write(const void* buffer, DWORD size, DWORD* done, OVERLAPPED* ov);
  // ReadFileEx/WriteFileEx: the routine is queued to the calling thread on completion.
  virtual BOOL read_ex(void* buffer, DWORD size, OVERLAPPED* ov, LPOVERLAPPED_COMPLETION_ROUTINE routine);
  virtual BOOL write_ex(const void* buffer, DWORD size, OVERLAPPED* ov, LPOVERLAPPED_COMPLETION_ROUTINE routine);
  virtual BOOL ioctl(DWORD code, void* in, DWORD in_size, void* out, DWORD out_size, DWORD* returned,
                     OVERLAPPED* ov);
  // Cancels pending requests: `ov` only, or all of the calling thread's (CancelIo) or of every thread.
  virtual BOOL cancel(OVERLAPPED* ov, bool calling_thread_only);
  virtual BOOL flush();
  virtual BOOL get_size(uint64_t* size);
  virtual BOOL set_pointer(int64_t distance, DWORD method, uint64_t* position);
  virtual BOOL set_end();
};

// OVERLAPPED.Internal holds a status: 0 success, STATUS_PENDING while the
// request runs, otherwise 0xC0070000 | the Win32 error.
constexpr ULONG_PTR kStatusWin32Base = 0xC0070000u;

// Marks a request pending and resets its event.
void overlapped_begin(OVERLAPPED* ov);
// Completes a request: bytes, status, then sets the event and wakes waiters on Internal.
void overlapped_complete(OVERLAPPED* ov, DWORD error, DWORD bytes);
// The Win32 error of a completed request (0 = success).
DWORD overlapped_error(const OVERLAPPED* ov);

// Queues `routine(error, bytes, ov)` to a thread's APC queue.
class ThreadCtx;
void queue_completion(const std::shared_ptr<ThreadCtx>& thread, LPOVERLAPPED_COMPLETION_ROUTINE routine,
                      DWORD error, DWORD bytes, OVERLAPPED* ov);

}  // namespace xq::k
