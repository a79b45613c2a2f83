// Exports of devparam.dll, bound by name by the mixing engine. Readers take
// the caller's result bytes and write them only on success; writers take the
// new value. Results: 0 success, 1 no device selected or the request failed;
// EVR_get_sample returns the current rate in Hz, EVR_set_sample always 0, and
// the self-test NAH_sample 88.
#pragma once

#include <cstdint>

extern "C" {

int EVR_get_num_of_device(unsigned char* out);
int EVR_get_devname(unsigned char* out);
int EVR_get_version(unsigned char* out);
int EVR_get_stereo_mono_12(unsigned char* out);
int EVR_get_stereo_mono_34(unsigned char* out);
int EVR_get_audio_input_onoff_1(unsigned char* out);
int EVR_get_audio_input_onoff_2(unsigned char* out);
int EVR_get_audio_input_onoff_3(unsigned char* out);
int EVR_get_audio_input_onoff_4(unsigned char* out);
int EVR_get_output_12(unsigned char* out);
int EVR_get_output_34(unsigned char* out);
int EVR_get_ERP2(unsigned char* out);

int EVR_set_stereo_mono_12(uint32_t value);
int EVR_set_stereo_mono_34(uint32_t value);
int EVR_set_output_12(uint32_t value);
int EVR_set_output_34(uint32_t value);
int EVR_set_ERP2(uint32_t value);
int EVR_set_audio_input_onoff_1(uint32_t value);
int EVR_set_audio_input_onoff_2(uint32_t value);
int EVR_set_audio_input_onoff_3(uint32_t value);
int EVR_set_audio_input_onoff_4(uint32_t value);

int EVR_set_sample(uint32_t* rate);
int EVR_get_sample(void* unused);
int NAH_sample(void* unused);

}  // extern "C"
