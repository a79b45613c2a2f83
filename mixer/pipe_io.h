// Whole transfers on an overlapped pipe handle: a read or write of exactly n
// bytes, looping over short transfers, that ends early when the stop event
// (may be null) is set, the peer goes or `timeout_ms` (for the whole transfer;
// INFINITE: no bound) has passed. `moved` (may be null) gets the bytes that
// went, also when it ended early. A timeout of 0 takes only what goes at once.
#pragma once

#include "platform/win32.h"

bool pipe_read_full(HANDLE pipe, void* buffer, DWORD n, HANDLE event, HANDLE stop, DWORD timeout_ms = INFINITE,
                    DWORD* moved = nullptr);
bool pipe_write_full(HANDLE pipe, const void* buffer, DWORD n, HANDLE event, HANDLE stop,
                     DWORD timeout_ms = INFINITE, DWORD* moved = nullptr);
// Waits for a client of a new pipe instance, or the stop event.
bool pipe_connect(HANDLE pipe, HANDLE event, HANDLE stop);
