// A fake ASIO driver for the host library and the test host: a COM in-process
// server of two driver classes that streams on its own thread at a steady
// period, plays its outputs back into its inputs with a known delay, answers
// what the registry scripts and logs every host call (see fake_asio.h).
#include <atomic>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <map>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "platform/asio/asio.h"
#include "platform/asio/asio_com.h"
#include "platform/asio/asio_registry.h"
#include "platform/win32.h"
#include "tests/asio_host/fake_asio.h"

#if defined(_WIN32)
#define XQT_EXPORT extern "C" __declspec(dllexport)
#else
#define XQT_EXPORT extern "C" __attribute__((visibility("default")))
#endif

namespace {

using namespace xqt::fake;

// ------------------------------------------------------------------ call log

CRITICAL_SECTION g_log_lock;
// Declared before the lock's holder, so it is constructed before and destroyed after it.
std::vector<std::string> g_log;
std::atomic<LONG> g_live{0};

struct LogLock {
  LogLock() { InitializeCriticalSection(&g_log_lock); }
  ~LogLock() { DeleteCriticalSection(&g_log_lock); }
} g_log_lock_holder;

// The catch keeps a failed allocation from leaving the lock held or throwing into the host; that
// line is then missing from the log.
void log_line(const std::string& line) {
  EnterCriticalSection(&g_log_lock);
  try {
    g_log.push_back(line);
  } catch (...) {
  }
  LeaveCriticalSection(&g_log_lock);
}

std::string fmt(const char* format, ...) __attribute__((format(printf, 1, 2)));
// Text past 255 characters is cut off, as vsnprintf always terminates within the buffer.
std::string fmt(const char* format, ...) {
  char buf[256];
  va_list args;
  va_start(args, format);
  std::vsnprintf(buf, sizeof buf, format, args);
  va_end(args);
  return buf;
}

// ------------------------------------------------------------------ settings

struct Config {
  // These defaults stand for each value that the registry lacks or holds with another type.
  DWORD inputs = 4, outputs = 4, buffer_size = 256, rate = 48000, sample_type = ASIOSTInt32LSB;
  DWORD extra_latency = 32, loopback = 1, reset_after = 0, drop_at = 0;
  // Periods are counted from 1, since period() increments the counter before it compares, so a 0
  // here never matches.
  DWORD shift_at = 0, flip_at = 0, end_at = 0, mute_at = 0;  // faults of the loop at a period (0: none)
  DWORD thread_probe = 0;
  std::map<std::string, int32_t> answers;
  std::string error_text;
};

// Writes *out only for a value that was read as a REG_DWORD; otherwise the caller's default stays.
void read_dword(HKEY key, const WCHAR* name, DWORD* out) {
  DWORD v = 0, type = 0, size = sizeof v;
  if (RegQueryValueExW(key, name, nullptr, &type, reinterpret_cast<BYTE*>(&v), &size) == ERROR_SUCCESS &&
      type == REG_DWORD)
    *out = v;
}

std::string read_text(HKEY key, const char* name) {
  char buf[1024] = {};
  // One byte is held back because a registry string may be stored without its terminator; the
  // zeroed last byte ends it. A value that does not fit makes the query fail and reads as empty.
  DWORD type = 0, size = sizeof buf - 1;
  if (RegQueryValueExA(key, name, nullptr, &type, reinterpret_cast<BYTE*>(buf), &size) != ERROR_SUCCESS ||
      type != REG_SZ)
    return {};
  return buf;
}

Config read_config() {
  Config c;
  HKEY key = nullptr;
  if (RegOpenKeyExW(HKEY_CURRENT_USER, kConfigKey, 0, KEY_READ, &key) != ERROR_SUCCESS) return c;
  read_dword(key, WSTR("inputs"), &c.inputs);
  read_dword(key, WSTR("outputs"), &c.outputs);
  read_dword(key, WSTR("buffer_size"), &c.buffer_size);
  read_dword(key, WSTR("rate"), &c.rate);
  read_dword(key, WSTR("sample_type"), &c.sample_type);
  read_dword(key, WSTR("extra_latency"), &c.extra_latency);
  read_dword(key, WSTR("loopback"), &c.loopback);
  read_dword(key, WSTR("reset_after"), &c.reset_after);
  read_dword(key, WSTR("drop_at"), &c.drop_at);
  read_dword(key, WSTR("shift_at"), &c.shift_at);
  read_dword(key, WSTR("flip_at"), &c.flip_at);
  read_dword(key, WSTR("end_at"), &c.end_at);
  read_dword(key, WSTR("mute_at"), &c.mute_at);
  read_dword(key, WSTR("thread_probe"), &c.thread_probe);
  // Splits "init=0,start=-1000" at the commas: the first item spans 0 to 6 with its '=' at 4 and
  // gives answers["init"] = 0, the next starts at 7. An item without '=' is skipped, a repeated
  // method keeps its last value, and spaces are not trimmed, so " start" would match no method.
  std::string answers = read_text(key, "answers");
  for (size_t at = 0; at < answers.size();) {
    size_t end = answers.find(',', at);
    if (end == std::string::npos) end = answers.size();
    std::string item = answers.substr(at, end - at);
    size_t eq = item.find('=');
    if (eq != std::string::npos) c.answers[item.substr(0, eq)] = std::atoi(item.c_str() + eq + 1);
    at = end + 1;
  }
  c.error_text = read_text(key, "error_text");
  RegCloseKey(key);
  if (c.inputs > 64) c.inputs = 64;
  if (c.outputs > 64) c.outputs = 64;
  return c;
}

// Bytes per sample in the host's buffers; 24-bit samples are packed in 3. The 0 for any other type
// makes init() refuse, so no buffer is ever sized with it.
int bytes_of(DWORD type) {
  switch (type) {
    case ASIOSTInt16LSB: return 2;
    case ASIOSTInt24LSB: return 3;
    case ASIOSTInt32LSB:
    case ASIOSTFloat32LSB:
    case ASIOSTInt32LSB16:
    case ASIOSTInt32LSB18:
    case ASIOSTInt32LSB20:
    case ASIOSTInt32LSB24: return 4;
    default: return 0;
  }
}

bool offered_rate(double r) { return r == 44100.0 || r == 48000.0 || r == 88200.0 || r == 96000.0; }

uint64_t now_ns() {
  LARGE_INTEGER c, f;
  QueryPerformanceCounter(&c);
  QueryPerformanceFrequency(&f);
  // Ticks to nanoseconds: 25,000,000 ticks at 10 MHz give 2.5e9. The product is formed in double
  // because it would soon overflow 64 bits as an integer.
  return static_cast<uint64_t>(static_cast<double>(c.QuadPart) * 1e9 / static_cast<double>(f.QuadPart));
}

// ------------------------------------------------------------------- driver

enum State { kLoaded, kInitialized, kPrepared, kRunning };

class CFakeAsio : public IASIO, public CUnknown {
 public:
  // The settings are read once, here, so a test has to write the registry before it creates the
  // object. The name is kept as a pointer and must outlive the object, as the two constants do.
  CFakeAsio(LPUNKNOWN outer, const CLSID& clsid, const char* name)
      : CUnknown("CFakeAsio", outer), clsid_(clsid), name_(name), cfg_(read_config()) {
    ++g_live;
    frames_ = static_cast<int32_t>(cfg_.buffer_size);
    rate_ = cfg_.rate;
    bytes_ = bytes_of(cfg_.sample_type);
    log_line(fmt("create %s", name_));
  }
  ~CFakeAsio() override {
    // The thread has to end before the buffers go, because it reads and writes them and calls
    // through callbacks_.
    if (state_ == kRunning) halt();
    free_buffers();
    log_line(fmt("release %s", name_));
    --g_live;
  }

