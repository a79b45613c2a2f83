// Identity of the mixer ASIO driver: its class, names and module file name.
#pragma once

#include "platform/win32.h"

// {EFC23804-CCD8-455E-BAE4-76A40BDC5203}: the class id, and the interface id
// under which the object hands out IASIO.
extern const CLSID CLSID_XQAgent;

#define XQAGENT_DRIVER_NAME_W WSTR("XQ-Lark & XQ-Wren Mixing Driver")
#define XQAGENT_MODULE_FILE_NAME WSTR("xqvasiodriver.dll")
#define XQAGENT_THREADING_MODEL WSTR("Apartment")
#define XQAGENT_TEMPLATE_NAME WSTR("ASIOSAMPLE")
// What getDriverName and getDriverVersion answer (not the registered name).
#define XQAGENT_DRIVER_NAME "xqvasiodriver"
#define XQAGENT_DRIVER_VERSION 2
