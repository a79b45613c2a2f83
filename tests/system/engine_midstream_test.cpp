// The engine while it streams, with real processes: a simulated XQ-Wren, the
// virtual devices' stand-in, the engine, xq-asiotest on the mixer ASIO driver
// and `xqsim vdev play`. A new buffer size written to the device settings key
// mid-stream is one reset; an unplug under a playing virtual device leaves the
// engine serving, and the re-plugged device plays again without anyone
// asking; `xqsim close` mid-stream ends everything in order.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "common/device_settings.h"
#include "common/npa_protocol.h"
#include "common/sp_cmd.h"
#include "common/xq_names.h"
#include "platform/sysroot.h"
#include "tests/mixer/console_engine.h"
#include "tests/mixer/engine_install.h"
#include "tests/platform/device_fixture.h"
#include "tests/system/asiotest_run.h"
#include "tests/system/json_reader.h"
#include "tests/testlib/processes.h"

namespace {

using namespace xqt::asiotest;
using xqt::Handle;
using xqt::JsonValue;
using xqt::asio::beside_program;

constexpr char kMixerDriver[] = "XQ-Lark & XQ-Wren Mixing Driver";

// What a recording of device outputs 1 and 2 holds of `xqsim vdev play --counter`:
// frames whose values are the counter's halves x 256, and the longest run of
// frames that follow each other.
struct CounterHeard {
  int64_t sounding = 0, longest_run = 0, out_of_order = 0, not_counter = 0;
};

CounterHeard counter_in(const std::string& wav) {
  CounterHeard c;
  uint16_t channels = 0, bits = 0;
  if (wav.size() < 44) return c;
  std::memcpy(&channels, wav.data() + 22, 2);
  std::memcpy(&bits, wav.data() + 34, 2);
  if (bits != 24 || channels == 0) return c;
  const size_t frame_bytes = 3u * channels;
  auto sample = [&](size_t at) {
    const auto* b = reinterpret_cast<const unsigned char*>(wav.data() + at);
    return static_cast<int32_t>(static_cast<uint32_t>(b[0] | (b[1] << 8) | (b[2] << 16)) << 8) >> 8;
  };
  int64_t last = -1, run = 0;
  for (size_t at = 44; at + frame_bytes <= wav.size(); at += frame_bytes) {
    const int32_t left = sample(at), right = sample(at + 3);
    if (left == 0 && right == 0) continue;
    ++c.sounding;
    if (left % 256 != 0 || right % 256 != 0) {
      ++c.not_counter;
      continue;
    }
    const int64_t frame = static_cast<int64_t>(static_cast<uint16_t>(right / 256)) << 16 |
                          static_cast<uint16_t>(left / 256);
    if (last >= 0 && frame <= last) ++c.out_of_order;
    run = last >= 0 && frame == last + 1 ? run + 1 : 0;
    c.longest_run = std::max(c.longest_run, run);
    last = frame;
  }
  return c;
}

// The engine's log on its debug pipe, read as it comes; every wait is bounded.
class EngineLog {
 public:
  bool connect(DWORD ms = 20000) {
    for (DWORD waited = 0; waited < ms && !pipe_.ok(); waited += 20) {
      pipe_.h = CreateFileW(xq_names::kDebugPipe, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
      if (!pipe_.ok()) Sleep(20);
    }
    return pipe_.ok();
  }
  // True when `text` comes (after what was taken before) within `ms`.
  bool until(const std::string& text, DWORD ms = 20000) {
    for (DWORD waited = 0;; waited += 10) {
      const size_t at = seen_.find(text, used_);
      if (at != std::string::npos) {
        used_ = at + text.size();
        return true;
      }
      if (waited >= ms || !take()) return false;
    }
  }
  // What has come so far, waiting `ms` for more.
  const std::string& all(DWORD ms = 0) {
    for (DWORD waited = 0; waited < ms && take(); waited += 10) {
    }
    return seen_;
  }

 private:
  // Reads what is there, or sleeps a moment; false when the pipe ended.
  bool take() {
    DWORD avail = 0;
    if (!PeekNamedPipe(pipe_, nullptr, 0, nullptr, &avail, nullptr)) return false;
    if (avail == 0) {
      Sleep(10);
      return true;
    }
    char buf[4096];
    DWORD n = 0;
    if (!ReadFile(pipe_, buf, std::min<DWORD>(avail, sizeof buf), &n, nullptr) || n == 0) return false;
    seen_.append(buf, n);
    return true;
  }
  Handle pipe_;
  std::string seen_;
  size_t used_ = 0;
};

// What ConsoleEngine::until gave holds the text it waited for.
bool came(const std::string& part) {
  return part.rfind("(timed out) ", 0) != 0 && part.rfind("(ended) ", 0) != 0;
}

size_t occurrences(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
  return n;
}

// Reads exactly `n` bytes from an overlapped handle within `ms`.
bool read_within(HANDLE h, void* out, DWORD n, DWORD ms) {
  xqt::Ov ov;
  auto* p = static_cast<char*>(out);
  for (DWORD at = 0; at < n;) {
    ResetEvent(ov.ov.hEvent);
    DWORD got = 0;
    if (!ReadFile(h, p + at, n - at, nullptr, &ov)) {
      if (GetLastError() != ERROR_IO_PENDING) return false;
      if (WaitForSingleObject(ov.ov.hEvent, ms) != WAIT_OBJECT_0) {
        CancelIo(h);
        GetOverlappedResult(h, &ov, &got, TRUE);
        return false;
      }
    }
    if (!GetOverlappedResult(h, &ov, &got, FALSE) || got == 0) return false;
    at += got;
  }
  return true;
}

bool write_within(HANDLE h, const void* data, DWORD n, DWORD ms) {
  xqt::Ov ov;
  DWORD wrote = 0;
  if (!WriteFile(h, data, n, nullptr, &ov)) {
    if (GetLastError() != ERROR_IO_PENDING) return false;
    if (WaitForSingleObject(ov.ov.hEvent, ms) != WAIT_OBJECT_0) {
      CancelIo(h);
      GetOverlappedResult(h, &ov, &wrote, TRUE);
      return false;
    }
  }
  return GetOverlappedResult(h, &ov, &wrote, FALSE) && wrote == n;
}

HANDLE open_pipe(const WCHAR* name, DWORD ms = 10000) {
  for (DWORD waited = 0; waited < ms; waited += 20) {
    HANDLE h = CreateFileW(name, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, FILE_FLAG_OVERLAPPED, nullptr);
    if (h != INVALID_HANDLE_VALUE) return h;
    Sleep(20);
  }
  return INVALID_HANDLE_VALUE;
}

// A client of the function pipe asks whether 44100 Hz can be had and leaves.
bool function_pipe_answers() {
  Handle pipe(open_pipe(xq_names::kFunctionPipe));
  if (!pipe.ok()) return false;
  NPA_HEADER h;
  npa_init_request(&h, NPA_FUNCTIONCODE_ASIOCANSAMPLERATE);
  h.ptr_size = sizeof(void*);
  h.param.f64[0] = 44100;
  NPA_HEADER reply{};
  const bool answered = write_within(pipe, &h, sizeof h, 5000) && read_within(pipe, &reply, sizeof reply, 5000);
  NPA_HEADER bye;
  npa_init_request(&bye, NPA_FUNCTIONCODE_DISCONNECT);
  bye.ptr_size = sizeof(void*);
  write_within(pipe, &bye, sizeof bye, 5000);
  return answered && reply.kind == NPA_KIND_FUNCTION_REPLY && reply.code == NPA_FUNCTIONCODE_ASIOCANSAMPLERATE &&
         reply.result == ASE_OK;
}

// A panel asks for the device's model; the device notice may come first.
int panel_device_model() {
  Handle pipe(open_pipe(WSTR(SP_PIPE_NAME)));
  if (!pipe.ok()) return -1;
  uint8_t cmd[SP_CMD_SIZE];
  sp_cmd_encode({SP_DIRECTION_GET, GET_DEVICE_NAME, 0, 0, static_cast<uint16_t>(sp_reply_size(GET_DEVICE_NAME))}, cmd);
  if (!write_within(pipe, cmd, sizeof cmd, 5000)) return -1;
  uint8_t b = 0;
  if (!read_within(pipe, &b, 1, 5000)) return -1;
  if (b == 0x16) {  // a notice {16 80} or {16 7F}: the reply follows
    uint8_t rest[2];
    if (!read_within(pipe, rest, 2, 5000)) return -1;
    b = rest[1];
  }
  return b;
}

class MidStream : public ::testing::Test {
 protected:
  void SetUp() override {
    if (GetFileAttributesW(beside_program(WSTR("xqvmix.exe")).c_str()) == INVALID_FILE_ATTRIBUTES ||
        GetFileAttributesW(beside_program(WSTR("XQ-Lark_XQ-Wren.dll")).c_str()) == INVALID_FILE_ATTRIBUTES)
      GTEST_SKIP() << "the build has no mixing engine or no device ASIO driver";
    xqt::asio::clear_drivers();
    std::string error;
    ASSERT_TRUE(standin_.start(&error)) << error;
    ASSERT_FALSE(standin_.plug("wren").empty());
    ASSERT_TRUE(xqt::asio::put_dword(HKEY_CURRENT_USER, DEVICE_SETTINGS_KEY_PATH, kSettingBufferSize.name, 64));
    ASSERT_TRUE(install_this_build());  // also starts the virtual devices
  }
  void TearDown() override {
    // Whatever is left is ended, on every path.
    for (HANDLE* h : {&host_, &play_}) {
      if (*h) xqt::wait_child(*h, 0);
      *h = nullptr;
    }
    if (engine_) {
      run_program(WSTR("xqsim"), {"close", "xqvmix.exe"});
      xqt::wait_child(engine_, 10000);
      engine_ = nullptr;
    }
    // What the engine started: the next test installs over their files.
    xqt::end_engine_programs();
  }
  // The device's stream runs at `frames` per period.
  bool wait_stream(const std::string& frames, DWORD ms = 20000) {
    for (DWORD waited = 0; waited < ms; waited += 20) {
      const std::string d = standin_.cmd("devices");
      if (d.find("stream=running frames=" + frames) != std::string::npos) return true;
      Sleep(20);
    }
    return false;
  }
  bool wait_idle(DWORD ms = 20000) {
    for (DWORD waited = 0; waited < ms; waited += 20) {
      if (standin_.cmd("devices").find("stream=running") == std::string::npos) return true;
      Sleep(20);
    }
    return false;
  }
  // What device outputs 1 and 2 carry for `ms`.
  CounterHeard record(DWORD ms) {
    const std::string path = std::filesystem::temp_directory_path() /
                             ("midstream-" + std::to_string(GetCurrentProcessId()) + ".wav");
    EXPECT_EQ(standin_.cmd("record start " + path).rfind("ok", 0), 0u);
    Sleep(ms);
    EXPECT_EQ(standin_.cmd("record stop").rfind("ok", 0), 0u);
    const std::string wav = read_file(xqt::to_u16(path));
    std::remove(path.c_str());
    return counter_in(wav);
  }
  void play_counter(int seconds) {
    play_ = start_program(WSTR("xqsim"), {"vdev", "play", "1", "--counter", "--seconds", std::to_string(seconds)});
    ASSERT_NE(play_, nullptr);
  }
  void start_host(int seconds, const wstr& report) {
    host_ = start_program(WSTR("xq-asiotest"), {"run", "--driver", kMixerDriver, "--rate", "44100", "--frames", "64",
                                                "--seconds", std::to_string(seconds), "--json", "--output",
                                                xqt::to_utf8(report)});
    ASSERT_NE(host_, nullptr);
  }
  // The host's exit code and report; it must end by itself within `ms`.
  int host_result(const wstr& report, JsonValue* v, DWORD ms) {
    const DWORD before = WaitForSingleObject(host_, ms);
    const int code = xqt::wait_child(host_, 0);
    host_ = nullptr;
    const std::string text = read_file(report);
    DeleteFileW(report.c_str());
    EXPECT_TRUE(xqt::JsonReader::parse(text, v)) << text;
    return before == WAIT_OBJECT_0 ? code : -1;
  }

