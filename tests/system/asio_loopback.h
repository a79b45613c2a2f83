// A host-side pattern for loopback streams: every output channel carries its
// own counter (the host's frame number and the channel number in each sample),
// and every input block is checked against it. With the device in loopback,
// input channel c carries output channel c delayed by the round trip.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstring>
#include <vector>

#include "platform/asio/asio.h"

namespace xqt {

class LoopbackPattern {
 public:
  // bytesPerSample of the stream's samples (packed little-endian integers).
  LoopbackPattern(const std::vector<ASIOBufferInfo>& infos, uint32_t frames, uint32_t bytesPerSample,
                  size_t maxBlocks)
      : frames_(frames), bps_(bytesPerSample), counterBits_(bytesPerSample * 8 - 4) {
    for (const ASIOBufferInfo& bi : infos) (bi.isInput ? inputs_ : outputs_).push_back(bi);
    offsets_.reserve(maxBlocks);
  }

  // The host's work in buffer switch number `n` (0, 1, ...) on half `index`.
  void on_switch(int32_t index) {
    uint64_t n = switches_++;
    check_inputs(n, index);
    write_outputs(n, index);
  }

  // What was seen.
  uint64_t switches() const { return switches_; }
  // Samples that carry another channel's pattern: never right.
  uint64_t patternErrors() const { return errors_; }
  // Blocks whose samples belong to more than one round trip: only where the
  // device itself lost periods (its loop then replays what it last held).
  uint64_t mixedBlocks() const { return mixed_; }
  // True once a block with the pattern has arrived (any thread may ask).
  bool arrived() const { return arrived_.load(); }
  uint64_t silentBlocks() const { return silentBlocks_; }  // silence after the pattern had arrived
  // Round trip of each input block that carried the pattern, in frames.
  const std::vector<int64_t>& offsets() const { return offsets_; }
  int64_t firstOffset() const { return offsets_.empty() ? -1 : offsets_.front(); }
  // Changes of the round trip, in whole buffers: each lost capture block or
  // late playback block moves it by one buffer.
  uint64_t roundTripShifts() const {
    uint64_t missed = 0;
    for (size_t i = 1; i < offsets_.size(); ++i) {
      int64_t d = offsets_[i] - offsets_[i - 1];
      missed += static_cast<uint64_t>((d < 0 ? -d : d) / frames_);
    }
    return missed;
  }
  // Offsets that are not the first one plus a whole number of buffers.
  uint64_t unalignedOffsets() const {
    uint64_t bad = 0;
    for (int64_t o : offsets_)
      if ((o - firstOffset()) % frames_) ++bad;
    return bad;
  }

 private:
  uint32_t read(const uint8_t* p) const {
    uint32_t v = 0;
    for (uint32_t b = 0; b < bps_; ++b) v |= static_cast<uint32_t>(p[b]) << (8 * b);
    return v;
  }
  void write(uint8_t* p, uint32_t v) const {
    for (uint32_t b = 0; b < bps_; ++b) p[b] = static_cast<uint8_t>(v >> (8 * b));
  }
  uint32_t mask() const { return counterBits_ >= 32 ? 0xFFFFFFFFu : ((1u << counterBits_) - 1); }

  // Sample of output channel `channel` at host frame t (never 0: t counts from 1).
  uint32_t encode(uint64_t t, int32_t channel) const {
    return ((static_cast<uint32_t>(t + 1) & mask()) << 4) | (static_cast<uint32_t>(channel) & 15);
  }

  void write_outputs(uint64_t n, int32_t index) {
    for (const ASIOBufferInfo& bi : outputs_) {
      uint8_t* p = static_cast<uint8_t*>(bi.buffers[index]);
      for (uint32_t f = 0; f < frames_; ++f) write(p + f * bps_, encode(n * frames_ + f, bi.channelNum));
    }
  }

  // Zeros may stand anywhere (before the loop has filled, and where a period
  // was lost); every sample that is not zero must be the pattern of its own
  // channel, and all samples of a block must belong to one round trip.
  void check_inputs(uint64_t n, int32_t index) {
    if (inputs_.empty()) return;
    bool any = false, bad = false, mixed = false;
    int64_t blockOffset = 0;
    for (const ASIOBufferInfo& bi : inputs_) {
      const uint8_t* p = static_cast<const uint8_t*>(bi.buffers[index]);
      for (uint32_t f = 0; f < frames_; ++f) {
        uint32_t v = read(p + f * bps_);
        if (v == 0) continue;
        if (static_cast<int32_t>(v & 15) != bi.channelNum) {
          bad = true;
          continue;
        }
        // Host frame of this input sample minus the host frame it was written at.
        uint64_t tOut = ((v >> 4) - 1) & mask();
        int64_t offset = static_cast<int64_t>((n * frames_ + f - tOut) & mask());
        if (!any) blockOffset = offset;
        else if (offset != blockOffset) mixed = true;
        any = true;
      }
    }
    if (bad) ++errors_;
    if (mixed) ++mixed_;
    if (any) {
      if (offsets_.size() < offsets_.capacity()) offsets_.push_back(blockOffset);
      seen_ = true;
      arrived_.store(true);
    } else if (seen_) {
      ++silentBlocks_;
    }
  }

  uint32_t frames_, bps_, counterBits_;
  std::vector<ASIOBufferInfo> inputs_, outputs_;
  uint64_t switches_ = 0, errors_ = 0, mixed_ = 0, silentBlocks_ = 0;
  bool seen_ = false;
  std::atomic<bool> arrived_{false};
  std::vector<int64_t> offsets_;
};

}  // namespace xqt
