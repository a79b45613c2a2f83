// Test side of the mixer ASIO driver: a driver object made through its class
// factory's creator, and a host whose callbacks record what reaches them.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>

#include "mixer_asio/cxqagent.h"
#include "mixer_asio/xqagent_ids.h"
#include "tests/mixer_asio/fake_engine.h"

namespace agentt {

// One driver object; released when it goes.
class Driver {
 public:
  Driver() {
    HRESULT hr = S_OK;
    CUnknown* obj = CXQAgent::CreateInstance(nullptr, &hr);
    EXPECT_NE(obj, nullptr);
    if (obj) obj->NonDelegatingQueryInterface(CLSID_XQAgent, reinterpret_cast<void**>(&m_asio));
  }
  ~Driver() { release(); }
  Driver(const Driver&) = delete;
  Driver& operator=(const Driver&) = delete;
  IASIO* operator->() const { return m_asio; }
  void release() {
    if (m_asio) m_asio->Release();
    m_asio = nullptr;
  }

 private:
  IASIO* m_asio = nullptr;
};

// What the host's callbacks saw. One host per test process at a time.
struct HostLog {
  std::atomic<int> buffer_switches{0}, last_index{-1}, last_direct{-1};
  std::atomic<int> time_infos{0};
  std::atomic<int> rate_changes{0};
  std::atomic<int> messages{0}, resets{0}, last_selector{0}, last_value{0};
  std::atomic<bool> message_had_ptr{false}, message_had_opt{false};
  std::atomic<int32_t> message_answer{0};
  std::atomic<DWORD> rate_sleep_ms{0};
  std::atomic<bool> rate_returned{false};
  double last_rate = 0;
  ASIOTime last_time{};
};
inline HostLog g_host;

inline void host_bufferSwitch(int32_t index, ASIOBool direct) {
  g_host.last_index = index;
  g_host.last_direct = direct;
  ++g_host.buffer_switches;
}
inline void host_sampleRateDidChange(ASIOSampleRate rate) {
  g_host.last_rate = rate;
  if (g_host.rate_sleep_ms) Sleep(g_host.rate_sleep_ms);
  ++g_host.rate_changes;
  g_host.rate_returned = true;
}
inline int32_t host_asioMessage(int32_t selector, int32_t value, void* message, double* opt) {
  g_host.last_selector = selector;
  g_host.last_value = value;
  g_host.message_had_ptr = message != nullptr;
  g_host.message_had_opt = opt != nullptr;
  if (selector == kAsioResetRequest) ++g_host.resets;
  ++g_host.messages;
  return g_host.message_answer;
}
inline ASIOTime* host_bufferSwitchTimeInfo(ASIOTime* params, int32_t index, ASIOBool direct) {
  if (params) std::memcpy(&g_host.last_time, params, sizeof(ASIOTime));
  g_host.last_index = index;
  g_host.last_direct = direct;
  ++g_host.time_infos;
  return params;
}
inline ASIOCallbacks g_callbacks = {host_bufferSwitch, host_sampleRateDidChange, host_asioMessage,
                                    host_bufferSwitchTimeInfo};

inline void reset_host() {
  g_host.buffer_switches = 0;
  g_host.last_index = -1;
  g_host.last_direct = -1;
  g_host.time_infos = 0;
  g_host.rate_changes = 0;
  g_host.messages = 0;
  g_host.resets = 0;
  g_host.message_answer = 0;
  g_host.rate_sleep_ms = 0;
  g_host.rate_returned = false;
}

// Waits for a counter to reach n (false after ms).
inline bool wait_for(const std::atomic<int>& v, int n, DWORD ms = 5000) {
  for (DWORD waited = 0; v.load() < n; waited += 2) {
    if (waited >= ms) return false;
    Sleep(2);
  }
  return true;
}

inline NPA_CALLBACK_MSG callback(uint32_t code, int32_t p48 = 0, int32_t p52 = 0) {
  NPA_CALLBACK_MSG m;
  npa_init_callback(&m, code);
  m.header.param.i32[0] = p48;
  m.header.param.i32[1] = p52;
  return m;
}

// The codes of the requests that came, in order.
inline std::vector<uint32_t> codes(const fake::FakeEngine& e) {
  std::vector<uint32_t> out;
  for (const auto& r : e.requests()) out.push_back(r.header.code);
  return out;
}

}  // namespace agentt
