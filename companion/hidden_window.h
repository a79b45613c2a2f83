// What both companion programs do before their message loop: take their
// one-instance mutex and make their hidden window.
#pragma once

#include "platform/win32.h"

// This user's object (default security), inheritable, not owned. Null when
// another instance holds it or it cannot be made: the program then ends.
HANDLE take_instance_mutex(const WCHAR* name);

// Registers the window class (icon may be null) and makes the hidden window; null on failure.
HWND make_hidden_window(HINSTANCE instance, WNDPROC proc, HICON icon, const WCHAR* window_class,
                        const WCHAR* title);
