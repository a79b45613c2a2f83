// Generic handle I/O: the calls that every file, pipe and device handle serves,
// and the overlapped-request bookkeeping they share.
#include "platform/internal/io.h"

#include "platform/internal/thread_ctx.h"

namespace xq::k {

static BOOL fail(DWORD error) {
  SetLastError(error);
  return FALSE;
}

BOOL IoObject::read(void*, DWORD, DWORD*, OVERLAPPED*) { return fail(ERROR_INVALID_FUNCTION); }
BOOL IoObject::write(const void*, DWORD, DWORD*, OVERLAPPED*) { return fail(ERROR_INVALID_FUNCTION); }
BOOL IoObject::read_ex(void*, DWORD, OVERLAPPED*, LPOVERLAPPED_COMPLETION_ROUTINE) {
  return fail(ERROR_INVALID_FUNCTION);
}
BOOL IoObject::write_ex(const void*, DWORD, OVERLAPPED*, LPOVERLAPPED_COMPLETION_ROUTINE) {
  return fail(ERROR_INVALID_FUNCTION);
}
BOOL IoObject::ioctl(DWORD, void*, DWORD, void*, DWORD, DWORD*, OVERLAPPED*) { return fail(ERROR_INVALID_FUNCTION); }
BOOL IoObject::cancel(OVERLAPPED*, bool) { return fail(ERROR_NOT_FOUND); }
BOOL IoObject::flush() { return TRUE; }
BOOL IoObject::get_size(uint64_t*) { return fail(ERROR_INVALID_FUNCTION); }
BOOL IoObject::set_pointer(int64_t, DWORD, uint64_t*) { return fail(ERROR_INVALID_FUNCTION); }
BOOL IoObject::set_end() { return fail(ERROR_INVALID_FUNCTION); }

static HANDLE event_of(const OVERLAPPED* ov) {
  // The low bit only keeps a completion out of a completion port.
  return reinterpret_cast<HANDLE>(reinterpret_cast<uintptr_t>(ov->hEvent) & ~static_cast<uintptr_t>(1));
}

static std::atomic<uint32_t>* status_word(OVERLAPPED* ov) {
  return reinterpret_cast<std::atomic<uint32_t>*>(&ov->Internal);
}

void overlapped_begin(OVERLAPPED* ov) {
  ov->InternalHigh = 0;
  __atomic_store_n(&ov->Internal, static_cast<ULONG_PTR>(STATUS_PENDING), __ATOMIC_RELEASE);
  if (HANDLE e = event_of(ov)) ResetEvent(e);
}

void overlapped_complete(OVERLAPPED* ov, DWORD error, DWORD bytes) {
  // Once the status is stored the owner may reuse the record: read the event first.
  HANDLE e = event_of(ov);
  std::atomic<uint32_t>* word = status_word(ov);
  ov->InternalHigh = bytes;
  __atomic_store_n(&ov->Internal, error ? (kStatusWin32Base | error) : 0, __ATOMIC_RELEASE);
  if (e) {
    // With an event, waiters sleep on the event, not on the status.
    DWORD saved = GetLastError();
    SetEvent(e);
    SetLastError(saved);
    return;
  }
  futex_wake(word);
}

DWORD overlapped_error(const OVERLAPPED* ov) {
  ULONG_PTR s = __atomic_load_n(&ov->Internal, __ATOMIC_ACQUIRE);
  if (s == 0) return ERROR_SUCCESS;
  if ((s & 0xFFFF0000u) == kStatusWin32Base) return static_cast<DWORD>(s & 0xFFFFu);
  return ERROR_GEN_FAILURE;
}

static void run_completion(void* routine, ULONG_PTR error, ULONG_PTR bytes, ULONG_PTR ov) {
  reinterpret_cast<LPOVERLAPPED_COMPLETION_ROUTINE>(routine)(static_cast<DWORD>(error), static_cast<DWORD>(bytes),
                                                             reinterpret_cast<OVERLAPPED*>(ov));
}

void queue_completion(const std::shared_ptr<ThreadCtx>& thread, LPOVERLAPPED_COMPLETION_ROUTINE routine, DWORD error,
                      DWORD bytes, OVERLAPPED* ov) {
  ov->InternalHigh = bytes;
  __atomic_store_n(&ov->Internal, error ? (kStatusWin32Base | error) : 0, __ATOMIC_RELEASE);
  Apc apc;
  apc.fn = &run_completion;
  apc.a = reinterpret_cast<void*>(routine);
  apc.b = error;
  apc.c = bytes;
  apc.d = reinterpret_cast<ULONG_PTR>(ov);
  thread->queue_apc(std::move(apc));
}

static std::shared_ptr<IoObject> lookup_io(HANDLE h) {
  auto io = lookup_as<IoObject>(h);
  if (!io) SetLastError(ERROR_INVALID_HANDLE);
  return io;
}

// A synchronous call needs somewhere to put its count; an overlapped handle needs an OVERLAPPED.
static bool check_io_args(const IoObject& io, const void* buffer, DWORD size, const DWORD* done,
                          const OVERLAPPED* ov) {
  if (!buffer && size) return fail(ERROR_NOACCESS);
  if (!ov && (!done || io.overlapped_mode)) return fail(ERROR_INVALID_PARAMETER);
  return true;
}

}  // namespace xq::k

