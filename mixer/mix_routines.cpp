/*
 * Does the mix's sample arithmetic in two forms, plain loops and SSE2 loops, gathered into tables
 * that a caller picks from, and builds the fader on such a table. Samples are mostly 24-bit values
 * held in 32-bit integers; sums and products wrap in both forms, which keeps the tables
 * interchangeable. Most vector loops step by four without a tail and would write past n if it were
 * not a multiple of four, while unpack, pack and multiply finish in scalar code.
 */
#include "mixer/mix_routines.h"

#include <cpuid.h>
#include <emmintrin.h>
#include <smmintrin.h>

#include <cstring>

namespace {

constexpr int32_t kMax24 = 8388607;
constexpr int32_t kMin24 = -8388608;

// ----------------------------------------------------------------- scalar

void s_unpack_int24(int32_t* d, const uint8_t* s, int n) {
  if (!d || !s) return;
  for (int i = 0; i < n; ++i, s += 3) {
    uint32_t v = static_cast<uint32_t>(s[0]) | (static_cast<uint32_t>(s[1]) << 8) | (static_cast<uint32_t>(s[2]) << 16);
    // Moves the sign bit up to bit 31 and lets the arithmetic shift spread it: bytes FF FF FF give
    // 0x00FFFFFF, then 0xFFFFFF00, then -1.
    d[i] = static_cast<int32_t>(v << 8) >> 8;
  }
}

void s_pack_int24(uint8_t* d, const int32_t* s, int n) {
  if (!d || !s) return;
  for (int i = 0; i < n; ++i, d += 3) {
    uint32_t v = static_cast<uint32_t>(s[i]);
    d[0] = static_cast<uint8_t>(v);
    d[1] = static_cast<uint8_t>(v >> 8);
    d[2] = static_cast<uint8_t>(v >> 16);
  }
}

void s_widen_int16(int32_t* d, const int16_t* s, int n) {
  if (!d || !s) return;
  for (int i = 0; i < n; ++i) d[i] = static_cast<int32_t>(s[i]) * 256;
}

void s_pack_int16_saturate(int16_t* d, const int32_t* s, int n) {
  if (!d || !s) return;
  for (int i = 0; i < n; ++i) {
    // The shift rounds down, so -1 stays -1. 8388607 becomes 32767, and only values beyond 24 bits
    // need the saturation.
    int32_t v = s[i] >> 8;
    d[i] = static_cast<int16_t>(v > 32767 ? 32767 : v < -32768 ? -32768 : v);
  }
}

void s_shift_left8_copy(int32_t* d, const int32_t* s, int n) {
  if (!d || !s) return;
  for (int i = 0; i < n; ++i) d[i] = static_cast<int32_t>(static_cast<uint32_t>(s[i]) << 8);
}

void s_shift_right8_copy(int32_t* d, const int32_t* s, int n) {
  if (!d || !s) return;
  for (int i = 0; i < n; ++i) d[i] = s[i] >> 8;
}

void s_mix_add(int32_t* d, const int32_t* s, int n) {
  if (!d || !s) return;
  for (int i = 0; i < n; ++i) d[i] = static_cast<int32_t>(static_cast<uint32_t>(d[i]) + static_cast<uint32_t>(s[i]));
}

void s_mix_mono_sum(int32_t* a, int32_t* b, int n) {
  if (!a || !b) return;
  for (int i = 0; i < n; ++i) a[i] = b[i] = static_cast<int32_t>(static_cast<uint32_t>(a[i]) + static_cast<uint32_t>(b[i]));
}

void s_clip_int24(int32_t* x, int n) {
  if (!x) return;
  for (int i = 0; i < n; ++i) x[i] = x[i] > kMax24 ? kMax24 : x[i] < kMin24 ? kMin24 : x[i];
}

void s_multiply(int32_t* x, int from, int to, int32_t g) {
  for (int i = from; i < to; ++i) x[i] = static_cast<int32_t>(static_cast<uint32_t>(x[i]) * static_cast<uint32_t>(g));
}

void s_shift_right6(int32_t* x, int n) {
  for (int i = 0; i < n; ++i) x[i] >>= 6;
}

// ----------------------------------------------------------------- SSE2

inline __m128i load(const int32_t* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); }
inline void store(int32_t* p, __m128i v) { _mm_storeu_si128(reinterpret_cast<__m128i*>(p), v); }

// Reads one byte past the 3-byte sample; the caller shifts that byte out.
inline int32_t load24(const uint8_t* p) {
  int32_t v;
  std::memcpy(&v, p, 4);
  return v;
}

