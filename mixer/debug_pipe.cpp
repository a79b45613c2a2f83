#include "mixer/debug_pipe.h"

#include "common/dbg_log.h"

namespace {

// Waits for the overlapped operation or the stop event; the operation is
// cancelled when stop comes first. Returns the bytes transferred, -1 on failure.
long finish(HANDLE pipe, OVERLAPPED* ov, BOOL started, HANDLE stop) {
  if (!started && GetLastError() != ERROR_IO_PENDING) return -1;
  HANDLE events[2] = {stop, ov->hEvent};
  if (WaitForMultipleObjects(2, events, FALSE, INFINITE) != WAIT_OBJECT_0 + 1) {
    CancelIo(pipe);
    DWORD ignored = 0;
    GetOverlappedResult(pipe, ov, &ignored, TRUE);
    return -1;
  }
  DWORD n = 0;
  return GetOverlappedResult(pipe, ov, &n, FALSE) ? static_cast<long>(n) : -1;
}

bool connect(HANDLE pipe, HANDLE event, HANDLE stop) {
  OVERLAPPED ov{};
  ov.hEvent = event;
  if (ConnectNamedPipe(pipe, &ov)) return true;
  if (GetLastError() == ERROR_PIPE_CONNECTED) return true;
  return finish(pipe, &ov, FALSE, stop) >= 0;
}

// One client: lines until it goes or the engine stops.
void serve(HANDLE pipe, HANDLE event, LogRing& ring, HANDLE stop) {
  char line[LogRing::kMaxTake];
  for (;;) {
    if (ring.empty()) {
      if (WaitForSingleObject(stop, 1000) == WAIT_OBJECT_0) return;
      continue;
    }
    // Taken under the ring's lock, written outside it: a slow client holds up no logger.
    const size_t n = ring.take_line(line, sizeof line);
    if (n == 0) continue;
    OVERLAPPED ov{};
    ov.hEvent = event;
    BOOL started = WriteFile(pipe, line, static_cast<DWORD>(n), nullptr, &ov);
    if (finish(pipe, &ov, started, stop) <= 0) return;
  }
}

}  // namespace

DWORD WINAPI debug_pipe_thread(LPVOID p) {
  const DebugPipeArgs args = *static_cast<DebugPipeArgs*>(p);
  HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (!event) return 1;
  while (WaitForSingleObject(args.stop, 0) != WAIT_OBJECT_0) {
    HANDLE pipe = CreateNamedPipeW(args.name, PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED,
                                   PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT, 1, 512, 512, 1000, nullptr);
    if (pipe == INVALID_HANDLE_VALUE) {
      // Another engine holds the name, or the system is short of something: later.
      if (WaitForSingleObject(args.stop, 1000) == WAIT_OBJECT_0) break;
      continue;
    }
    if (WaitForSingleObject(args.stop, 100) != WAIT_OBJECT_0 && connect(pipe, event, args.stop))
      serve(pipe, event, *args.ring, args.stop);
    const bool stopping = WaitForSingleObject(args.stop, 0) == WAIT_OBJECT_0;
    if (!stopping) FlushFileBuffers(pipe);
    DisconnectNamedPipe(pipe);
    CloseHandle(pipe);
    if (stopping || WaitForSingleObject(args.stop, 900) == WAIT_OBJECT_0) break;
  }
  CloseHandle(event);
  return 0;
}