using namespace xq::k;

XQ_API BOOL WINAPI ReadFile(HANDLE hFile, LPVOID lpBuffer, DWORD n, LPDWORD lpRead, LPOVERLAPPED ov) {
  auto io = lookup_io(hFile);
  if (!io || !check_io_args(*io, lpBuffer, n, lpRead, ov)) return FALSE;
  if (lpRead) *lpRead = 0;
  return io->read(lpBuffer, n, lpRead, ov);
}

XQ_API BOOL WINAPI WriteFile(HANDLE hFile, LPCVOID lpBuffer, DWORD n, LPDWORD lpWritten, LPOVERLAPPED ov) {
  auto io = lookup_io(hFile);
  if (!io || !check_io_args(*io, lpBuffer, n, lpWritten, ov)) return FALSE;
  if (lpWritten) *lpWritten = 0;
  return io->write(lpBuffer, n, lpWritten, ov);
}

XQ_API BOOL WINAPI ReadFileEx(HANDLE hFile, LPVOID lpBuffer, DWORD n, LPOVERLAPPED ov,
                              LPOVERLAPPED_COMPLETION_ROUTINE routine) {
  auto io = lookup_io(hFile);
  if (!io) return FALSE;
  if (!ov || !routine) return fail(ERROR_INVALID_PARAMETER);
  if (!lpBuffer && n) return fail(ERROR_NOACCESS);
  return io->read_ex(lpBuffer, n, ov, routine);
}

XQ_API BOOL WINAPI WriteFileEx(HANDLE hFile, LPCVOID lpBuffer, DWORD n, LPOVERLAPPED ov,
                               LPOVERLAPPED_COMPLETION_ROUTINE routine) {
  auto io = lookup_io(hFile);
  if (!io) return FALSE;
  if (!ov || !routine) return fail(ERROR_INVALID_PARAMETER);
  if (!lpBuffer && n) return fail(ERROR_NOACCESS);
  return io->write_ex(lpBuffer, n, ov, routine);
}

XQ_API BOOL WINAPI GetOverlappedResult(HANDLE hFile, LPOVERLAPPED ov, LPDWORD lpTransferred, BOOL bWait) {
  if (!ov || !lpTransferred) return fail(ERROR_INVALID_PARAMETER);
  if (!lookup_handle(hFile)) return fail(ERROR_INVALID_HANDLE);
  while (__atomic_load_n(&ov->Internal, __ATOMIC_ACQUIRE) == STATUS_PENDING) {
    if (!bWait) return fail(ERROR_IO_INCOMPLETE);
    if (HANDLE e = event_of(ov)) {
      if (WaitForSingleObject(e, INFINITE) == WAIT_FAILED) return FALSE;
    } else {
      wait_while(status_word(ov), STATUS_PENDING);
    }
  }
  *lpTransferred = static_cast<DWORD>(ov->InternalHigh);
  DWORD error = overlapped_error(ov);
  if (error) return fail(error);
  return TRUE;
}

