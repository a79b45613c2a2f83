// Helper commands of the device tests: a process that holds device I/O.
#include <cstdio>
#include <vector>

#include "tests/helpers/child_main.h"

// device_pending_read CONTROL-PATH READY-EVENT: prepares and starts a stream of
// its own, queues a capture read that stays pending (capture never begins),
// sets READY-EVENT and waits for the read to end. Exit 0 when it ended with
// ERROR_DEVICE_NOT_CONNECTED; 2-6 for the step that went wrong.
XQT_CHILD_COMMAND(device_pending_read) {
  if (args.size() < 2) return 2;
  HANDLE h = CreateFileW(args[0].c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                         OPEN_EXISTING, FILE_FLAG_OVERLAPPED, nullptr);
  if (h == INVALID_HANDLE_VALUE) return 3;
  OVERLAPPED ov{};
  ov.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  DWORD bytes = 0;
  auto request = [&](DWORD code, const void* in, DWORD n) {
    BOOL ok = DeviceIoControl(h, code, const_cast<void*>(in), n, nullptr, 0, nullptr, &ov);
    return (ok || GetLastError() == ERROR_IO_PENDING) && GetOverlappedResult(h, &ov, &bytes, TRUE);
  };
  BYTE params[18] = {0, 1, 0, 0, 1, 0, 0, 0, 1};  // 256 frames, inputs and outputs
  if (!request(0x222044, params, 18) || !request(0x222048, nullptr, 0)) return 4;
  std::vector<BYTE> block(256 * 4 * 3);
  OVERLAPPED rd{};
  rd.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (ReadFile(h, block.data(), static_cast<DWORD>(block.size()), nullptr, &rd) || GetLastError() != ERROR_IO_PENDING)
    return 5;
  HANDLE ready = OpenEventW(EVENT_MODIFY_STATE, FALSE, args[1].c_str());
  if (!ready || !SetEvent(ready)) return 6;
  if (WaitForSingleObject(rd.hEvent, 20000) != WAIT_OBJECT_0) return 7;
  BOOL ok = GetOverlappedResult(h, &rd, &bytes, FALSE);
  DWORD error = GetLastError();
  CloseHandle(h);
  if (ok || error != ERROR_DEVICE_NOT_CONNECTED) {
    std::fprintf(stderr, "device_pending_read: ended with %d/%u\n", ok, static_cast<unsigned>(error));
    return 8;
  }
  return 0;
}