  DECLARE_IUNKNOWN

  HRESULT STDMETHODCALLTYPE NonDelegatingQueryInterface(REFIID riid, LPVOID* ppv) override {
    if (!ppv) return E_POINTER;
    // ASIO hosts ask for the driver interface with the driver's own CLSID as the interface id.
    // Each object knows only the CLSID it was created for, and the cast picks the IASIO base,
    // whose address may differ from the object's.
    if (IsEqualIID(riid, clsid_)) return GetInterface(static_cast<IASIO*>(this), ppv);
    return CUnknown::NonDelegatingQueryInterface(riid, ppv);
  }

  ASIOBool init(void* sys) override {
    note(fmt("init %llx", static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(sys))));
    int32_t v;
    // Scripted apart from answered(), since init() reports failure with 0 and not with a negative
    // code. A scripted answer leaves the state alone: even after "init=1" the object stays loaded,
    // and the methods that need init answer ASE_NotPresent unless they are scripted too.
    if (scripted("init", &v)) {
      if (!v) error_ = cfg_.error_text.empty() ? "scripted failure of init" : cfg_.error_text;
      return v;
    }
    if (state_ != kLoaded) {
      error_ = "already initialised";
      return ASIOFalse;
    }
    if (bytes_ == 0) {
      error_ = "unsupported sample type";
      return ASIOFalse;
    }
    state_ = kInitialized;
    return ASIOTrue;
  }
  void getDriverName(char* name) override {
    note("getDriverName");
    if (name) std::snprintf(name, 32, "%s", name_);
  }
  int32_t getDriverVersion() override {
    note("getDriverVersion");
    return kVersion;
  }
  void getErrorMessage(char* text) override {
    note("getErrorMessage");
    if (text) std::snprintf(text, 124, "%s", error_.c_str());
  }

