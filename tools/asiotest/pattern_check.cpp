#include "tools/asiotest/pattern_check.h"

namespace asiotest {
namespace {

constexpr int64_t kWrap = 0x1000;  // the positions a pattern word tells apart

uint16_t pattern_word(int tag, int64_t position) {
  return static_cast<uint16_t>(0x8000 | ((tag & 7) << 12) | (position & 0xFFF));
}

uint16_t word_of(int32_t value) { return static_cast<uint16_t>(static_cast<uint32_t>(value) >> 16); }

}  // namespace

int32_t pattern_sample(int tag, int64_t position) {
  return static_cast<int32_t>(static_cast<uint32_t>(pattern_word(tag, position)) << 16);
}

void PatternCheck::begin(int64_t expected, int64_t first_position) {
  *this = PatternCheck();
  expected_ = expected;
  first_position_ = first_position;
}

void PatternCheck::sample(int32_t value, int64_t q) {
  const uint16_t word = word_of(value);
  const bool ours = (word & 0x8000) && (static_cast<uint32_t>(value) & 0xFFFF) == 0;
  if (!seen) {
    if (value == 0) return;  // silence until the loop brings the pattern back
    seen = true;
    if (!ours || first_position_ < 0) {
      errors = 1;
      first_error = q;
      return;
    }
    tag = (word >> 12) & 7;
    // The first sample written came back first; else the latest output position not after q with these bits.
    int64_t rt = (first_position_ & 0xFFF) == (word & 0xFFF) ? q - first_position_ : (q - (word & 0xFFF)) & 0xFFF;
    round_trip = rt;
    lost_at_start = q - rt - first_position_;
    ++checked;
    if (lost_at_start < 0) {
      ++errors;
      first_error = q;
    } else if (lost_at_start > 0) {
      ++mismatches_;  // the start was disturbed: some of the pattern never came back
      period_first_ = q;
    }
    return;
  }
  if (tag < 0) return;
  ++checked;
  if (value == pattern_sample(tag, q - round_trip)) return;
  if (!mismatches_ && !garbage_) period_first_ = q;
  ++mismatches_;
  if (!ours || ((word >> 12) & 7) != tag) {
    if (value != 0) ++garbage_;
    streak_ = 0;
    return;
  }
  // The pattern again, from elsewhere: two samples in a row at the same round
  // trip (the one nearest the last) and the check follows it.
  int64_t found = (q - (word & 0xFFF)) & 0xFFF;
  int64_t step = ((found - round_trip) % kWrap + kWrap + kWrap / 2) % kWrap - kWrap / 2;
  if (round_trip + step <= 0) return;
  if (round_trip + step == candidate_ && streak_ && q == candidate_at_ + 1) {
    round_trip = candidate_;
    streak_ = 0;
  } else {
    candidate_ = round_trip + step;
    candidate_at_ = q;
    streak_ = 1;
  }
}

void PatternCheck::end_period(bool excused) {
  if (mismatches_ || garbage_) {
    ++disturbed_periods;
    if (!disturbed_at_end) ++disturbances;
    disturbed_at_end = true;
    const int64_t wrong = excused ? garbage_ : mismatches_;
    if (wrong) {
      if (first_error < 0) first_error = period_first_;
      errors += wrong;
    }
  } else if (seen && tag >= 0 && !excused) {
    disturbed_at_end = false;
    // A clean period past the disturbed ones confirms the round trip: the first
    // one, or the one found again (a disturbance may bring a whole period from elsewhere).
    if (round_trip != confirmed_) {
      confirmed_ = round_trip;
      const int64_t want = expected_ >= 0 ? expected_ : first_confirmed_;
      if (first_confirmed_ < 0) first_confirmed_ = round_trip;
      if (want >= 0 && round_trip != want) ++wrong_round_trips;
    }
  }
  mismatches_ = garbage_ = 0;
  period_first_ = -1;
}

}  // namespace asiotest
