// The engine process's objects, built before main in this order and torn
// down after it in the reverse order: the log and pop-up locks, the mixer
// core (which reads the mixer settings file), the function-pipe server with
// the shared audio mapping, and the global binding of the device parameter
// library.
#pragma once

#include <atomic>

#include "mixer/cvasio.h"
#include "mixer/cvsp.h"
#include "mixer/evr_function_table.h"
#include "mixer/mixer_core.h"

extern CMixerCore g_mixer;
extern Cvasio g_cvasio;
extern Cvsp g_cvsp;
extern EvrFunctionTable g_evr;
// The hidden window; other threads read it to post to it.
extern std::atomic<HWND> g_engine_window;
extern bool g_debug_mode;
