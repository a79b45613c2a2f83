// The report writer, text helpers, sample formats and the WAV writer.
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "platform/sysroot.h"
#include "tools/asiotest/asiotest.h"

namespace asiotest {

// ------------------------------------------------------------------ JSON

std::string quote(const std::string& s) {
  // Only what JSON forbids raw in a string is escaped: the quote, the backslash and the control
  // characters.
  std::string out = "\"";
  // Reading the bytes as unsigned keeps UTF-8 bytes from 0x80 up out of the c < 0x20 test, so they
  // are copied unchanged. A signed char would make them negative and escape them.
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20) out += format("\\u%04x", c);
        else out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

// first_ holds one flag per open container, true until its first item is written. The comma
// therefore goes before the second and later items: inside an object, "a" then "b" give
// {"a":1,"b":2}. A null k writes no name, as array elements and the outermost container need.
void Json::key(const char* k) {
  if (!first_.empty()) {
    if (!first_.back()) text_ += ",";
    first_.back() = false;
  }
  if (k) text_ += quote(k) + ":";
}

void Json::begin_object(const char* k) {
  key(k);
  text_ += "{";
  // Pushed after key() has run, because key() must update the flag of the enclosing container, not
  // of the new one.
  first_.push_back(true);
}
void Json::end_object() {
  text_ += "}";
  // Each end call has to match an earlier begin, since pop_back needs a flag on the stack.
  first_.pop_back();
  if (first_.empty()) text_ += "\n";
}
void Json::begin_array(const char* k) {
  key(k);
  text_ += "[";
  first_.push_back(true);
}
void Json::end_array() {
  text_ += "]";
  first_.pop_back();
}
void Json::value(const char* k, const std::string& v) {
  key(k);
  text_ += quote(v);
}
void Json::value(const char* k, int64_t v) {
  key(k);
  // The cast makes the argument match %lld on platforms where int64_t is long.
  text_ += format("%lld", static_cast<long long>(v));
}
void Json::value(const char* k, double v) {
  key(k);
  // JSON has no notation for infinity or NaN, so these become null. Six significant digits keep
  // 768000 exact, while 1234567 comes out as 1.23457e+06.
  text_ += std::isfinite(v) ? format("%.6g", v) : "null";
}
void Json::value(const char* k, bool v) {
  key(k);
  text_ += v ? "true" : "false";
}
void Json::null(const char* k) {
  key(k);
  text_ += "null";
}

// ------------------------------------------------------------------ output

std::basic_string<WCHAR> windows_path(const std::string& path) {
  // A leading slash marks a host path, which the system root translates. Any other path, the empty
  // one included, is converted from UTF-8 as it stands.
  if (!path.empty() && path[0] == '/') return xq::sysroot::to_windows_path(path);
  // UTF-16 never needs more units than UTF-8 needs bytes, so the byte count plus a terminator is
  // enough room.
  std::basic_string<WCHAR> w(path.size() + 1, 0);
  int n = MultiByteToWideChar(CP_UTF8, 0, path.c_str(), -1, w.data(), static_cast<int>(w.size()));
  // With length -1 the returned count includes the terminator, which is dropped here; a failed
  // conversion returns 0 and gives an empty path.
  w.resize(n > 0 ? n - 1 : 0);
  return w;
}

namespace {

// Replaces an existing file. *error is set only when the result is false.
bool write_file(const std::string& path, const void* data, size_t size, std::string* error) {
  HANDLE f = CreateFileW(windows_path(path).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL,
                         nullptr);
  if (f == INVALID_HANDLE_VALUE) {
    *error = format("cannot create %s (error %lu)", path.c_str(), static_cast<unsigned long>(GetLastError()));
    return false;
  }
  const char* p = static_cast<const char*>(data);
  while (size > 0) {
    // WriteFile takes a 32-bit length, so larger data goes out in pieces of at most 1 GiB; 2.5 GiB
    // takes at least three calls.
    DWORD chunk = size > (1u << 30) ? (1u << 30) : static_cast<DWORD>(size), done = 0;
    // A successful call that wrote nothing counts as a failure too, otherwise size would never
    // shrink and the loop would not end.
    if (!WriteFile(f, p, chunk, &done, nullptr) || done == 0) {
      *error = format("cannot write %s (error %lu)", path.c_str(), static_cast<unsigned long>(GetLastError()));
      // Closed after the message is built, because CloseHandle may change the value of
      // GetLastError.
      CloseHandle(f);
      return false;
    }
    p += done;
    size -= done;
  }
  CloseHandle(f);
  return true;
}

}  // namespace

// An empty output option sends the text to stdout. Otherwise it goes to the named file, and a
// failure is reported on stderr so that it does not mix with the report.
bool emit(const Options& options, const std::string& text) {
  if (options.output.empty()) {
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
    return true;
  }
  std::string error;
  if (write_file(options.output, text.data(), text.size(), &error)) return true;
  std::fprintf(stderr, "xq-asiotest: %s\n", error.c_str());
  return false;
}

// ------------------------------------------------------------------ text

std::string format(const char* fmt, ...) {
  va_list args;
  va_start(args, fmt);
  char small[256];
  // vsnprintf uses up the list it is given, so the first attempt runs on a copy and args stays
  // fresh for a second one.
  va_list copy;
  va_copy(copy, args);
  int n = std::vsnprintf(small, sizeof small, fmt, copy);
  va_end(copy);
  std::string out;
  if (n < 0) {
    out = "";
  } else if (static_cast<size_t>(n) < sizeof small) {
    // n excludes the terminator: 255 characters still fit in small, 256 take the branch below.
    out = small;
  } else {
    // One extra byte for the terminator that vsnprintf writes; the second resize removes it.
    out.resize(static_cast<size_t>(n) + 1);
    std::vsnprintf(out.data(), out.size(), fmt, args);
    out.resize(static_cast<size_t>(n));
  }
  va_end(args);
  return out;
}

std::string narrow(const std::basic_string<WCHAR>& s) {
  // The conversion call rejects a length of 0, so the empty string is answered here.
  if (s.empty()) return {};
  // The first call only measures. The length is passed explicitly, so no terminator is counted or
  // written.
  int n = WideCharToMultiByte(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0, nullptr, nullptr);
  std::string out(n > 0 ? static_cast<size_t>(n) : 0, '\0');
  if (n > 0) WideCharToMultiByte(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), out.data(), n, nullptr, nullptr);
  return out;
}

