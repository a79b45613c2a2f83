// The ASIO host library's exports: the answers without a host object and
// without a driver, forwarding to a driver loaded by its registered name, the
// installed-driver list's rules as the library sees them, loading again,
// removing and unloading. The driver is the fake of fake_asio.h, registered
// in this test's own registry.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "asio_host/xqvasiohost.h"
#include "tests/asio_host/asio_test_util.h"
#include "tests/asio_host/fake_asio.h"

namespace {

using namespace xqt::asio;
namespace fake = xqt::fake;

const WCHAR kMissingClsid[] = WSTR("{3A6F0C51-7B2E-4D19-9C41-5E8A206DB3F0}");  // its file does not exist
const WCHAR kUnservedClsid[] = WSTR("{3A6F0C51-7B2E-4D19-9C41-5E8A206DB3F1}");  // the fake does not serve it

using Export = HRESULT(STDMETHODCALLTYPE*)();

template <typename F>
F proc(HMODULE module, const char* name) {
  return reinterpret_cast<F>(reinterpret_cast<void (*)()>(GetProcAddress(module, name)));
}

class Host : public ::testing::Test {
 protected:
  void SetUp() override {
    NAH_unload();
    clear_drivers();
    // Held for the whole test, so the call log outlives every driver object.
    path_ = beside_program(fake::kFileName);
    module_ = LoadLibraryW(path_.c_str());
    ASSERT_NE(module_, nullptr);
    call_log_ = proc<fake::CallLogFn>(module_, fake::kCallLog);
    clear_log_ = proc<fake::ClearLogFn>(module_, fake::kClearLog);
    live_ = proc<fake::LiveObjectsFn>(module_, fake::kLiveObjects);
    auto reg = proc<Export>(module_, "DllRegisterServer");
    ASSERT_TRUE(call_log_ && clear_log_ && live_ && reg);
    ASSERT_EQ(reg(), S_OK);  // "XQ Fake ASIO"
    ASSERT_TRUE(add_driver(WSTR("XQ Fake ASIO 2"), fake::kClsid2Text, WSTR("XQ Fake ASIO 2"), path_));
    clear_log_();
  }
  void TearDown() override {
    NAH_removeCurrentDriver();
    NAH_unload();
    if (live_) {
      EXPECT_EQ(live_(), 0) << "a driver object outlived the host";
    }
    if (module_) FreeLibrary(module_);
  }

  std::vector<std::string> log() const {
    return fake::call_log_lines(call_log_);
  }
  // Lines of the log since the last call of take_log().
  std::vector<std::string> take_log() {
    std::vector<std::string> lines = log();
    clear_log_();
    return lines;
  }
  LONG live() const { return live_(); }

