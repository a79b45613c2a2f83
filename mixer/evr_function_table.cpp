/*
 * Binds a DLL's exports by name into a table of function pointers and calls them behind null
 * checks. load_devparam has to run first, because it zeroes the table before binding. The getter
 * and setter ask for the device count again before each call through a bound slot rather than
 * keeping it. After unload_devparam the slots are null, so calls do nothing and answer 0 or false.
 */
#include "mixer/evr_function_table.h"

#include <cstring>

#include "common/dbg_log.h"
#include "common/launcher.h"
#include "common/xq_names.h"

namespace {

// Slot i is bound from name i, so this order has to follow the fields of EvrFunctionTable; two
// swapped names would still compile.
const char* const kExports[kEvrFunctionCount] = {
    "EVR_get_num_of_device",      "EVR_get_devname",
    "EVR_get_version",            "EVR_get_stereo_mono_12",
    "EVR_get_stereo_mono_34",     "EVR_get_audio_input_onoff_1",
    "EVR_get_audio_input_onoff_2", "EVR_get_audio_input_onoff_3",
    "EVR_get_audio_input_onoff_4", "EVR_get_output_12",
    "EVR_get_output_34",          "EVR_get_ERP2",
    "EVR_set_stereo_mono_12",     "EVR_set_stereo_mono_34",
    "EVR_set_output_12",          "EVR_set_output_34",
    "EVR_set_ERP2",               "EVR_set_audio_input_onoff_1",
    "EVR_set_audio_input_onoff_2", "EVR_set_audio_input_onoff_3",
    "EVR_set_audio_input_onoff_4", "EVR_set_sample",
    "EVR_get_sample",
};

// The 23 slots in order, as untyped addresses.
FARPROC* slots(EvrFunctionTable* t) { return reinterpret_cast<FARPROC*>(t); }
// Compares sizes, which catches a field added without raising the count, but not a wrong order.
static_assert(sizeof(EvrFunctionTable) == kEvrFunctionCount * sizeof(FARPROC) + sizeof(HMODULE));

}  // namespace

unsigned char evr_device_count(const EvrFunctionTable& t) {
  if (!t.EVR_get_num_of_device) return 0;
  unsigned char count[8] = {};
  t.EVR_get_num_of_device(count);
  return count[0];
}

int load_devparam(EvrFunctionTable* table, const WCHAR* folder) {
  std::memset(table, 0, sizeof *table);
  WCHAR path[1024];
  DWORD n = 0;
  // Stopping at 900 characters leaves room in the 1024 for the backslash, the file name and the
  // ending zero.
  if (folder) {
    while (folder[n] && n < 900) path[n] = folder[n], ++n;
    path[n] = 0;
    if (n > 0 && path[n - 1] != WCHAR('\\')) path[n++] = WCHAR('\\');
  } else {
    n = own_folder(path, 900);
  }
  for (const WCHAR* s = xq_names::kDevparamFile; *s; ++s) path[n++] = *s;
  path[n] = 0;
  char name[3 * 1024];
  narrow_text(path, name, sizeof name);
  // The file name has 12 characters, so n is above 12 when a folder stands before it. A bare name,
  // as from an empty folder, would go through the search order and is not loaded.
  HMODULE module = n > 12 ? LoadLibraryW(path) : nullptr;
  if (!module) {
    dbg_logf("load_devparam", "%s not loaded (%lu): no device functions", name,
             static_cast<unsigned long>(GetLastError()));
    return 0;
  }
  int bound = 0;
  for (int i = 0; i < kEvrFunctionCount; ++i) {
    slots(table)[i] = GetProcAddress(module, kExports[i]);
    if (slots(table)[i]) ++bound;
    else dbg_logf("load_devparam", "%s: no export %s", name, kExports[i]);
  }
  table->module = module;
  dbg_logf("load_devparam", "%s: %d of %d functions", name, bound, kEvrFunctionCount);
  return bound;
}

void unload_devparam(EvrFunctionTable* table) {
  if (table->module) FreeLibrary(table->module);
  std::memset(table, 0, sizeof *table);
}

unsigned char evr_get(const EvrFunctionTable& table, EvrGetFn EvrFunctionTable::*slot, unsigned char* out) {
  unsigned char answer[8] = {};
  EvrGetFn fn = table.*slot;
  if (fn && evr_device_present(table)) fn(answer);
  if (out) std::memcpy(out, answer, sizeof answer);
  return answer[0];
}

bool evr_set(const EvrFunctionTable& table, EvrSetFn EvrFunctionTable::*slot, uint32_t value) {
  EvrSetFn fn = table.*slot;
  if (!fn || !evr_device_present(table)) return false;
  fn(value);
  return true;
}
