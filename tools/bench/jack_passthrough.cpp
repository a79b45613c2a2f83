// A JACK pass-through client for the side-by-side benchmark
// (tools/bench_vs_jack.sh): copies each capture port of the running server to a
// playback port and measures its process callback the way xq-asiotest measures
// buffer switches. Prints one JSON object.
//
//   xq-jackpassthrough [--seconds N] [--channels N]   (10 s, 4 channels by default)
#include <jack/jack.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

// Copies each input port to the output port of the same index and derives timing figures from time
// stamps taken in the process callback. on_process runs on a JACK thread and is the only writer of
// stamps and count; main polls count, sleeps through the measuring window, and reads the stamps
// once the client is deactivated. Stamps must be sized and ports registered before activation,
// since the callback uses both at once, while connections are made after it because JACK connects
// only active clients.
constexpr int kMaxChannels = 8;

struct Client {
  jack_client_t* jack = nullptr;
  jack_port_t* in[kMaxChannels] = {};
  jack_port_t* out[kMaxChannels] = {};
  int channels = 0;
  std::vector<int64_t> stamps;  // preallocated: the callback never allocates
  std::atomic<size_t> count{0};
  std::atomic<uint32_t> xruns{0};
};

int64_t mono_ns() {
  timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec;
}

// Covers CPU time of all threads in this process, so the callback's work on JACK's thread is
// included.
int64_t process_cpu_ns() {
  timespec t;
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec;
}

int on_process(jack_nframes_t frames, void* arg) {
  auto* c = static_cast<Client*>(arg);
  // Relaxed order is enough to read back a counter that only this callback changes.
  size_t n = c->count.load(std::memory_order_relaxed);
  // Once the vector is full, periods are still counted but no longer stamped; main limits its
  // range to the vector's size for that reason.
  if (n < c->stamps.size()) c->stamps[n] = mono_ns();
  for (int i = 0; i < c->channels; ++i) {
    auto* src = static_cast<jack_default_audio_sample_t*>(jack_port_get_buffer(c->in[i], frames));
    auto* dst = static_cast<jack_default_audio_sample_t*>(jack_port_get_buffer(c->out[i], frames));
    std::memcpy(dst, src, sizeof(jack_default_audio_sample_t) * frames);
  }
  c->count.store(n + 1, std::memory_order_relaxed);
  return 0;
}

int on_xrun(void* arg) {
  static_cast<Client*>(arg)->xruns.fetch_add(1);
  return 0;
}

// Picks by nearest rank and converts nanoseconds to milliseconds. For five values and p 0.5,
// ceil(2.5) - 1 gives index 2, the middle one; p 0 gives the minimum and p 1 the maximum. The
// vector is a copy because nth_element reorders it.
double at(std::vector<int64_t> v, double p) {
  if (v.empty()) return NAN;
  size_t k = static_cast<size_t>(std::ceil(p * static_cast<double>(v.size()))) - (p > 0 ? 1 : 0);
  if (k >= v.size()) k = v.size() - 1;
  std::nth_element(v.begin(), v.begin() + static_cast<ptrdiff_t>(k), v.end());
  return static_cast<double>(v[k]) / 1e6;
}

// Connects the server's physical ports of one direction to ours, in order.
void connect_all(Client& c, unsigned long flags, bool to_us) {
  // Directions are the server's: its physical outputs are the capture ports that feed our inputs.
  const char** ports = jack_get_ports(c.jack, nullptr, JACK_DEFAULT_AUDIO_TYPE, JackPortIsPhysical | flags);
  if (!ports) return;
  // The list ends with a null pointer. Ports beyond the shorter side stay unconnected.
  for (int i = 0; ports[i] && i < c.channels; ++i) {
    if (to_us) jack_connect(c.jack, ports[i], jack_port_name(c.in[i]));
    else jack_connect(c.jack, jack_port_name(c.out[i]), ports[i]);
  }
  jack_free(ports);
}

}  // namespace

