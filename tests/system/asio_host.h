// A small ASIO host for the device driver's tests: registers the built driver
// library in the test's system root, creates the driver through COM and
// answers the driver's callbacks. ASIO callbacks carry no context, so one host
// object at a time is current.
#pragma once

#include <atomic>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "platform/asio/asio.h"
#include "platform/win32.h"

namespace xqt {

// {B6E6B5B9-9825-444E-8436-5ABFB48B828E}: class id and interface id of the driver.
inline const CLSID kDriverClsid = {0xB6E6B5B9, 0x9825, 0x444E, {0x84, 0x36, 0x5A, 0xBF, 0xB4, 0x8B, 0x82, 0x8E}};

inline std::basic_string<WCHAR> program_dir() {
  WCHAR self[MAX_PATH * 2];
  DWORD n = GetModuleFileNameW(nullptr, self, MAX_PATH * 2);
  std::basic_string<WCHAR> path(self, n);
  return path.substr(0, path.find_last_of(WSTR('\\')) + 1);
}

// Registers the driver library that sits beside this program, as its installer would.
inline HRESULT register_driver() {
  HMODULE lib = LoadLibraryW((program_dir() + WSTR("XQ-Lark_XQ-Wren.dll")).c_str());
  if (!lib) return HRESULT_FROM_WIN32(GetLastError());
  using Fn = HRESULT(WINAPI*)();
  auto fn = reinterpret_cast<Fn>(reinterpret_cast<void*>(GetProcAddress(lib, "DllRegisterServer")));
  HRESULT hr = fn ? fn() : E_FAIL;
  FreeLibrary(lib);
  return hr;
}

inline IASIO* create_driver(HRESULT* result = nullptr) {
  IASIO* driver = nullptr;
  HRESULT hr = CoCreateInstance(kDriverClsid, nullptr, CLSCTX_INPROC_SERVER, kDriverClsid,
                                reinterpret_cast<void**>(&driver));
  if (result) *result = hr;
  return SUCCEEDED(hr) ? driver : nullptr;
}

inline std::string error_text(IASIO* driver) {
  char text[124];
  std::memset(text, 'x', sizeof text);
  driver->getErrorMessage(text);
  return std::string(text, strnlen(text, sizeof text));
}

class AsioHost {
 public:
  AsioHost() { current().store(this); }
  ~AsioHost() {
    AsioHost* self = this;
    current().compare_exchange_strong(self, nullptr);
  }
  AsioHost(const AsioHost&) = delete;
  AsioHost& operator=(const AsioHost&) = delete;

  // The streaming thread reads it while a test may switch hosts.
  static std::atomic<AsioHost*>& current() {
    static std::atomic<AsioHost*> host{nullptr};
    return host;
  }

  // What the host tells the driver.
  int32_t engineVersion = 2;
  bool timeInfo = false;
  bool callOutputReady = false;
  bool answersMessages = true;  // false: no asioMessage callback at all

  // Called on the streaming thread inside each buffer switch, before outputReady.
  std::function<void(int32_t index)> onSwitch;
  // Called inside each kAsioResetRequest, on the thread that sent it.
  std::function<void()> resetHook;

  IASIO* driver = nullptr;
  std::vector<ASIOBufferInfo> infos;
  ASIOCallbacks callbacks = {&BufferSwitch, &SampleRateDidChange, &AsioMessage, &BufferSwitchTimeInfo};

  std::atomic<int> resetRequests{0};
  std::atomic<long> switches{0};
  std::atomic<long> timeInfoSwitches{0};
  std::atomic<int32_t> firstIndex{-1};
  std::atomic<uint32_t> firstPositionLo{0};
  std::atomic<uint32_t> lastTimeInfoFlags{0};
  std::atomic<int> clockChangedSwitches{0};  // callbacks whose time info said the clock source changed

  // createBuffers for the given channels (inputs first, then outputs).
  ASIOError create(const std::vector<int>& inputs, const std::vector<int>& outputs, int32_t size) {
    infos.clear();
    for (int c : inputs) infos.push_back({ASIOTrue, c, {nullptr, nullptr}});
    for (int c : outputs) infos.push_back({ASIOFalse, c, {nullptr, nullptr}});
    if (!answersMessages) callbacks.asioMessage = nullptr;
    return driver->createBuffers(infos.data(), static_cast<int32_t>(infos.size()), size, &callbacks);
  }
  // Every channel of the device.
  ASIOError create_all(int32_t size) {
    int32_t in = 0, out = 0;
    driver->getChannels(&in, &out);
    std::vector<int> i, o;
    for (int c = 0; c < in; ++c) i.push_back(c);
    for (int c = 0; c < out; ++c) o.push_back(c);
    return create(i, o, size);
  }

  // Waits (polling) until pred holds or the time is up; only against hangs.
  static bool wait_for(const std::function<bool()>& pred, DWORD timeout_ms = 10000) {
    DWORD begin = GetTickCount();
    while (!pred()) {
      if (GetTickCount() - begin > timeout_ms) return pred();
      Sleep(5);
    }
    return true;
  }
  bool wait_switches(long count, DWORD timeout_ms = 10000) {
    long target = switches.load() + count;
    return wait_for([&] { return switches.load() >= target; }, timeout_ms);
  }

 private:
  void on_switch(int32_t index) {
    long n = switches.fetch_add(1);
    if (n == 0) {
      firstIndex.store(index);
      ASIOSamples pos{};
      ASIOTimeStamp stamp{};
      if (driver && driver->getSamplePosition(&pos, &stamp) == ASE_OK) firstPositionLo.store(pos.lo);
    }
    if (onSwitch) onSwitch(index);
    if (callOutputReady && driver) driver->outputReady();
  }
  static void BufferSwitch(int32_t index, ASIOBool) {
    if (AsioHost* h = current()) h->on_switch(index);
  }
  static void SampleRateDidChange(ASIOSampleRate) {}
  static int32_t AsioMessage(int32_t selector, int32_t value, void*, double*) {
    AsioHost* h = current();
    if (!h) return 0;
    switch (selector) {
      case kAsioSelectorSupported:
        return value == kAsioResetRequest || value == kAsioEngineVersion || value == kAsioSupportsTimeInfo;
      case kAsioEngineVersion:
        return h->engineVersion;
      case kAsioResetRequest:
        h->resetRequests.fetch_add(1);
        if (h->resetHook) h->resetHook();
        return 1;
      case kAsioSupportsTimeInfo:
        return h->timeInfo ? 1 : 0;
      default:
        return 0;
    }
  }
  static ASIOTime* BufferSwitchTimeInfo(ASIOTime* params, int32_t index, ASIOBool) {
    if (AsioHost* h = current()) {
      h->timeInfoSwitches.fetch_add(1);
      if (params) {
        h->lastTimeInfoFlags.store(params->timeInfo.flags);
        if (params->timeInfo.flags & kClockSourceChanged) ++h->clockChangedSwitches;
      }
      h->on_switch(index);
    }
    return params;
  }
};

}  // namespace xqt
