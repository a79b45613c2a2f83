// Named pipes between processes: framed traffic under load both ways, a server
// in another process that owns its name, the first-instance flag, and a killed
// server.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "tests/system/pipe_frames.h"
#include "tests/testlib/handles.h"
#include "tests/testlib/testlib.h"

namespace {

using xqt::Child;
using xqt::Handle;
using xqt::Thread;

namespace fr = xqt::frames;

constexpr DWORD kByteMode = PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT;

xqt::wstring path_of(const xqt::wstring& bare) { return WSTR("\\\\.\\pipe\\") + bare; }

HANDLE open_client(const xqt::wstring& path) {
  return CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
}

// Opens a client the way a Windows client does: wait while busy, then retry.
HANDLE connect_waiting(const xqt::wstring& path) {
  for (int attempt = 0; attempt < 600; ++attempt) {
    HANDLE h = open_client(path);
    if (h != INVALID_HANDLE_VALUE) return h;
    if (GetLastError() != ERROR_PIPE_BUSY) {
      ADD_FAILURE() << "CreateFileW: " << GetLastError();
      return h;
    }
    WaitNamedPipeW(path.c_str(), 100);
  }
  ADD_FAILURE() << "pipe stayed busy";
  return INVALID_HANDLE_VALUE;
}

// Sends `count` frames from a writer thread while this thread reads the echoes
// back, exact sizes in loops, and checks each one.
void exchange_frames(HANDLE h, uint32_t count) {
  Thread writer([&] {
    fr::Header hdr;
    std::vector<uint8_t> body;
    for (uint32_t seq = 0; seq < count; ++seq) {
      fr::make(seq, seq + 1 == count, &hdr, &body);
      // Header and body in separate writes now and then, in one write otherwise.
      bool ok;
      if (seq % 3 == 0) {
        ok = fr::write_all(h, &hdr, sizeof hdr) && fr::write_all(h, body.data(), body.size());
      } else {
        std::vector<uint8_t> frame(sizeof hdr + body.size());
        std::memcpy(frame.data(), &hdr, sizeof hdr);
        if (!body.empty()) std::memcpy(frame.data() + sizeof hdr, body.data(), body.size());
        ok = fr::write_all(h, frame.data(), frame.size());
      }
      if (!ok) {
        ADD_FAILURE() << "write of frame " << seq << " failed: " << GetLastError();
        return;
      }
    }
  });
  fr::Header hdr;
  std::vector<uint8_t> body;
  for (uint32_t seq = 0; seq < count; ++seq) {
    std::string error = fr::read_frame(h, seq, &hdr, &body);
    if (!error.empty()) {
      ADD_FAILURE() << "echo of frame " << seq << ": " << error;
      break;
    }
  }
}

TEST(PipeAcrossProcesses, FramesArriveIntactUnderLoadInBothDirections) {
  constexpr uint32_t kFrames = 400;
  for (bool child_serves : {true, false}) {
    SCOPED_TRACE(child_serves ? "server in the child" : "server in this process");
    const xqt::wstring bare = xqt::unique_name("frames");
    const xqt::wstring path = path_of(bare);
    Handle pipe;
    std::unique_ptr<Child> child;
    if (child_serves) {
      const xqt::wstring ready_name = xqt::unique_name("frames-ready");
      Handle ready(CreateEventW(nullptr, TRUE, FALSE, ready_name.c_str()));
      child = std::make_unique<Child>(WSTR("pipe_echo_server ") + bare + WSTR(" ") + ready_name + WSTR(" 1"));
      ASSERT_NE(child->handle(), nullptr);
      ASSERT_EQ(WaitForSingleObject(ready, 30000), WAIT_OBJECT_0);
      pipe.h = connect_waiting(path);
      ASSERT_TRUE(pipe.ok());
    } else {
      pipe.h = CreateNamedPipeW(path.c_str(), PIPE_ACCESS_DUPLEX, kByteMode, 1, 65536, 65536, 0, nullptr);
      ASSERT_TRUE(pipe.ok()) << GetLastError();
      child = std::make_unique<Child>(WSTR("pipe_echo_client ") + bare);
      ASSERT_NE(child->handle(), nullptr);
      if (!ConnectNamedPipe(pipe, nullptr)) {
        ASSERT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PIPE_CONNECTED));
      }
    }
    exchange_frames(pipe, kFrames);
    EXPECT_EQ(child->wait(60000), 0);
  }
}

