// The one header product code includes for the operating system.
#pragma once

#if defined(_WIN32)
#include <windows.h>
#else
#include "platform/wintypes.h"
#include "platform/winerror.h"
#include "platform/sync.h"
#include "platform/thread.h"
#include "platform/timeapi.h"
#include "platform/strings.h"
#include "platform/fileapi.h"
#include "platform/pipe.h"
#include "platform/mapping.h"
#include "platform/process.h"
#include "platform/module.h"
#include "platform/trace.h"
#include "platform/avrt.h"
#include "platform/shell.h"
#include "platform/registry.h"
#include "platform/window.h"
#include "platform/com.h"
#include "platform/setupapi.h"
#include "platform/device_io.h"
#include "platform/ks.h"
#endif
