// The debug pipe: one client at a time reads the log ring's lines, oldest
// first, one write a line; a new instance follows about 1 s after a client left.
#pragma once

#include "common/log_ring.h"
#include "platform/win32.h"

struct DebugPipeArgs {
  LogRing* ring;
  HANDLE stop;         // manual-reset; the thread ends when it is set
  const WCHAR* name;
};

DWORD WINAPI debug_pipe_thread(LPVOID args);