TEST(PipeAcrossProcesses, AServerInAnotherProcessOwnsItsName) {
  const xqt::wstring bare = xqt::unique_name("owner");
  const xqt::wstring path = path_of(bare);
  const xqt::wstring ready_name = xqt::unique_name("owner-ready");
  Handle ready(CreateEventW(nullptr, TRUE, FALSE, ready_name.c_str()));
  Child child(WSTR("pipe_echo_server ") + bare + WSTR(" ") + ready_name + WSTR(" 2"));
  ASSERT_NE(child.handle(), nullptr);
  ASSERT_EQ(WaitForSingleObject(ready, 30000), WAIT_OBJECT_0);
  EXPECT_TRUE(WaitNamedPipeW(path.c_str(), 30000)) << GetLastError();

  Handle first(connect_waiting(path));
  ASSERT_TRUE(first.ok());
  // Its only instance is taken.
  EXPECT_EQ(open_client(path), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PIPE_BUSY));
#ifndef _WIN32
  // This layer keeps every instance of a name in one process.
  EXPECT_EQ(CreateNamedPipeW(path.c_str(), PIPE_ACCESS_DUPLEX, kByteMode, 1, 0, 0, 0, nullptr), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PIPE_BUSY));
#endif

  // A second client waits its turn and is served once the first is done.
  Handle second;
  Thread waiter([&] { second.h = connect_waiting(path); });
  exchange_frames(first, 20);
  first.reset();
  waiter.join();
  ASSERT_TRUE(second.ok());
  exchange_frames(second, 20);
  EXPECT_EQ(child.wait(60000), 0);
}

// FILE_FLAG_FIRST_PIPE_INSTANCE: a pipe that exists already, with instances in
// this process or in another one, refuses an instance that carries it.
TEST(PipeAcrossProcesses, TheFirstInstanceFlagRefusesANameAlreadyServed) {
  const DWORD first = PIPE_ACCESS_DUPLEX | FILE_FLAG_FIRST_PIPE_INSTANCE;
  const xqt::wstring here = path_of(xqt::unique_name("first-here"));
  Handle a(CreateNamedPipeW(here.c_str(), first, kByteMode, 2, 4096, 4096, 0, nullptr));
  ASSERT_TRUE(a.ok()) << GetLastError();
  EXPECT_EQ(CreateNamedPipeW(here.c_str(), first, kByteMode, 2, 4096, 4096, 0, nullptr), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));

  const xqt::wstring bare = xqt::unique_name("first-there");
  const xqt::wstring path = path_of(bare);
  const xqt::wstring ready_name = xqt::unique_name("first-ready");
  Handle ready(CreateEventW(nullptr, TRUE, FALSE, ready_name.c_str()));
  Child child(WSTR("pipe_hold_server ") + bare + WSTR(" ") + ready_name);
  ASSERT_NE(child.handle(), nullptr);
  ASSERT_EQ(WaitForSingleObject(ready, 30000), WAIT_OBJECT_0);
  Handle c(open_client(path));  // its only instance taken
  ASSERT_TRUE(c.ok()) << GetLastError();
  EXPECT_EQ(CreateNamedPipeW(path.c_str(), first, kByteMode, 1, 4096, 4096, 0, nullptr), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
}

TEST(PipeAcrossProcesses, AKilledServerLeavesNoPipeBehind) {
  const xqt::wstring bare = xqt::unique_name("killed");
  const xqt::wstring path = path_of(bare);
  const xqt::wstring ready_name = xqt::unique_name("killed-ready");
  Handle ready(CreateEventW(nullptr, TRUE, FALSE, ready_name.c_str()));
  Child child(WSTR("pipe_hold_server ") + bare + WSTR(" ") + ready_name);
  ASSERT_NE(child.handle(), nullptr);
  ASSERT_EQ(WaitForSingleObject(ready, 30000), WAIT_OBJECT_0);
  Handle c(open_client(path));
  ASSERT_TRUE(c.ok()) << GetLastError();

  ASSERT_TRUE(TerminateProcess(child.handle(), 9));
  ASSERT_EQ(WaitForSingleObject(child.handle(), 30000), WAIT_OBJECT_0);
  char buf[4];
  DWORD n = 0;
  EXPECT_FALSE(ReadFile(c, buf, sizeof buf, &n, nullptr));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_BROKEN_PIPE));
  EXPECT_EQ(open_client(path), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
  EXPECT_FALSE(WaitNamedPipeW(path.c_str(), 100));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));

  // The name is free for a new server.
  // Real buffer sizes: with none, Windows may hold the client's write until it is read.
  Handle s(CreateNamedPipeW(path.c_str(), PIPE_ACCESS_DUPLEX, kByteMode, 1, 4096, 4096, 0, nullptr));
  ASSERT_TRUE(s.ok()) << GetLastError();
  Handle c2(open_client(path));
  ASSERT_TRUE(c2.ok()) << GetLastError();
  ASSERT_TRUE(fr::write_all(c2, "back", 4));
  ASSERT_TRUE(fr::read_exact(s, buf, 4));
  EXPECT_EQ(std::string(buf, 4), "back");
}

}  // namespace