  wstr path_;
  HMODULE module_ = nullptr;
  fake::CallLogFn call_log_ = nullptr;
  fake::ClearLogFn clear_log_ = nullptr;
  fake::LiveObjectsFn live_ = nullptr;
};

using Lines = std::vector<std::string>;

// ------------------------------------------------------------ export table

TEST(HostExports, TheLibraryExportsEveryNameUndecorated) {
  HMODULE lib = LoadLibraryW(beside_program(WSTR("xqvasiohost.dll")).c_str());
  ASSERT_NE(lib, nullptr);
  // The addresses this program links against, taken at run time: a table of
  // constants would hold the program's own import thunks on Windows.
  std::vector<std::pair<const char*, void (*)()>> exports;
  auto linked = [&](const char* name, auto fn) { exports.emplace_back(name, reinterpret_cast<void (*)()>(fn)); };
  linked("NAH_CanSampleRate", &NAH_CanSampleRate);
  linked("NAH_ControlPanel", &NAH_ControlPanel);
  linked("NAH_CreateBuffers", &NAH_CreateBuffers);
  linked("NAH_DisposeBuffers", &NAH_DisposeBuffers);
  linked("NAH_Exit", &NAH_Exit);
  linked("NAH_Future", &NAH_Future);
  linked("NAH_GetBufferSize", &NAH_GetBufferSize);
  linked("NAH_GetChannelInfo", &NAH_GetChannelInfo);
  linked("NAH_GetChannels", &NAH_GetChannels);
  linked("NAH_GetClockSources", &NAH_GetClockSources);
  linked("NAH_GetLatencies", &NAH_GetLatencies);
  linked("NAH_GetSamplePosition", &NAH_GetSamplePosition);
  linked("NAH_GetSampleRate", &NAH_GetSampleRate);
  linked("NAH_Init", &NAH_Init);
  linked("NAH_OutputReady", &NAH_OutputReady);
  linked("NAH_SetClockSource", &NAH_SetClockSource);
  linked("NAH_SetSampleRate", &NAH_SetSampleRate);
  linked("NAH_Start", &NAH_Start);
  linked("NAH_Stop", &NAH_Stop);
  linked("NAH_asioGetNumDev", &NAH_asioGetNumDev);
  linked("NAH_load", &NAH_load);
  linked("NAH_loadAsioDriver", &NAH_loadAsioDriver);
  linked("NAH_removeCurrentDriver", &NAH_removeCurrentDriver);
  linked("NAH_unload", &NAH_unload);
  for (const auto& [name, address] : exports) EXPECT_EQ(proc<void (*)()>(lib, name), address) << name;
  EXPECT_EQ(GetProcAddress(lib, "nah_load"), nullptr);  // export names are case-sensitive
  FreeLibrary(lib);
}

// ------------------------------------------------ no object, no driver

// Output fields start at these values, so a write shows.
constexpr int32_t kUntouched = 0x5A5A5A5A;

struct Outputs {
  int32_t a = kUntouched, b = kUntouched, c = kUntouched, d = kUntouched;
  double rate = -1.0;
  ASIOClockSource clocks[2];
  ASIOSamples pos = {7, 7};
  ASIOTimeStamp stamp = {7, 7};
  ASIOChannelInfo info = {3, ASIOTrue, 0x11, 0x22, 0x33, "before"};
  ASIOBufferInfo buffers[2] = {{ASIOTrue, 0, {&a, &b}}, {ASIOFalse, 1, {&c, &d}}};
  ASIOCallbacks callbacks{};
};

// Every forwarder: its answer when nothing can be reached, and whether it then
// writes its outputs (the "no driver" column) or leaves them alone.
struct Case {
  const char* name;
  std::function<int32_t(Outputs&)> call;
  std::function<void(const Outputs&, bool written)> check;  // null: the export has no outputs
};

const std::vector<Case>& forwarders() {
  static const std::vector<Case> cases = {
      {"NAH_Init", [](Outputs&) { return NAH_Init(nullptr); }, nullptr},
      {"NAH_Start", [](Outputs&) { return NAH_Start(); }, nullptr},
      {"NAH_Stop", [](Outputs&) { return NAH_Stop(); }, nullptr},
      {"NAH_GetChannels", [](Outputs& o) { return NAH_GetChannels(&o.a, &o.b); },
       [](const Outputs& o, bool w) {
         EXPECT_EQ(o.a, w ? 0 : kUntouched);
         EXPECT_EQ(o.b, w ? 0 : kUntouched);
       }},
      {"NAH_GetLatencies", [](Outputs& o) { return NAH_GetLatencies(&o.a, &o.b); },
       [](const Outputs& o, bool w) {
         EXPECT_EQ(o.a, w ? 0 : kUntouched);
         EXPECT_EQ(o.b, w ? 0 : kUntouched);
       }},
      {"NAH_GetBufferSize", [](Outputs& o) { return NAH_GetBufferSize(&o.a, &o.b, &o.c, &o.d); },
       [](const Outputs& o, bool w) {
         for (int32_t v : {o.a, o.b, o.c, o.d}) EXPECT_EQ(v, w ? 0 : kUntouched);
       }},
      {"NAH_CanSampleRate", [](Outputs&) { return NAH_CanSampleRate(48000.0); }, nullptr},
      {"NAH_GetSampleRate", [](Outputs& o) { return NAH_GetSampleRate(&o.rate); },
       [](const Outputs& o, bool) { EXPECT_EQ(o.rate, -1.0); }},
      {"NAH_SetSampleRate", [](Outputs&) { return NAH_SetSampleRate(48000.0); }, nullptr},
      {"NAH_GetClockSources",
       [](Outputs& o) {
         o.a = 2;
         return NAH_GetClockSources(o.clocks, &o.a);
       },
       [](const Outputs& o, bool w) { EXPECT_EQ(o.a, w ? 0 : 2); }},
      {"NAH_SetClockSource", [](Outputs&) { return NAH_SetClockSource(0); }, nullptr},
      {"NAH_GetSamplePosition", [](Outputs& o) { return NAH_GetSamplePosition(&o.pos, &o.stamp); },
       [](const Outputs& o, bool) {
         EXPECT_EQ(o.pos.lo, 7u);
         EXPECT_EQ(o.stamp.lo, 7u);
       }},
      {"NAH_GetChannelInfo", [](Outputs& o) { return NAH_GetChannelInfo(&o.info); },
       [](const Outputs& o, bool w) {
         // channel, isInput (and isActive) are the caller's; the rest says "nothing here".
         EXPECT_EQ(o.info.channel, 3);
         EXPECT_EQ(o.info.isInput, ASIOTrue);
         EXPECT_EQ(o.info.isActive, 0x11);
         EXPECT_EQ(o.info.channelGroup, w ? -1 : 0x22);
         EXPECT_EQ(o.info.type, w ? 0 : 0x33);
         EXPECT_STREQ(o.info.name, w ? "None" : "before");
       }},
      {"NAH_CreateBuffers", [](Outputs& o) { return NAH_CreateBuffers(o.buffers, 2, 64, &o.callbacks); },
       [](const Outputs& o, bool w) {
         for (const ASIOBufferInfo& b : o.buffers) {
           EXPECT_EQ(b.buffers[0] == nullptr, w);
           EXPECT_EQ(b.buffers[1] == nullptr, w);
         }
         EXPECT_EQ(o.buffers[1].channelNum, 1);
       }},
      {"NAH_DisposeBuffers", [](Outputs&) { return NAH_DisposeBuffers(); }, nullptr},
      {"NAH_ControlPanel", [](Outputs&) { return NAH_ControlPanel(); }, nullptr},
      {"NAH_Future", [](Outputs& o) { return NAH_Future(kAsioCanTimeInfo, &o.a); }, nullptr},
      {"NAH_OutputReady", [](Outputs&) { return NAH_OutputReady(); }, nullptr},
  };
  return cases;
}

TEST_F(Host, WithoutAHostObjectEveryExportAnswersNotPresentAndTouchesNothing) {
  for (const Case& c : forwarders()) {
    Outputs o;
    EXPECT_EQ(c.call(o), ASE_NotPresent) << c.name;
    if (c.check) {
      SCOPED_TRACE(c.name);
      c.check(o, false);
    }
  }
  EXPECT_EQ(NAH_Exit(), ASE_NotPresent);
  EXPECT_EQ(NAH_asioGetNumDev(), 0);
  EXPECT_FALSE(NAH_loadAsioDriver(fake::kName));
  NAH_removeCurrentDriver();
  NAH_unload();
  EXPECT_EQ(live(), 0);
  EXPECT_TRUE(take_log().empty());  // no driver was ever created
}

// The answers of an object whose driver pointer is null: after NAH_load, and
// after a driver was open and removed (no stale pointer is ever kept).
void expect_no_driver_answers() {
  for (const Case& c : forwarders()) {
    Outputs o;
    EXPECT_EQ(c.call(o), ASE_NotPresent) << c.name;
    if (c.check) {
      SCOPED_TRACE(c.name);
      c.check(o, true);
    }
  }
  EXPECT_EQ(NAH_Exit(), ASE_OK);
}

TEST_F(Host, WithoutADriverForwardersAnswerNotPresentAndClearTheirOutputs) {
  ASSERT_NE(NAH_load(), nullptr);
  EXPECT_EQ(NAH_asioGetNumDev(), 2);
  {
    SCOPED_TRACE("after NAH_load");
    expect_no_driver_answers();
  }
  ASSERT_TRUE(NAH_loadAsioDriver(fake::kName));
  NAH_removeCurrentDriver();
  EXPECT_EQ(live(), 0);
  take_log();
  {
    SCOPED_TRACE("after NAH_removeCurrentDriver");
    expect_no_driver_answers();
  }
  EXPECT_TRUE(take_log().empty());  // the released driver was never called again
}

// ------------------------------------------------------------ forwarding

TEST_F(Host, EachForwarderCallsItsMethodWithItsArgumentsAndReturnsItsAnswer) {
  // Every method answers a code of its own and does nothing else.
  struct Forward {
    const char* method;
    std::function<int32_t()> call;
    const char* logged;
  };
  static Outputs o;
  o = Outputs{};
  const std::vector<Forward> table = {
      {"init", [] { return NAH_Init(reinterpret_cast<void*>(0x1234)); }, "init 1234"},
      {"start", [] { return NAH_Start(); }, "start"},
      {"stop", [] { return NAH_Stop(); }, "stop"},
      {"getChannels", [] { return NAH_GetChannels(&o.a, &o.b); }, "getChannels"},
      {"getLatencies", [] { return NAH_GetLatencies(&o.a, &o.b); }, "getLatencies"},
      {"getBufferSize", [] { return NAH_GetBufferSize(&o.a, &o.b, &o.c, &o.d); }, "getBufferSize"},
      {"canSampleRate", [] { return NAH_CanSampleRate(88200.0); }, "canSampleRate 88200"},
      {"getSampleRate", [] { return NAH_GetSampleRate(&o.rate); }, "getSampleRate"},
      {"setSampleRate", [] { return NAH_SetSampleRate(44100.0); }, "setSampleRate 44100"},
      {"getClockSources",
       [] {
         o.a = 2;
         return NAH_GetClockSources(o.clocks, &o.a);
       },
       "getClockSources 2"},
      {"setClockSource", [] { return NAH_SetClockSource(5); }, "setClockSource 5"},
      {"getSamplePosition", [] { return NAH_GetSamplePosition(&o.pos, &o.stamp); }, "getSamplePosition"},
      {"getChannelInfo", [] { return NAH_GetChannelInfo(&o.info); }, "getChannelInfo in 3"},
      {"createBuffers", [] { return NAH_CreateBuffers(o.buffers, 2, 96, &o.callbacks); }, "createBuffers 2 96"},
      {"disposeBuffers", [] { return NAH_DisposeBuffers(); }, "disposeBuffers"},
      {"controlPanel", [] { return NAH_ControlPanel(); }, "controlPanel"},
      {"future", [] { return NAH_Future(kAsioGetIoFormat, reinterpret_cast<void*>(0xBEEF)); },
       "future 588323203 beef"},
      {"outputReady", [] { return NAH_OutputReady(); }, "outputReady"},
  };
  std::string answers;
  for (size_t i = 0; i < table.size(); ++i)
    answers += std::string(i ? "," : "") + table[i].method + "=" + std::to_string(-900 - static_cast<int>(i));
  ASSERT_TRUE(fake_setting(WSTR("answers"), answers));

  ASSERT_NE(NAH_load(), nullptr);
  ASSERT_TRUE(NAH_loadAsioDriver(fake::kName));
  EXPECT_EQ(take_log(), Lines{"create XQ Fake ASIO"});
  for (size_t i = 0; i < table.size(); ++i) {
    EXPECT_EQ(table[i].call(), -900 - static_cast<int32_t>(i)) << table[i].method;
    EXPECT_EQ(take_log(), Lines{table[i].logged}) << table[i].method;
  }
  // The outputs stay as the driver left them: the scripted methods wrote nothing.
  EXPECT_EQ(o.a, 2);
  EXPECT_STREQ(o.info.name, "before");
  EXPECT_EQ(NAH_Exit(), ASE_OK);
  EXPECT_TRUE(take_log().empty());  // exit never reaches the driver
}

// The buffer-switch side of a session through the library: the callbacks the
// driver was given run, and NAH_OutputReady works from inside them.
struct Session {
  std::atomic<int> switches{0};
  std::atomic<int> ready_answers_ok{0};
  std::atomic<int32_t> last_position{0};
  std::atomic<bool> steps_of_one_buffer{true};
  HANDLE enough = nullptr;
} g_session;

ASIOTime* on_switch_time(ASIOTime* t, int32_t, ASIOBool) {
  int32_t pos = static_cast<int32_t>(t->timeInfo.samplePosition.lo);
  if (g_session.last_position.load() && pos - g_session.last_position.load() != 128)
    g_session.steps_of_one_buffer = false;
  g_session.last_position = pos;
  if (NAH_OutputReady() == ASE_OK) ++g_session.ready_answers_ok;
  if (++g_session.switches == 8) SetEvent(g_session.enough);
  return nullptr;
}
void on_switch(int32_t, ASIOBool) {}
void on_rate(ASIOSampleRate) {}
int32_t on_message(int32_t selector, int32_t value, void*, double*) {
  if (selector == kAsioSelectorSupported) return value == kAsioSupportsTimeInfo || value == kAsioEngineVersion;
  if (selector == kAsioEngineVersion) return 2;
  return selector == kAsioSupportsTimeInfo ? 1 : 0;
}

TEST_F(Host, ADriverRunsTheWholeCallSequenceThroughTheLibrary) {
  ASSERT_TRUE(fake_setting(WSTR("buffer_size"), 128));
  ASSERT_NE(NAH_load(), nullptr);
  ASSERT_TRUE(NAH_loadAsioDriver(fake::kName));
  EXPECT_EQ(NAH_Init(nullptr), ASIOTrue);
  int32_t in = 0, out = 0, mn = 0, mx = 0, pref = 0, gran = 0;
  ASSERT_EQ(NAH_GetChannels(&in, &out), ASE_OK);
  EXPECT_EQ(in, 4);
  EXPECT_EQ(out, 4);
  ASSERT_EQ(NAH_GetBufferSize(&mn, &mx, &pref, &gran), ASE_OK);
  EXPECT_EQ(pref, 128);
  ASIOChannelInfo info{};
  info.channel = 1;
  info.isInput = ASIOFalse;
  ASSERT_EQ(NAH_GetChannelInfo(&info), ASE_OK);
  EXPECT_STREQ(info.name, "Fake Out 2");
  EXPECT_EQ(info.type, ASIOSTInt32LSB);
  ASIOSampleRate rate = 0;
  ASSERT_EQ(NAH_GetSampleRate(&rate), ASE_OK);
  EXPECT_EQ(rate, 48000.0);
  EXPECT_EQ(NAH_CanSampleRate(22050.0), ASE_NoClock);

  g_session.enough = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  ASIOBufferInfo buffers[2] = {{ASIOTrue, 0, {}}, {ASIOFalse, 0, {}}};
  ASIOCallbacks callbacks = {on_switch, on_rate, on_message, on_switch_time};
  ASSERT_EQ(NAH_CreateBuffers(buffers, 2, pref, &callbacks), ASE_OK);
  EXPECT_NE(buffers[0].buffers[0], nullptr);
  EXPECT_NE(buffers[1].buffers[1], nullptr);
  ASSERT_EQ(NAH_Start(), ASE_OK);
  EXPECT_EQ(WaitForSingleObject(g_session.enough, 30000), WAIT_OBJECT_0);
  EXPECT_EQ(NAH_Stop(), ASE_OK);
  EXPECT_GE(g_session.switches.load(), 8);
  EXPECT_EQ(g_session.ready_answers_ok.load(), g_session.switches.load());
  EXPECT_TRUE(g_session.steps_of_one_buffer.load());
  ASIOSamples pos{};
  ASIOTimeStamp stamp{};
  ASSERT_EQ(NAH_GetSamplePosition(&pos, &stamp), ASE_OK);
  EXPECT_EQ(static_cast<int32_t>(pos.lo), g_session.last_position.load());
  EXPECT_EQ(NAH_DisposeBuffers(), ASE_OK);
  EXPECT_EQ(NAH_Exit(), ASE_OK);
  EXPECT_EQ(live(), 1);  // exit leaves the driver open
  NAH_removeCurrentDriver();
  EXPECT_EQ(live(), 0);
  CloseHandle(g_session.enough);

  Lines lines = take_log();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.front(), "create XQ Fake ASIO");
  EXPECT_EQ(lines.back(), "release XQ Fake ASIO");
}

