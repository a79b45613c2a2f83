// The debug pipe over a small ring: a late client gets the oldest kept lines
// first, a new instance follows about a second after a client left, and a
// client that never reads holds up no logger.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "mixer/debug_pipe.h"
#include "tests/testlib/handles.h"

namespace {

using xqt::Handle;

struct Server {
  LogRing ring{256};
  Handle stop{CreateEventW(nullptr, TRUE, FALSE, nullptr)};
  xqt::wstring name = xqt::pipe_name("dbg");
  DebugPipeArgs args{&ring, stop, nullptr};
  HANDLE thread = nullptr;
  Server() {
    args.name = name.c_str();
  }
  void start() { thread = CreateThread(nullptr, 0, debug_pipe_thread, &args, 0, nullptr); }
  ~Server() {
    SetEvent(stop);
    if (thread) {
      EXPECT_EQ(WaitForSingleObject(thread, 10000), WAIT_OBJECT_0) << "the pipe thread ends on the stop event";
      CloseHandle(thread);
    }
  }
  void add(const std::string& line) { ring.append(line.data(), line.size()); }
};

HANDLE connect(const xqt::wstring& name) {
  for (int i = 0; i < 1500; ++i) {
    HANDLE h = CreateFileW(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    if (h != INVALID_HANDLE_VALUE) return h;
    Sleep(10);
  }
  return INVALID_HANDLE_VALUE;
}

std::string read_bytes(HANDLE h, size_t n) {
  std::string out;
  char buf[256];
  while (out.size() < n) {
    DWORD got = 0;
    if (!ReadFile(h, buf, static_cast<DWORD>(std::min(sizeof buf, n - out.size())), &got, nullptr) || got == 0) break;
    out.append(buf, got);
  }
  return out;
}

TEST(DebugPipe, ALateClientGetsTheOldestKeptLinesFirst) {
  Server s;
  for (int i = 0; i < 40; ++i) s.add("line " + std::to_string(100 + i) + "\n");  // 9 bytes each: the ring keeps 28
  s.start();
  Handle client(connect(s.name));
  ASSERT_TRUE(client.ok());
  std::string expected;
  for (int i = 12; i < 40; ++i) expected += "line " + std::to_string(100 + i) + "\n";
  EXPECT_EQ(read_bytes(client, expected.size()), expected);
  s.add("later");
  EXPECT_EQ(read_bytes(client, 6), "later\n");
}

TEST(DebugPipe, ANewInstanceFollowsAboutASecondAfterAClientLeft) {
  Server s;
  s.start();
  {
    Handle client(connect(s.name));
    ASSERT_TRUE(client.ok());
  }
  // The server sees the client gone at its next write.
  const auto left = std::chrono::steady_clock::now();
  s.add("noticed\n");
  Handle again(connect(s.name));
  ASSERT_TRUE(again.ok());
  EXPECT_GE(std::chrono::steady_clock::now() - left, std::chrono::milliseconds(900));
}

TEST(DebugPipe, AClientThatNeverReadsHoldsUpNoLogger) {
  Server s;
  s.start();
  Handle client(connect(s.name));
  ASSERT_TRUE(client.ok());
  // Far more than the pipe buffers: the writer blocks, the ring goes on.
  for (int i = 0; i < 20000; ++i) s.add("a line of the log that nobody reads\n");
  EXPECT_LT(s.ring.held(), s.ring.size());
}

}  // namespace
