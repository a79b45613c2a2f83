// The engine's own threads: one manual-reset stop event for all of them, set
// at exit, and a list of their handles that the exit joins.
#pragma once

#include "platform/win32.h"

// The process-wide stop event, made on first use.
HANDLE engine_stop_event();
bool engine_stopping();
// Waits up to `ms` for the stop event; true when it is set.
bool engine_stop_wait(DWORD ms);

// Starts a thread and keeps its handle for engine_join_threads; `name` is for
// the log. A thread that may block reading the console is not waited for.
bool engine_start_thread(LPTHREAD_START_ROUTINE fn, void* arg, const char* name, bool waited = true);
// Sets the stop event, then waits up to `limit_ms` for each thread, logging those left.
void engine_join_threads(DWORD limit_ms);