std::string guid_text(const GUID& g) {
  // The braced text form takes 38 characters and a terminator, which fits in 40.
  WCHAR text[40] = {};
  StringFromGUID2(g, text, 40);
  return narrow(text);
}

const char* error_name(ASIOError e) {
  switch (e) {
    case ASE_OK: return "ASE_OK";
    case ASE_SUCCESS: return "ASE_SUCCESS";
    case ASE_NotPresent: return "ASE_NotPresent";
    case ASE_HWMalfunction: return "ASE_HWMalfunction";
    case ASE_InvalidParameter: return "ASE_InvalidParameter";
    case ASE_InvalidMode: return "ASE_InvalidMode";
    case ASE_SPNotAdvancing: return "ASE_SPNotAdvancing";
    case ASE_NoClock: return "ASE_NoClock";
    case ASE_NoMemory: return "ASE_NoMemory";
    default: return "unknown error";
  }
}

// Names more formats than the sample code below handles: the MSB and DSD types have a name here
// but a size of 0 in sample_bytes.
const char* sample_type_name(ASIOSampleType t) {
  switch (t) {
    case ASIOSTInt16MSB: return "ASIOSTInt16MSB";
    case ASIOSTInt24MSB: return "ASIOSTInt24MSB";
    case ASIOSTInt32MSB: return "ASIOSTInt32MSB";
    case ASIOSTFloat32MSB: return "ASIOSTFloat32MSB";
    case ASIOSTFloat64MSB: return "ASIOSTFloat64MSB";
    case ASIOSTInt32MSB16: return "ASIOSTInt32MSB16";
    case ASIOSTInt32MSB18: return "ASIOSTInt32MSB18";
    case ASIOSTInt32MSB20: return "ASIOSTInt32MSB20";
    case ASIOSTInt32MSB24: return "ASIOSTInt32MSB24";
    case ASIOSTInt16LSB: return "ASIOSTInt16LSB";
    case ASIOSTInt24LSB: return "ASIOSTInt24LSB";
    case ASIOSTInt32LSB: return "ASIOSTInt32LSB";
    case ASIOSTFloat32LSB: return "ASIOSTFloat32LSB";
    case ASIOSTFloat64LSB: return "ASIOSTFloat64LSB";
    case ASIOSTInt32LSB16: return "ASIOSTInt32LSB16";
    case ASIOSTInt32LSB18: return "ASIOSTInt32LSB18";
    case ASIOSTInt32LSB20: return "ASIOSTInt32LSB20";
    case ASIOSTInt32LSB24: return "ASIOSTInt32LSB24";
    case ASIOSTDSDInt8LSB1: return "ASIOSTDSDInt8LSB1";
    case ASIOSTDSDInt8MSB1: return "ASIOSTDSDInt8MSB1";
    case ASIOSTDSDInt8NER8: return "ASIOSTDSDInt8NER8";
    default: return "unknown";
  }
}

