// Helpers of the device parameter library's tests that need no device: the
// device settings key, and the library loaded by name with its exports bound
// by name (as the mixing engine binds them). Windows API only.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <string>
#include <type_traits>
#include <vector>

#include "platform/win32.h"
#include "tests/testlib/settings_key.h"
#include "tests/testlib/testlib.h"

namespace dpt {

inline const WCHAR* const kKey = xqt::settings::kSettingsKey;
inline const WCHAR* kWatchEvent = WSTR("{CB2AA4B8-46F1-4F99-93BC-D3181071BAAD}0");
inline const WCHAR* kChangedEvent = WSTR("{CB2AA4B8-46F1-4F99-93BC-D3181071BAAD}1");
inline const WCHAR* kLockEvent = WSTR("{52C416A3-C785-4C18-B5B1-DB254A888CD2}");

using xqt::settings::RawValue;
using xqt::settings::read_dword;
using xqt::settings::read_raw;
using xqt::settings::read_text;
using xqt::settings::write_dword;
using xqt::settings::write_raw;
using xqt::settings::write_text;

// An output buffer filled with a mark, to tell whether a call wrote to it.
constexpr BYTE kUntouched = 0xAA;
struct Buffer {
  unsigned char b[8];
  Buffer() { std::fill(std::begin(b), std::end(b), kUntouched); }
  bool untouched() const {
    return std::all_of(std::begin(b), std::end(b), [](unsigned char c) { return c == kUntouched; });
  }
};

inline void delete_key() { RegDeleteTreeW(HKEY_CURRENT_USER, kKey); }

// The library's exports, bound by name.
struct Devparam {
  using Reader = int (*)(unsigned char*);
  using Writer = int (*)(uint32_t);
  HMODULE module = nullptr;
  Reader get_num_of_device, get_devname, get_version, get_stereo_mono_12, get_stereo_mono_34, get_input[4],
      get_output_12, get_output_34, get_ERP2;
  Writer set_stereo_mono_12, set_stereo_mono_34, set_output_12, set_output_34, set_ERP2, set_input[4];
  int (*set_sample)(uint32_t*);
  int (*get_sample)(void*);
  int (*self_test)(void*);

  // Loads devparam.dll from the program's folder and binds every export; false when one is missing.
  bool load() {
    module = LoadLibraryW(WSTR("devparam.dll"));
    if (!module) return false;
    bool all = true;
    auto bind = [&](auto* slot, const char* name) {
      FARPROC p = GetProcAddress(module, name);
      if (!p) {
        ADD_FAILURE() << "no export " << name;
        all = false;
      }
      // Through void (*)(): the generic function pointer type.
      *slot = reinterpret_cast<std::remove_reference_t<decltype(*slot)>>(reinterpret_cast<void (*)()>(p));
    };
    bind(&get_num_of_device, "EVR_get_num_of_device");
    bind(&get_devname, "EVR_get_devname");
    bind(&get_version, "EVR_get_version");
    bind(&get_stereo_mono_12, "EVR_get_stereo_mono_12");
    bind(&get_stereo_mono_34, "EVR_get_stereo_mono_34");
    bind(&get_input[0], "EVR_get_audio_input_onoff_1");
    bind(&get_input[1], "EVR_get_audio_input_onoff_2");
    bind(&get_input[2], "EVR_get_audio_input_onoff_3");
    bind(&get_input[3], "EVR_get_audio_input_onoff_4");
    bind(&get_output_12, "EVR_get_output_12");
    bind(&get_output_34, "EVR_get_output_34");
    bind(&get_ERP2, "EVR_get_ERP2");
    bind(&set_stereo_mono_12, "EVR_set_stereo_mono_12");
    bind(&set_stereo_mono_34, "EVR_set_stereo_mono_34");
    bind(&set_output_12, "EVR_set_output_12");
    bind(&set_output_34, "EVR_set_output_34");
    bind(&set_ERP2, "EVR_set_ERP2");
    bind(&set_input[0], "EVR_set_audio_input_onoff_1");
    bind(&set_input[1], "EVR_set_audio_input_onoff_2");
    bind(&set_input[2], "EVR_set_audio_input_onoff_3");
    bind(&set_input[3], "EVR_set_audio_input_onoff_4");
    bind(&set_sample, "EVR_set_sample");
    bind(&get_sample, "EVR_get_sample");
    bind(&self_test, "NAH_sample");
    return all;
  }
  void unload() {
    if (module) FreeLibrary(module);
    module = nullptr;
  }
  ~Devparam() { unload(); }
};

}  // namespace dpt