int main(int argc, char** argv) {
  double seconds = 10;
  int channels = 4;
  // Arguments are read as name and value pairs, so a last name without a value is ignored.
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string a = argv[i];
    if (a == "--seconds") seconds = std::atof(argv[i + 1]);
    else if (a == "--channels") channels = std::atoi(argv[i + 1]);
    else {
      std::fprintf(stderr, "usage: xq-jackpassthrough [--seconds N] [--channels N]\n");
      return 2;
    }
  }
  if (seconds <= 0 || channels < 1 || channels > kMaxChannels) {
    std::fprintf(stderr, "xq-jackpassthrough: bad --seconds or --channels\n");
    return 2;
  }
  Client c;
  c.channels = channels;
  jack_status_t status;
  // With JackNoStartServer the open fails when no server is running, where it could otherwise
  // launch one.
  c.jack = jack_client_open("xq-passthrough", JackNoStartServer, &status);
  if (!c.jack) {
    std::fprintf(stderr, "xq-jackpassthrough: no JACK server (status 0x%x)\n", static_cast<unsigned>(status));
    return 1;
  }
  const double rate = jack_get_sample_rate(c.jack);
  const double frames = jack_get_buffer_size(c.jack);
  // Room for one and a half times the expected periods plus 64, to cover the start-up periods and
  // a late wake from the sleep. At 48000 Hz, 64 frames and 10 s, 7500 periods give 11314 entries.
  c.stamps.assign(static_cast<size_t>(seconds * rate / frames * 1.5) + 64, 0);
  for (int i = 0; i < channels; ++i) {
    c.in[i] = jack_port_register(c.jack, ("in_" + std::to_string(i + 1)).c_str(), JACK_DEFAULT_AUDIO_TYPE,
                                 JackPortIsInput, 0);
    c.out[i] = jack_port_register(c.jack, ("out_" + std::to_string(i + 1)).c_str(), JACK_DEFAULT_AUDIO_TYPE,
                                  JackPortIsOutput, 0);
    if (!c.in[i] || !c.out[i]) {
      std::fprintf(stderr, "xq-jackpassthrough: cannot register ports\n");
      jack_client_close(c.jack);
      return 1;
    }
  }
  jack_set_process_callback(c.jack, on_process, &c);
  jack_set_xrun_callback(c.jack, on_xrun, &c);
  if (jack_activate(c.jack) != 0) {
    std::fprintf(stderr, "xq-jackpassthrough: cannot activate\n");
    jack_client_close(c.jack);
    return 1;
  }
  connect_all(c, JackPortIsOutput, true);
  connect_all(c, JackPortIsInput, false);
  // Measured from the tenth period on, as xq-asiotest skips its start.
  while (c.count.load() < 10) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  // Counters are sampled here and again after the sleep, so start-up xruns and CPU time stay out
  // of the result.
  size_t first = c.count.load();
  uint32_t xruns0 = c.xruns.load();
  int64_t cpu0 = process_cpu_ns();
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  int64_t cpu1 = process_cpu_ns();
  size_t last = std::min(c.count.load(), c.stamps.size());
  uint32_t xruns = c.xruns.load() - xruns0;
  // Deactivation stops the callback, so the stamps no longer change when they are read below.
  jack_deactivate(c.jack);
  jack_client_close(c.jack);

  const double nominal_ns = frames * 1e9 / rate;
  std::vector<int64_t> iv, dev;
  // Begins one past first because each interval needs the stamp before it: 100 stamps yield 99
  // intervals.
  for (size_t i = first + 1; i < last; ++i) {
    int64_t d = c.stamps[i] - c.stamps[i - 1];
    iv.push_back(d);
    // Early and late callbacks count alike. For a nominal 1333333 ns, an interval of 1340000 ns
    // deviates by 6667.
    dev.push_back(std::llabs(d - static_cast<int64_t>(nominal_ns)));
  }
  // Falls back to 1 so that the CPU time per period never divides by zero.
  const double periods = last > first ? static_cast<double>(last - first) : 1;
  std::printf("{\"rate\": %.0f, \"frames\": %.0f, \"channels\": %d, \"periods\": %zu, \"xruns\": %u, "
              "\"interval_ms\": {\"nominal\": %.6f, \"min\": %.6f, \"median\": %.6f, \"p99\": %.6f, \"max\": %.6f}, "
              "\"deviation_ms\": {\"median\": %.6f, \"p99\": %.6f, \"max\": %.6f}, \"cpu_us_per_period\": %.2f}\n",
              rate, frames, channels, last - first, xruns, nominal_ns / 1e6, at(iv, 0.0), at(iv, 0.5), at(iv, 0.99),
              at(iv, 1.0), at(dev, 0.5), at(dev, 0.99), at(dev, 1.0), (cpu1 - cpu0) / 1e3 / periods);
  return 0;
}