std::string driver_error_text(IASIO* driver) {
  char text[128] = {};
  driver->getErrorMessage(text);
  // The driver is not told the buffer's size; the forced terminator makes the string end within
  // these 128 bytes.
  text[sizeof text - 1] = 0;
  std::string s = text;
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' ')) s.pop_back();
  return s;
}

std::string call_failed(IASIO* driver, const char* call, ASIOError e) {
  std::string s = format("%s: %s (%d)", call, error_name(e), e);
  // driver may be null, for a failure with no driver to ask; the message then ends after the code.
  std::string text = driver ? driver_error_text(driver) : std::string();
  if (!text.empty()) s += "; the driver says: " + text;
  return s;
}

std::vector<double> accepted_rates(IASIO* driver) {
  std::vector<double> rates;
  // Rates are probed in table order, so the result is ascending.
  for (int i = 0; i < kStandardRateCount; ++i)
    if (driver->canSampleRate(kStandardRates[i]) == ASE_OK) rates.push_back(kStandardRates[i]);
  return rates;
}

std::string offered_rates(IASIO* driver) {
  std::string list;
  for (double rate : accepted_rates(driver)) list += (list.empty() ? "" : ", ") + format("%g", rate);
  return list.empty() ? "the driver accepts none of the standard sample rates"
                      : "the driver accepts the sample rates " + list + " Hz";
}

std::string offered_buffer_sizes(int32_t min, int32_t max, int32_t preferred, int32_t granularity) {
  // A granularity of 0 means a single size, as does min equal to max; the text then quotes
  // preferred.
  if (min == max || granularity == 0) return format("the driver offers a buffer size of %d samples only", preferred);
  if (granularity < 0)
    return format("the driver offers buffer sizes of %d to %d samples in powers of two (preferred %d)", min, max,
                  preferred);
  return format("the driver offers buffer sizes of %d to %d samples in steps of %d (preferred %d)", min, max,
                granularity, preferred);
}

IASIO* load_driver(AsioDrivers& drivers, const std::string& name, std::string* error) {
  if (drivers.loadDriver(name.c_str())) return drivers.currentDriver();
  bool listed = false;
  // Loading has already failed here. The list only decides whether the message says the driver is
  // missing or could not be created.
  for (const AsioDriverEntry& e : drivers.entries()) listed = listed || e.name == name;
  *error = listed ? format("the driver \"%s\" could not be created", name.c_str())
                  : format("no ASIO driver named \"%s\" is installed", name.c_str());
  return nullptr;
}

const double kStandardRates[] = {8000,  11025,  16000,  22050,  32000,  44100,  48000,  64000,
                                 88200, 96000,  176400, 192000, 352800, 384000, 705600, 768000};