  ASIOError start() override {
    // No init check is asked for, as the state test below already gives ASE_NotPresent for an
    // object that is only loaded.
    if (int32_t v; answered("start", &v, false)) return v;
    if (state_ != kPrepared) return ASE_NotPresent;
    // Everything the stream counts with is reset before the thread exists, so the thread needs no
    // lock to read it. The delay line is not cleared: with sent_end_ at 0, fill_inputs() takes
    // nothing from an earlier run.
    stop_ = false;
    position_ = 0;
    index_ = 0;
    pending_half_ = -1;
    sent_end_ = 0;
    period_ = 0;
    DWORD id = 0;
    thread_ = CreateThread(nullptr, 0, &CFakeAsio::thread_main, this, 0, &id);
    if (!thread_) return ASE_HWMalfunction;
    state_ = kRunning;
    return ASE_OK;
  }
  ASIOError stop() override {
    if (int32_t v; answered("stop", &v)) return v;
    if (state_ == kRunning) halt();
    return ASE_OK;
  }
  ASIOError getChannels(int32_t* in, int32_t* out) override {
    if (int32_t v; answered("getChannels", &v)) return v;
    if (!in || !out) return ASE_InvalidParameter;
    *in = static_cast<int32_t>(cfg_.inputs);
    *out = static_cast<int32_t>(cfg_.outputs);
    return ASE_OK;
  }
  // Before createBuffers() these follow the preferred size, afterwards the size the host chose.
  // With 256 frames and 32 extra they are 256 and 288, together the 544 samples of the loop.
  ASIOError getLatencies(int32_t* in, int32_t* out) override {
    if (int32_t v; answered("getLatencies", &v)) return v;
    if (!in || !out) return ASE_InvalidParameter;
    *in = frames_;
    *out = frames_ + static_cast<int32_t>(cfg_.extra_latency);
    return ASE_OK;
  }
  ASIOError getBufferSize(int32_t* mn, int32_t* mx, int32_t* pref, int32_t* gran) override {
    if (int32_t v; answered("getBufferSize", &v)) return v;
    if (!mn || !mx || !pref || !gran) return ASE_InvalidParameter;
    *mn = 16;
    *mx = 8192;
    *pref = static_cast<int32_t>(cfg_.buffer_size);
    *gran = 1;
    return ASE_OK;
  }
  ASIOError canSampleRate(ASIOSampleRate r) override {
    if (int32_t v; answered("canSampleRate", &v, true, fmt("canSampleRate %g", r))) return v;
    return offered_rate(r) ? ASE_OK : ASE_NoClock;
  }
  ASIOError getSampleRate(ASIOSampleRate* r) override {
    if (int32_t v; answered("getSampleRate", &v)) return v;
    if (!r) return ASE_InvalidParameter;
    *r = rate_;
    return ASE_OK;
  }
  ASIOError setSampleRate(ASIOSampleRate r) override {
    if (int32_t v; answered("setSampleRate", &v, true, fmt("setSampleRate %g", r))) return v;
    // A rate of 0 asks for an external clock in ASIO, and this driver lists just an internal one.
    if (r == 0) return ASE_InvalidMode;
    if (!offered_rate(r)) return ASE_NoClock;
    rate_ = r;
    return ASE_OK;
  }
  ASIOError getClockSources(ASIOClockSource* clocks, int32_t* count) override {
    // Logs the capacity the host passed in, or -1 for a null pointer. The count is overwritten
    // with 1 below.
    if (int32_t v; answered("getClockSources", &v, true, fmt("getClockSources %d", count ? *count : -1))) return v;
    if (!clocks || !count || *count < 1) return ASE_InvalidParameter;
    clocks[0] = ASIOClockSource{0, -1, -1, ASIOTrue, {}};
    std::snprintf(clocks[0].name, sizeof clocks[0].name, "Internal");
    *count = 1;
    return ASE_OK;
  }
  ASIOError setClockSource(int32_t ref) override {
    if (int32_t v; answered("setClockSource", &v, true, fmt("setClockSource %d", ref))) return v;
    return ref == 0 ? ASE_OK : ASE_NotPresent;
  }
  ASIOError getSamplePosition(ASIOSamples* pos, ASIOTimeStamp* stamp) override {
    if (int32_t v; answered("getSamplePosition", &v)) return v;
    if (!pos || !stamp) return ASE_InvalidParameter;
    // ASIO carries 64-bit values as two 32-bit halves, high first: position 4294967552 becomes 1
    // and 256.
    uint64_t p = position_.load(), t = stamp_ns_.load();
    *pos = {static_cast<uint32_t>(p >> 32), static_cast<uint32_t>(p)};
    *stamp = {static_cast<uint32_t>(t >> 32), static_cast<uint32_t>(t)};
    return ASE_OK;
  }
  ASIOError getChannelInfo(ASIOChannelInfo* info) override {
    // With a null info the line stays empty, and answered() then logs the bare method name.
    std::string line = info ? fmt("getChannelInfo %s %d", info->isInput ? "in" : "out", info->channel) : "";
    if (int32_t v; answered("getChannelInfo", &v, true, line)) return v;
    if (!info || info->channel < 0) return ASE_InvalidParameter;
    const std::vector<BYTE*>& halves = info->isInput ? in_[0] : out_[0];
    DWORD count = info->isInput ? cfg_.inputs : cfg_.outputs;
    if (static_cast<DWORD>(info->channel) >= count) return ASE_InvalidParameter;
    // The lists are empty until createBuffers(), so the size is tested before the index is used.
    // Half 0 can speak for both, as the halves of a channel are created together.
    info->isActive = static_cast<size_t>(info->channel) < halves.size() && halves[info->channel] ? ASIOTrue : ASIOFalse;
    info->channelGroup = 0;
    info->type = static_cast<ASIOSampleType>(cfg_.sample_type);
    std::snprintf(info->name, sizeof info->name, "Fake %s %d", info->isInput ? "In" : "Out", info->channel + 1);
    return ASE_OK;
  }
  ASIOError createBuffers(ASIOBufferInfo* infos, int32_t n, int32_t size, ASIOCallbacks* callbacks) override {
    if (int32_t v; answered("createBuffers", &v, false, fmt("createBuffers %d %d", n, size))) return v;
    if (state_ != kInitialized) return ASE_NotPresent;
    if (!infos || !callbacks || n <= 0 || n > static_cast<int32_t>(cfg_.inputs + cfg_.outputs) || size < 16 ||
        size > 8192)
      return ASE_InvalidParameter;
    try {
      // Every channel gets a slot in both halves, null until the host lists it. send() and
      // fill_inputs() rely on that: a null output plays as silence and a null input is skipped.
      for (int h = 0; h < 2; ++h) {
        in_[h].assign(cfg_.inputs, nullptr);
        out_[h].assign(cfg_.outputs, nullptr);
      }
      frames_ = size;
      for (int32_t i = 0; i < n; ++i) {
        ASIOBufferInfo& b = infos[i];
        DWORD count = b.isInput ? cfg_.inputs : cfg_.outputs;
        std::vector<BYTE*>* halves = b.isInput ? in_ : out_;
        // A slot already filled means that the host listed this channel twice. The whole request
        // is refused then and the buffers made so far are freed.
        if (b.channelNum < 0 || static_cast<DWORD>(b.channelNum) >= count || halves[0][b.channelNum]) {
          free_buffers();
          return ASE_InvalidParameter;
        }
        for (int h = 0; h < 2; ++h) {
          // Zeroed, so a half the host never writes is silent. Each pointer is stored at once,
          // which lets free_buffers() find it if a later allocation throws.
          halves[h][b.channelNum] = new BYTE[static_cast<size_t>(size) * bytes_]();
          b.buffers[h] = halves[h][b.channelNum];
        }
      }
      // The loopback delay line: room for the round trip and a few periods.
      delay_ = frames_ + frames_ + static_cast<int64_t>(cfg_.extra_latency);
      // A power of two, so that a position is mapped to its slot with a mask. For 256 frames and
      // 32 extra the delay is 544, at least 544 + 1024 = 1568 slots are needed, and the loop ends
      // at 2048.
      ring_size_ = 1;
      while (ring_size_ < static_cast<uint64_t>(delay_ + 4 * frames_)) ring_size_ <<= 1;
      ring_.assign(cfg_.outputs, std::vector<uint32_t>(ring_size_, 0));
    } catch (const std::bad_alloc&) {
      free_buffers();
      return ASE_NoMemory;
    }
    // Only the pointer is kept, so the host's callback table has to stay valid until the buffers
    // are disposed of.
    callbacks_ = callbacks;
    // Asked once per createBuffers(); period() uses the answer to choose between the two buffer
    // switches. A host that says yes but leaves bufferSwitchTimeInfo null gets the plain one.
    time_info_ = callbacks->asioMessage && callbacks->asioMessage(kAsioSupportsTimeInfo, 0, nullptr, nullptr) == 1 &&
                 callbacks->bufferSwitchTimeInfo;
    state_ = kPrepared;
    return ASE_OK;
  }
  ASIOError disposeBuffers() override {
    if (int32_t v; answered("disposeBuffers", &v, false)) return v;
    // Refused while running, because the thread still uses the buffers; the host has to call
    // stop() first.
    if (state_ != kPrepared) return ASE_NotPresent;
    free_buffers();
    state_ = kInitialized;
    return ASE_OK;
  }
  ASIOError controlPanel() override {
    if (int32_t v; answered("controlPanel", &v, false)) return v;
    return ASE_OK;
  }
  ASIOError future(int32_t selector, void* opt) override {
    // Handled ahead of logging and scripts, so a probe leaves no log line. The body must be at
    // least as long as the record, since that many bytes are copied before the tag is compared. A
    // body with another tag goes on as an ordinary call.
    if (ThreadProbe probe; cfg_.thread_probe && selector == kAsioGetIoFormat && opt) {
      std::memcpy(&probe, opt, sizeof probe);
      if (std::memcmp(probe.tag, ThreadProbe{}.tag, sizeof probe.tag) == 0 && probe.fn) {
        probe.fn(probe.ctx);
        return ASE_SUCCESS;
      }
    }
    auto address = static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(opt));
    std::string line = fmt("future %d %llx", selector, address);
    if (int32_t v; answered("future", &v, false, line)) return v;
    // future() signals success with ASE_SUCCESS, a value of its own, where the other methods use
    // ASE_OK.
    return selector == kAsioCanTimeInfo ? ASE_SUCCESS : ASE_InvalidParameter;
  }
  ASIOError outputReady() override {
    // A scripted answer returns before the half is sent. The half then counts as not handed over
    // and period() plays it one period later.
    if (int32_t v; answered("outputReady", &v, false)) return v;
    // Inside the buffer switch: the half just filled goes out now.
    if (GetCurrentThreadId() == thread_id_ && in_callback_ && !ready_called_) {
      send(index_, static_cast<int64_t>(position_.load()));
      ready_called_ = true;
    }
    return ASE_OK;
  }

 private:
  static DWORD WINAPI thread_main(LPVOID self) {
    static_cast<CFakeAsio*>(self)->stream();
    return 0;
  }

  // Logs host calls; the driver's own thread only streams.
  void note(const std::string& line) {
    // thread_id_ is 0 while no stream runs, which matches no thread, so calls are then logged from
    // any thread.
    if (GetCurrentThreadId() != thread_id_) log_line(line);
  }
  void note(const char* line) {
    if (GetCurrentThreadId() != thread_id_) log_line(line);
  }
  // Notes the call and tells whether it is answered before the method's own
  // work: scripted, or (when it needs init) ASE_NotPresent before init.
  bool answered(const char* method, int32_t* answer, bool needs_init = true, const std::string& line = {}) {
    note(line.empty() ? std::string(method) : line);
    if (scripted(method, answer)) return true;
    if (!needs_init || state_ != kLoaded) return false;
    *answer = ASE_NotPresent;
    return true;
  }
  // A scripted failure leaves the scripted text for getErrorMessage.
  bool scripted(const char* method, int32_t* value) {
    auto it = cfg_.answers.find(method);
    if (it == cfg_.answers.end()) return false;
    *value = it->second;
    // Only a negative value counts as a failure here; a scripted 0 or above leaves the last error
    // text as it was.
    if (*value < 0 && !cfg_.error_text.empty()) error_ = cfg_.error_text;
    return true;
  }

  // Waits for a callback in progress and for the sleep to the next deadline, so it can take about
  // a period. It must run on a thread other than the streaming one, as it waits for that one to
  // end.
  void halt() {
    stop_ = true;
    WaitForSingleObject(thread_, INFINITE);
    CloseHandle(thread_);
    thread_ = nullptr;
    // Cleared so that a later thread which gets the same id is logged again.
    thread_id_ = 0;
    state_ = kPrepared;
  }

  // Null slots are harmless to delete, and the emptied lists make a second call do nothing. The
  // state is left to the caller.
  void free_buffers() {
    for (int h = 0; h < 2; ++h) {
      for (BYTE* b : in_[h]) delete[] b;
      for (BYTE* b : out_[h]) delete[] b;
      in_[h].clear();
      out_[h].clear();
    }
    ring_.clear();
    callbacks_ = nullptr;
  }

  // Hands half `h` of the outputs to the delay line, played from position `at`
  // or after what was handed over before, whichever is later.
  void send(int h, int64_t at) {
    // Blocks never overlap. With 256 frames, a late half played at 768 moves sent_end_ to 1024,
    // and an outputReady in that same period, also at 768, is queued at 1024.
    if (at < sent_end_) at = sent_end_;
    uint64_t mask = ring_size_ - 1;
    for (size_t o = 0; o < ring_.size(); ++o) {
      std::vector<uint32_t>& ring = ring_[o];
      // A skipped period leaves such a gap. With sent_end_ at 512 and a block at 768, slots 512 to
      // 767 are zeroed, or the input would hear what an earlier turn of the ring left there.
      for (int64_t t = sent_end_; t < at; ++t) ring[t & mask] = 0;  // nothing was played here
      // A block sent in the muted period plays as silence, as a late one a device drops.
      const BYTE* src = cfg_.mute_at && period_ == cfg_.mute_at ? nullptr : out_[h][o];
      for (int32_t j = 0; j < frames_; ++j) {
        uint32_t s = 0;
        // Slots hold the raw sample bytes, whatever the type, and fill_inputs() copies the same
        // bytes back, so the loop is bit exact.
        if (src) std::memcpy(&s, src + static_cast<size_t>(j) * bytes_, bytes_);
        ring[(at + j) & mask] = s;
      }
    }
    sent_end_ = at + frames_;
  }

  // Traced with 256 frames and a delay of 544: output sent in the first callback, at position 256,
  // is due at 800. That is sample 32 of the third callback, whose position is 768.
  void fill_inputs(int h, int64_t position) {
    uint64_t mask = ring_size_ - 1;
    for (size_t i = 0; i < in_[h].size(); ++i) {
      BYTE* dst = in_[h][i];
      if (!dst) continue;
      bool looped = cfg_.loopback && i < ring_.size();
      for (int32_t j = 0; j < frames_; ++j) {
        int64_t t = position + j - delay_;
        uint32_t s = 0;
        // Silence stands in for times before the start, for what has not been played yet and for
        // what the ring has already overwritten.
        if (looped && t >= 0 && t < sent_end_ && t >= sent_end_ - static_cast<int64_t>(ring_size_))
          s = ring_[i][t & mask];
        std::memcpy(dst + static_cast<size_t>(j) * bytes_, &s, bytes_);
      }
    }
  }

  void stream() {
    // Set before the first callback, so that calls the host makes from inside it are known as the
    // driver's own thread.
    thread_id_ = GetCurrentThreadId();
    HANDLE mm = AvSetMmThreadCharacteristicsW(WSTR("Pro Audio"), nullptr);
    using clock = std::chrono::steady_clock;
    const auto origin = clock::now();
    std::memset(&time_, 0, sizeof time_);
    // Absolute deadlines: a late period is made up, the pace never drifts.
    for (uint64_t k = 1; !stop_; ++k) {
      // The first deadline is one period after the origin. At 256 frames and 48000 Hz the third is
      // 1e9 * 256 * 3 / 48000 = 16,000,000 ns.
      std::this_thread::sleep_until(origin + std::chrono::nanoseconds(static_cast<int64_t>(1e9 * frames_ * k / rate_)));
      // Tested again because stop_ may have been set during the sleep; no further callback starts
      // then.
      if (stop_) break;
      period();
    }
    if (mm) AvRevertMmThreadCharacteristics(mm);
  }

  void period() {
    ++period_;
    // The position stops here too, while the thread keeps waking until it is stopped.
    if (cfg_.end_at && period_ >= cfg_.end_at) return;  // the stream went quiet
    int64_t previous = static_cast<int64_t>(position_.load());
    // A half that the host did not hand over with outputReady goes out now.
    if (pending_half_ >= 0) {
      // Sent at the position this period is about to take, one buffer after the callback that
      // filled it.
      send(pending_half_, previous + frames_);
      pending_half_ = -1;
    }
    int64_t position = previous + frames_;  // the first callback sees one buffer size
    stamp_ns_ = now_ns();
    position_ = static_cast<uint64_t>(position);
    // The ring was sized with four spare buffers, so the longer delay still fits.
    if (cfg_.shift_at && period_ == cfg_.shift_at) delay_ += frames_;  // the loop one buffer longer from now on
    // The position has moved but index_ has not, so the next callback gets the half this one would
    // have had.
    if (cfg_.drop_at && period_ == cfg_.drop_at) return;
    // The inputs are written before the switch, since the host reads them during the callback.
    fill_inputs(index_, position);
    if (cfg_.flip_at && period_ == cfg_.flip_at && !in_[index_].empty() && in_[index_][0])
      in_[index_][0][0] ^= 0x01;  // the lowest bit of the first input's first sample
    ready_called_ = false;
    in_callback_ = true;
    if (time_info_) {
      time_.timeInfo.samplePosition = {static_cast<uint32_t>(position >> 32), static_cast<uint32_t>(position)};
      uint64_t t = stamp_ns_.load();
      time_.timeInfo.systemTime = {static_cast<uint32_t>(t >> 32), static_cast<uint32_t>(t)};
      time_.timeInfo.sampleRate = rate_;
      time_.timeInfo.speed = 1.0;
      // The flags tell the host which fields of the time record it may use.
      time_.timeInfo.flags = kSystemTimeValid | kSamplePositionValid | kSampleRateValid;
      callbacks_->bufferSwitchTimeInfo(&time_, index_, ASIOTrue);
    } else {
      callbacks_->bufferSwitch(index_, ASIOTrue);
    }
    in_callback_ = false;
    // Remembered before index_ flips to the other half; the next period sends it.
    if (!ready_called_) pending_half_ = index_;
    index_ ^= 1;
    // Equality makes this a single request per run, made after the callback on the driver's own
    // thread. Streaming goes on until the host stops it.
    if (cfg_.reset_after && period_ == cfg_.reset_after && callbacks_->asioMessage)
      callbacks_->asioMessage(kAsioResetRequest, 0, nullptr, nullptr);
  }

  const CLSID clsid_;
  const char* const name_;
  const Config cfg_;
  State state_ = kLoaded;
  std::string error_;
  int bytes_ = 4;
  int32_t frames_ = 256;
  double rate_ = 48000;

  std::vector<BYTE*> in_[2], out_[2];  // per half, per channel; null when not created
  ASIOCallbacks* callbacks_ = nullptr;
  bool time_info_ = false;
  ASIOTime time_{};

  HANDLE thread_ = nullptr;
  // Atomic, like the next three, because host threads read or set them during streaming. The plain
  // counters and flags below belong to the streaming thread while it runs; start() sets up those
  // that need it beforehand.
  std::atomic<DWORD> thread_id_{0};
  std::atomic<bool> stop_{false};
  std::atomic<uint64_t> position_{0};
  std::atomic<uint64_t> stamp_ns_{0};
  uint64_t period_ = 0;
  int index_ = 0;
  bool in_callback_ = false;
  bool ready_called_ = false;
  int pending_half_ = -1;

  std::vector<std::vector<uint32_t>> ring_;  // per output: what was played, by position
  uint64_t ring_size_ = 1;
  int64_t sent_end_ = 0;  // played up to here
  // Set by createBuffers(), not by start(), so a shift made by shift_at lasts until buffers are
  // created again.
  int64_t delay_ = 0;     // input latency + output latency
};

