// Machine-wide window broadcasts: the sending side of WM_DEVICECHANGE and
// WM_POWERBROADCAST, for the simulated device tree and `xqsim suspend|resume`.
// Not Windows API.
#pragma once

#include "platform/window.h"

namespace xq::broadcast {

// Posts msg to every top-level window of every process of the simulated machine,
// this one included. Message-only windows are not reached, as on Windows.
// lParam travels as a plain integer (no pointed-to data). Never blocks on a
// receiver that does not keep up: its copy is dropped with a line on stderr.
// Returns the number of processes the message was handed to.
XQ_CPP_API int post(UINT msg, WPARAM wParam, LPARAM lParam);

}  // namespace xq::broadcast
