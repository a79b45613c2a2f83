// Identity of the device ASIO driver: its class, its registered names, its
// module file name and its trace provider.
#pragma once

#include "platform/win32.h"

// {B6E6B5B9-9825-444E-8436-5ABFB48B828E}: the class id, and also the interface
// id under which the object hands out its IASIO interface.
extern const CLSID CLSID_ItfAsioDriver;

#define XQ_DRIVER_NAME "XQ-Lark & XQ-Wren"
#define XQ_DRIVER_NAME_W WSTR("XQ-Lark & XQ-Wren")
#define XQ_DRIVER_MODULE_FILE_NAME WSTR("XQ-Lark_XQ-Wren.dll")
#define XQ_DRIVER_THREADING_MODEL WSTR("Apartment")
#define XQ_DRIVER_OBJECT_NAME WSTR("ItfAsioDriver")

// The product name used to build channel names the model does not name.
#define XQ_PRODUCT_NAME "XQ-Lark & XQ-Wren"

// Trace provider "Sevrin_XQ_Lark_Wren_ASIO", control GUID {62A006D9-82C7-4FBA-8C7B-AC84CDA45D2A}.
#define XQ_TRACE_PROVIDER_NAME WSTR("Sevrin_XQ_Lark_Wren_ASIO")
extern const GUID XQ_TRACE_CONTROL_GUID;

// Setup key the installer writes: HKLM, 64-bit view, value "ControlPanel" (REG_SZ).
#define XQ_SETUP_KEY_PATH WSTR("SOFTWARE\\Sevrin\\XQ-Lark & XQ-Wren Setup")
#define XQ_SETUP_CONTROL_PANEL_VALUE WSTR("ControlPanel")
