// xq-asiotest: a command-line ASIO host for people and tests. Shared pieces of
// its commands: options, the report writer, sample formats.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/asio/asio.h"
#include "platform/asio/asio_list.h"
#include "platform/win32.h"

namespace asiotest {

// Exit codes.
enum { kExitOk = 0, kExitFailed = 1, kExitUsage = 2 };

// A channel list as given: all channels, none, or the listed (0-based) numbers.
struct ChannelList {
  bool all = true;
  std::vector<int32_t> channels;
};

struct Options {
  std::string command;
  std::string driver;
  bool json = false;
  std::string output;  // the report goes here instead of stdout
  double rate = 0;      // 0: the driver's current rate
  int32_t frames = 0;   // 0: the driver's preferred size
  double seconds = 2.0;
  ChannelList inputs, outputs;
  double tone = 0;      // 0: no tone
  bool pattern = false;
  std::string record;   // WAV file of the inputs
  bool output_ready = true;
  bool time_info = true;
};

// Prints the usage text to stderr (after `problem`, when given) and returns kExitUsage.
int usage_error(const std::string& problem);

// Collects one command's report: JSON (one object) or text lines.
class Json {
 public:
  void begin_object(const char* key = nullptr);
  void end_object();
  void begin_array(const char* key = nullptr);
  void end_array();
  void value(const char* key, const std::string& v);
  void value(const char* key, const char* v) { value(key, std::string(v ? v : "")); }
  void value(const char* key, int64_t v);
  void value(const char* key, int32_t v) { value(key, static_cast<int64_t>(v)); }
  void value(const char* key, uint64_t v) { value(key, static_cast<int64_t>(v)); }
  void value(const char* key, double v);
  void value(const char* key, bool v);
  void null(const char* key);
  const std::string& text() const { return text_; }

 private:
  void key(const char* k);
  std::string text_;
  std::vector<bool> first_;
};

std::string quote(const std::string& s);

// Writes the report to the --output file or stdout; false with a message on stderr when it cannot.
bool emit(const Options& options, const std::string& text);

// Text helpers.
std::string format(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
std::string narrow(const std::basic_string<WCHAR>& s);
std::basic_string<WCHAR> windows_path(const std::string& path);
std::string guid_text(const GUID& g);
const char* error_name(ASIOError e);
const char* sample_type_name(ASIOSampleType t);
// "createBuffers: ASE_InvalidMode (-997)" and the driver's own text when it has one.
std::string call_failed(IASIO* driver, const char* call, ASIOError e);
std::string driver_error_text(IASIO* driver);
// The standard rates the driver's canSampleRate accepts.
std::vector<double> accepted_rates(IASIO* driver);
// What the driver offers, for a refused rate or buffer size: the standard rates
// it accepts, and its getBufferSize answer in words.
std::string offered_rates(IASIO* driver);
std::string offered_buffer_sizes(int32_t min, int32_t max, int32_t preferred, int32_t granularity);

// Samples of the supported types as left-justified 32-bit values.
int sample_bytes(ASIOSampleType t);  // 0 when the type is not supported
int32_t read_sample(ASIOSampleType t, const void* buffer, int32_t index);
void write_sample(ASIOSampleType t, void* buffer, int32_t index, int32_t value);

// The standard sample rates that `info` asks about.
extern const double kStandardRates[];
extern const int kStandardRateCount;

// Loads the named driver through the installed-driver list; on failure sets
// `error` (no such name, or creation failed) and returns null.
IASIO* load_driver(AsioDrivers& drivers, const std::string& name, std::string* error);

int cmd_list(const Options& options);
int cmd_info(const Options& options);
int cmd_run(const Options& options);

// Writes a WAV file of 32-bit PCM frames (interleaved); false when it cannot.
bool write_wav(const std::string& path, int channels, double rate, const std::vector<int32_t>& frames,
               std::string* error);

}  // namespace asiotest
