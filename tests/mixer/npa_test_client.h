// A test client of the engine written from the wire layout: it serves the
// callback pipe and calls the function pipe as the mixer ASIO driver does, and
// a fixture with the engine's mixer core and Cvasio in this process over the
// host tests' fake driver (registered under the device driver's name, 24-bit
// samples).
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <memory>

#include "asio_host/xqvasiohost.h"
#include "common/npa_protocol.h"
#include "common/xq_names.h"
#include "mixer/cvasio.h"
#include "mixer/pipe_io.h"
#include "tests/asio_host/asio_test_util.h"
#include "tests/asio_host/fake_asio.h"
#include "tests/testlib/handles.h"

namespace xqt::npa {

// The driver's side: the callback pipe it serves and the function pipe it calls.
class Client {
 public:
  // Without `serve_callbacks` there is no callback pipe for the engine to open.
  explicit Client(bool serve_callbacks = true) {
    if (serve_callbacks) {
      cb_.h = CreateNamedPipeW(xq_names::kCallbackPipe, PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED,
                               PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT, 1, 512, 512, 1000, nullptr);
      EXPECT_TRUE(cb_.ok());
      ConnectNamedPipe(cb_, &ov_);
    }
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
  int32_t call_result(uint32_t code) { return call(header(code)).result; }
  // ASIOINIT with a body of whatever bytes; the engine's answer.
  int32_t init(uint8_t ptr_size = 8) {
    NPA_DRIVER_INFO info;
    std::memset(&info, 0x5A, sizeof info);
    return call(header(NPA_FUNCTIONCODE_ASIOINIT, sizeof info, ptr_size), &info).result;
  }
  // The engine closed its end: a read gets nothing.
  bool ended() {
    char b;
    DWORD got = 0;
    return !ReadFile(fn_, &b, 1, &got, nullptr) || got == 0;
  }
  void close() { fn_.close(); }
  // The next message on the callback pipe, read to full length (false: none within the limit).
  bool next_callback(NPA_CALLBACK_MSG* m, DWORD limit_ms = 10000) {
    return pipe_read_full(cb_, m, sizeof *m, cb_event_, nullptr, limit_ms);
  }
  // The reply to an answered callback: the message back with kind 11 and `result`.
  bool answer(NPA_CALLBACK_MSG m, int32_t result) {
    m.header.kind = NPA_KIND_CALLBACK_REPLY;
    m.header.result = result;
    return pipe_write_full(cb_, &m, sizeof m, cb_event_, nullptr, 10000);
  }
  // The callback pipe ends as when the driver's callback thread leaves.
  void end_callback_pipe() {
    CancelIo(cb_);
    DisconnectNamedPipe(cb_);
    cb_.close();
  }

 private:
  Handle cb_, fn_;
  xqt::Ov ov_;
  Handle cb_event_{CreateEventW(nullptr, TRUE, FALSE, nullptr)};
};

// Polls until `done` holds, for at most `limit_ms`.
template <class F>
bool eventually(F done, DWORD limit_ms = 30000) {
  for (DWORD waited = 0; !done(); waited += 10) {
    if (waited >= limit_ms) return false;
    Sleep(10);
  }
  return true;
}

class Engine : public ::testing::Test {
 protected:
  void SetUp() override {
    using namespace xqt::asio;
    NAH_unload();
    clear_drivers();
    ASSERT_TRUE(add_driver(WSTR("XQ-Lark & XQ-Wren"), xqt::fake::kClsidText, WSTR("XQ-Lark & XQ-Wren"),
                           beside_program(xqt::fake::kFileName)));
    ASSERT_TRUE(fake_setting(WSTR("sample_type"), ASIOSTInt24LSB));
    ASSERT_TRUE(fake_setting(WSTR("buffer_size"), 256));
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

}  // namespace xqt::npa