  xqt::StandIn standin_;
  HANDLE engine_ = nullptr, host_ = nullptr, play_ = nullptr;
};

// The settings panel writes a new buffer size while a client streams and a
// virtual device plays; the device driver asks its host for a reset. The
// engine handles it once: its stream comes back at the new size with the
// virtual device heard in it, and the client gets exactly one request.
TEST_F(MidStream, ANewBufferSizeIsOneResetAndTheMixGoesOnAtIt) {
  engine_ = xqt::engine::start_engine();
  ASSERT_NE(engine_, nullptr);
  ASSERT_NE(xqt::engine::wait_window(engine_), nullptr);
  EngineLog log;
  ASSERT_TRUE(log.connect());
  ASSERT_NO_FATAL_FAILURE(play_counter(14));
  const wstr report = temp_file("midstream-reset");
  ASSERT_NO_FATAL_FAILURE(start_host(8, report));
  ASSERT_TRUE(log.until("NPA_FUNCTIONCODE_ASIOSTART (end)  return:0", 30000)) << log.all();
  ASSERT_TRUE(wait_stream("64"));
  // The device driver's settings watch runs in the engine.
  Handle alive;
  for (int i = 0; i < 500 && !alive.ok(); ++i) {
    alive.h = OpenEventW(SYNCHRONIZE, FALSE, SETTINGS_WATCH_ALIVE_EVENT_NAME);
    if (!alive.ok()) Sleep(20);
  }
  ASSERT_TRUE(alive.ok());

  // As the device parameter library does it: the value, then the event.
  ASSERT_TRUE(xqt::asio::put_dword(HKEY_CURRENT_USER, DEVICE_SETTINGS_KEY_PATH, kSettingBufferSize.name, 128));
  ASSERT_EQ(signal_settings_changed(), static_cast<DWORD>(ERROR_SUCCESS));
  ASSERT_TRUE(log.until("CMixerCore::run_reset_request<-")) << log.all();
  ASSERT_TRUE(wait_stream("128")) << standin_.cmd("devices");
  const CounterHeard heard = record(1500);
  // A busy machine may cost periods; what comes must be the counter, in order.
  EXPECT_GT(heard.sounding, 22050) << "the playback came out at the new size";
  EXPECT_GT(heard.longest_run, 2048) << "frame after frame";
  EXPECT_EQ(heard.not_counter, 0);
  EXPECT_EQ(heard.out_of_order, 0);

  JsonValue v;
  EXPECT_EQ(host_result(report, &v, 60000), 1) << "a reset request fails the run";
  EXPECT_EQ(v["reset_requests"].integer(), 1);
  EXPECT_EQ(v["frames"].integer(), 64);
  // One reset in the whole run: the driver asked once and nothing asked again.
  const std::string& all = log.all(500);
  EXPECT_EQ(occurrences(all, "CMixerCore::run_reset_request->"), 1u) << all;
  EXPECT_NE(all.find("m_mixer_bufsize_pref:128"), std::string::npos);
  EXPECT_EQ(WaitForSingleObject(engine_, 0), static_cast<DWORD>(WAIT_TIMEOUT));
}

// The device unplugged under a playing virtual device: the engine runs on and
// answers on both pipes; plugged back, the device plays the virtual device
// again without any user stopping or starting.
TEST_F(MidStream, AnUnplugUnderAPlayingVirtualDeviceAndTheDeviceBackPlaysAgain) {
  engine_ = xqt::engine::start_engine();
  ASSERT_NE(engine_, nullptr);
  ASSERT_NE(xqt::engine::wait_window(engine_), nullptr);
  EngineLog log;
  ASSERT_TRUE(log.connect());
  ASSERT_NO_FATAL_FAILURE(play_counter(20));
  ASSERT_TRUE(wait_stream("64"));
  const CounterHeard first = record(500);
  EXPECT_GT(first.longest_run, 2048) << "the playback is heard before the unplug";

  ASSERT_EQ(run_program(WSTR("xqsim"), {"unplug"}), 0);
  Sleep(1500);  // the notice tick after the change has passed
  EXPECT_EQ(WaitForSingleObject(engine_, 0), static_cast<DWORD>(WAIT_TIMEOUT)) << "the engine runs on";
  EXPECT_TRUE(function_pipe_answers());
  EXPECT_EQ(panel_device_model(), SP_DEVICE_NONE);

  ASSERT_FALSE(standin_.plug("wren").empty());
  EXPECT_TRUE(wait_stream("64")) << "the engine opened the device again by itself\n" << log.all(100);
  const CounterHeard again = record(1500);
  EXPECT_GT(again.sounding, 22050) << "the playback is heard again";
  EXPECT_GT(again.longest_run, 2048);
  EXPECT_EQ(again.not_counter, 0);
  EXPECT_EQ(again.out_of_order, 0);
  EXPECT_TRUE(function_pipe_answers());
  EXPECT_EQ(panel_device_model(), SP_DEVICE_WREN);
  EXPECT_EQ(WaitForSingleObject(engine_, 0), static_cast<DWORD>(WAIT_TIMEOUT));
}

// `xqsim close` while a client streams and a virtual device plays: the engine
// stops and closes the device driver, joins its threads and exits with 0;
// the client hears of it and ends by itself; the playback ends as it would.
TEST_F(MidStream, CloseStopsTheDriverJoinsEveryThreadAndTheClientEndsCleanly) {
  xqt::engine::ConsoleEngine engine;
  ASSERT_TRUE(came(engine.until("registry_watch_thread watching")));
  ASSERT_NO_FATAL_FAILURE(play_counter(8));
  const wstr report = temp_file("midstream-close");
  ASSERT_NO_FATAL_FAILURE(start_host(6, report));
  const std::string started = engine.until("NPA_FUNCTIONCODE_ASIOSTART (end)  return:0", 30000);
  ASSERT_TRUE(came(started)) << started;
  ASSERT_TRUE(wait_stream("64"));
  Sleep(500);

  const DWORD asked = GetTickCount();
  ASSERT_EQ(run_program(WSTR("xqsim"), {"close", "xqvmix.exe"}), 0);
  EXPECT_EQ(engine.wait_exit(30000), 0);
  std::printf("  the engine ended %lu ms after the close\n", static_cast<unsigned long>(GetTickCount() - asked));
  const std::string log = engine.until("message loop ended", 10000);
  EXPECT_TRUE(came(log)) << log;
  // The driver stopped, its buffers went and it was released, in that order.
  const size_t destroy = log.find("WM_DESTROY");
  ASSERT_NE(destroy, std::string::npos) << log;
  const size_t stop = log.find("Cvhost::VH_Stop", destroy), dispose = log.find("Cvhost::VH_DisposeBuffers", destroy),
               exit = log.find("Cvhost::VH_Exit", destroy);
  EXPECT_NE(stop, std::string::npos) << log;
  EXPECT_LT(stop, dispose);
  EXPECT_LT(dispose, exit);
  EXPECT_NE(exit, std::string::npos);
  // Every thread the engine waits for ended in time.
  EXPECT_EQ(log.find("still run"), std::string::npos) << log;
  for (const char* thread : {"debug pipe: ended", "registry watch: ended"})
    EXPECT_NE(log.find(thread), std::string::npos) << thread;
  EXPECT_TRUE(wait_idle());

  JsonValue v;
  EXPECT_EQ(host_result(report, &v, 60000), 1);
  EXPECT_EQ(v["reset_requests"].integer(), 1);
  EXPECT_FALSE(v["ok"].boolean);
  EXPECT_EQ(xqt::wait_child(play_, 30000), 0) << "the playback ends as it would";
  play_ = nullptr;
}

}  // namespace
