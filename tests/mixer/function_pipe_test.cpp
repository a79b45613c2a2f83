// The function-pipe server with a test client written from the wire layout:
// each code's answer, bad input dropped or ending the connection, the auto
// exit of a client that leaves without ASIOEXIT and the next client served.
// The device driver is the host tests' fake, registered under the device
// driver's name with 24-bit samples.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "asio_host/xqvasiohost.h"
#include "common/npa_protocol.h"
#include "common/xq_names.h"
#include "mixer/cvasio.h"
#include "tests/asio_host/asio_test_util.h"
#include "tests/asio_host/fake_asio.h"
#include "tests/mixer/log_lines.h"
#include "tests/testlib/handles.h"

namespace {

using namespace xqt::asio;
namespace fake = xqt::fake;
using xqt::Handle;

// The driver's side: the callback pipe it serves and the function pipe it calls.
class Client {
 public:
  Client() {
    cb_.h = CreateNamedPipeW(xq_names::kCallbackPipe, PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED,
                             PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT, 1, 512, 512, 1000, nullptr);
    EXPECT_TRUE(cb_.ok());
    ConnectNamedPipe(cb_, &ov_);
    for (int i = 0; i < 500 && !fn_.ok(); ++i) {
      fn_.h = CreateFileW(xq_names::kFunctionPipe, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
      if (!fn_.ok()) Sleep(10);
    }
    EXPECT_TRUE(fn_.ok());
  }
  ~Client() {
    fn_.close();
    CancelIo(cb_);
  }
  static NPA_HEADER header(uint32_t code, int32_t body_size = 0, uint8_t ptr_size = 8) {
    NPA_HEADER h;
    npa_init_request(&h, code);
    h.ptr_size = ptr_size;
    h.body_size = body_size;
    return h;
  }
  bool send(const NPA_HEADER& h, const void* body = nullptr, int32_t n = 0) {
    DWORD w = 0;
    if (!WriteFile(fn_, &h, sizeof h, &w, nullptr) || w != sizeof h) return false;
    return n == 0 || (WriteFile(fn_, body, static_cast<DWORD>(n), &w, nullptr) && w == static_cast<DWORD>(n));
  }
  // Reads exactly n bytes; false when the engine ended the connection.
  bool read(void* out, DWORD n) {
    auto* p = static_cast<char*>(out);
    for (DWORD at = 0; at < n;) {
      DWORD got = 0;
      if (!ReadFile(fn_, p + at, n - at, &got, nullptr) || got == 0) return false;
      at += got;
    }
    return true;
  }
  NPA_HEADER call(NPA_HEADER h, void* body = nullptr) {
    EXPECT_TRUE(send(h, body, h.body_size));
    NPA_HEADER r{};
    EXPECT_TRUE(read(&r, sizeof r)) << std::hex << h.code;
    if (h.body_size > 0) {
      EXPECT_TRUE(read(body, static_cast<DWORD>(h.body_size)));
    }
    return r;
  }
  // The engine closed its end: a read gets nothing.
  bool ended() {
    char b;
    DWORD got = 0;
    return !ReadFile(fn_, &b, 1, &got, nullptr) || got == 0;
  }
  void close() { fn_.close(); }

 private:
  Handle cb_, fn_;
  xqt::Ov ov_;
};

class FunctionPipe : public ::testing::Test {
 protected:
  void SetUp() override {
    NAH_unload();
    clear_drivers();
    ASSERT_TRUE(add_driver(WSTR("XQ-Lark & XQ-Wren"), fake::kClsidText, WSTR("XQ-Lark & XQ-Wren"),
                           beside_program(fake::kFileName)));
    ASSERT_TRUE(fake_setting(WSTR("sample_type"), ASIOSTInt24LSB));
    core_ = std::make_unique<CMixerCore>();
    vasio_ = std::make_unique<Cvasio>();
    vasio_->start_server(core_.get(), stop_);
  }
  void TearDown() override {
    vasio_->stop_server(10000);
    core_->VH_close_in_order();
    vasio_.reset();
    NAH_unload();
  }
  std::unique_ptr<CMixerCore> core_;
  std::unique_ptr<Cvasio> vasio_;
  Handle stop_{CreateEventW(nullptr, TRUE, FALSE, nullptr)};
};

NPA_DRIVER_INFO init_body() {
  NPA_DRIVER_INFO info;
  std::memset(&info, 0x5A, sizeof info);  // whatever the request holds
  return info;
}

TEST_F(FunctionPipe, EachCodeAsTheEngineAnswersIt) {
  Client c;
  NPA_DRIVER_INFO info = init_body();
  NPA_HEADER r = c.call(Client::header(NPA_FUNCTIONCODE_ASIOINIT, sizeof info), &info);
  EXPECT_EQ(r.result, ASIOTrue);
  EXPECT_EQ(r.kind, NPA_KIND_FUNCTION_REPLY);
  EXPECT_EQ(reinterpret_cast<unsigned char*>(&r.param)[0], 0) << "no debug console";
  EXPECT_EQ(info.asioVersion, 2);
  EXPECT_EQ(info.driverVersion, 100);
  EXPECT_STREQ(info.name, "XQ-AGENT_NP");
  EXPECT_EQ(info.errorMessage[0], 0);

  r = c.call(Client::header(NPA_FUNCTIONCODE_ASIOGETCHANNELS));
  EXPECT_EQ(r.param.i32[0], 4);
  EXPECT_EQ(r.param.i32[1], 4);
  r = c.call(Client::header(NPA_FUNCTIONCODE_ASIOGETBUFFERSIZE));
  EXPECT_EQ(r.param.i32[0], 256);
  EXPECT_EQ(r.param.i32[2], 256);
  EXPECT_EQ(r.param.i32[3], 0);

  for (auto [rate, answer] : std::vector<std::pair<double, int32_t>>{
           {48000.0, ASE_OK}, {44100.9, ASE_OK}, {96000, ASE_OK}, {32000.0, ASE_NoClock}, {192000.0, ASE_NoClock}}) {
    NPA_HEADER h = Client::header(NPA_FUNCTIONCODE_ASIOCANSAMPLERATE);
    h.param.f64[0] = rate;
    EXPECT_EQ(c.call(h).result, answer) << rate;
  }

  ASIOChannelInfo ci{};
  ci.isInput = 1;
  r = c.call(Client::header(NPA_FUNCTIONCODE_ASIOGetChannelInfo, sizeof ci), &ci);
  EXPECT_EQ(r.result, ASE_OK);
  EXPECT_STREQ(ci.name, "In1");
  EXPECT_EQ(ci.type, ASIOSTInt32LSB);
  EXPECT_EQ(ci.isActive, 0);
  ci = {};
  ci.isInput = 1;
  ci.channel = 4;  // the device's input count
  std::strcpy(ci.name, "stale");
  ci.type = 5;
  r = c.call(Client::header(NPA_FUNCTIONCODE_ASIOGetChannelInfo, sizeof ci), &ci);
  EXPECT_EQ(r.result, ASE_NotPresent);
  EXPECT_EQ(ci.type, 0);
  EXPECT_STREQ(ci.name, "");

  // CreateBuffers from a 64-bit client: {input 2} and {output 1} marked active.
  unsigned char entries[2 * 24] = {};
  int32_t e0[2] = {1, 2}, e1[2] = {0, 1};
  std::memcpy(entries, e0, 8);
  std::memcpy(entries + 24, e1, 8);
  NPA_HEADER h = Client::header(NPA_FUNCTIONCODE_ASIOCreateBuffers, sizeof entries);
  h.param.i32[0] = 2;
  h.param.i32[1] = 256;
  unsigned char sent[sizeof entries];
  std::memcpy(sent, entries, sizeof entries);
  EXPECT_EQ(c.call(h, entries).result, ASE_OK);
  EXPECT_EQ(std::memcmp(sent, entries, sizeof entries), 0) << "the body comes back unchanged";
  EXPECT_EQ(vasio_->m_channels[2].isActive, 1);
  EXPECT_EQ(vasio_->m_channels[32 + 1].isActive, 1);
  EXPECT_EQ(vasio_->m_channels[0].isActive, 0);
  EXPECT_EQ(core_->client_slot_table[2][2], vasio_->m_map.view->slot[66]);  // input 2, half 0
  EXPECT_EQ(core_->client_slot_table[2][3], vasio_->m_map.view->slot[98]);  // input 2, half 1
  c.call(Client::header(NPA_FUNCTIONCODE_ASIODisposeBuffers));
  EXPECT_EQ(vasio_->m_channels[2].isActive, 0);

  // Latencies in init: buffers made and disposed around the question.
  r = c.call(Client::header(NPA_FUNCTIONCODE_ASIOGETLATENCIES));
  EXPECT_EQ(r.result, ASE_OK);
  EXPECT_EQ(r.param.i32[0], 256);
  EXPECT_EQ(r.param.i32[1], 256 + 32 + 2 * 256);

  ASIOClockSource clocks[4];
  std::memset(clocks, 0x33, sizeof clocks);
  h = Client::header(NPA_FUNCTIONCODE_ASIOGETCLOCKSOURCES, sizeof clocks);
  h.param.i32[0] = 4;
  r = c.call(h, clocks);
  EXPECT_EQ(r.param.i32[0], 1);
  EXPECT_EQ(clocks[0].isCurrentSource, 1);
  EXPECT_STREQ(clocks[0].name, "default_clock");
  EXPECT_EQ(clocks[3].index, 0x33333333) << "records beyond the first as sent";
  h = Client::header(NPA_FUNCTIONCODE_ASIOSetClockSource);
  EXPECT_EQ(c.call(h).result, ASE_OK);
  h.param.i32[0] = 1;
  EXPECT_EQ(c.call(h).result, ASE_NotPresent);

  // Started: the fake streams; stopped and exited again.
  EXPECT_EQ(c.call(Client::header(NPA_FUNCTIONCODE_ASIOSTART)).result, ASE_OK);
  EXPECT_EQ(vasio_->m_client_started, 1);
  EXPECT_EQ(core_->m_mixer_state, vaudio_start);
  EXPECT_EQ(c.call(Client::header(NPA_FUNCTIONCODE_ASIOSTOP)).result, ASE_OK);
  EXPECT_EQ(vasio_->m_client_started, 0);
  EXPECT_EQ(c.call(Client::header(NPA_FUNCTIONCODE_ASIOEXIT)).result, ASE_OK);
  EXPECT_EQ(core_->m_mixer_state, vaudio_closed);
  EXPECT_TRUE(c.send(Client::header(NPA_FUNCTIONCODE_DISCONNECT)));
  EXPECT_TRUE(c.ended());
}

TEST_F(FunctionPipe, BadInputIsDroppedOrEndsTheConnectionAndTheEngineServesOn) {
  struct Bad {
    const char* name;
    NPA_HEADER h;
    bool ends;
  };
  NPA_HEADER magic = Client::header(NPA_FUNCTIONCODE_ASIOGETCHANNELS);
  magic.magic[0] = 'Y';
  std::vector<Bad> cases = {
      {"wrong magic", magic, false},
      {"no such code", Client::header(0xAF05), false},
      {"beyond the codes", Client::header(0xAF35), false},
      {"output ready gets no reply", Client::header(NPA_FUNCTIONCODE_ASIOOutputReady), false},
      {"ptr_size 5", Client::header(NPA_FUNCTIONCODE_ASIOGETCHANNELS, 0, 5), true},
      {"body_size negative", Client::header(NPA_FUNCTIONCODE_ASIOGetChannelInfo, -1), true},
      {"body_size too large", Client::header(NPA_FUNCTIONCODE_ASIOGetChannelInfo, 2000), true},
      {"CreateBuffers beyond 64 entries", Client::header(NPA_FUNCTIONCODE_ASIOCreateBuffers, 65 * 24), true},
  };
  for (const Bad& b : cases) {
    Client c;
    ASSERT_TRUE(c.send(b.h)) << b.name;
    if (b.ends) {
      EXPECT_TRUE(c.ended()) << b.name;
      continue;
    }
    // Dropped without a reply: the next request is answered.
    NPA_HEADER r = c.call(Client::header(NPA_FUNCTIONCODE_ASIOGETCHANNELS));
    EXPECT_EQ(r.code, NPA_FUNCTIONCODE_ASIOGETCHANNELS) << b.name;
    EXPECT_EQ(r.param.i32[0], 2) << b.name << ": 2 and 2 before the device was opened";
  }
  // Entries the tables cannot hold answer ASE_InvalidParameter and mark nothing.
  Client c;
  unsigned char body[64 * 16] = {};
  NPA_HEADER h = Client::header(NPA_FUNCTIONCODE_ASIOCreateBuffers, 16, 4);
  h.param.i32[0] = 65;
  EXPECT_EQ(c.call(h, body).result, ASE_InvalidParameter);
  int32_t entry[2] = {1, 32};
  std::memcpy(body, entry, 8);
  h.param.i32[0] = 1;
  EXPECT_EQ(c.call(h, body).result, ASE_InvalidParameter);
  for (const ASIOChannelInfo& ci : vasio_->m_channels) EXPECT_EQ(ci.isActive, 0);
  // A clock count beyond the body fills what the body holds.
  ASIOClockSource one{};
  NPA_HEADER clocks = Client::header(NPA_FUNCTIONCODE_ASIOGETCLOCKSOURCES, sizeof one);
  clocks.param.i32[0] = 16;
  EXPECT_EQ(c.call(clocks, &one).result, ASE_OK);
  EXPECT_STREQ(one.name, "default_clock");
}

TEST_F(FunctionPipe, AClientThatLeavesWithoutExitIsExitedAndTheNextIsServed) {
  xqt::enginelog::take();
  {
    Client c;
    NPA_DRIVER_INFO info = init_body();
    EXPECT_EQ(c.call(Client::header(NPA_FUNCTIONCODE_ASIOINIT, sizeof info), &info).result, ASIOTrue);
    EXPECT_EQ(c.call(Client::header(NPA_FUNCTIONCODE_ASIOSTART)).result, ASE_OK);
  }  // gone mid-stream
  Client next;
  NPA_DRIVER_INFO info = init_body();
  EXPECT_EQ(next.call(Client::header(NPA_FUNCTIONCODE_ASIOINIT, sizeof info, 4), &info).result, ASIOTrue);
  EXPECT_GE(xqt::enginelog::find(xqt::enginelog::take(),
                                 "Cvasio::npf_thread_function_svr auto exit because of f_exit_or_not"),
            0);
  EXPECT_EQ(next.call(Client::header(NPA_FUNCTIONCODE_ASIOEXIT)).result, ASE_OK);
}

}  // namespace