void v_unpack_int24(int32_t* d, const uint8_t* s, int n) {
  if (!d || !s) return;
  int i = 0;
  // Four 4-byte loads a group; the last group reads within its own 12 bytes.
  for (; i + 4 < n; i += 4, s += 12) {
    __m128i v = _mm_set_epi32(load24(s + 9), load24(s + 6), load24(s + 3), load24(s));
    store(d + i, _mm_srai_epi32(_mm_slli_epi32(v, 8), 8));
  }
  // The strict bound above leaves the last samples to this call: with n = 8, one vector group
  // reads bytes 0 to 12, and bytes 12 to 23 are read singly.
  s_unpack_int24(d + i, s, n - i);
}

void v_pack_int24(uint8_t* d, const int32_t* s, int n) {
  if (!d || !s) return;
  int i = 0;
  const __m128i low24 = _mm_set1_epi32(0x00FFFFFF);
  alignas(16) uint32_t lanes[4];
  // Each 4-byte store's top byte is overwritten by the next sample; the last
  // group is written byte by byte so nothing lands past the buffer.
  for (; i + 4 < n; i += 4, d += 12) {
    _mm_store_si128(reinterpret_cast<__m128i*>(lanes), _mm_and_si128(load(s + i), low24));
    std::memcpy(d, &lanes[0], 4);
    std::memcpy(d + 3, &lanes[1], 4);
    std::memcpy(d + 6, &lanes[2], 4);
    std::memcpy(d + 9, &lanes[3], 4);
  }
  s_pack_int24(d, s + i, n - i);
}

void v_widen_int16(int32_t* d, const int16_t* s, int n) {
  if (!d || !s) return;
  for (int i = 0; i < n; i += 4) {
    __m128i v = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(s + i));
    // Each sample is doubled into both halves of a lane, so the arithmetic shift by 16 leaves it
    // sign-extended.
    v = _mm_srai_epi32(_mm_unpacklo_epi16(v, v), 16);
    store(d + i, _mm_slli_epi32(v, 8));
  }
}

void v_pack_int16_saturate(int16_t* d, const int32_t* s, int n) {
  if (!d || !s) return;
  for (int i = 0; i < n; i += 4) {
    // The zero half is never stored, since storel writes just the 8 bytes of four samples.
    __m128i v = _mm_packs_epi32(_mm_srai_epi32(load(s + i), 8), _mm_setzero_si128());
    _mm_storel_epi64(reinterpret_cast<__m128i*>(d + i), v);
  }
}

void v_shift_left8_copy(int32_t* d, const int32_t* s, int n) {
  if (!d || !s) return;
  for (int i = 0; i < n; i += 4) store(d + i, _mm_slli_epi32(load(s + i), 8));
}

void v_shift_right8_copy(int32_t* d, const int32_t* s, int n) {
  if (!d || !s) return;
  for (int i = 0; i < n; i += 4) store(d + i, _mm_srai_epi32(load(s + i), 8));
}

void v_mix_add(int32_t* d, const int32_t* s, int n) {
  if (!d || !s) return;
  for (int i = 0; i < n; i += 4) store(d + i, _mm_add_epi32(load(d + i), load(s + i)));
}

void v_mix_mono_sum(int32_t* a, int32_t* b, int n) {
  if (!a || !b) return;
  for (int i = 0; i < n; i += 4) {
    __m128i sum = _mm_add_epi32(load(a + i), load(b + i));
    store(a + i, sum);
    store(b + i, sum);
  }
}

void v_clip_int24_sse2(int32_t* x, int n) {
  if (!x) return;
  const __m128i hi = _mm_set1_epi32(kMax24), lo = _mm_set1_epi32(kMin24);
  for (int i = 0; i < n; i += 4) {
    __m128i v = load(x + i);
    __m128i over = _mm_cmpgt_epi32(v, hi);
    // SSE2 has no signed 32-bit minimum, so the all-ones mask picks the limit where the value
    // exceeds it and the value elsewhere.
    v = _mm_or_si128(_mm_and_si128(over, hi), _mm_andnot_si128(over, v));
    __m128i under = _mm_cmplt_epi32(v, lo);
    v = _mm_or_si128(_mm_and_si128(under, lo), _mm_andnot_si128(under, v));
    store(x + i, v);
  }
}

// The attribute allows SSE4.1 instructions in this one function, so it must not run on a processor
// without them.
__attribute__((target("sse4.1"))) void v_clip_int24_sse41(int32_t* x, int n) {
  if (!x) return;
  const __m128i hi = _mm_set1_epi32(kMax24), lo = _mm_set1_epi32(kMin24);
  for (int i = 0; i < n; i += 4) store(x + i, _mm_max_epi32(_mm_min_epi32(load(x + i), hi), lo));
}

