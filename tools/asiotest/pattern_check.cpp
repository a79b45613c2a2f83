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

void PatternCheck::begin(int64_t expected, int64_t first_position, int64_t frames) {
  *this = PatternCheck();
  expected_ = expected;
  first_position_ = first_position;
  frames_ = frames > 0 ? frames : 1;
}

void PatternCheck::begin_period(bool excused) { excused_ = excused; }

void PatternCheck::wrong(int64_t count, int64_t q) {
  if (first_error < 0 || q < first_error) first_error = q;
  errors += count;
}

// Silence of whole output blocks is output the device never played; any other
// silence is wrong unless it began in an excused period.
void PatternCheck::end_silence(bool at_end) {
  if (silent_from_ < 0) return;
  const bool aligned = (silent_from_ - first_position_) % frames_ == 0;
  const int64_t length = silent_to_ - silent_from_;
  if (aligned && (length % frames_ == 0 || at_end)) lost_blocks += (length + frames_ - 1) / frames_;
  else if (!silent_excused_) wrong(length, silent_q_);
  silent_from_ = silent_to_ = silent_q_ = -1;
}

void PatternCheck::sample(int32_t value, int64_t q) {
  const uint16_t word = word_of(value);
  const bool ours = (word & 0x8000) && (static_cast<uint32_t>(value) & 0xFFFF) == 0;
  if (!seen) {
    if (value == 0) return;  // silence until the loop brings the pattern back
    seen = true;
    if (!ours || first_position_ < 0) {
      wrong(1, q);
      return;
    }
    tag = (word >> 12) & 7;
    // The first sample written came back first; else the latest output position not after q with these bits.
    int64_t rt = (first_position_ & 0xFFF) == (word & 0xFFF) ? q - first_position_ : (q - (word & 0xFFF)) & 0xFFF;
    round_trip = rt;
    lost_at_start = q - rt - first_position_;
    ++checked;
    if (lost_at_start < 0) {
      wrong(1, q);
    } else if (lost_at_start > 0) {
      // The first blocks never came back: as silence of the blocks before this sample.
      ++mismatches_;
      silent_from_ = first_position_;
      silent_to_ = q - rt;
      silent_q_ = first_position_ + rt;
      silent_excused_ = excused_;
      end_silence(false);
    }
    return;
  }
  if (tag < 0) return;
  ++checked;
  const int64_t o = q - round_trip;
  if (value == pattern_sample(tag, o)) {
    end_silence(false);
    return;
  }
  if (!mismatches_) period_first_ = q;
  ++mismatches_;
  if (value == 0) {
    if (silent_from_ >= 0 && o == silent_to_) {
      ++silent_to_;
    } else {
      end_silence(false);
      silent_from_ = o;
      silent_to_ = o + 1;
      silent_q_ = q;
      silent_excused_ = excused_;
    }
    streak_ = 0;
    return;
  }
  end_silence(false);
  if (!ours || ((word >> 12) & 7) != tag) {
    wrong(1, q);  // neither silence nor this output's pattern: wrong anywhere
    streak_ = 0;
    return;
  }
  if (!excused_) wrong(1, q);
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

void PatternCheck::end_period() {
  if (mismatches_) {
    ++disturbed_periods;
    if (!disturbed_at_end) ++disturbances;
    disturbed_at_end = true;
  } else if (seen && tag >= 0) {
    disturbed_at_end = false;
    // A clean period past the disturbed ones confirms the round trip: the first
    // one, or the one found again (a disturbance may bring a whole period from elsewhere).
    if (!excused_ && round_trip != confirmed_) {
      confirmed_ = round_trip;
      const int64_t want = expected_ >= 0 ? expected_ : first_confirmed_;
      if (first_confirmed_ < 0) first_confirmed_ = round_trip;
      if (want >= 0 && round_trip != want) {
        ++wrong_round_trips;
        wrong_round_trip = round_trip;
      }
    }
  }
  mismatches_ = 0;
  period_first_ = -1;
}

void PatternCheck::finish() {
  end_silence(true);
  // A run may end inside a disturbance, where the input still shows blocks
  // from before it: the round trip is the one the last clean periods showed.
  if (confirmed_ >= 0) round_trip = confirmed_;
}

}  // namespace asiotest
