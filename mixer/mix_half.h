// The mix of one buffer half: device inputs, the client's outputs and the
// virtual devices' playback in; device outputs (one buffer switch late), the
// client's inputs and the virtual devices' record streams out.
#pragma once

#include <cstdint>

#include "mixer/mix_routines.h"
#include "mixer/mix_switches.h"

constexpr int kMixMaxSamples = 4096;
constexpr int kStagingBytes = 16384;

// Work buffers, staging and the faders' current gains; allocated once.
struct MixState {
  alignas(16) int32_t X1[kMixMaxSamples], X2[kMixMaxSamples], X3[kMixMaxSamples], X4[kMixMaxSamples];
  alignas(16) int32_t P0[kMixMaxSamples], P1[kMixMaxSamples], Q0[kMixMaxSamples], Q1[kMixMaxSamples];
  alignas(16) int32_t M0[kMixMaxSamples], M1[kMixMaxSamples];
  // Packed 24-bit device outputs 1 to 4, kept from one buffer switch to the next.
  alignas(16) uint8_t output_staging[4][kStagingBytes];
  int32_t m_gain_in[2] = {kFaderUnity, kFaderUnity};
  int32_t m_gain_play[2] = {kFaderUnity, kFaderUnity};
  int32_t m_gain_rec[4] = {kFaderUnity, kFaderUnity, kFaderUnity, kFaderUnity};
};

// The buffers of one half: a null pointer is a channel or stream that is not there.
struct MixIo {
  uint8_t* device_in[4] = {};       // packed 24-bit, N x 3 bytes
  uint8_t* device_out[4] = {};
  const int32_t* client_out[4] = {};  // the client's half 1 - h (what it wrote last time)
  int32_t* client_in[4] = {};         // the client's half h
  const int16_t* play[2][2] = {};     // virtual device, channel
  int16_t* rec[2][2] = {};
};

void mix_half(MixState& st, const MixSwitches& sw, const MixIo& io, int n, const MixRoutines& r);
void clear_output_staging(MixState& st);
// The current gains start at their targets.
void reset_gains(MixState& st, const MixSwitches& sw);
