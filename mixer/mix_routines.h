// The sample routines of the mix, as a table: the scalar reference and the
// vectorised forms (SSE2, with the SSE4.1 clip), which give the same results
// bit for bit. N is a multiple of four; a routine given a null pointer does
// nothing.
#pragma once

#include <cstddef>
#include <cstdint>

struct MixRoutines {
  // Packed 3-byte little-endian samples to sign-extended i32.
  void (*unpack_int24)(int32_t* dst, const uint8_t* src, int n);
  // i32 to 3 bytes little-endian (the low 24 bits).
  void (*pack_int24)(uint8_t* dst, const int32_t* src, int n);
  // 16-bit samples to i32 x 256.
  void (*widen_int16)(int32_t* dst, const int16_t* src, int n);
  // (i32 >> 8) to 16 bits with signed saturation.
  void (*pack_int16_saturate)(int16_t* dst, const int32_t* src, int n);
  void (*shift_left8_copy)(int32_t* dst, const int32_t* src, int n);
  // Arithmetic.
  void (*shift_right8_copy)(int32_t* dst, const int32_t* src, int n);
  void (*mix_add)(int32_t* dst, const int32_t* src, int n);
  // Both buffers become their sum.
  void (*mix_mono_sum)(int32_t* a, int32_t* b, int n);
  // Clamped to -8388608 .. 8388607.
  void (*clip_int24)(int32_t* x, int n);
  // x = (x * g) with 32-bit wrap-around (the caller shifts), samples [from, to).
  void (*multiply)(int32_t* x, int from, int to, int32_t g);
  // x >>= 6, arithmetic: the end of the fader's multiply.
  void (*shift_right6)(int32_t* x, int n);
};

extern const MixRoutines kScalarRoutines;
extern const MixRoutines kSse2Routines;  // the clip without SSE4.1
extern const MixRoutines kSse41Routines; // the clip with the SSE4.1 minimum and maximum

// cpuid function 1, ecx bit 19.
bool cpu_has_sse41();
// The vectorised table for this processor, or with `force_sse2` the SSE2-only clip.
const MixRoutines& vector_routines(bool force_sse2 = false);

// Copies when both pointers are present.
void copy_if_both(void* dst, const void* src, size_t bytes);

// The fader: the gain moves toward `target` by at most one step per
// 128-sample block, and only at a zero crossing; then x = (x * g) >> 6.
void apply_gain_ramp(const MixRoutines& r, int32_t* x, int32_t target, int32_t* current, int n);
