// Failure codes that the Windows documentation does not name.
#pragma once

#include <gtest/gtest.h>

#include "platform/win32.h"

// Checks the code a failed call left where the Windows documentation names none
// for that failure: on Linux it is this layer's own code; a Windows build checks
// only that the failure left a code at all.
#if defined(_WIN32)
#define XQT_EXPECT_UNDOCUMENTED_CODE(layer_code, actual) \
  EXPECT_NE(static_cast<DWORD>(actual), static_cast<DWORD>(ERROR_SUCCESS)) << "this layer gives " << (layer_code)
#else
#define XQT_EXPECT_UNDOCUMENTED_CODE(layer_code, actual) \
  EXPECT_EQ(static_cast<DWORD>(actual), static_cast<DWORD>(layer_code))
#endif