// Derived from the table, so a rate added there is probed without a further change.
const int kStandardRateCount = static_cast<int>(sizeof kStandardRates / sizeof kStandardRates[0]);

// ------------------------------------------------------------------ samples

int sample_bytes(ASIOSampleType t) {
  switch (t) {
    case ASIOSTInt16LSB: return 2;
    case ASIOSTInt24LSB: return 3;
    case ASIOSTInt32LSB:
    case ASIOSTFloat32LSB:
    case ASIOSTInt32LSB16:
    case ASIOSTInt32LSB18:
    case ASIOSTInt32LSB20:
    case ASIOSTInt32LSB24: return 4;
    case ASIOSTFloat64LSB: return 8;
    // 0 marks a format that read_sample and write_sample do not handle: the one returns 0, the
    // other leaves the buffer alone.
    default: return 0;
  }
}

namespace {

// Bits below the sample in the 32-bit container of the low-aligned types.
int low_shift(ASIOSampleType t) {
  switch (t) {
    case ASIOSTInt32LSB16: return 16;
    case ASIOSTInt32LSB18: return 14;
    case ASIOSTInt32LSB20: return 12;
    case ASIOSTInt32LSB24: return 8;
    default: return 0;
  }
}

int32_t clamp_to_int32(double v) {
  // The limits are tested before the cast, since converting an out-of-range double to an integer
  // is undefined.
  if (v >= 2147483647.0) return INT32_MAX;
  if (v <= -2147483648.0) return INT32_MIN;
  return static_cast<int32_t>(v);
}

}  // namespace

// Brings each handled format to full-scale 32-bit, with the sample's top bit at bit 31, so callers
// can compare formats directly. The 16-bit value 0x4000 and the float 0.5 both give 0x40000000.
int32_t read_sample(ASIOSampleType t, const void* buffer, int32_t index) {
  const uint8_t* p = static_cast<const uint8_t*>(buffer) + static_cast<size_t>(index) * sample_bytes(t);
  switch (t) {
    case ASIOSTInt16LSB: {
      int16_t v;
      // memcpy avoids any alignment demand on the caller's buffer.
      std::memcpy(&v, p, 2);
      return static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint16_t>(v)) << 16);
    }
    case ASIOSTInt24LSB:
      // The bytes land in the upper 24 bits, so the sign needs no extension: 01 02 03 gives
      // 0x03020100.
      return static_cast<int32_t>((static_cast<uint32_t>(p[0]) << 8) | (static_cast<uint32_t>(p[1]) << 16) |
                                  (static_cast<uint32_t>(p[2]) << 24));
    case ASIOSTInt32LSB: {
      int32_t v;
      std::memcpy(&v, p, 4);
      return v;
    }
    case ASIOSTFloat32LSB: {
      float f;
      std::memcpy(&f, p, 4);
      // Full scale 1.0 would be 2147483648, one more than int32_t holds, and is clamped to
      // INT32_MAX.
      return clamp_to_int32(static_cast<double>(f) * 2147483648.0);
    }
    case ASIOSTFloat64LSB: {
      double d;
      std::memcpy(&d, p, 8);
      return clamp_to_int32(d * 2147483648.0);
    }
    case ASIOSTInt32LSB16:
    case ASIOSTInt32LSB18:
    case ASIOSTInt32LSB20:
    case ASIOSTInt32LSB24: {
      int32_t v;
      std::memcpy(&v, p, 4);
      // Shifting as unsigned avoids overflow on negative values and pushes out whatever lies above
      // the sample's bits.
      return static_cast<int32_t>(static_cast<uint32_t>(v) << low_shift(t));
    }
    default: return 0;
  }
}

