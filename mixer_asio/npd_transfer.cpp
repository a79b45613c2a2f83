#include "mixer_asio/npd_transfer.h"

npd_transfer_result npd_transfer(HANDLE h, bool write, void* p, DWORD n, OVERLAPPED* ov, HANDLE stop,
                                 DWORD timeout_ms) {
  auto* bytes = static_cast<unsigned char*>(p);
  const DWORD start = GetTickCount();
  DWORD done = 0;
  while (done < n) {
    HANDLE event = ov->hEvent;
    *ov = OVERLAPPED{};
    ov->hEvent = event;
    ResetEvent(event);
    const BOOL ok = write ? WriteFile(h, bytes + done, n - done, nullptr, ov)
                          : ReadFile(h, bytes + done, n - done, nullptr, ov);
    if (!ok && GetLastError() != ERROR_IO_PENDING) return npd_transfer_failed;
    DWORD elapsed = GetTickCount() - start;
    DWORD left = timeout_ms == INFINITE ? INFINITE : (elapsed < timeout_ms ? timeout_ms - elapsed : 0);
    HANDLE waits[2] = {event, stop};
    DWORD w = WaitForMultipleObjects(stop ? 2 : 1, waits, FALSE, left);
    DWORD moved = 0;
    if (w != WAIT_OBJECT_0) {
      CancelIo(h);
      GetOverlappedResult(h, ov, &moved, TRUE);
      return npd_transfer_stopped;
    }
    if (!GetOverlappedResult(h, ov, &moved, FALSE) || moved == 0) return npd_transfer_failed;
    done += moved;
  }
  return npd_transfer_done;
}
