// The exports over the library's one application object, built at library
// load and destroyed at unload. Nothing is raised across them.
#include "itf_vendor_request/devparam.h"
#include "itf_vendor_request/devparam_app.h"
#include "itf_vendor_request/devparam_trace.h"

DEVPARAM_TRACE_FILE(DEVPARAM_TRACE_FILE_EXPORTS);

namespace {

CdevparamApp theApp;

template <typename F>
int Guarded(F work) {
  try {
    return work();
  } catch (...) {
    DEVPARAM_TRACE_ERROR(0);
    return 1;
  }
}

int GetByte(BYTE code, WORD index, unsigned char* out) {
  return Guarded([&] { return theApp.ReadParameter(code, index, out, 1); });
}

// Switches are sent as 0 or 1; other values as the low 16 bits.
int SetSwitch(BYTE code, WORD index, uint32_t value) {
  return Guarded([&] { return theApp.WriteParameter(code, value != 0 ? 1 : 0, index); });
}
int SetValue(BYTE code, WORD index, uint32_t value) {
  return Guarded([&] { return theApp.WriteParameter(code, static_cast<WORD>(value & 0xFFFF), index); });
}

}  // namespace

int EVR_get_num_of_device(unsigned char* out) {
  try {
    return theApp.GetNumOfDevice(out);
  } catch (...) {
    DEVPARAM_TRACE_ERROR(0);
    return 0;
  }
}

int EVR_get_devname(unsigned char* out) {
  return Guarded([&] { return theApp.GetDevName(out); });
}

int EVR_get_version(unsigned char* out) {
  return Guarded([&] {
    BYTE reply[2];
    if (!out || theApp.ReadParameter(GET_FW_VERSION, 0, reply, sizeof reply) != 0) return 1;
    out[0] = DecodeBcd(reply[0]);
    out[1] = DecodeBcd(reply[1]);
    return 0;
  });
}

int EVR_get_stereo_mono_12(unsigned char* out) { return GetByte(GET_DIRECT_MONITOR_ON, 0, out); }
int EVR_get_stereo_mono_34(unsigned char* out) { return GetByte(GET_DIRECT_MONITOR_ON, 1, out); }
int EVR_get_audio_input_onoff_1(unsigned char* out) { return GetByte(GET_AUDIO_INPUT_ON, 0, out); }
int EVR_get_audio_input_onoff_2(unsigned char* out) { return GetByte(GET_AUDIO_INPUT_ON, 1, out); }
int EVR_get_audio_input_onoff_3(unsigned char* out) { return GetByte(GET_AUDIO_INPUT_ON, 2, out); }
int EVR_get_audio_input_onoff_4(unsigned char* out) { return GetByte(GET_AUDIO_INPUT_ON, 3, out); }
int EVR_get_output_12(unsigned char* out) { return GetByte(GET_LINEOUT, 0, out); }
int EVR_get_output_34(unsigned char* out) { return GetByte(GET_LINEOUT, 1, out); }
int EVR_get_ERP2(unsigned char* out) { return GetByte(GET_AUTO_POWER_SAVE_ON, 0, out); }

int EVR_set_stereo_mono_12(uint32_t value) { return SetSwitch(SET_DIRECT_MONITOR_ON, 0, value); }
int EVR_set_stereo_mono_34(uint32_t value) { return SetSwitch(SET_DIRECT_MONITOR_ON, 1, value); }
int EVR_set_output_12(uint32_t value) { return SetValue(SET_LINEOUT, 0, value); }
int EVR_set_output_34(uint32_t value) { return SetValue(SET_LINEOUT, 1, value); }
int EVR_set_ERP2(uint32_t value) { return SetSwitch(SET_AUTO_POWER_SAVE_ON, 0, value); }
int EVR_set_audio_input_onoff_1(uint32_t value) { return SetSwitch(SET_AUDIO_INPUT_ON, 0, value); }
int EVR_set_audio_input_onoff_2(uint32_t value) { return SetSwitch(SET_AUDIO_INPUT_ON, 1, value); }
int EVR_set_audio_input_onoff_3(uint32_t value) { return SetSwitch(SET_AUDIO_INPUT_ON, 2, value); }
int EVR_set_audio_input_onoff_4(uint32_t value) { return SetSwitch(SET_AUDIO_INPUT_ON, 3, value); }

int EVR_set_sample(uint32_t* rate) {
  // Callers read the outcome back with EVR_get_sample.
  try {
    if (rate) theApp.SetSampleRate(*rate, 0);
  } catch (...) {
    DEVPARAM_TRACE_ERROR(0);
  }
  return 0;
}

int EVR_get_sample(void*) {
  try {
    theApp.QuerySampleRate();
  } catch (...) {
    DEVPARAM_TRACE_ERROR(0);
  }
  return static_cast<int>(theApp.currentRate);
}

int NAH_sample(void*) {
  try {
    theApp.SelfTest();
  } catch (...) {
    DEVPARAM_TRACE_ERROR(0);
  }
  return 88;
}
