/*
 * Makes overlapped pipe reads, writes and connects behave as blocking calls that a stop event can
 * end. Reads and writes share one loop, which repeats single transfers until the full count has
 * moved.
 */
#include "mixer/pipe_io.h"

namespace {

// One overlapped transfer; the bytes moved, or -1.
long transfer(HANDLE pipe, bool write, void* buffer, DWORD n, HANDLE event, HANDLE stop) {
  OVERLAPPED ov{};
  ov.hEvent = event;
  ResetEvent(event);
  BOOL done = write ? WriteFile(pipe, buffer, n, nullptr, &ov) : ReadFile(pipe, buffer, n, nullptr, &ov);
  if (!done && GetLastError() != ERROR_IO_PENDING) return -1;
  if (!done) {
    HANDLE events[2] = {event, stop};
    // Without a stop handle only the first event is waited for.
    DWORD w = WaitForMultipleObjects(stop ? 2 : 1, events, FALSE, INFINITE);
    if (w != WAIT_OBJECT_0) {
      CancelIo(pipe);
      DWORD ignored = 0;
      // A cancelled transfer may still touch ov and the buffer until it completes, so this waits
      // before the stack frame goes.
      GetOverlappedResult(pipe, &ov, &ignored, TRUE);
      return -1;
    }
  }
  DWORD moved = 0;
  if (!GetOverlappedResult(pipe, &ov, &moved, TRUE)) return -1;
  return static_cast<long>(moved);
}

bool full(HANDLE pipe, bool write, void* buffer, DWORD n, HANDLE event, HANDLE stop) {
  auto* p = static_cast<unsigned char*>(buffer);
  for (DWORD at = 0; at < n;) {
    // A transfer may move less than asked: if 4 of 10 bytes arrive, the next asks for 6 at offset
    // 4. Zero bytes count as failure, or the loop might never end.
    long moved = transfer(pipe, write, p + at, n - at, event, stop);
    if (moved <= 0) return false;
    at += static_cast<DWORD>(moved);
  }
  return true;
}

}  // namespace

bool pipe_read_full(HANDLE pipe, void* buffer, DWORD n, HANDLE event, HANDLE stop) {
  return full(pipe, false, buffer, n, event, stop);
}

bool pipe_write_full(HANDLE pipe, const void* buffer, DWORD n, HANDLE event, HANDLE stop) {
  return full(pipe, true, const_cast<void*>(buffer), n, event, stop);
}

bool pipe_connect(HANDLE pipe, HANDLE event, HANDLE stop) {
  OVERLAPPED ov{};
  ov.hEvent = event;
  ResetEvent(event);
  if (ConnectNamedPipe(pipe, &ov)) return true;
  DWORD e = GetLastError();
  // The other end connected before this call: ConnectNamedPipe returns FALSE, yet the pipe is
  // ready.
  if (e == ERROR_PIPE_CONNECTED) return true;
  if (e != ERROR_IO_PENDING) return false;
  HANDLE events[2] = {event, stop};
  if (WaitForMultipleObjects(stop ? 2 : 1, events, FALSE, INFINITE) != WAIT_OBJECT_0) {
    CancelIo(pipe);
    DWORD ignored = 0;
    GetOverlappedResult(pipe, &ov, &ignored, TRUE);
    return false;
  }
  DWORD ignored = 0;
  return GetOverlappedResult(pipe, &ov, &ignored, TRUE) != FALSE;
}
