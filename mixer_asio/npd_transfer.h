// Exact-size transfers on overlapped pipe handles, ended by a stop event or a
// time limit.
#pragma once

#include "platform/win32.h"

enum npd_transfer_result { npd_transfer_done = 1, npd_transfer_failed = 0, npd_transfer_stopped = -1 };

// Moves exactly n bytes (joining short reads and writes). failed: an error or
// the peer closed; stopped: `stop` was set or `timeout_ms` ran out, the I/O is
// cancelled. `stop` may be null; the event of `ov` must be manual-reset.
npd_transfer_result npd_transfer(HANDLE h, bool write, void* p, DWORD n, OVERLAPPED* ov, HANDLE stop,
                                 DWORD timeout_ms);