// The inverse of read_sample. Narrower integer formats drop the low bits without rounding or
// dither: 0x12345678 is stored as 0x1234 in 16 bits and as the bytes 56 34 12 in 24.
void write_sample(ASIOSampleType t, void* buffer, int32_t index, int32_t value) {
  uint8_t* p = static_cast<uint8_t*>(buffer) + static_cast<size_t>(index) * sample_bytes(t);
  uint32_t u = static_cast<uint32_t>(value);
  switch (t) {
    case ASIOSTInt16LSB: {
      uint16_t v = static_cast<uint16_t>(u >> 16);
      std::memcpy(p, &v, 2);
      break;
    }
    case ASIOSTInt24LSB:
      p[0] = static_cast<uint8_t>(u >> 8);
      p[1] = static_cast<uint8_t>(u >> 16);
      p[2] = static_cast<uint8_t>(u >> 24);
      break;
    case ASIOSTInt32LSB: std::memcpy(p, &value, 4); break;
    case ASIOSTFloat32LSB: {
      // A float has 24 significant bits, so INT32_MAX rounds to 1.0; the clamp in read_sample
      // turns that back into INT32_MAX.
      float f = static_cast<float>(value / 2147483648.0);
      std::memcpy(p, &f, 4);
      break;
    }
    case ASIOSTFloat64LSB: {
      double d = value / 2147483648.0;
      std::memcpy(p, &d, 8);
      break;
    }
    case ASIOSTInt32LSB16:
    case ASIOSTInt32LSB18:
    case ASIOSTInt32LSB20:
    case ASIOSTInt32LSB24: {
      // For the 24-bit type -256 is stored as -1, and read_sample shifts it back to -256.
      int32_t v = value >> low_shift(t);  // arithmetic: the sign stays
      std::memcpy(p, &v, 4);
      break;
    }
    default: break;
  }
}

// ------------------------------------------------------------------ WAV

namespace {

// Both helpers append the value in memory order, which is the little-endian order RIFF requires
// when the host is little-endian.
void put16(std::string& s, uint16_t v) { s.append(reinterpret_cast<const char*>(&v), 2); }
void put32(std::string& s, uint32_t v) { s.append(reinterpret_cast<const char*>(&v), 4); }

}  // namespace

bool write_wav(const std::string& path, int channels, double rate, const std::vector<int32_t>& frames,
               std::string* error) {
  // frames holds single interleaved samples of 4 bytes, so 100 stereo frames are 200 entries and
  // 800 bytes. The RIFF size fields are 32 bits wide, which limits the data to below 4 GiB.
  const uint32_t data_bytes = static_cast<uint32_t>(frames.size() * 4);
  const uint32_t sr = static_cast<uint32_t>(rate);
  std::string h;
  h += "RIFF";
  // Counts everything after this field: "WAVE", the format chunk with its 8-byte header, and the
  // data chunk with its own. For 800 data bytes that is 4 + 48 + 808 = 860, in a file of 868
  // bytes.
  put32(h, 4 + (8 + 40) + (8 + data_bytes));
  h += "WAVE";
  // WAVE_FORMAT_EXTENSIBLE: 32-bit integer PCM, any channel count.
  h += "fmt ";
  put32(h, 40);
  put16(h, 0xFFFE);
  put16(h, static_cast<uint16_t>(channels));
  put32(h, sr);
  // Bytes per second, then bytes per frame: stereo at 48000 Hz gives 384000 and 8.
  put32(h, sr * 4 * static_cast<uint32_t>(channels));
  put16(h, static_cast<uint16_t>(4 * channels));
  put16(h, 32);
  // Size of the extension that follows: 2 bytes of valid bits, 4 of channel mask and 16 of
  // subformat. With the 18 bytes up to here it makes up the 40 announced above.
  put16(h, 22);
  put16(h, 32);  // valid bits
  put32(h, 0);   // no speaker positions
  static const uint8_t kPcm[16] = {0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10, 0x00,
                                   0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71};
  h.append(reinterpret_cast<const char*>(kPcm), 16);
  h += "data";
  put32(h, data_bytes);
  // The samples join the header in one string, so the whole file is held in memory and written by
  // a single write_file call.
  h.append(reinterpret_cast<const char*>(frames.data()), data_bytes);
  return write_file(path, h.data(), h.size(), error);
}

}  // namespace asiotest
