// `xq-asiotest run`: creates buffers, starts, streams for a while on the
// driver's own thread, stops, disposes and reports.
//
// The callbacks only copy and count: everything they touch is allocated
// before start, and the report is made after stop. With --pattern every output
// carries a pattern of its own (pattern_check.h) and every input that plays one
// back is checked sample by sample. Output blocks that come back as silence are
// lost periods wherever they are. A callback that came late (by the time stamps
// the host takes, or a step of the sample position) also excuses, for a round
// trip and a few periods, other silence and pattern from elsewhere; after that
// the check must find the pattern again at the round trip the driver reports.
#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <new>

#include "tools/asiotest/asiotest.h"
#include "tools/asiotest/pattern_check.h"

namespace asiotest {
namespace {

constexpr double kPi = 3.14159265358979323846;

// Periods after a late callback whose input may still show the disturbance, beyond the round trip.
constexpr int64_t kDisturbedSlack = 8;

// One streamed channel in either direction. Inputs use peak and check, outputs use phase; the
// number of an output also supplies the tag of its pattern.
struct Channel {
  int32_t number = 0;
  ASIOSampleType type = 0;
  // The two halves of the driver's double buffer, known once createBuffers has returned. The index
  // a callback brings selects the half to work on.
  void* buffers[2] = {};
  uint32_t peak = 0;  // largest magnitude, left-justified
  PatternCheck check;
  double phase = 0;
};

// All state of one run. cmd_run fills the settings and sizes the vectors before start, the
// callbacks then update counters and samples, and the report reads them once the stream has
// stopped. The plain fields rely on that order; beats is atomic because the main thread polls it
// while callbacks still run.
struct Session {
  IASIO* driver = nullptr;
  const Options* options = nullptr;
  int32_t frames = 0;
  double rate = 0;
  bool pattern = false, tone = false, record = false;
  double tone_step = 0;
  std::vector<Channel> inputs, outputs;
  bool output_ready = true;      // still calling outputReady
  bool output_ready_refused = false;

  // callbacks and switches count buffer switches with index 0 or 1; one with another index raises
  // bad_index and nothing else in process.
  int64_t callbacks = 0, switches[2] = {0, 0}, bad_index = 0;
  int64_t time_info_callbacks = 0, plain_callbacks = 0;
  int64_t first_position = -1, last_position = -1, unknown_positions = 0;
  int64_t missed = 0, irregular = 0, late = 0;
  double nominal_ns = 0;
  int64_t last_ns = 0;
  // Both have a fixed size from before start, and the counts below say how much is filled. Once a
  // vector is full, further values are dropped rather than making it grow inside a callback.
  std::vector<int64_t> intervals, times;  // between callbacks; of each callback
  size_t interval_count = 0, time_count = 0;
  int64_t expected_round_trip = -1;  // what the pattern must keep (-1: its first one)
  int64_t disturbed_span = 0;        // periods a late callback excuses
  // Compared with the callback's index, which starts at 0, so -1 excuses nothing.
  int64_t excused_until = -1;        // the last callback index inside a disturbed stretch
  std::atomic<int64_t> beats{0};     // callbacks, for the main thread
  std::vector<int32_t> capture;
  size_t capture_used = 0;
  bool capture_truncated = false;

