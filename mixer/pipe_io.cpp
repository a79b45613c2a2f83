#include "mixer/pipe_io.h"

namespace {

// One overlapped transfer; the bytes moved (also those of a transfer cut short
// by the stop event or the time limit), false when it did not complete.
bool transfer(HANDLE pipe, bool write, void* buffer, DWORD n, HANDLE event, HANDLE stop, DWORD wait_ms,
              DWORD* moved) {
  OVERLAPPED ov{};
  ov.hEvent = event;
  ResetEvent(event);
  *moved = 0;
  BOOL done = write ? WriteFile(pipe, buffer, n, nullptr, &ov) : ReadFile(pipe, buffer, n, nullptr, &ov);
  if (!done && GetLastError() != ERROR_IO_PENDING) return false;
  if (!done) {
    HANDLE events[2] = {event, stop};
    DWORD w = WaitForMultipleObjects(stop ? 2 : 1, events, FALSE, wait_ms);
    // Stopped or out of time: cancelled, unless it completed meanwhile.
    if (w != WAIT_OBJECT_0) CancelIo(pipe);
  }
  return GetOverlappedResult(pipe, &ov, moved, TRUE) != FALSE;
}

bool full(HANDLE pipe, bool write, void* buffer, DWORD n, HANDLE event, HANDLE stop, DWORD timeout_ms,
          DWORD* moved) {
  auto* p = static_cast<unsigned char*>(buffer);
  const DWORD started = timeout_ms == INFINITE ? 0 : GetTickCount();
  DWORD at = 0;
  bool ok = true;
  while (ok && at < n) {
    DWORD wait_ms = INFINITE;
    if (timeout_ms != INFINITE) {
      const DWORD spent = GetTickCount() - started;
      wait_ms = spent >= timeout_ms ? 0 : timeout_ms - spent;
    }
    DWORD got = 0;
    ok = transfer(pipe, write, p + at, n - at, event, stop, wait_ms, &got) && got > 0;
    at += got;
  }
  if (moved) *moved = at;
  return ok;
}

}  // namespace

bool pipe_read_full(HANDLE pipe, void* buffer, DWORD n, HANDLE event, HANDLE stop, DWORD timeout_ms, DWORD* moved) {
  return full(pipe, false, buffer, n, event, stop, timeout_ms, moved);
}

bool pipe_write_full(HANDLE pipe, const void* buffer, DWORD n, HANDLE event, HANDLE stop, DWORD timeout_ms,
                     DWORD* moved) {
  return full(pipe, true, const_cast<void*>(buffer), n, event, stop, timeout_ms, moved);
}

bool pipe_connect(HANDLE pipe, HANDLE event, HANDLE stop) {
  OVERLAPPED ov{};
  ov.hEvent = event;
  ResetEvent(event);
  if (ConnectNamedPipe(pipe, &ov)) return true;
  DWORD e = GetLastError();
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