// ------------------------------------------------- the installed drivers

TEST_F(Host, TheDriverListFollowsTheRegistryRules) {
  const wstr name31 = WSTR("A driver name of 31 characters.");
  const wstr name32 = WSTR("A driver name of 32 characters..");
  ASSERT_EQ(name31.size(), 31u);
  ASSERT_EQ(name32.size(), 32u);
  ASSERT_TRUE(add_driver(WSTR("Bare Key"), fake::kClsid2Text, nullptr, path_));  // no description
  ASSERT_TRUE(add_driver(WSTR("Long31"), fake::kClsidText, name31.c_str(), path_));
  ASSERT_TRUE(add_driver(WSTR("Long32"), fake::kClsid2Text, name32.c_str(), path_));
  ASSERT_TRUE(add_driver(WSTR("Gone"), kMissingClsid, WSTR("Gone"), beside_program(WSTR("xq_no_such_driver.dll"))));
  ASSERT_TRUE(add_driver(WSTR("Unregistered"), kUnservedClsid, WSTR("Unregistered"), WSTR("")));

  ASSERT_NE(NAH_load(), nullptr);
  // Listed: the fake's two, the bare key and both long names; not the two without a library.
  EXPECT_EQ(NAH_asioGetNumDev(), 5);
  const struct {
    const char* name;
    const char* created;  // the class the name opens; null: it does not load
  } loads[] = {
      {"Bare Key", fake::kName2},                            // the subkey name stands in for the description
      {"bare key", nullptr},                                 // names are compared exactly
      {"A driver name of 31 characters.", fake::kName},      // below 32 characters: whole
      {"A driver name of 32 characte...", fake::kName2},     // 32 or more: 28 characters and "..."
      {"A driver name of 32 characters..", nullptr},
      {"Gone", nullptr},                                     // its InprocServer32 file is missing
      {"Unregistered", nullptr},
      {"", nullptr},
  };
  for (const auto& l : loads) {
    NAH_removeCurrentDriver();
    take_log();
    EXPECT_EQ(NAH_loadAsioDriver(l.name), l.created != nullptr) << l.name;
    Lines expected;
    if (l.created) expected.push_back(std::string("create ") + l.created);
    EXPECT_EQ(take_log(), expected) << l.name;
  }
}

