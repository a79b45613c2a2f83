// The loopback pattern of `xq-asiotest run --pattern` and its check on one input.
//
// Every output sample is a 16-bit word at the top of the sample: a marker bit,
// the output's number (3 bits) and the low 12 bits of the sample position it
// was written for. The check locks on the first pattern sample that comes back
// and then compares every sample with its output's pattern, delayed by the
// round trip. A disturbance (the host or the device lost time) may cost whole
// output blocks, which come back as silence, or bring samples from elsewhere in
// the pattern: the check finds the pattern again after it. Wrong data are
// samples that are neither silence nor this output's pattern, silence that is
// not whole output blocks, and pattern from elsewhere, unless the period is
// excused (the host saw its time disturbed shortly before).
#pragma once

#include <cstdint>

namespace asiotest {

int32_t pattern_sample(int tag, int64_t position);

class PatternCheck {
 public:
  // `expected`: the round trip the run must keep (-1: the first one found);
  // `first_position`: the host position of the first sample written;
  // `frames`: the samples of one output block.
  void begin(int64_t expected, int64_t first_position, int64_t frames);
  // One period of input: begin_period, its samples in order, end_period.
  void begin_period(bool excused);
  void sample(int32_t value, int64_t q);
  void end_period();
  // After the last period.
  void finish();

  bool seen = false;          // a sample came back
  int tag = -1;               // the output it came from (number & 7); -1: not a pattern word
  int64_t round_trip = 0;     // input position - output position: as last found, after finish as last confirmed
  int64_t lost_at_start = 0;  // pattern samples before the first one that came back
  int64_t checked = 0;        // samples compared since the first came back
  int64_t errors = 0, first_error = -1;  // wrong data
  int64_t lost_blocks = 0;               // output blocks that came back as silence
  int64_t disturbed_periods = 0;         // periods with a mismatch
  int64_t disturbances = 0;              // stretches of such periods
  int64_t wrong_round_trips = 0;         // clean stretches at another round trip than the expected one
  int64_t wrong_round_trip = -1;         // the last of those round trips
  bool disturbed_at_end = false;         // the run ended inside a disturbed stretch

 private:
  void wrong(int64_t count, int64_t q);
  void end_silence(bool at_end);

  int64_t expected_ = -1, first_position_ = -1, frames_ = 1, confirmed_ = -1, first_confirmed_ = -1;
  bool excused_ = false;
  int64_t mismatches_ = 0, period_first_ = -1;
  int64_t candidate_ = -1, candidate_at_ = -1, streak_ = 0;  // a round trip seen once since the last match
  // A run of silence where the pattern should be: output positions [from, to).
  int64_t silent_from_ = -1, silent_to_ = -1, silent_q_ = -1;
  bool silent_excused_ = false;
};

}  // namespace asiotest
