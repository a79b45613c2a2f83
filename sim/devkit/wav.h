// WAV files for the stand-ins and tools: any PCM or float WAV read as
// interleaved samples of full scale 1.0 (and the raw 16-bit words when the
// file holds 16-bit PCM), 16-bit files written.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace devkit {

struct WavData {
  uint32_t rate = 0;
  uint16_t channels = 0;
  uint16_t bits = 0;
  bool is_float = false;
  std::vector<float> samples;    // interleaved
  std::vector<int16_t> raw16;    // interleaved, only for 16-bit PCM
  size_t frames() const { return channels ? samples.size() / channels : 0; }
};

// False with a message naming what is wrong (not a WAV file, unsupported format, no data).
bool read_wav(const std::string& path, WavData* out, std::string* error);
// Writes interleaved 16-bit samples.
bool write_wav16(const std::string& path, uint32_t rate, uint16_t channels, const std::vector<int16_t>& samples,
                 std::string* error);

}  // namespace devkit