TEST_F(Host, LoadingAnotherNameReleasesTheOpenDriverFirst) {
  ASSERT_NE(NAH_load(), nullptr);
  ASSERT_TRUE(NAH_loadAsioDriver(fake::kName));
  ASSERT_TRUE(NAH_loadAsioDriver(fake::kName2));
  EXPECT_EQ(take_log(), (Lines{"create XQ Fake ASIO", "release XQ Fake ASIO", "create XQ Fake ASIO 2"}));
  EXPECT_EQ(live(), 1);

  // The same name again gives a fresh object.
  ASSERT_TRUE(NAH_loadAsioDriver(fake::kName2));
  EXPECT_EQ(take_log(), (Lines{"release XQ Fake ASIO 2", "create XQ Fake ASIO 2"}));

  // A name that no entry has changes nothing.
  EXPECT_FALSE(NAH_loadAsioDriver("No Such Driver"));
  EXPECT_EQ(NAH_Start(), ASE_NotPresent);  // reaches the open driver, not initialised yet
  EXPECT_EQ(take_log(), Lines{"start"});
  EXPECT_EQ(live(), 1);
}

TEST_F(Host, AFailedCreationOpensThePreviousDriverAgain) {
  ASSERT_TRUE(add_driver(WSTR("Broken"), kUnservedClsid, WSTR("Broken"), path_));  // the file exists
  ASSERT_NE(NAH_load(), nullptr);
  EXPECT_FALSE(NAH_loadAsioDriver("Broken"));
  EXPECT_EQ(NAH_Start(), ASE_NotPresent);
  EXPECT_TRUE(take_log().empty());  // nothing was open, nothing is

  ASSERT_TRUE(NAH_loadAsioDriver(fake::kName));
  EXPECT_EQ(NAH_Init(nullptr), ASIOTrue);
  take_log();
  EXPECT_FALSE(NAH_loadAsioDriver("Broken"));
  // The previous driver is released and created anew: a fresh, uninitialised object.
  EXPECT_EQ(take_log(), (Lines{"release XQ Fake ASIO", "create XQ Fake ASIO"}));
  EXPECT_EQ(live(), 1);
  EXPECT_EQ(NAH_Init(nullptr), ASIOTrue);
  EXPECT_EQ(take_log(), Lines{"init 0"});
}

