/*
 * Converts between WAV files and interleaved samples in memory. Reading loads the whole file into
 * one byte vector and walks its chunks; the format chunk has to come before the data chunk,
 * because it decides how the data bytes are decoded. Writing puts a fixed 44-byte header in front
 * of the samples as they lie in memory. Both directions report failure by returning false with a
 * message in the error string.
 */
#include "sim/devkit/wav.h"

#include <algorithm>
#include <cstring>
#include <fstream>
#include <iterator>

namespace devkit {
namespace {

uint16_t u16(const unsigned char* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }
// The top byte is made unsigned before the shift, since 0x80 or more shifted by 24 would not fit
// an int.
uint32_t u32(const unsigned char* p) { return p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24; }

}  // namespace

bool read_wav(const std::string& path, WavData* out, std::string* error) {
  std::ifstream f(path, std::ios::binary);
  if (!f) {
    *error = "cannot open " + path;
    return false;
  }
  std::vector<unsigned char> d((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  if (d.size() < 12 || std::memcmp(d.data(), "RIFF", 4) || std::memcmp(d.data() + 8, "WAVE", 4)) {
    *error = "not a WAV file: " + path;
    return false;
  }
  uint16_t tag = 0;
  bool have_format = false;
  size_t pos = 12;
  while (pos + 8 <= d.size()) {
    uint32_t len = u32(&d[pos + 4]);
    size_t body = pos + 8;
    if (!std::memcmp(&d[pos], "fmt ", 4)) {
      if (len < 16 || body + 16 > d.size()) break;
      tag = u16(&d[body]);
      out->channels = u16(&d[body + 2]);
      out->rate = u32(&d[body + 4]);
      out->bits = u16(&d[body + 14]);
      if (tag == 0xFFFE && len >= 40 && body + 26 <= d.size()) tag = u16(&d[body + 24]);  // the sub-format
      have_format = true;
    } else if (!std::memcmp(&d[pos], "data", 4)) {
      if (!have_format) break;
      bool pcm = tag == 1 && (out->bits == 8 || out->bits == 16 || out->bits == 24 || out->bits == 32);
      bool flt = tag == 3 && out->bits == 32;
      if (!out->channels || !out->rate || !(pcm || flt)) {
        *error = "unsupported WAV format (PCM 8/16/24/32 bits or float 32 bits): " + path;
        return false;
      }
      out->is_float = flt;
      size_t bytes = out->bits / 8, frame = bytes * out->channels;
      // A length beyond the end of the file is cut to what is there, then to whole frames: 10
      // bytes of 16-bit stereo give 2 frames, so n is 4.
      size_t n = (std::min<size_t>(len, d.size() - body) / frame) * out->channels;
      const unsigned char* p = &d[body];
      out->samples.resize(n);
      if (out->bits == 16 && pcm) out->raw16.resize(n);
      for (size_t i = 0; i < n; ++i, p += bytes) {
        float v;
        if (flt) {
          std::memcpy(&v, p, 4);
        } else if (out->bits == 8) {
          v = (static_cast<int>(p[0]) - 128) / 128.0f;
        } else {
          uint32_t raw = 0;
          // The bytes go to the top of the word, so the sign lands in bit 31 and one divisor
          // serves 16, 24 and 32 bits: 0x4000 becomes 0x40000000, which is 0.5.
          for (size_t b = 0; b < bytes; ++b) raw |= static_cast<uint32_t>(p[b]) << (8 * (4 - bytes + b));
          v = static_cast<float>(static_cast<int32_t>(raw) / 2147483648.0);
          if (!out->raw16.empty()) out->raw16[i] = static_cast<int16_t>(u16(p));
        }
        out->samples[i] = v;
      }
      if (n == 0) {
        *error = "no samples in WAV file: " + path;
        return false;
      }
      return true;
    }
    // Chunks are padded to an even length: a len of 5 moves on by 6.
    pos = body + len + (len & 1);
  }
  *error = have_format ? "no data chunk in WAV file: " + path : "no format chunk in WAV file: " + path;
  return false;
}

bool write_wav16(const std::string& path, uint32_t rate, uint16_t channels, const std::vector<int16_t>& samples,
                 std::string* error) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  auto w32 = [&](uint32_t v) { f.write(reinterpret_cast<const char*>(&v), 4); };
  auto w16 = [&](uint16_t v) { f.write(reinterpret_cast<const char*>(&v), 2); };
  uint32_t data = static_cast<uint32_t>(samples.size() * 2);
  f.write("RIFF", 4);
  w32(36 + data);
  f.write("WAVEfmt ", 8);
  w32(16);
  w16(1);
  w16(channels);
  w32(rate);
  w32(rate * channels * 2);
  w16(static_cast<uint16_t>(channels * 2));
  w16(16);
  f.write("data", 4);
  w32(data);
  f.write(reinterpret_cast<const char*>(samples.data()), static_cast<std::streamsize>(data));
  // Flushed before the test, so that a full disk shows up here and not unseen in the destructor.
  f.flush();
  if (!f) {
    *error = "cannot write " + path;
    return false;
  }
  return true;
}

}  // namespace devkit
