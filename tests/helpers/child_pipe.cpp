// Child commands for the multi-process pipe tests. Pipe names are passed bare
// (without "\\.\pipe\") and events by name.
#include <string>

#include "tests/helpers/child_main.h"
#include "tests/system/pipe_frames.h"

namespace {

constexpr DWORD kByteMode = PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT;

xqt::wstring pipe_path(const xqt::wstring& bare) { return WSTR("\\\\.\\pipe\\") + bare; }

int to_int(const xqt::wstring& s) {
  int v = 0;
  for (WCHAR c : s) {
    if (c < WSTR('0') || c > WSTR('9')) return -1;
    v = v * 10 + (c - WSTR('0'));
  }
  return s.empty() ? -1 : v;
}

}  // namespace

// pipe_echo_server NAME READY-EVENT SESSIONS: one instance that serves SESSIONS
// clients one after another, echoing frames. Exits 0 when every frame was intact.
XQT_CHILD_COMMAND(pipe_echo_server) {
  if (args.size() != 3) return 2;
  const int sessions = to_int(args[2]);
  HANDLE ready = OpenEventW(EVENT_MODIFY_STATE, FALSE, args[1].c_str());
  if (sessions < 1 || !ready) return 3;
  HANDLE s = CreateNamedPipeW(pipe_path(args[0]).c_str(), PIPE_ACCESS_DUPLEX, kByteMode, 1, 65536, 65536, 0, nullptr);
  if (s == INVALID_HANDLE_VALUE) return 4;
  SetEvent(ready);
  for (int i = 0; i < sessions; ++i) {
    if (!ConnectNamedPipe(s, nullptr) && GetLastError() != ERROR_PIPE_CONNECTED) return 5;
    if (int r = xqt::frames::echo_frames(s)) return r;
    if (!DisconnectNamedPipe(s)) return 6;
  }
  CloseHandle(s);
  CloseHandle(ready);
  return 0;
}

// pipe_echo_client NAME: connects (waiting while the pipe is busy) and echoes frames.
XQT_CHILD_COMMAND(pipe_echo_client) {
  if (args.size() != 1) return 2;
  const xqt::wstring name = pipe_path(args[0]);
  HANDLE h = INVALID_HANDLE_VALUE;
  for (int attempt = 0; attempt < 2000 && h == INVALID_HANDLE_VALUE; ++attempt) {
    h = CreateFileW(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    if (h != INVALID_HANDLE_VALUE) break;
    if (GetLastError() == ERROR_PIPE_BUSY) WaitNamedPipeW(name.c_str(), 1000);
    else if (GetLastError() == ERROR_FILE_NOT_FOUND) Sleep(10);
    else return 3;
  }
  if (h == INVALID_HANDLE_VALUE) return 4;
  int r = xqt::frames::echo_frames(h);
  CloseHandle(h);
  return r;
}

// pipe_hold_server NAME READY-EVENT: makes one instance, reports ready and
// waits to be killed.
XQT_CHILD_COMMAND(pipe_hold_server) {
  if (args.size() != 2) return 2;
  HANDLE ready = OpenEventW(EVENT_MODIFY_STATE, FALSE, args[1].c_str());
  if (!ready) return 3;
  HANDLE s = CreateNamedPipeW(pipe_path(args[0]).c_str(), PIPE_ACCESS_DUPLEX, kByteMode, 1, 4096, 4096, 0, nullptr);
  if (s == INVALID_HANDLE_VALUE) return 4;
  SetEvent(ready);
  Sleep(60000);
  return 1;  // nobody killed it
}