TEST_F(Host, TheListIsReadAgainOnlyWhileNoDriverIsOpen) {
  ASSERT_NE(NAH_load(), nullptr);
  ASSERT_EQ(NAH_asioGetNumDev(), 2);
  ASSERT_TRUE(add_driver(WSTR("Late"), fake::kClsid2Text, WSTR("Late"), path_));
  EXPECT_EQ(NAH_asioGetNumDev(), 2);  // the object's list is the one NAH_load read
  ASSERT_TRUE(NAH_loadAsioDriver("Late"));
  EXPECT_EQ(NAH_asioGetNumDev(), 3);

  // With a driver open the list is kept: a driver installed now is not seen.
  ASSERT_TRUE(add_driver(WSTR("Later"), fake::kClsidText, WSTR("Later"), path_));
  take_log();
  EXPECT_FALSE(NAH_loadAsioDriver("Later"));
  EXPECT_TRUE(take_log().empty());
  EXPECT_EQ(NAH_asioGetNumDev(), 3);
  NAH_removeCurrentDriver();
  EXPECT_TRUE(NAH_loadAsioDriver("Later"));
  EXPECT_EQ(NAH_asioGetNumDev(), 4);
}

// ------------------------------------------------------------ lifecycle

TEST_F(Host, ASecondLoadReleasesTheFirstObjectsDriver) {
  void* first = NAH_load();
  ASSERT_NE(first, nullptr);
  ASSERT_TRUE(NAH_loadAsioDriver(fake::kName));
  ASSERT_EQ(NAH_Init(nullptr), ASIOTrue);
  take_log();
  void* second = NAH_load();
  ASSERT_NE(second, nullptr);
  EXPECT_NE(second, first);
  EXPECT_EQ(take_log(), Lines{"release XQ Fake ASIO"});
  EXPECT_EQ(live(), 0);
  // The new object starts without a driver, with its own list.
  EXPECT_EQ(NAH_Start(), ASE_NotPresent);
  EXPECT_EQ(NAH_Exit(), ASE_OK);
  EXPECT_EQ(NAH_asioGetNumDev(), 2);
  EXPECT_TRUE(NAH_loadAsioDriver(fake::kName));
}

