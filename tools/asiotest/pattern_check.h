// The loopback pattern of `xq-asiotest run --pattern` and its check on one input.
//
// Every output sample is a 16-bit word at the top of the sample: a marker bit,
// the output's number (3 bits) and the low 12 bits of the sample position it
// was written for. The check locks on the first pattern sample that comes back
// and then compares every sample with its output's pattern, delayed by the
// round trip. A disturbed period (the host or device lost time) may bring
// silence or blocks from elsewhere in the pattern: the check finds the pattern
// again after it and notes the round trip it found. Mismatches count as wrong
// data unless the period is excused (the host saw its time disturbed shortly
// before); a sample that is neither silence nor this output's pattern is wrong
// data anywhere.
#pragma once

#include <cstdint>

namespace asiotest {

int32_t pattern_sample(int tag, int64_t position);

class PatternCheck {
 public:
  // `expected`: the round trip the run must keep (-1: the first one found);
  // `first_position`: the host position of the first sample written.
  void begin(int64_t expected, int64_t first_position);
  // One input sample at host position `q`.
  void sample(int32_t value, int64_t q);
  // Ends one period of input.
  void end_period(bool excused);

  bool seen = false;          // a sample came back
  int tag = -1;               // the output it came from (number & 7); -1: not a pattern word
  int64_t round_trip = 0;     // input position - output position, as last found
  int64_t lost_at_start = 0;  // pattern samples before the first one that came back
  int64_t checked = 0;        // samples compared since the first came back
  int64_t errors = 0, first_error = -1;  // wrong data
  int64_t disturbed_periods = 0;         // periods with a mismatch
  int64_t disturbances = 0;              // stretches of such periods
  int64_t wrong_round_trips = 0;         // clean stretches at another round trip than the expected one
  bool disturbed_at_end = false;         // the run ended inside a disturbed stretch

 private:
  int64_t expected_ = -1, first_position_ = -1, confirmed_ = -1, first_confirmed_ = -1;
  int64_t mismatches_ = 0, garbage_ = 0, period_first_ = -1;
  int64_t candidate_ = -1, candidate_at_ = -1, streak_ = 0;  // a round trip seen once since the last match
};

}  // namespace asiotest