  std::atomic<int> resets{0}, resyncs{0}, latency_changes{0}, size_changes{0}, overloads{0}, rate_changes{0};
  LARGE_INTEGER frequency{};
};

// ASIO callbacks carry no user pointer, so they find their session here. It is set at the start of
// cmd_run and cleared before it returns, which allows one run at a time.
Session* g = nullptr;

// The product is formed in double because the tick count times 1e9 would overflow 64 bits: at 10
// MHz that happens after about 922 seconds of counter time. It reads the frequency through g, so
// both must be set first.
int64_t now_ns() {
  LARGE_INTEGER c;
  QueryPerformanceCounter(&c);
  return static_cast<int64_t>(static_cast<double>(c.QuadPart) * 1e9 / static_cast<double>(g->frequency.QuadPart));
}

// Joins the two 32-bit halves; the high one is widened before the shift. With hi 1 and lo 5 the
// result is 4294967301.
int64_t samples_value(const ASIOSamples& s) { return static_cast<int64_t>((static_cast<uint64_t>(s.hi) << 32) | s.lo); }

// Returns -1 when the driver gives no position. process takes a negative position as unknown,
// counts it, and leaves the pattern out of that period.
int64_t query_position() {
  ASIOSamples s{};
  ASIOTimeStamp t{};
  if (g->driver->getSamplePosition(&s, &t) != ASE_OK) return -1;
  return samples_value(s);
}

// The work of one buffer switch, shared by both callback forms. Timing and position come first,
// because they decide whether the period is excused before its input is checked; then the inputs
// are read, the outputs written, and the driver told that the output is ready.
void process(int32_t index, int64_t position) {
  Session& s = *g;
  // Rejected before anything else, since the index is used below to address two-element arrays.
  if (index != 0 && index != 1) {
    ++s.bad_index;
    return;
  }
  const int64_t t = now_ns();
  const int64_t n = s.callbacks;
  bool disturbed = false;
  // Zero means no callback has come yet. The first one has no interval, so a run yields one
  // interval fewer than it yields time stamps, as long as both fit.
  if (s.last_ns) {
    int64_t interval = t - s.last_ns;
    if (s.interval_count < s.intervals.size()) s.intervals[s.interval_count++] = interval;
    // With 480 frames at 48000 Hz the nominal period is 10 ms, so a gap of more than 15 ms counts
    // as late.
    if (static_cast<double>(interval) > 1.5 * s.nominal_ns) {
      ++s.late;
      disturbed = true;
    }
  }
  if (s.time_count < s.times.size()) s.times[s.time_count++] = t;
  s.last_ns = t;
  ++s.callbacks;
  // Relaxed order is enough: the main thread looks only for a change of this number and draws no
  // conclusion about other fields from it.
  s.beats.store(s.callbacks, std::memory_order_relaxed);
  ++s.switches[index];
  if (position < 0) {
    ++s.unknown_positions;
  } else {
    // The first known position starts the checks. It is also where the first pattern sample is
    // written further down, which is what begin needs to tell how much was lost at the start. It
    // has to happen before this callback's input is checked.
    if (s.first_position < 0) {
      s.first_position = position;
      for (Channel& c : s.inputs) c.check.begin(s.expected_round_trip, position, s.frames);
    } else {
      int64_t step = position - s.last_position;
      // A step of several whole blocks means periods went by without a callback: with 256 frames,
      // a step of 768 adds 2 missed periods and marks a disturbance. A step of 300, of 0 or
      // backwards is irregular instead, which fails the run and excuses nothing.
      if (step > s.frames && step % s.frames == 0) {
        s.missed += step / s.frames - 1;
        disturbed = true;
      } else if (step != s.frames) {
        ++s.irregular;
      }
    }
    s.last_position = position;
  }
  // With a span of 13, a disturbance at callback 100 excuses callbacks 100 to 113. Another one
  // inside that stretch moves its end further on.
  if (disturbed) s.excused_until = n + s.disturbed_span;
  const bool excused = n <= s.excused_until;

  const size_t nin = s.inputs.size();
  // A block is captured for all inputs or not at all, so the recording holds whole frames. Blocks
  // have one size, so after the first that does not fit no later one fits either.
  const bool capturing = s.record && s.capture_used + static_cast<size_t>(s.frames) * nin <= s.capture.size();
  if (s.record && !capturing) s.capture_truncated = true;
  for (size_t i = 0; i < nin; ++i) {
    Channel& c = s.inputs[i];
    const void* buf = c.buffers[index];
    // Without a position the samples cannot be placed in the pattern, so the whole period is
    // skipped. The same condition guards sample and end_period, which keeps the three calls
    // together.
    if (s.pattern && position >= 0) c.check.begin_period(excused);
    for (int32_t j = 0; j < s.frames; ++j) {
      int32_t v = read_sample(c.type, buf, j);
      // Negated in 64 bits because the lowest 32-bit value has no positive counterpart:
      // -2147483648 becomes 2147483648, which fits the unsigned peak.
      uint32_t mag = v < 0 ? static_cast<uint32_t>(-static_cast<int64_t>(v)) : static_cast<uint32_t>(v);
      if (mag > c.peak) c.peak = mag;
      if (s.pattern && position >= 0) c.check.sample(v, position + j);
      // Interleaved by frame: with 2 inputs, sample 3 of the second input goes 7 places after the
      // start of this block.
      if (capturing) s.capture[s.capture_used + static_cast<size_t>(j) * nin + i] = v;
    }
    if (s.pattern && position >= 0) c.check.end_period();
  }
  // Advanced after the last input, because every input of the block writes relative to the same
  // start.
  if (capturing) s.capture_used += static_cast<size_t>(s.frames) * nin;

  for (Channel& c : s.outputs) {
    void* buf = c.buffers[index];
    for (int32_t j = 0; j < s.frames; ++j) {
      int32_t v = 0;
      // Pattern samples carry the position of this same switch. The input check measures the round
      // trip as input position minus output position, so both sides must count from one value.
      // Without a position the block gets the tone, if one is set, or silence.
      if (s.pattern && position >= 0) {
        v = pattern_sample(c.number, position + j);
      } else if (s.tone) {
        // A quarter of full scale, about -12 dBFS at the peak. The phase lives in the channel, so
        // the sine runs on across block borders without a jump.
        v = static_cast<int32_t>(std::sin(c.phase) * 0.25 * 2147483647.0);
        c.phase += s.tone_step;
        if (c.phase > 2 * kPi) c.phase -= 2 * kPi;
      }
      write_sample(c.type, buf, j, v);
    }
  }
  // Called after every output is written, since it tells the driver that this half is complete.
  // The first refusal ends the calls for the rest of the run and is reported as an error later.
  if (s.output_ready && s.driver->outputReady() != ASE_OK) {
    s.output_ready = false;
    s.output_ready_refused = true;
  }
}

void on_switch(int32_t index, ASIOBool) {
  ++g->plain_callbacks;
  process(index, query_position());
}

// Takes the position from the time info when its flag says it is valid, which saves a call into
// the driver; otherwise, or without a time structure, it asks as the plain callback does.
ASIOTime* on_switch_time(ASIOTime* time, int32_t index, ASIOBool) {
  ++g->time_info_callbacks;
  int64_t position = time && (time->timeInfo.flags & kSamplePositionValid) ? samples_value(time->timeInfo.samplePosition)
                                                                           : query_position();
  process(index, position);
  return nullptr;
}

void on_rate(ASIOSampleRate) { ++g->rate_changes; }

// Requests are counted and acknowledged, not acted on: a callback is no place to rebuild buffers.
// The report reads the counts, and any reset request makes the run fail.
int32_t on_message(int32_t selector, int32_t value, void*, double*) {
  switch (selector) {
    case kAsioSelectorSupported:
      // Time info is claimed only when the options ask for it. That answer leads the driver to
      // call on_switch_time instead of on_switch, so both paths can be tested.
      return value == kAsioResetRequest || value == kAsioEngineVersion || value == kAsioResyncRequest ||
             value == kAsioLatenciesChanged || value == kAsioBufferSizeChange || value == kAsioOverload ||
             (value == kAsioSupportsTimeInfo && g->options->time_info);
    case kAsioEngineVersion: return 2;
    case kAsioResetRequest: ++g->resets; return 1;
    case kAsioResyncRequest: ++g->resyncs; return 1;
    case kAsioLatenciesChanged: ++g->latency_changes; return 1;
    case kAsioBufferSizeChange: ++g->size_changes; return 0;  // not taken: the driver asks for a reset instead
    case kAsioOverload: ++g->overloads; return 1;
    case kAsioSupportsTimeInfo: return g->options->time_info ? 1 : 0;
    default: return 0;
  }
}

// Resolves a channel list against a count; a number beyond it is a usage error.
bool resolve(const ChannelList& list, int32_t count, const char* what, std::vector<int32_t>* out, std::string* error) {
  out->clear();
  // With a count of 0 this succeeds with an empty list; cmd_run decides whether having no channels
  // is an error.
  if (list.all) {
    for (int32_t c = 0; c < count; ++c) out->push_back(c);
    return true;
  }
  for (int32_t c : list.channels) {
    if (c >= count) {
      *error = format("%s channel %d does not exist: the driver has %d", what, c, count);
      return false;
    }
    out->push_back(c);
  }
  return true;
}

// Periods the callbacks' own time stamps show lost: how much later than at the
// start the callbacks run at the end, against one period per callback. The
// least delayed of a few callbacks at each end stands for it, so a callback
// that is merely late, and caught up after, counts nothing.
int64_t lost_periods(const std::vector<int64_t>& times, size_t n, double nominal_ns) {
  if (n < 2 || nominal_ns <= 0) return 0;
  // At most 16 callbacks, and at most a quarter of them, so that the two ends stay apart in all
  // but tiny runs: 1000 time stamps give 16, 20 give 5, and 2 give 1.
  const size_t w = std::max<size_t>(1, std::min<size_t>(16, n / 4));
  // How far callback k runs behind an ideal clock started at callback 0. With a 10 ms period,
  // callback 100 at 1030 ms is 30 ms behind.
  auto offset = [&](size_t k) { return static_cast<double>(times[k] - times[0]) - static_cast<double>(k) * nominal_ns; };
  double head = offset(0), tail = offset(n - 1);
  for (size_t k = 0; k < w; ++k) head = std::min(head, offset(k));
  for (size_t k = n - w; k < n; ++k) tail = std::min(tail, offset(k));
  // If the least delay is 0 ms at the start and 30 ms at the end, with a 10 ms period, 3 periods
  // were lost. Running ahead of the nominal clock gives a negative figure, which counts as none.
  return std::max<int64_t>(0, std::llround((tail - head) / nominal_ns));
}

// After the run's time: whether callbacks still come (one within a second).
bool still_streaming() {
  // Must run before stop, as it waits for the callback counter to move. It returns at the first
  // change and gives up after 200 waits of 5 ms.
  const int64_t before = g->beats.load(std::memory_order_relaxed);
  for (int waited = 0; waited < 1000; waited += 5) {
    if (g->beats.load(std::memory_order_relaxed) != before) return true;
    Sleep(5);
  }
  return false;
}

// Full scale is 2147483648, which gives 0 dB; half of it gives about -6 dB. A peak of 0 is
// answered directly, as it has no logarithm.
double dbfs(uint32_t peak) { return peak ? 20.0 * std::log10(peak / 2147483648.0) : -INFINITY; }

// Nearest rank: of 5 values, 0.5 gives rank 3, index 2, the middle one. For p = 0 nothing is
// subtracted, as rank 0 minus 1 would wrap around; it yields the smallest. The vector is
// reordered, so callers pass one whose order no longer matters. The values are nanoseconds, and an
// empty vector gives NAN.
double percentile_ms(std::vector<int64_t>& v, double p) {
  if (v.empty()) return NAN;
  size_t k = static_cast<size_t>(std::ceil(p * static_cast<double>(v.size()))) - (p > 0 ? 1 : 0);
  if (k >= v.size()) k = v.size() - 1;
  std::nth_element(v.begin(), v.begin() + static_cast<ptrdiff_t>(k), v.end());
  return static_cast<double>(v[k]) / 1e6;
}

std::string join(const std::vector<Channel>& channels) {
  std::string s;
  for (const Channel& c : channels) s += format("%s%d", s.empty() ? "" : " ", c.number);
  return s.empty() ? "none" : s;
}

}  // namespace

// Runs the session, tears down whatever it had set up, then reports. Failures are collected in
// errors instead of ending the function, so a run that breaks off still releases the driver and
// still gets a report; a bad channel list is the exception and ends in a usage error.
int cmd_run(const Options& o) {
  Session s;
  g = &s;
  s.options = &o;
  QueryPerformanceFrequency(&s.frequency);
  std::vector<std::string> errors;
  int usage = 0;  // a channel list that the driver cannot meet
  int32_t preferred = 0, in_lat = 0, out_lat = 0, nin = 0, nout = 0;
  bool latencies = false, created = false, started = false, ended_early = false;
  std::vector<ASIOBufferInfo> infos;
  // The driver is handed the address of this structure, so it stays in this scope until the
  // buffers are disposed of.
  ASIOCallbacks callbacks = {on_switch, on_rate, on_message, on_switch_time};

  AsioDrivers drivers;
  std::string error;
  IASIO* d = load_driver(drivers, o.driver, &error);
  s.driver = d;
  // Returns false so that a step can record its error and leave the session in one statement.
  auto fail = [&](const char* call, ASIOError e) {
    errors.push_back(call_failed(d, call, e));
    return false;
  };
  // A lambda so that any step can give up with a plain return while the cleanup below still runs.
  // created and started tell that cleanup how far it got; true means the stream ran and was
  // stopped without an error.
  auto session = [&]() -> bool {
    if (!d) return errors.push_back(error), false;
    if (!d->init(nullptr)) return errors.push_back("init failed; the driver says: " + driver_error_text(d)), false;
    ASIOError e;
    if ((e = d->getChannels(&nin, &nout)) != ASE_OK) return fail("getChannels", e);
    int32_t mn = 0, mx = 0, gran = 0;
    if ((e = d->getBufferSize(&mn, &mx, &preferred, &gran)) != ASE_OK) return fail("getBufferSize", e);
    s.frames = o.frames ? o.frames : preferred;
    if (s.frames <= 0) return errors.push_back(format("the driver offers no buffer size (%d)", s.frames)), false;
    if (o.rate > 0) {
      const char* refused = nullptr;
      // Keeps the name of the call that refused, as e alone does not tell which of the two it was.
      // The rates on offer are added to the message.
      if ((e = d->canSampleRate(o.rate)) != ASE_OK) refused = "canSampleRate";
      else if ((e = d->setSampleRate(o.rate)) != ASE_OK) refused = "setSampleRate";
      if (refused) {
        fail(refused, e);
        return errors.push_back(offered_rates(d)), false;
      }
    }
    // Read back even after setting it: the tone, the nominal period and the sizes of the vectors
    // follow the rate the driver reports, not the one asked for.
    if ((e = d->getSampleRate(&s.rate)) != ASE_OK) return fail("getSampleRate", e);
    if (s.rate <= 0) return errors.push_back("the driver reports no sample rate"), false;

    std::vector<int32_t> ins, outs;
    std::string problem;
    if (!resolve(o.inputs, nin, "input", &ins, &problem) || !resolve(o.outputs, nout, "output", &outs, &problem)) {
      usage = 1;
      return errors.push_back(problem), false;
    }
    if (ins.empty() && outs.empty()) return usage = 1, errors.push_back("no channel to stream"), false;
    if (o.pattern && (ins.empty() || outs.empty())) {
      usage = 1;
      return errors.push_back("--pattern needs at least one input and one output"), false;
    }
    s.pattern = o.pattern;
    s.tone = o.tone > 0;
    s.tone_step = 2 * kPi * o.tone / s.rate;
    // Inputs go first, then outputs, so infos lists them in the order in which the buffers are
    // handed out after createBuffers.
    for (int dir = 0; dir < 2; ++dir) {
      const bool input = dir == 0;
      for (int32_t number : input ? ins : outs) {
        ASIOChannelInfo ci{};
        ci.channel = number;
        ci.isInput = input ? ASIOTrue : ASIOFalse;
        if ((e = d->getChannelInfo(&ci)) != ASE_OK) return fail("getChannelInfo", e);
        if (!sample_bytes(ci.type))
          return errors.push_back(format("%s %d: sample type %s is not supported", input ? "input" : "output", number,
                                         sample_type_name(ci.type))),
                 false;
        Channel c;
        c.number = number;
        c.type = ci.type;
        (input ? s.inputs : s.outputs).push_back(c);
        infos.push_back(ASIOBufferInfo{input ? ASIOTrue : ASIOFalse, number, {nullptr, nullptr}});
      }
    }

    // Everything the callbacks touch exists before the stream starts.
    const double periods = o.seconds * s.rate / s.frames;
    try {
      // Twice the expected number of callbacks and 64 more: 10 seconds at 48000 Hz with 480 frames
      // is 1000 periods, so 2064 entries.
      s.intervals.assign(static_cast<size_t>(periods * 2) + 64, 0);
      s.times.assign(s.intervals.size(), 0);
      s.record = !o.record.empty();
      // Room for a run that lasts half as long again as asked.
      if (s.record) s.capture.assign((static_cast<size_t>(periods * 1.5) + 64) * s.frames * s.inputs.size(), 0);
    } catch (const std::bad_alloc&) {
      return errors.push_back("not enough memory for the run"), false;
    }
    s.nominal_ns = 1e9 * s.frames / s.rate;
    s.output_ready = o.output_ready;

    if ((e = d->createBuffers(infos.data(), static_cast<int32_t>(infos.size()), s.frames, &callbacks)) != ASE_OK) {
      fail("createBuffers", e);
      if (o.frames) errors.push_back(offered_buffer_sizes(mn, mx, preferred, gran));
      return false;
    }
    // Set at once, so that a failure in any later step still leads to disposeBuffers.
    created = true;
    // Walks infos in the order in which it was filled, all inputs and then all outputs.
    size_t at = 0;
    for (std::vector<Channel>* list : {&s.inputs, &s.outputs})
      for (Channel& c : *list) {
        c.buffers[0] = infos[at].buffers[0];
        c.buffers[1] = infos[at].buffers[1];
        ++at;
        if (!c.buffers[0] || !c.buffers[1]) return errors.push_back("createBuffers gave no buffer"), false;
        // Both halves start as silence, so nothing left over in the memory is played before the
        // first callbacks have written their output.
        for (void* b : c.buffers) std::memset(b, 0, static_cast<size_t>(s.frames) * sample_bytes(c.type));
      }
    // Asked after createBuffers because latencies depend on the buffer size. A driver that does
    // not answer does not fail the run; the report then shows none.
    latencies = d->getLatencies(&in_lat, &out_lat) == ASE_OK;
    // A host that calls outputReady hears its output after exactly the reported latencies.
    if (latencies && s.output_ready) s.expected_round_trip = static_cast<int64_t>(in_lat) + out_lat;
    const int64_t loop = latencies ? static_cast<int64_t>(in_lat) + out_lat + s.frames : 0x1000;
    // The round trip in periods, rounded up, plus the slack. With latencies of 512 and 512 and 256
    // frames, the loop is 1280 samples, 5 periods, so 13 are excused. Without latencies a loop of
    // 4096 samples is assumed.
    s.disturbed_span = (loop + s.frames - 1) / s.frames + kDisturbedSlack;
    if ((e = d->start()) != ASE_OK) return fail("start", e);
    started = true;
    Sleep(static_cast<DWORD>(o.seconds * 1000.0 + 0.5));
    ended_early = !still_streaming();
    // Cleared before the call, so that a stop that fails here is not tried a second time in the
    // cleanup.
    started = false;
    if ((e = d->stop()) != ASE_OK) return fail("stop", e);
    return true;
  };
  bool streamed = session();
  // Closes a silence still open at the end and settles the round trip on the last confirmed one.
  // The report reads both, so this comes first. On a check that was not begun it changes nothing.
  for (Channel& c : s.inputs) c.check.finish();
  if (d) {
    ASIOError e;
    // The reverse of the setup: stop, dispose of the buffers, release the driver. A failure in one
    // is recorded and the next is still done.
    if (started && (e = d->stop()) != ASE_OK) fail("stop", e);
    if (created && (e = d->disposeBuffers()) != ASE_OK) fail("disposeBuffers", e);
    drivers.removeCurrentDriver();
  }
  s.driver = nullptr;
  // Channel problems are found before any buffer exists and end here without a report. The first
  // recorded error is the message about the channels.
  if (usage) {
    g = nullptr;
    return usage_error(errors.empty() ? std::string() : errors.front());
  }

  // ----------------------------------------------------------------- report
  if (streamed && s.callbacks == 0) errors.push_back("no buffer switch came");
  // Lost periods are reported; a run fails on what they did to the data.
  s.missed = std::max(s.missed, lost_periods(s.times, s.time_count, s.nominal_ns));
  // A reset request takes precedence over silence from the driver, since it explains why the
  // callbacks ended; one message is given, not both.
  if (s.resets.load())
    errors.push_back(format("the driver asked for a reset after %lld callbacks: the stream ended before its time",
                            static_cast<long long>(s.callbacks)));
  else if (ended_early)
    errors.push_back(format("the stream ended before its time: no callback came after the first %lld",
                            static_cast<long long>(s.callbacks)));
  if (s.irregular) errors.push_back(format("the sample position moved irregularly %lld times", static_cast<long long>(s.irregular)));
  if (s.unknown_positions) errors.push_back(format("no sample position in %lld callbacks", static_cast<long long>(s.unknown_positions)));
  if (s.bad_index) errors.push_back(format("%lld callbacks with a buffer index other than 0 and 1", static_cast<long long>(s.bad_index)));

  // Only the filled part is copied; the zeros behind it would pull the figures down. percentile_ms
  // may reorder this copy freely.
  std::vector<int64_t> iv(s.intervals.begin(), s.intervals.begin() + static_cast<ptrdiff_t>(s.interval_count));
  const double median = percentile_ms(iv, 0.5), p99 = percentile_ms(iv, 0.99), worst = percentile_ms(iv, 1.0);
  const double shortest = percentile_ms(iv, 0.0);
  // How far each interval lies from the nominal period, either way (as other hosts report jitter).
  std::vector<int64_t> dev(iv.size());
  for (size_t i = 0; i < iv.size(); ++i) dev[i] = std::llabs(iv[i] - static_cast<int64_t>(s.nominal_ns));
  const double dev_median = percentile_ms(dev, 0.5), dev_p99 = percentile_ms(dev, 0.99), dev_max = percentile_ms(dev, 1.0);

  // Pattern: which output came back where, and whether sample for sample.
  // Outside disturbed periods every sample must be exact, and after each
  // disturbance the pattern must come back at the expected round trip.
  bool pattern_ok = true;
  int64_t round_trip = -1, disturbed = 0, disturbances = 0;
  bool disturbed_at_end = false;
  // One flag per output: each must be brought back exactly by at least one input, whichever that
  // is.
  std::vector<bool> came_back(s.outputs.size(), false);
  if (s.pattern && streamed) {
    const size_t errors_before = errors.size();
    for (const Channel& in : s.inputs) {
      const PatternCheck& k = in.check;
      if (!k.seen) continue;
      int source = -1;
      for (size_t i = 0; i < s.outputs.size(); ++i)
        if ((s.outputs[i].number & 7) == k.tag) source = static_cast<int>(i);
      // Without an expected round trip any value will do here; the checks still count changes
      // during the run.
      const bool kept = s.expected_round_trip < 0 || k.round_trip == s.expected_round_trip;
      bool exact = source >= 0 && k.errors == 0 && k.wrong_round_trips == 0 && kept;
      if (exact) came_back[source] = true;
      if (!exact) pattern_ok = false;
      if (round_trip < 0) round_trip = k.round_trip;
      else if (k.round_trip != round_trip) pattern_ok = false;
      // The largest figure, not the sum, because one disturbance usually shows on every input at
      // once.
      disturbed = std::max(disturbed, k.disturbed_periods);
      disturbances = std::max(disturbances, k.disturbances);
      disturbed_at_end = disturbed_at_end || k.disturbed_at_end;
    }
    for (size_t i = 0; i < s.outputs.size(); ++i)
      if (!came_back[i]) {
        pattern_ok = false;
        errors.push_back(format("the pattern of output %d did not come back sample-exact", s.outputs[i].number));
      }
    for (const Channel& in : s.inputs) {
      const PatternCheck& k = in.check;
      if (k.errors)
        errors.push_back(format("input %d: %lld samples differ from the pattern where no lost period explains them, "
                                "the first at position %lld",
                                in.number, static_cast<long long>(k.errors), static_cast<long long>(k.first_error)));
      if ((k.wrong_round_trips || k.round_trip != s.expected_round_trip) && s.expected_round_trip >= 0)
        errors.push_back(format("input %d: the pattern came back at a round trip of %lld samples, not the reported %lld",
                                in.number,
                                static_cast<long long>(k.round_trip != s.expected_round_trip ? k.round_trip
                                                                                             : k.wrong_round_trip),
                                static_cast<long long>(s.expected_round_trip)));
      else if (k.wrong_round_trips)
        errors.push_back(format("input %d: the round trip changed %lld times (last %lld)", in.number,
                                static_cast<long long>(k.wrong_round_trips), static_cast<long long>(k.round_trip)));
    }
    // Inputs that disagree on the round trip clear pattern_ok without a message of their own. This
    // gives the failure a text, and also makes it count, as the result depends on errors.
    if (!pattern_ok && errors.size() == errors_before) errors.push_back("the round trip differs between inputs");
  }
  std::string record_error;
  // The lambda runs only when there is a recording to write. It cuts the capture down to the part
  // that was filled, so the file does not end in unused zeros.
  if (s.record && streamed && !write_wav(o.record, static_cast<int>(s.inputs.size()), s.rate, [&] {
        s.capture.resize(s.capture_used);
        return s.capture;
      }(), &record_error))
    errors.push_back(record_error);
  if (s.output_ready_refused) errors.push_back("outputReady was refused");

  // Taken after the last message has been added, so both forms of the report agree on the result.
  // A failure to write the report itself shows only in the exit code.
  const bool ok = errors.empty();
  Json j;
  std::string t;
  j.begin_object();
  j.value("driver", o.driver);
  j.value("rate", s.rate);
  j.value("frames", s.frames);
  j.value("preferred_frames", preferred);
  j.value("seconds", o.seconds);
  j.begin_array("inputs");
  for (const Channel& c : s.inputs) j.value(nullptr, c.number);
  j.end_array();
  j.begin_array("outputs");
  for (const Channel& c : s.outputs) j.value(nullptr, c.number);
  j.end_array();
  if (latencies) {
    j.begin_object("latencies");
    j.value("input", in_lat);
    j.value("output", out_lat);
    j.end_object();
  } else {
    j.null("latencies");
  }
  // Tells what the driver did, not what was asked: true once at least one callback came with time
  // info.
  j.value("time_info", s.time_info_callbacks > 0);
  j.value("output_ready", o.output_ready && !s.output_ready_refused);
  j.value("callbacks", s.callbacks);
  j.begin_array("switches");
  j.value(nullptr, s.switches[0]);
  j.value(nullptr, s.switches[1]);
  j.end_array();
  j.value("first_sample_position", s.first_position);
  j.value("sample_position", s.last_position);
  j.value("missed_periods", s.missed);
  j.value("irregular_positions", s.irregular);
  j.value("late_periods", s.late);
  j.begin_object("interval_ms");
  j.value("nominal", s.nominal_ns / 1e6);
  j.value("min", shortest);
  j.value("median", median);
  j.value("p99", p99);
  j.value("max", worst);
  j.end_object();
  j.begin_object("deviation_ms");
  j.value("median", dev_median);
  j.value("p99", dev_p99);
  j.value("max", dev_max);
  j.end_object();
  j.value("reset_requests", static_cast<int64_t>(s.resets.load()));
  j.begin_object("messages");
  j.value("resync", static_cast<int64_t>(s.resyncs.load()));
  j.value("latencies_changed", static_cast<int64_t>(s.latency_changes.load()));
  j.value("buffer_size_change", static_cast<int64_t>(s.size_changes.load()));
  j.value("overload", static_cast<int64_t>(s.overloads.load()));
  j.value("sample_rate_changed", static_cast<int64_t>(s.rate_changes.load()));
  j.end_object();
  j.begin_array("peaks");
  for (const Channel& c : s.inputs) {
    j.begin_object();
    j.value("input", c.number);
    j.value("peak", c.peak / 2147483648.0);
    j.value("dbfs", dbfs(c.peak));
    j.end_object();
  }
  j.end_array();
  if (s.pattern && streamed) {
    j.begin_object("pattern");
    j.value("ok", pattern_ok);
    j.value("round_trip", round_trip);
    j.value("disturbed_periods", disturbed);
    j.value("disturbances", disturbances);
    j.value("disturbed_at_end", disturbed_at_end);
    // Shown whenever the driver gave latencies, even when the run does not hold the round trip to
    // them because outputReady is not used.
    if (latencies) j.value("reported_latency", static_cast<int64_t>(in_lat) + out_lat);
    else j.null("reported_latency");
    j.begin_array("channels");
    for (const Channel& in : s.inputs) {
      const PatternCheck& k = in.check;
      j.begin_object();
      j.value("input", in.number);
      // Here the source is the output's channel number for the reader, while the evaluation above
      // kept an index into the outputs.
      int source = -1;
      for (const Channel& out : s.outputs)
        if (k.seen && (out.number & 7) == k.tag) source = out.number;
      if (source >= 0) j.value("source_output", static_cast<int64_t>(source));
      else j.null("source_output");
      if (k.seen) j.value("round_trip", k.round_trip);
      else j.null("round_trip");
      j.value("lost_at_start", k.lost_at_start);
      j.value("disturbed_periods", k.disturbed_periods);
      j.value("disturbances", k.disturbances);
      j.value("lost_blocks", k.lost_blocks);
      j.value("checked", k.checked);
      j.value("errors", k.errors);
      j.value("first_error", k.first_error);
      j.end_object();
    }
    j.end_array();
    j.end_object();
  } else {
    j.null("pattern");
  }
  if (s.record && streamed) {
    j.begin_object("record");
    j.value("file", o.record);
    // capture_used counts samples over all inputs: 96000 samples from 2 inputs are 48000 frames.
    // With no inputs the division is avoided.
    j.value("frames", static_cast<int64_t>(s.inputs.empty() ? 0 : s.capture_used / s.inputs.size()));
    j.value("truncated", s.capture_truncated);
    j.end_object();
  } else {
    j.null("record");
  }
  j.begin_array("errors");
  for (const std::string& e : errors) j.value(nullptr, e);
  j.end_array();
  j.value("ok", ok);
  j.end_object();

  // When the session failed before any callback, the measurements mean nothing, so the text is
  // reduced to the errors and the result.
  if (streamed || s.callbacks) {
    t += format("driver            %s\n", o.driver.c_str());
    t += format("rate              %g Hz\n", s.rate);
    t += format("frames            %d (preferred %d)\n", s.frames, preferred);
    t += format("seconds           %g\n", o.seconds);
    t += format("inputs            %s\noutputs           %s\n", join(s.inputs).c_str(), join(s.outputs).c_str());
    if (latencies) t += format("latencies         %d in, %d out (samples)\n", in_lat, out_lat);
    t += format("callbacks         %lld (half 0: %lld, half 1: %lld)%s%s\n", static_cast<long long>(s.callbacks),
                static_cast<long long>(s.switches[0]), static_cast<long long>(s.switches[1]),
                s.time_info_callbacks ? ", with time info" : "",
                o.output_ready && !s.output_ready_refused ? ", outputReady" : "");
    t += format("sample position   %lld (first %lld)\n", static_cast<long long>(s.last_position),
                static_cast<long long>(s.first_position));
    t += format("missed periods    %lld\nlate periods      %lld\n", static_cast<long long>(s.missed),
                static_cast<long long>(s.late));
    t += format("callback interval median %.3f ms, p99 %.3f ms, max %.3f ms (nominal %.3f ms)\n", median, p99, worst,
                s.nominal_ns / 1e6);
    t += format("off the period    median %.3f ms, p99 %.3f ms, max %.3f ms (shortest interval %.3f ms)\n", dev_median,
                dev_p99, dev_max, shortest);
    t += format("reset requests    %d\n", s.resets.load());
    for (const Channel& c : s.inputs) t += format("peak in %-9d %.1f dBFS\n", c.number, dbfs(c.peak));
    if (s.pattern) {
      t += format("pattern           %s, round trip %lld samples", pattern_ok ? "sample-exact" : "FAILED",
                  static_cast<long long>(round_trip));
      if (latencies) t += format(" (reported latencies %d)", in_lat + out_lat);
      t += "\n";
      t += format("disturbed periods %lld in %lld stretches%s\n", static_cast<long long>(disturbed),
                  static_cast<long long>(disturbances), disturbed_at_end ? ", the last still at the end" : "");
      for (const Channel& in : s.inputs) {
        const PatternCheck& k = in.check;
        if (!k.seen) {
          t += format("  in %d: silent\n", in.number);
          continue;
        }
        int source = -1;
        for (const Channel& out : s.outputs)
          if ((out.number & 7) == k.tag) source = out.number;
        t += format("  in %d <- %s: %lld samples checked, %lld differ, %lld periods disturbed, %lld blocks lost, "
                    "round trip %lld\n",
                    in.number, source >= 0 ? format("out %d", source).c_str() : "no output of this run",
                    static_cast<long long>(k.checked), static_cast<long long>(k.errors),
                    static_cast<long long>(k.disturbed_periods), static_cast<long long>(k.lost_blocks),
                    static_cast<long long>(k.round_trip));
      }
    }
    if (s.record)
      t += format("recorded          %s%s\n", o.record.c_str(), s.capture_truncated ? " (truncated)" : "");
  }
  for (const std::string& e : errors) t += "failed: " + e + "\n";
  t += ok ? "result            ok\n" : "result            FAILED\n";

  bool written = emit(o, o.json ? j.text() : t);
  // When the report is JSON or goes to a file, the errors are repeated on stderr, where someone
  // running the tool still sees them.
  if (o.json || !o.output.empty())
    for (const std::string& e : errors) std::fprintf(stderr, "xq-asiotest: %s\n", e.c_str());
  // The session is about to go out of scope, so the pointer to it must not outlive this function.
  g = nullptr;
  return ok && written ? kExitOk : kExitFailed;
}

}  // namespace asiotest
