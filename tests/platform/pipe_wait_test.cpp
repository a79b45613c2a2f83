// Overlapped pipe requests complete in the thread that waits for them, not on
// the process's I/O engine: with the engine held (as a starved machine would
// hold it) a waiting thread still gets its reads and writes done; a request
// nobody waits for, or one whose wait ended otherwise, still completes.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/rt_check.h"
#include "tests/testlib/handles.h"
#include "tests/testlib/testlib.h"

namespace {

using xqt::Handle;
using xqt::Ov;
using xqt::pipe_name;
using xqt::Thread;

constexpr DWORD kWait = 20000;  // only ends a test that hangs

struct EngineHold {
  EngineHold() { xq::rt::hold_io_engine(true); }
  ~EngineHold() { xq::rt::hold_io_engine(false); }
};

// An overlapped server end and a blocking client end, connected.
struct Pair {
  xqt::wstring name;
  Handle s, c;
  explicit Pair(const char* stem) : name(pipe_name(stem)) {
    s.h = CreateNamedPipeW(name.c_str(), PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED,
                             PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT, 1, 4096, 4096, 0, nullptr);
    c.h = CreateFileW(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    if (!ConnectNamedPipe(s, nullptr)) {
      EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PIPE_CONNECTED));
    }
  }
};

bool begin_read(HANDLE h, char* buf, DWORD size, Ov& ov) {
  if (ReadFile(h, buf, size, nullptr, &ov)) return true;
  return GetLastError() == ERROR_IO_PENDING;
}

TEST(PipeWaits, TheWaitingThreadFinishesItsOwnReadsAndWritesWithoutTheIoEngine) {
  if (!xq::rt::waits_watch_sockets()) GTEST_SKIP() << "this kernel's wait rings take no futex words";
  Pair p("own");
  ASSERT_TRUE(p.s.valid() && p.c.valid());
  EngineHold hold;
  // Reads that wait for the peer, waited on through the event and through GetOverlappedResult.
  for (int i = 0; i < 20; ++i) {
    char buf[64] = {};
    Ov rd;
    ASSERT_TRUE(begin_read(p.s, buf, sizeof buf, rd));
    const std::string msg = "message " + std::to_string(i);
    Thread peer([&] {
      Sleep(i % 3);
      DWORD n = 0;
      EXPECT_TRUE(WriteFile(p.c, msg.data(), static_cast<DWORD>(msg.size()), &n, nullptr));
    });
    DWORD got = 0;
    if (i % 2) {
      HANDLE stop = CreateEventW(nullptr, TRUE, FALSE, nullptr);
      HANDLE waits[2] = {rd.ov.hEvent, stop};
      ASSERT_EQ(WaitForMultipleObjects(2, waits, FALSE, kWait), WAIT_OBJECT_0);
      CloseHandle(stop);
      ASSERT_TRUE(GetOverlappedResult(p.s, &rd, &got, FALSE));
    } else {
      ASSERT_TRUE(GetOverlappedResult(p.s, &rd, &got, TRUE));
    }
    EXPECT_EQ(std::string(buf, got), msg);
  }
  // A write larger than the socket holds waits for the peer to read.
  constexpr size_t kBig = 4 << 20;
  std::vector<char> out(kBig), in(kBig);
  for (size_t i = 0; i < kBig; ++i) out[i] = static_cast<char>(i * 131 + 7);
  Ov wr;
  if (!WriteFile(p.s, out.data(), static_cast<DWORD>(kBig), nullptr, &wr)) {
    ASSERT_EQ(GetLastError(), static_cast<DWORD>(ERROR_IO_PENDING));
  }
  Thread reader([&] {
    size_t at = 0;
    while (at < kBig) {
      DWORD n = 0;
      if (!ReadFile(p.c, in.data() + at, static_cast<DWORD>(kBig - at), &n, nullptr) || n == 0) break;
      at += n;
    }
  });
  ASSERT_EQ(WaitForSingleObject(wr.ov.hEvent, kWait), WAIT_OBJECT_0);
  DWORD put = 0;
  ASSERT_TRUE(GetOverlappedResult(p.s, &wr, &put, FALSE));
  EXPECT_EQ(put, kBig);
  reader.join();
  EXPECT_TRUE(in == out);
}

TEST(PipeWaits, AReadWhoseWaitEndedOtherwiseStillCompletes) {
  Pair p("left");
  ASSERT_TRUE(p.s.valid() && p.c.valid());
  for (int i = 0; i < 20; ++i) {
    char buf[64] = {};
    Ov rd;
    ASSERT_TRUE(begin_read(p.s, buf, sizeof buf, rd));
    // This thread waits for the read and for a stop that comes first; the data comes
    // while it waits, after it stopped, or before: the read completes all the same.
    Handle stop(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    const std::string msg = "late " + std::to_string(i);
    Thread peer([&] {
      if (i % 3 == 0) SetEvent(stop);
      DWORD n = 0;
      EXPECT_TRUE(WriteFile(p.c, msg.data(), static_cast<DWORD>(msg.size()), &n, nullptr));
      if (i % 3 != 0) SetEvent(stop);
    });
    HANDLE waits[2] = {stop, rd.ov.hEvent};
    DWORD w = WaitForMultipleObjects(2, waits, FALSE, kWait);
    ASSERT_TRUE(w == WAIT_OBJECT_0 || w == WAIT_OBJECT_0 + 1);
    peer.join();
    // Another thread, with no requests of its own, sees it end.
    Thread other([&] { EXPECT_EQ(WaitForSingleObject(rd.ov.hEvent, kWait), WAIT_OBJECT_0); });
    other.join();
    DWORD got = 0;
    ASSERT_TRUE(GetOverlappedResult(p.s, &rd, &got, FALSE));
    EXPECT_EQ(std::string(buf, got), msg);
  }
}

TEST(PipeWaits, ThePeersEndFailsAWatchedRead) {
  Pair p("close");
  ASSERT_TRUE(p.s.valid() && p.c.valid());
  char buf[16];
  Ov rd;
  ASSERT_TRUE(begin_read(p.s, buf, sizeof buf, rd));
  // The peer's end while this thread waits: the read fails as the pipe broke.
  Thread closer([&] {
    Sleep(10);
    p.c.reset();
  });
  DWORD got = 0;
  EXPECT_FALSE(GetOverlappedResult(p.s, &rd, &got, TRUE));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_BROKEN_PIPE));
}

}  // namespace
