// Whole transfers on an overlapped pipe handle: a read or write of exactly n
// bytes, looping over short transfers, that ends early when the stop event
// (may be null) is set or the peer goes.
#pragma once

#include "platform/win32.h"

bool pipe_read_full(HANDLE pipe, void* buffer, DWORD n, HANDLE event, HANDLE stop);
bool pipe_write_full(HANDLE pipe, const void* buffer, DWORD n, HANDLE event, HANDLE stop);
// Waits for a client of a new pipe instance, or the stop event.
bool pipe_connect(HANDLE pipe, HANDLE event, HANDLE stop);
