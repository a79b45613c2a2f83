// The engine's hidden window: its class, its creation (which starts the
// servers and threads) and its message procedure.
#pragma once

#include "platform/win32.h"

bool register_engine_window_class(HINSTANCE instance);
HWND create_engine_window(HINSTANCE instance);
LRESULT CALLBACK engine_window_proc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp);