TEST_F(Host, RemoveReleasesTheDriverOnce) {
  ASSERT_NE(NAH_load(), nullptr);
  NAH_removeCurrentDriver();  // nothing open: nothing happens
  ASSERT_TRUE(NAH_loadAsioDriver(fake::kName));
  take_log();
  NAH_removeCurrentDriver();
  EXPECT_EQ(take_log(), Lines{"release XQ Fake ASIO"});
  EXPECT_EQ(live(), 0);
  NAH_removeCurrentDriver();
  EXPECT_TRUE(take_log().empty());
  EXPECT_EQ(NAH_Start(), ASE_NotPresent);
  EXPECT_EQ(NAH_asioGetNumDev(), 2);  // the list stays
}

TEST_F(Host, UnloadFreesTheObjectAndAnyDriverLeftOpen) {
  ASSERT_NE(NAH_load(), nullptr);
  ASSERT_TRUE(NAH_loadAsioDriver(fake::kName));
  take_log();
  NAH_unload();
  EXPECT_EQ(take_log(), Lines{"release XQ Fake ASIO"});
  EXPECT_EQ(live(), 0);
  EXPECT_EQ(NAH_Exit(), ASE_NotPresent);  // no object any more
  EXPECT_EQ(NAH_asioGetNumDev(), 0);
  EXPECT_FALSE(NAH_loadAsioDriver(fake::kName));
  NAH_unload();
  NAH_removeCurrentDriver();
  EXPECT_TRUE(take_log().empty());
  ASSERT_NE(NAH_load(), nullptr);  // and the library starts over
  EXPECT_TRUE(NAH_loadAsioDriver(fake::kName));
}