CUnknown* create_first(LPUNKNOWN outer, HRESULT* phr) {
  *phr = S_OK;
  // A failed allocation gives null instead of an exception thrown into the COM caller.
  return new (std::nothrow) CFakeAsio(outer, kClsid, kName);
}
CUnknown* create_second(LPUNKNOWN outer, HRESULT* phr) {
  *phr = S_OK;
  return new (std::nothrow) CFakeAsio(outer, kClsid2, kName2);
}

const CFactoryTemplate kTemplates[] = {
    {WSTR("XQ Fake ASIO"), &kClsid, create_first, nullptr},
    {WSTR("XQ Fake ASIO 2"), &kClsid2, create_second, nullptr},
};
CComServer g_server(kTemplates, 2);

}  // namespace

STDAPI DllGetClassObject(REFCLSID rclsid, REFIID riid, LPVOID* ppv) { return g_server.GetClassObject(rclsid, riid, ppv); }
STDAPI DllCanUnloadNow() { return g_server.CanUnloadNow(); }

STDAPI DllRegisterServer() {
  LONG rc = RegisterAsioDriver(kClsid, kFileName, WSTR("XQ Fake ASIO"), WSTR("XQ Fake ASIO"), WSTR("Apartment"));
  return rc == 0 ? S_OK : E_FAIL;
}

STDAPI DllUnregisterServer() {
  LONG rc = UnregisterAsioDriver(kClsid, kFileName, WSTR("XQ Fake ASIO"));
  return rc == 0 ? S_OK : E_FAIL;
}

// Returns the length without the terminator, so a caller can ask with a null buffer first and then
// pass one byte more than the answer. A log of just "init 0" gives 7, as each line ends in a
// newline. A smaller buffer gets the beginning, terminated.
XQT_EXPORT int XqFakeAsio_CallLog(char* out, int size) {
  EnterCriticalSection(&g_log_lock);
  std::string all;
  try {
    for (const std::string& line : g_log) all += line + "\n";
  } catch (...) {
  }
  LeaveCriticalSection(&g_log_lock);
  if (out && size > 0) std::snprintf(out, static_cast<size_t>(size), "%s", all.c_str());
  return static_cast<int>(all.size());
}

XQT_EXPORT void XqFakeAsio_ClearLog() {
  EnterCriticalSection(&g_log_lock);
  g_log.clear();
  LeaveCriticalSection(&g_log_lock);
}

// Counts both driver classes together; a test can compare it before and after to see that each
// object was released.
XQT_EXPORT LONG XqFakeAsio_LiveObjects() { return g_live.load(); }
