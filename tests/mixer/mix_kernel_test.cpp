// The mix of one buffer half: the vectorised routines equal the scalar
// reference bit for bit (per routine, per fader ramp and for the whole mix,
// over sizes, switch combinations and both clip paths), and the mix does what
// its routing says on the cases that matter.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <random>
#include <vector>

#include "mixer/mix_half.h"
#include "mixer/mix_routines.h"

namespace {

// Checks the mixer from small to large: single routines, then the gain ramp, then mix_half() as a
// whole. The vector tables in kVector run on the same input as kScalarRoutines and must match it
// exactly, while separate tests pin the scalar results and the routing to worked numbers. Rig
// holds the buffers and the MixState of one mixer. That state carries the output staging and the
// current gains from one half to the next, so the whole-mix tests call mix_half() repeatedly on
// one Rig and expect the device output one call late.
struct Table {
  const char* name;
  const MixRoutines* r;
};
// Both tables are called directly, with no processor check here, so the machine that runs the
// tests must support SSE4.1.
const Table kVector[] = {{"sse2", &kSse2Routines}, {"sse4.1", &kSse41Routines}};

// The fixed seed makes a full run repeatable. The generator is shared, so a test's values depend
// on which tests drew from it before.
std::mt19937 g_rng(20261231);

// Random samples with the extremes mixed in.
std::vector<int32_t> samples(int n, int32_t lo, int32_t hi) {
  // Three picks in ten give lo, hi or 0, and the rest are uniform. Uniform draws alone would
  // hardly ever hit the limits where saturation and sign handling matter.
  std::uniform_int_distribution<int32_t> d(lo, hi), pick(0, 9);
  // The eight spare elements leave room for a start offset and hold known values that a write past
  // the end would change.
  std::vector<int32_t> v(static_cast<size_t>(n) + 8);
  for (int32_t& x : v) {
    int p = pick(g_rng);
    x = p == 0 ? lo : p == 1 ? hi : p == 2 ? 0 : d(g_rng);
  }
  return v;
}

std::vector<uint8_t> bytes(size_t n) {
  std::uniform_int_distribution<int> d(0, 255);
  std::vector<uint8_t> v(n + 16);
  for (uint8_t& b : v) b = static_cast<uint8_t>(d(g_rng));
  return v;
}

// The lengths are all multiples of 4, the granularity at which the routines are exercised
// throughout these tests.
TEST(MixRoutines, VectorFormsEqualTheScalarReferenceForEverySize) {
  const int32_t kMin = INT32_MIN, kMax = INT32_MAX;
  // The start offset alternates with the size: n = 4 starts at element 1, n = 8 at element 0, n =
  // 12 at element 1 again.
  for (int n = 4; n <= 4096; n += 4) {
    // Offsets of one element: device and client buffers need not be aligned.
    const int off = (n / 4) % 2;
    std::vector<int32_t> wide = samples(n, kMin, kMax), mixed = samples(n, -(1 << 26), 1 << 26);
    std::vector<uint8_t> packed = bytes(static_cast<size_t>(n) * 3);
    std::vector<int16_t> pcm(static_cast<size_t>(n) + 8);
    // Taking the upper 16 bits carries the extremes over: INT32_MIN becomes -32768 and INT32_MAX
    // becomes 32767.
    for (size_t i = 0; i < pcm.size(); ++i) pcm[i] = static_cast<int16_t>(wide[i] >> 16);
    for (const Table& t : kVector) {
      const MixRoutines& v = *t.r;
      const MixRoutines& s = kScalarRoutines;
      // Runs one operation with both tables on equal copies and compares the entire vectors,
      // including the element before the offset and the spare ones at the end. That catches a
      // stray write or a changed source as well as a wrong result.
      auto same32 = [&](auto op, const char* what) {
        std::vector<int32_t> a(wide), b(wide), c(mixed), d(mixed);
        op(s, a.data() + off, c.data() + off);
        op(v, b.data() + off, d.data() + off);
        ASSERT_EQ(a, b) << what << " " << t.name << " n=" << n;
        ASSERT_EQ(c, d) << what << " " << t.name << " n=" << n;
      };
      same32([&](const MixRoutines& r, int32_t* x, int32_t* y) { r.shift_left8_copy(x, y, n); }, "shift_left8");
      same32([&](const MixRoutines& r, int32_t* x, int32_t* y) { r.shift_right8_copy(x, y, n); }, "shift_right8");
      same32([&](const MixRoutines& r, int32_t* x, int32_t* y) { r.mix_add(x, y, n); }, "mix_add");
      same32([&](const MixRoutines& r, int32_t* x, int32_t* y) { r.mix_mono_sum(x, y, n); }, "mix_mono_sum");
      same32([&](const MixRoutines& r, int32_t* x, int32_t* y) { r.clip_int24(x, n), r.clip_int24(y, n); }, "clip");
      // The bounds 1 and n - 1 are never multiples of 4, so the vector form of multiply has to
      // cope with samples outside whole groups of four.
      same32([&](const MixRoutines& r, int32_t* x, int32_t* y) { r.multiply(x, 1, n - 1, 37), r.shift_right6(y, n); },
             "multiply");
      // The offset here is one byte, not one sample, so the packed source starts at an odd
      // position within its 3-byte data.
      same32([&](const MixRoutines& r, int32_t* x, int32_t*) { r.unpack_int24(x, packed.data() + off, n); },
             "unpack_int24");
      same32([&](const MixRoutines& r, int32_t* x, int32_t*) { r.widen_int16(x, pcm.data() + off, n); },
             "widen_int16");
      // The pack routines write bytes or 16-bit values, which same32 cannot hold. The targets
      // start out filled with equal data, so bytes touched beyond the n samples would differ.
      std::vector<uint8_t> pa(packed), pb(packed);
      s.pack_int24(pa.data() + off, wide.data(), n);
      v.pack_int24(pb.data() + off, wide.data(), n);
      ASSERT_EQ(pa, pb) << "pack_int24 " << t.name << " n=" << n;
      std::vector<int16_t> qa(pcm), qb(pcm);
      s.pack_int16_saturate(qa.data() + off, wide.data(), n);
      v.pack_int16_saturate(qb.data() + off, wide.data(), n);
      ASSERT_EQ(qa, qb) << "pack_int16_saturate " << t.name << " n=" << n;
    }
  }
}

TEST(MixRoutines, TheReferenceRoutinesDoWhatTheirNamesSay) {
  // Samples are three bytes, lowest first: FF FF 7F is 0x7FFFFF = 8388607, and 00 00 80 is the
  // negative limit -8388608.
  const uint8_t packed[12] = {0xFF, 0xFF, 0x7F, 0x00, 0x00, 0x80, 0x01, 0x00, 0x00, 0xFF, 0xFF, 0xFF};
  int32_t x[4];
  kScalarRoutines.unpack_int24(x, packed, 4);
  EXPECT_EQ(std::vector<int32_t>(x, x + 4), (std::vector<int32_t>{8388607, -8388608, 1, -1}));
  int32_t big[4] = {9000000, -9000000, 8388607, -8388608};
  kScalarRoutines.clip_int24(big, 4);
  EXPECT_EQ(std::vector<int32_t>(big, big + 4), (std::vector<int32_t>{8388607, -8388608, 8388607, -8388608}));
  // The value is shifted right by 8 and then saturated: 0x7FFFFF00 becomes 8388607 and is cut to
  // 32767. The shift rounds down, so -0x101 = -257 gives -2, not -1.
  int32_t wide[4] = {0x7FFFFF00, -0x7FFFFF00, 0x100, -0x101};
  int16_t pcm[4];
  kScalarRoutines.pack_int16_saturate(pcm, wide, 4);
  EXPECT_EQ(std::vector<int16_t>(pcm, pcm + 4), (std::vector<int16_t>{32767, -32768, 1, -2}));
  // Widening multiplies by 256, so the positive limit becomes 32767 * 256 = 8388352 and not the
  // full 8388607.
  int16_t in16[4] = {-32768, 32767, 1, -1};
  kScalarRoutines.widen_int16(x, in16, 4);
  EXPECT_EQ(std::vector<int32_t>(x, x + 4), (std::vector<int32_t>{-8388608, 8388352, 256, -256}));
  // Null pointers do nothing.
  kScalarRoutines.mix_add(nullptr, x, 4);
  kSse2Routines.shift_left8_copy(x, nullptr, 4);
  copy_if_both(nullptr, x, 16);
}

TEST(GainRamp, VectorEqualsScalarWithAndWithoutZeroCrossings) {
  struct Case {
    const char* name;
    bool sine;
    int32_t target, current;
  };
  // Gains are in 64ths, so 64 is unity and 80 amplifies. The cases cover no movement, a single
  // step, and long ramps in both directions.
  const Case cases[] = {{"at target", true, 40, 40},   {"down on a sine", true, 0, 64},
                        {"up on a sine", true, 64, 0}, {"down on a constant", false, 0, 64},
                        {"up by one", true, 11, 10},   {"above unity", true, 80, 64}};
  for (const Case& c : cases) {
    for (int n = 4; n <= 4096; n += 4) {
      std::vector<int32_t> x(static_cast<size_t>(n));
      // The sine has a period of about 126 samples and so crosses zero roughly every 63. Adding n
      // shifts its phase, which puts the crossings at different places for each size. The constant
      // never crosses.
      for (int i = 0; i < n; ++i) x[i] = c.sine ? static_cast<int32_t>(4000000 * std::sin(i * 0.05 + n)) : 1000000;
      for (const Table& t : kVector) {
        // The ramp works in place and also moves the current gain, so each form needs its own copy
        // of both.
        std::vector<int32_t> a(x), b(x);
        int32_t ga = c.current, gb = c.current;
        apply_gain_ramp(kScalarRoutines, a.data(), c.target, &ga, n);
        apply_gain_ramp(*t.r, b.data(), c.target, &gb, n);
        ASSERT_EQ(a, b) << c.name << " " << t.name << " n=" << n;
        ASSERT_EQ(ga, gb) << c.name << " n=" << n;
      }
    }
  }
}

TEST(GainRamp, AGainMovesOneStepABlockAndOnlyAtAZeroCrossing) {
  // A constant positive input never crosses: the half keeps its starting gain
  // and the current gain falls by one a half.
  std::vector<int32_t> x(512, 6400);
  // 6400 is 64 * 100, so a gain g gives exactly g * 100 and no rounding blurs the expected values.
  int32_t g = 64;
  apply_gain_ramp(kScalarRoutines, x.data(), 0, &g, 512);
  EXPECT_EQ(g, 63);
  for (int32_t v : x) ASSERT_EQ(v, 6400);
  x.assign(512, 6400);
  apply_gain_ramp(kScalarRoutines, x.data(), 0, &g, 512);
  EXPECT_EQ(g, 62);
  // The half plays at the gain the previous call left, 63, giving 6300, although the gain has
  // already dropped to 62 for the next one.
  for (int32_t v : x) ASSERT_EQ(v, 6400 * 63 / 64);
  // Crossings in every block: one step per 128-sample block, from the crossing on.
  std::vector<int32_t> alt(512);
  for (int i = 0; i < 512; ++i) alt[i] = (i % 2) ? -6400 : 6400;
  g = 64;
  apply_gain_ramp(kScalarRoutines, alt.data(), 0, &g, 512);
  // 512 samples are four blocks of 128, so the gain takes four steps, from 64 to 60.
  EXPECT_EQ(g, 60);
  EXPECT_EQ(alt[0], 6400);               // before the first crossing: the old gain
  EXPECT_EQ(alt[1], -6400 * 63 / 64);    // from the crossing on: the new gain
  EXPECT_EQ(alt[128], 6400 * 63 / 64);   // the next block starts with it
  EXPECT_EQ(alt[129], -6400 * 62 / 64);
}

// ------------------------------------------------------------- the whole mix

struct Rig {
  int n;
  // Staging and current gains live here and persist between mix_half() calls, so a Rig stands for
  // one running mixer and not for a single half.
  std::unique_ptr<MixState> state = std::make_unique<MixState>();
  // Device samples are packed 24-bit, three bytes each. A channel the device lacks keeps an empty
  // vector, which io() turns into a null pointer.
  std::vector<uint8_t> dev_in[4], dev_out[4];
  std::vector<int32_t> client_out[4], client_in[4];
  // The first index is the playback or recording device, the second its left or right channel.
  std::vector<int16_t> play[2][2], rec[2][2];
  explicit Rig(int n_, int device_channels = 4) : n(n_) {
    // The staging starts silent, so the first mix plays zeros to the device.
    std::memset(state->output_staging, 0, sizeof state->output_staging);
    for (int k = 0; k < 4; ++k) {
      if (k < device_channels) {
        dev_in[k].assign(static_cast<size_t>(n) * 3, 0);
        dev_out[k].assign(static_cast<size_t>(n) * 3, 0);
      }
      client_out[k].assign(static_cast<size_t>(n), 0);
      client_in[k].assign(static_cast<size_t>(n), 0);
    }
    for (auto& d : play)
      for (auto& c : d) c.assign(static_cast<size_t>(n), 0);
    for (auto& d : rec)
      for (auto& c : d) c.assign(static_cast<size_t>(n), 0);
  }
  // The pointers refer to the vectors' own storage and become invalid when a vector is
  // reallocated, so the tests build a new MixIo for each call.
  MixIo io() {
    MixIo m;
    for (int k = 0; k < 4; ++k) {
      m.device_in[k] = dev_in[k].empty() ? nullptr : dev_in[k].data();
      m.device_out[k] = dev_out[k].empty() ? nullptr : dev_out[k].data();
      m.client_out[k] = client_out[k].data();
      m.client_in[k] = client_in[k].data();
    }
    for (int d = 0; d < 2; ++d)
      for (int c = 0; c < 2; ++c) m.play[d][c] = play[d][c].data(), m.rec[d][c] = rec[d][c].data();
    return m;
  }
  // Fills the inputs only. Outputs and state keep what earlier halves left, and absent device
  // channels are empty and stay so.
  void randomise() {
    std::uniform_int_distribution<int> b(0, 255);
    std::uniform_int_distribution<int32_t> s(INT32_MIN, INT32_MAX);
    std::uniform_int_distribution<int> p(-32768, 32767);
    for (auto& v : dev_in)
      for (uint8_t& x : v) x = static_cast<uint8_t>(b(g_rng));
    for (auto& v : client_out)
      for (int32_t& x : v) x = s(g_rng);
    for (auto& d : play)
      for (auto& c : d)
        for (int16_t& x : c) x = static_cast<int16_t>(p(g_rng));
  }
  // Copies no output and no state: those must remain the other mixer's own work, or a difference
  // from an earlier half would be hidden.
  void copy_inputs_from(const Rig& o) {
    for (int k = 0; k < 4; ++k) dev_in[k] = o.dev_in[k], client_out[k] = o.client_out[k];
    for (int d = 0; d < 2; ++d)
      for (int c = 0; c < 2; ++c) play[d][c] = o.play[d][c];
  }
  // Staging and gains are compared along with the buffers because an error there would reach the
  // device output only in a later half.
  bool same_outputs(const Rig& o) const {
    for (int k = 0; k < 4; ++k)
      if (dev_out[k] != o.dev_out[k] || client_in[k] != o.client_in[k]) return false;
    for (int d = 0; d < 2; ++d)
      for (int c = 0; c < 2; ++c)
        if (rec[d][c] != o.rec[d][c]) return false;
    return std::memcmp(state->output_staging, o.state->output_staging, sizeof state->output_staging) == 0 &&
           std::memcmp(state->m_gain_rec, o.state->m_gain_rec, sizeof state->m_gain_rec) == 0 &&
           std::memcmp(state->m_gain_in, o.state->m_gain_in, sizeof state->m_gain_in) == 0 &&
           std::memcmp(state->m_gain_play, o.state->m_gain_play, sizeof state->m_gain_play) == 0;
  }
};

// Bit 0 is m_mixer_f_daw and bit 4 is m_mixer_f_micmonitoring, so the values 0 to 31 cover every
// combination of the five switches.
void set_switches(MixSwitches& sw, int bits) {
  sw.m_mixer_f_daw = (bits >> 0) & 1;
  sw.m_mixer_f_bypass = (bits >> 1) & 1;
  sw.m_mixer_f_stereo_output = (bits >> 2) & 1;
  sw.m_mixer_f_mono = (bits >> 3) & 1;
  sw.m_mixer_f_micmonitoring = (bits >> 4) & 1;
}

TEST(Mix, TheVectorisedMixEqualsTheReferenceForEverySwitchCombination) {
  std::uniform_int_distribution<int32_t> fader(0, 64);
  // Sizes such as 60, 252 and 1000 do not divide into whole 128-sample gain blocks, so the last,
  // shorter block is tested too.
  for (int n : {4, 8, 60, 64, 128, 252, 512, 1000, 2048, 4096}) {
    for (int bits = 0; bits < 32; ++bits) {
      for (const Table& t : kVector) {
        for (int channels : {2, 4}) {
          Rig ref(n, channels), vec(n, channels);
          MixSwitches sw;
          set_switches(sw, bits);
          // Several halves are needed, since staged output appears one call later and the gains
          // keep moving toward new fader values.
          for (int half = 0; half < 4; ++half) {
            // Faders move between halves, as the panel moves them.
            sw.m_vasio_feder_device_input_0 = fader(g_rng);
            sw.m_vasio_feder_device_input_1 = fader(g_rng);
            sw.m_mixer_feder_pc_audio_out[0] = fader(g_rng);
            sw.m_mixer_feder_pc_audio_out[1] = fader(g_rng);
            sw.m_mixer_feder_broadcast_volume[0] = fader(g_rng);
            sw.m_mixer_feder_broadcast_volume[1] = fader(g_rng);
            ref.randomise();
            // The copy is made before either mix runs, so both start from identical input.
            vec.copy_inputs_from(ref);
            mix_half(*ref.state, sw, ref.io(), n, kScalarRoutines);
            mix_half(*vec.state, sw, vec.io(), n, *t.r);
            ASSERT_TRUE(ref.same_outputs(vec)) << t.name << " n=" << n << " switches=" << bits << " half=" << half;
          }
        }
      }
    }
  }
}

void fill24(std::vector<uint8_t>& v, int32_t value) {
  // Writes the low byte first; -0x123456 is stored as AA CB ED. The bound keeps an empty or
  // incomplete sample untouched.
  for (size_t i = 0; i + 2 < v.size(); i += 3) {
    v[i] = static_cast<uint8_t>(value);
    v[i + 1] = static_cast<uint8_t>(value >> 8);
    v[i + 2] = static_cast<uint8_t>(value >> 16);
  }
}

int32_t at24(const std::vector<uint8_t>& v, int i) {
  // Assembles the bytes, then moves the sample's sign bit to the top and shifts back to extend it:
  // 0xEDCBAA becomes 0xEDCBAA00 and then -0x123456.
  uint32_t x = v[i * 3] | (v[i * 3 + 1] << 8) | (static_cast<uint32_t>(v[i * 3 + 2]) << 16);
  return static_cast<int32_t>(x << 8) >> 8;
}

// Switches of the plain case: faders at 64, stereo inputs, effect off, stereo
// output, mic monitoring on, loopback off.
void plain(MixSwitches& sw) { set_switches(sw, (1 << 2) | (1 << 3) | (1 << 4)); }

TEST(Mix, InputsComeOutOneSwitchLateAndRecordAt16Bits) {
  const int n = 64;
  Rig rig(n);
  MixSwitches sw;
  plain(sw);
  fill24(rig.dev_in[0], 0x123456);
  fill24(rig.dev_in[1], -0x123456);
  mix_half(*rig.state, sw, rig.io(), n, vector_routines());
  EXPECT_EQ(at24(rig.dev_out[0], 0), 0) << "the first switch plays the empty staging";
  // Recording gets the current half at once, unlike the device output: 0x123456 shifted right by 8
  // is 0x1234.
  EXPECT_EQ(rig.rec[0][0][0], 0x1234);
  EXPECT_EQ(rig.rec[1][1][5], static_cast<int16_t>(-0x1235));  // arithmetic shift of -0x123456
  // The client receives the 24-bit sample in the upper bits of a 32-bit one.
  EXPECT_EQ(rig.client_in[0][3], 0x123456 << 8);
  // A different input for the second half proves that the output below comes from the first.
  fill24(rig.dev_in[0], 7);
  mix_half(*rig.state, sw, rig.io(), n, vector_routines());
  EXPECT_EQ(at24(rig.dev_out[0], 10), 0x123456);
  EXPECT_EQ(at24(rig.dev_out[1], 63), -0x123456);
}

TEST(Mix, StereoOutputOffTakesSevenTenthsAndMakesBothSidesEqual) {
  const int n = 128;
  Rig rig(n);
  MixSwitches sw;
  plain(sw);
  sw.m_mixer_f_stereo_output = 0;
  reset_gains(*rig.state, sw);
  fill24(rig.dev_in[0], 6400);
  fill24(rig.dev_in[1], 0);
  // The Rec gains go from 64 toward 44, one step a half on a constant input.
  for (int h = 0; h < 30; ++h) mix_half(*rig.state, sw, rig.io(), n, kScalarRoutines);
  // Going from 64 to 44 takes 20 halves. The other ten show that the gain stops at its target,
  // which is seven tenths of 64, 44.8, cut to a whole number.
  EXPECT_EQ(rig.state->m_gain_rec[0], 44);
  EXPECT_EQ(rig.rec[0][0], rig.rec[0][1]);
  // Only the left input carries a signal, yet both sides record it: (6400 + 0) * 44 / 64 = 4400,
  // and 4400 >> 8 = 17.
  EXPECT_EQ(rig.rec[0][0][0], static_cast<int16_t>((6400 * 44 / 64) >> 8));
  mix_half(*rig.state, sw, rig.io(), n, kScalarRoutines);
  EXPECT_EQ(at24(rig.dev_out[0], 0), at24(rig.dev_out[1], 0));
  EXPECT_EQ(at24(rig.dev_out[0], 0), 6400 * 44 / 64);
}

TEST(Mix, ATwoChannelDeviceLeavesChannelsThreeAndFourToTheClientsLastOutputs) {
  const int n = 32;
  Rig rig(n, 2);
  MixSwitches sw;
  plain(sw);
  // The low byte of both values is zero, so they survive a conversion to 24 bits and back
  // unchanged.
  std::fill(rig.client_out[2].begin(), rig.client_out[2].end(), 0x111100);
  std::fill(rig.client_out[3].begin(), rig.client_out[3].end(), -0x222200);
  mix_half(*rig.state, sw, rig.io(), n, vector_routines());
  // Clearing output 3 before the second mix separates the two halves: the client still reads
  // 0x111100, so it gets the previous half's output.
  std::fill(rig.client_out[2].begin(), rig.client_out[2].end(), 0);
  mix_half(*rig.state, sw, rig.io(), n, vector_routines());
  EXPECT_EQ(rig.client_in[2][0], 0x111100);
  EXPECT_EQ(rig.client_in[3][n - 1], -0x222200);
}

TEST(Mix, SumsBeyondTwentyFourBitsAreClippedAndEffectAndPlaybackRouteAsGiven) {
  const int n = 16;
  Rig rig(n);
  MixSwitches sw;
  plain(sw);
  sw.m_mixer_f_bypass = 1;  // the client's outputs 1 and 2 replace the inputs
  sw.m_mixer_f_daw = 1;     // loopback: the first device's playback joins the broadcast mix
  // As a 24-bit sample this is 8323072. Adding the playback, 32767 * 256 = 8388352, gives far more
  // than 8388607, so the sum must be clipped.
  std::fill(rig.client_out[0].begin(), rig.client_out[0].end(), 0x7F000000);
  std::fill(rig.client_out[1].begin(), rig.client_out[1].end(), -0x7F000000);
  std::fill(rig.play[0][0].begin(), rig.play[0][0].end(), 32767);
  std::fill(rig.play[0][1].begin(), rig.play[0][1].end(), -32768);
  std::fill(rig.play[1][0].begin(), rig.play[1][0].end(), 100);
  mix_half(*rig.state, sw, rig.io(), n, vector_routines());
  // The client's output alone would record as 32512 and -32512. Reaching the limits shows that the
  // playback was added to both recordings.
  EXPECT_EQ(rig.rec[0][0][0], 32767);
  EXPECT_EQ(rig.rec[1][1][0], -32768);
  mix_half(*rig.state, sw, rig.io(), n, vector_routines());
  EXPECT_EQ(at24(rig.dev_out[0], 0), 8388607);
  EXPECT_EQ(at24(rig.dev_out[1], 0), -8388608);
  // Without mic monitoring only the playback reaches outputs 1 and 2, the
  // second device's without a fader.
  sw.m_mixer_f_micmonitoring = 0;
  std::fill(rig.play[0][0].begin(), rig.play[0][0].end(), 0);
  // The first of these two mixes still plays what was staged under the old switches; the second
  // plays the new routing. The client's loud output is still in its buffers, so 100 * 256 also
  // shows that it no longer gets through.
  mix_half(*rig.state, sw, rig.io(), n, vector_routines());
  mix_half(*rig.state, sw, rig.io(), n, vector_routines());
  EXPECT_EQ(at24(rig.dev_out[0], 3), 100 * 256);
}

}  // namespace