TEST_F(Host, WithNoDriverInstalledNothingLoads) {
  clear_drivers();
  ASSERT_NE(NAH_load(), nullptr);
  EXPECT_EQ(NAH_asioGetNumDev(), 0);
  EXPECT_FALSE(NAH_loadAsioDriver(fake::kName));
  EXPECT_FALSE(NAH_loadAsioDriver(nullptr));
  EXPECT_EQ(NAH_GetChannels(nullptr, nullptr), ASE_NotPresent);  // null outputs are not written
  EXPECT_EQ(NAH_GetChannelInfo(nullptr), ASE_NotPresent);
  EXPECT_EQ(NAH_CreateBuffers(nullptr, 4, 64, nullptr), ASE_NotPresent);
  EXPECT_TRUE(take_log().empty());
}

TEST_F(Host, ALoadThatFindsDriversInitialisesComOnItsThread) {
  struct Result {
    HRESULT without = E_FAIL, with = E_FAIL;
  } r;
  HANDLE t = CreateThread(
      nullptr, 0,
      [](LPVOID p) -> DWORD {
        auto* r = static_cast<Result*>(p);
        NAH_load();
        r->with = CoInitialize(nullptr);  // S_FALSE: the list initialised COM here
        if (SUCCEEDED(r->with)) CoUninitialize();
        NAH_unload();
        clear_drivers();
        NAH_load();
        r->without = CoInitialize(nullptr);
        if (SUCCEEDED(r->without)) CoUninitialize();
        NAH_unload();
        return 0;
      },
      &r, 0, nullptr);
  ASSERT_NE(t, nullptr);
  ASSERT_EQ(WaitForSingleObject(t, 30000), WAIT_OBJECT_0);
  CloseHandle(t);
  EXPECT_EQ(r.with, S_FALSE);
  EXPECT_EQ(r.without, S_OK);
}

}  // namespace
