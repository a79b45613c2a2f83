// The mix of one buffer half at 64 to 2048 samples, vectorised and scalar,
// beside a memcpy of as many bytes as the mix reads (and writes).
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include "mixer/mix_half.h"
#include "tools/bench/bench_support.h"

namespace {

// Times mix_half on made-up samples at doubling sizes and prints the median per routine set beside
// a plain memcpy. Buffers owns the sample storage while its MixIo holds raw pointers into those
// vectors, so it must outlive the mixing calls and its vectors must not be resized after
// construction. Each per_half_ns call builds its own state and buffers, so every routine set
// starts from the same input.
struct Buffers {
  std::vector<uint8_t> dev_in[4], dev_out[4];
  std::vector<int32_t> client_out[4], client_in[4];
  std::vector<int16_t> play[2][2], rec[2][2];
  MixIo io;
  explicit Buffers(int n) {
    for (int k = 0; k < 4; ++k) {
      dev_in[k].assign(static_cast<size_t>(n) * 3, static_cast<uint8_t>(k * 7 + 1));
      dev_out[k].assign(static_cast<size_t>(n) * 3, 0);
      client_out[k].assign(static_cast<size_t>(n), k * 1000);
      client_in[k].assign(static_cast<size_t>(n), 0);
      io.device_in[k] = dev_in[k].data();
      io.device_out[k] = dev_out[k].data();
      io.client_out[k] = client_out[k].data();
      io.client_in[k] = client_in[k].data();
    }
    for (int d = 0; d < 2; ++d)
      for (int c = 0; c < 2; ++c) {
        play[d][c].assign(static_cast<size_t>(n), static_cast<int16_t>(d * 100 + c));
        rec[d][c].assign(static_cast<size_t>(n), 0);
        io.play[d][c] = play[d][c].data();
        io.rec[d][c] = rec[d][c].data();
      }
  }
};

double per_half_ns(int n, const MixRoutines& r, int rounds) {
  // One state serves all rounds, so whatever mix_half keeps in it carries over from one half to
  // the next.
  auto state = std::make_unique<MixState>();
  MixSwitches sw;
  sw.m_mixer_f_daw = 1;
  sw.m_mixer_f_mono = 0;
  Buffers b(n);
  std::vector<double> ns;
  // The fader is at 64 for rounds 0 to 63, at 0 for 64 to 127, and so on; it is set before the
  // clock starts.
  for (int i = 0; i < rounds; ++i) {
    // Moving faders keep the ramps busy.
    sw.m_mixer_feder_broadcast_volume[0] = (i / 64) % 2 ? 0 : 64;
    const int64_t t0 = bench::mono_ns();
    mix_half(*state, sw, b.io, n, r);
    ns.push_back(static_cast<double>(bench::mono_ns() - t0));
  }
  return bench::summarise(ns).median;
}

double memcpy_ns(size_t bytes, int rounds) {
  std::vector<uint8_t> from(bytes, 1), to(bytes);
  std::vector<double> ns;
  for (int i = 0; i < rounds; ++i) {
    const int64_t t0 = bench::mono_ns();
    std::memcpy(to.data(), from.data(), bytes);
    ns.push_back(static_cast<double>(bench::mono_ns() - t0));
    // Feeds a copied byte back into the source outside the timed span, so the copies have a
    // visible use and cannot be dropped as dead work. The modulo keeps both indices in range when
    // rounds exceed bytes.
    from[i % bytes] = to[(i + 1) % bytes];
  }
  return bench::summarise(ns).median;
}

}  // namespace

int main() {
  std::printf("mix of one buffer half (median of 2000), SSE4.1 %s\n", cpu_has_sse41() ? "yes" : "no");
  std::printf("%6s %14s %14s %14s %18s\n", "N", "vector ns", "sse2-clip ns", "scalar ns", "memcpy ns (bytes)");
  // Runs six sizes. The memcpy length is 36 bytes per sample, so 2304 bytes at 64 samples and
  // 73728 at 2048.
  for (int n = 64; n <= 2048; n *= 2) {
    // Device in 4 x 3N, client out 4 x 4N, playback 4 x 2N bytes read.
    const size_t bytes = static_cast<size_t>(n) * (12 + 16 + 8);
    std::printf("%6d %14.0f %14.0f %14.0f %10.0f (%zu)\n", n, per_half_ns(n, vector_routines(), 2000),
                per_half_ns(n, vector_routines(true), 2000), per_half_ns(n, kScalarRoutines, 2000),
                memcpy_ns(bytes, 2000), bytes);
  }
  return 0;
}
