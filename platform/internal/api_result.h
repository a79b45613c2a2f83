// How the layer's BOOL functions fail: the error goes to the thread's last
// error; no C++ exception crosses into the caller.
#pragma once

#include <new>

#include "platform/win32.h"

namespace xq::k {

inline BOOL fail(DWORD error) {
  SetLastError(error);
  return FALSE;
}

// Runs `body`; an allocation failure or any other exception becomes `on_error`
// with ERROR_NOT_ENOUGH_MEMORY or ERROR_GEN_FAILURE.
template <class T, class F>
T guarded(T on_error, F&& body) {
  try {
    return body();
  } catch (const std::bad_alloc&) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
  } catch (...) {
    SetLastError(ERROR_GEN_FAILURE);
  }
  return on_error;
}

}  // namespace xq::k
