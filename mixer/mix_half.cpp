/*
 * Mixes one buffer half through a fixed chain of table routines that work in place on the buffers
 * of MixState. X1 and X2 end as the recorded broadcast mix, M0 and M1 as the monitor mix for
 * device outputs 1 and 2, and X3 and X4 feed outputs 3 and 4. The packed result waits in
 * output_staging for the next call and the current gains carry over too, so calls sharing a
 * MixState must not overlap.
 */
#include "mixer/mix_half.h"

#include <cstring>

namespace {

// Leaves headroom for a mono sum: 64 becomes 448 / 10 = 44, so two equal full-scale channels add
// up to 88/64 of full scale instead of 128/64.
int32_t seven_tenths_unless(bool keep, int32_t target) { return keep ? target : target * 7 / 10; }

void silence(int32_t* x, int n) { std::memset(x, 0, sizeof(int32_t) * static_cast<size_t>(n)); }

// Playback of a stream that is not there is silence.
void widen_or_silence(const MixRoutines& r, int32_t* x, const int16_t* src, int n) {
  if (src) r.widen_int16(x, src, n);
  else silence(x, n);
}

}  // namespace

void mix_half(MixState& st, const MixSwitches& sw, const MixIo& io, int n, const MixRoutines& r) {
  // The vector routines step by four, and the work buffers hold kMixMaxSamples; other lengths
  // leave outputs and staging untouched.
  if (n <= 0 || n > kMixMaxSamples || (n & 3)) return;
  const size_t bytes = static_cast<size_t>(n) * 3;
  int32_t* const X[4] = {st.X1, st.X2, st.X3, st.X4};
  const bool mono_in = sw.m_mixer_f_mono.load(std::memory_order_relaxed) == 0;
  const bool stereo_out = sw.m_mixer_f_stereo_output.load(std::memory_order_relaxed) != 0;

  // The device outputs are one buffer switch late; the staging keeps the inputs.
  for (int k = 0; k < 4; ++k) copy_if_both(io.device_out[k], st.output_staging[k], bytes);
  // The last call's outputs must have left the staging by now, because the inputs overwrite it.
  for (int k = 0; k < 4; ++k) {
    copy_if_both(st.output_staging[k], io.device_in[k], bytes);
    r.unpack_int24(X[k], st.output_staging[k], n);
  }

  // Input fader; mono inputs are summed at 7/10 of the fader.
  apply_gain_ramp(r, st.X1, seven_tenths_unless(!mono_in, sw.m_vasio_feder_device_input_0), &st.m_gain_in[0], n);
  apply_gain_ramp(r, st.X2, seven_tenths_unless(!mono_in, sw.m_vasio_feder_device_input_1), &st.m_gain_in[1], n);
  if (mono_in) r.mix_mono_sum(st.X1, st.X2, n);
  // Without the clip, the shift by 8 below would turn 8388608 into the most negative 32-bit value.
  r.clip_int24(st.X1, n);
  r.clip_int24(st.X2, n);

  for (int k = 0; k < 4; ++k) r.shift_left8_copy(io.client_in[k], X[k], n);
  if (sw.m_mixer_f_bypass.load(std::memory_order_relaxed)) {
    r.shift_right8_copy(st.X1, io.client_out[0], n);
    r.shift_right8_copy(st.X2, io.client_out[1], n);
  }
  r.shift_right8_copy(st.X3, io.client_out[2], n);
  r.shift_right8_copy(st.X4, io.client_out[3], n);

  widen_or_silence(r, st.P0, io.play[0][0], n);
  widen_or_silence(r, st.P1, io.play[0][1], n);
  apply_gain_ramp(r, st.P0, sw.m_mixer_feder_pc_audio_out[0], &st.m_gain_play[0], n);
  apply_gain_ramp(r, st.P1, sw.m_mixer_feder_pc_audio_out[1], &st.m_gain_play[1], n);
  widen_or_silence(r, st.Q0, io.play[1][0], n);
  widen_or_silence(r, st.Q1, io.play[1][1], n);

  if (sw.m_mixer_f_micmonitoring.load(std::memory_order_relaxed)) {
    std::memcpy(st.M0, st.X1, sizeof(int32_t) * static_cast<size_t>(n));
    std::memcpy(st.M1, st.X2, sizeof(int32_t) * static_cast<size_t>(n));
  } else {
    silence(st.M0, n);
    silence(st.M1, n);
  }
  if (sw.m_mixer_f_daw.load(std::memory_order_relaxed)) {
    r.mix_add(st.X1, st.P0, n);
    r.mix_add(st.X2, st.P1, n);
  }
  r.mix_add(st.M0, st.P0, n);
  r.mix_add(st.M1, st.P1, n);

  // Rec fader over the broadcast mix and the monitor mix.
  const int32_t r0 = seven_tenths_unless(stereo_out, sw.m_mixer_feder_broadcast_volume[0]);
  const int32_t r1 = seven_tenths_unless(stereo_out, sw.m_mixer_feder_broadcast_volume[1]);
  apply_gain_ramp(r, st.X1, r0, &st.m_gain_rec[0], n);
  apply_gain_ramp(r, st.X2, r1, &st.m_gain_rec[1], n);
  // The monitor pair keeps its own current gains, since each ramp steps where its own signal
  // crosses zero.
  apply_gain_ramp(r, st.M0, r0, &st.m_gain_rec[2], n);
  apply_gain_ramp(r, st.M1, r1, &st.m_gain_rec[3], n);
  if (!stereo_out) {
    r.mix_mono_sum(st.X1, st.X2, n);
    r.mix_mono_sum(st.M0, st.M1, n);
  }
  r.clip_int24(st.X1, n);
  r.clip_int24(st.X2, n);
  for (int d = 0; d < 2; ++d) {
    r.pack_int16_saturate(io.rec[d][0], st.X1, n);
    r.pack_int16_saturate(io.rec[d][1], st.X2, n);
  }

  // Q has no fader and joins just the monitor mix, so it is heard but not recorded.
  r.mix_add(st.M0, st.Q0, n);
  r.mix_add(st.M1, st.Q1, n);
  // pack_int24 keeps the low 24 bits without saturating: an unclipped 8388608 would come out as
  // -8388608.
  r.clip_int24(st.M0, n);
  r.clip_int24(st.M1, n);
  r.pack_int24(st.output_staging[0], st.M0, n);
  r.pack_int24(st.output_staging[1], st.M1, n);
  r.pack_int24(st.output_staging[2], st.X3, n);
  r.pack_int24(st.output_staging[3], st.X4, n);
}

void clear_output_staging(MixState& st) { std::memset(st.output_staging, 0, sizeof st.output_staging); }

// Call it while no mix runs on this state, because mix_half steps the same plain integers.
void reset_gains(MixState& st, const MixSwitches& sw) {
  st.m_gain_in[0] = sw.m_vasio_feder_device_input_0;
  st.m_gain_in[1] = sw.m_vasio_feder_device_input_1;
  st.m_gain_play[0] = sw.m_mixer_feder_pc_audio_out[0];
  st.m_gain_play[1] = sw.m_mixer_feder_pc_audio_out[1];
  st.m_gain_rec[0] = st.m_gain_rec[2] = sw.m_mixer_feder_broadcast_volume[0];
  st.m_gain_rec[1] = st.m_gain_rec[3] = sw.m_mixer_feder_broadcast_volume[1];
}
