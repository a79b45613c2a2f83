// The device parameter library's exports, bound by name into a table of
// function pointers; every export takes one 32-bit argument.
#pragma once

#include <cstdint>

#include "platform/win32.h"

typedef int (*EvrGetFn)(unsigned char* out);
typedef int (*EvrSetFn)(uint32_t value);
typedef int (*EvrSetSampleFn)(uint32_t* rate);
typedef int (*EvrGetSampleFn)(void* unused);

struct EvrFunctionTable {
  EvrGetFn EVR_get_num_of_device;
  EvrGetFn EVR_get_devname;
  EvrGetFn EVR_get_version;
  EvrGetFn EVR_get_stereo_mono_12;
  EvrGetFn EVR_get_stereo_mono_34;
  EvrGetFn EVR_get_audio_input_onoff_1;
  EvrGetFn EVR_get_audio_input_onoff_2;
  EvrGetFn EVR_get_audio_input_onoff_3;
  EvrGetFn EVR_get_audio_input_onoff_4;
  EvrGetFn EVR_get_output_12;
  EvrGetFn EVR_get_output_34;
  EvrGetFn EVR_get_ERP2;
  EvrSetFn EVR_set_stereo_mono_12;
  EvrSetFn EVR_set_stereo_mono_34;
  EvrSetFn EVR_set_output_12;
  EvrSetFn EVR_set_output_34;
  EvrSetFn EVR_set_ERP2;
  EvrSetFn EVR_set_audio_input_onoff_1;
  EvrSetFn EVR_set_audio_input_onoff_2;
  EvrSetFn EVR_set_audio_input_onoff_3;
  EvrSetFn EVR_set_audio_input_onoff_4;
  EvrSetSampleFn EVR_set_sample;
  EvrGetSampleFn EVR_get_sample;
  HMODULE module;
};

constexpr int kEvrFunctionCount = 23;

// Loads "devparam.dll" from `folder` (null: this program's own folder) by
// full path, never through the search order, and binds the exports in slot
// order. A missing library or export leaves its slots null. Returns the
// number of slots bound.
int load_devparam(EvrFunctionTable* table, const WCHAR* folder = nullptr);
void unload_devparam(EvrFunctionTable* table);

// The number of devices the library reports (a null count slot: none), and whether there is one.
unsigned char evr_device_count(const EvrFunctionTable& table);
inline bool evr_device_present(const EvrFunctionTable& table) { return evr_device_count(table) != 0; }

// The calling rule: first the device count; only when a device is there, the
// function wanted. A null slot counts as no device: nothing is called and
// the answer bytes stay 0. Returns byte 0 of the 8-byte answer (and the
// whole answer in `out` when given).
unsigned char evr_get(const EvrFunctionTable& table, EvrGetFn EvrFunctionTable::*slot, unsigned char* out = nullptr);
// The same for a setter; false when nothing was called.
bool evr_set(const EvrFunctionTable& table, EvrSetFn EvrFunctionTable::*slot, uint32_t value);