// The low 32 bits of each product, from the even and the odd lanes.
inline __m128i mul_lo32(__m128i a, __m128i g) {
  // This multiplies lanes 0 and 2 as unsigned numbers to 64 bits; the low 32 bits are the same for
  // signed factors.
  __m128i even = _mm_mul_epu32(a, g);
  __m128i odd = _mm_mul_epu32(_mm_srli_epi64(a, 32), g);
  // Each shuffle gathers two low halves, and the interleave restores the order 0, 1, 2, 3.
  return _mm_unpacklo_epi32(_mm_shuffle_epi32(even, _MM_SHUFFLE(0, 0, 2, 0)),
                            _mm_shuffle_epi32(odd, _MM_SHUFFLE(0, 0, 2, 0)));
}

void v_multiply(int32_t* x, int from, int to, int32_t g) {
  // The ends must be exact, because the ramp puts different gains on either side of a split. From
  // 130 to 256, samples 130 and 131 go singly and 132 to 255 in fours.
  int i = from;
  for (; i < to && (i & 3); ++i) x[i] = static_cast<int32_t>(static_cast<uint32_t>(x[i]) * static_cast<uint32_t>(g));
  const __m128i gain = _mm_set1_epi32(g);
  for (; i + 4 <= to; i += 4) store(x + i, mul_lo32(load(x + i), gain));
  s_multiply(x, i, to, g);
}

void v_shift_right6(int32_t* x, int n) {
  for (int i = 0; i < n; i += 4) store(x + i, _mm_srai_epi32(load(x + i), 6));
}

}  // namespace

// Entries are positional and have to follow the field order of MixRoutines; several share a type,
// so a swap would still compile.
const MixRoutines kScalarRoutines = {s_unpack_int24,     s_pack_int24,  s_widen_int16,  s_pack_int16_saturate,
                                     s_shift_left8_copy, s_shift_right8_copy, s_mix_add, s_mix_mono_sum,
                                     s_clip_int24,       s_multiply,          s_shift_right6};
const MixRoutines kSse2Routines = {v_unpack_int24,     v_pack_int24,        v_widen_int16, v_pack_int16_saturate,
                                   v_shift_left8_copy, v_shift_right8_copy, v_mix_add,     v_mix_mono_sum,
                                   v_clip_int24_sse2,  v_multiply,          v_shift_right6};
const MixRoutines kSse41Routines = {v_unpack_int24,     v_pack_int24,        v_widen_int16, v_pack_int16_saturate,
                                    v_shift_left8_copy, v_shift_right8_copy, v_mix_add,     v_mix_mono_sum,
                                    v_clip_int24_sse41, v_multiply,          v_shift_right6};

bool cpu_has_sse41() {
  unsigned a = 0, b = 0, c = 0, d = 0;
  // A processor that does not offer function 1 counts as having no SSE4.1.
  if (!__get_cpuid(1, &a, &b, &c, &d)) return false;
  return (c & (1u << 19)) != 0;
}

const MixRoutines& vector_routines(bool force_sse2) {
  static const bool sse41 = cpu_has_sse41();
  return sse41 && !force_sse2 ? kSse41Routines : kSse2Routines;
}

void copy_if_both(void* dst, const void* src, size_t bytes) {
  if (dst && src) std::memcpy(dst, src, bytes);
}

// With n = 384, gain 64, target 62 and sign changes at 10 and 130, samples 0 to 9 get 64, 10 to
// 129 get 63 and the rest 62.
void apply_gain_ramp(const MixRoutines& r, int32_t* x, int32_t target, int32_t* current, int n) {
  if (!x || !current) return;
  int i = 0;
  while (i < n) {
    const int32_t g = *current;
    const int block_end = (i / 128 + 1) * 128 < n ? (i / 128 + 1) * 128 : n;
    // Even unity has to multiply, since the final shift divides the whole buffer by 64: x * 64 >>
    // 6 gives x back.
    if (target == g) {
      r.multiply(x, i, block_end, g);
      i = block_end;
      continue;
    }
    const int32_t next = g < target ? g + 1 : g - 1;
    *current = next;
    // Zero counts with the negatives. The search may run past the block: with n = 512 and a first
    // crossing at 300, samples 0 to 299 keep the old gain and 300 to 383 get the next.
    const bool positive = x[i] > 0;
    int j = i;
    while (j < n && (x[j] > 0) == positive) ++j;
    r.multiply(x, i, j, g);
    if (j == n) break;  // no crossing: the old gain to the end, past block ends
    const int end = (j / 128 + 1) * 128 < n ? (j / 128 + 1) * 128 : n;
    r.multiply(x, j, end, next);
    i = end;
  }
  // A 24-bit sample's product fits in 32 bits up to a gain of 256, where -8388608 gives exactly
  // the minimum; larger gains can wrap before this shift.
  r.shift_right6(x, n);  // after the whole buffer
}