XQ_API BOOL WINAPI CancelIo(HANDLE hFile) {
  auto io = lookup_io(hFile);
  return io ? io->cancel(nullptr, true) : FALSE;
}

XQ_API BOOL WINAPI CancelIoEx(HANDLE hFile, LPOVERLAPPED ov) {
  auto io = lookup_io(hFile);
  return io ? io->cancel(ov, false) : FALSE;
}

XQ_API BOOL WINAPI FlushFileBuffers(HANDLE hFile) {
  auto io = lookup_io(hFile);
  return io ? io->flush() : FALSE;
}

XQ_API BOOL WINAPI DeviceIoControl(HANDLE hDevice, DWORD code, LPVOID in, DWORD in_size, LPVOID out, DWORD out_size,
                                   LPDWORD returned, LPOVERLAPPED ov) {
  auto io = lookup_io(hDevice);
  if (!io) return FALSE;
  if ((!in && in_size) || (!out && out_size)) return fail(ERROR_NOACCESS);
  if (!ov && (!returned || io->overlapped_mode)) return fail(ERROR_INVALID_PARAMETER);
  if (returned) *returned = 0;
  return io->ioctl(code, in, in_size, out, out_size, returned, ov);
}

XQ_API DWORD WINAPI GetFileSize(HANDLE hFile, LPDWORD lpFileSizeHigh) {
  auto io = lookup_io(hFile);
  uint64_t size = 0;
  if (!io || !io->get_size(&size)) return INVALID_FILE_SIZE;
  // Without a high part the caller gets the low part only, as documented.
  if (lpFileSizeHigh) *lpFileSizeHigh = static_cast<DWORD>(size >> 32);
  SetLastError(ERROR_SUCCESS);
  return static_cast<DWORD>(size);
}

XQ_API BOOL WINAPI GetFileSizeEx(HANDLE hFile, PLARGE_INTEGER lpFileSize) {
  auto io = lookup_io(hFile);
  if (!io) return FALSE;
  if (!lpFileSize) return fail(ERROR_INVALID_PARAMETER);
  uint64_t size = 0;
  if (!io->get_size(&size)) return FALSE;
  lpFileSize->QuadPart = static_cast<LONGLONG>(size);
  return TRUE;
}

XQ_API DWORD WINAPI SetFilePointer(HANDLE hFile, LONG lDistance, PLONG lpDistanceHigh, DWORD dwMoveMethod) {
  auto io = lookup_io(hFile);
  if (!io) return INVALID_SET_FILE_POINTER;
  int64_t distance = lpDistanceHigh ? static_cast<int64_t>((static_cast<uint64_t>(static_cast<uint32_t>(*lpDistanceHigh)) << 32) |
                                                           static_cast<uint32_t>(lDistance))
                                    : static_cast<int64_t>(lDistance);
  uint64_t pos = 0;
  uint64_t before = 0;
  // A position beyond 32 bits needs the high part to be reported: fail and stay put.
  if (!lpDistanceHigh && !io->set_pointer(0, FILE_CURRENT, &before)) return INVALID_SET_FILE_POINTER;
  if (!io->set_pointer(distance, dwMoveMethod, &pos)) return INVALID_SET_FILE_POINTER;
  if (!lpDistanceHigh && (pos >> 32)) {
    io->set_pointer(static_cast<int64_t>(before), FILE_BEGIN, &pos);
    SetLastError(ERROR_INVALID_PARAMETER);
    return INVALID_SET_FILE_POINTER;
  }
  if (lpDistanceHigh) *lpDistanceHigh = static_cast<LONG>(pos >> 32);
  SetLastError(ERROR_SUCCESS);
  return static_cast<DWORD>(pos);
}

XQ_API BOOL WINAPI SetEndOfFile(HANDLE hFile) {
  auto io = lookup_io(hFile);
  return io ? io->set_end() : FALSE;
}
