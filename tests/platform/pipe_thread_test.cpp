// Named pipes with threads racing on them: waits ended from another thread,
// per-thread cancellation and completion routines, flushing, full-duplex load.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <string>
#include <vector>

#include "tests/testlib/handles.h"
#include "tests/testlib/testlib.h"

namespace {

using xqt::Handle;
using xqt::Ov;
using xqt::pipe_name;
using xqt::Thread;

// Drives both ends of named pipes from racing threads and checks who is woken, who gets cancelled
// and what data arrives. Each test takes its own pipe name, creates the server end before opening
// the client, and passes expect_connected before it transfers anything. The blocking helpers
// report through ADD_FAILURE, which does not end the test, so threads can use them too. Many
// results are plain variables filled by a thread and are read only after that thread is joined,
// often by the end of an inner block.
constexpr DWORD kByteMode = PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT;

// Extra flags go into the open mode, where FILE_FLAG_OVERLAPPED belongs. With the default single
// instance a second client finds the pipe busy.
HANDLE server(const xqt::wstring& name, DWORD flags = 0, DWORD max_instances = 1) {
  return CreateNamedPipeW(name.c_str(), PIPE_ACCESS_DUPLEX | flags, kByteMode, max_instances, 4096, 4096, 0, nullptr);
}

HANDLE client(const xqt::wstring& name, DWORD flags = 0) {
  return CreateFileW(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, flags, nullptr);
}

// A client may open the pipe before this call. ConnectNamedPipe then returns FALSE with
// ERROR_PIPE_CONNECTED, which is success here; without a client yet, a blocking handle waits.
void expect_connected(HANDLE s) {
  if (!ConnectNamedPipe(s, nullptr)) {
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PIPE_CONNECTED));
  }
}

// For blocking handles only, as no OVERLAPPED is passed. A short write counts as a failure and is
// not continued.
bool write_all(HANDLE h, const char* p, size_t size) {
  DWORD n = 0;
  if (!WriteFile(h, p, static_cast<DWORD>(size), &n, nullptr) || n != size) {
    ADD_FAILURE() << "WriteFile failed: " << GetLastError();
    return false;
  }
  return true;
}

// A byte pipe may hand over less than was asked, so this loops: if 2 of 5 bytes come first, the
// next read asks for 3 at p + 2. A peer that closes early makes ReadFile fail, which ends the
// loop.
bool read_exact(HANDLE h, char* p, size_t size) {
  size_t got = 0;
  while (got < size) {
    DWORD n = 0;
    if (!ReadFile(h, p + got, static_cast<DWORD>(size - got), &n, nullptr)) {
      ADD_FAILURE() << "ReadFile failed: " << GetLastError();
      return false;
    }
    got += n;
  }
  return true;
}

// The same size and seed give the same bytes, and the tests use different seeds per direction so
// that mixed-up streams show. The top byte is taken because the low bits of such a generator
// repeat after short periods.
std::string pattern(size_t size, unsigned seed) {
  std::string s(size, '\0');
  uint32_t x = seed * 2654435761u + 1;
  for (char& c : s) {
    x = x * 1103515245u + 12345u;
    c = static_cast<char>(x >> 24);
  }
  return s;
}

TEST(PipeThreads, StopEventEndsTheWaitAndCancelIoAbortsTheRead) {
  xqt::wstring name = pipe_name("stop");
  Handle s(server(name, FILE_FLAG_OVERLAPPED));
  Handle c(client(name));
  expect_connected(s);
  Handle stop(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  char buf[16];
  Ov rd;
  // Nothing has been written, so the read must stay pending; the rest of the test depends on that.
  EXPECT_FALSE(ReadFile(s, buf, sizeof buf, nullptr, &rd));
  ASSERT_EQ(GetLastError(), static_cast<DWORD>(ERROR_IO_PENDING));
  Thread stopper([&] {
    Sleep(20);
    SetEvent(stop);
  });
  // With several objects signalled the lowest index is reported, so stop comes first and
  // WAIT_OBJECT_0 can only mean the stop event.
  HANDLE waits[2] = {stop, rd.ov.hEvent};
  EXPECT_EQ(WaitForMultipleObjects(2, waits, FALSE, 30000), WAIT_OBJECT_0);
  // CancelIo reaches the read because this same thread issued it.
  EXPECT_TRUE(CancelIo(s));
  DWORD n = 3;
  // Waiting with TRUE lets the aborted read finish before buf and rd leave the stack. The 3 in n
  // shows that the call really stores zero.
  EXPECT_FALSE(GetOverlappedResult(s, &rd, &n, TRUE));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_OPERATION_ABORTED));
  EXPECT_EQ(n, 0u);
}

TEST(PipeThreads, CancelIoCancelsOnlyTheCallingThreadsRequests) {
  xqt::wstring name = pipe_name("cancel-thread");
  Handle s(server(name));
  Handle c(client(name, FILE_FLAG_OVERLAPPED));
  expect_connected(s);
  char buf[16];
  Ov rd;
  EXPECT_FALSE(ReadFile(c, buf, sizeof buf, nullptr, &rd));
  ASSERT_EQ(GetLastError(), static_cast<DWORD>(ERROR_IO_PENDING));
  { Thread other([&] { EXPECT_TRUE(CancelIo(c)); }); }
  // The other thread has ended by now. Its CancelIo succeeded with nothing of its own to cancel,
  // and this thread's read is still pending.
  EXPECT_FALSE(HasOverlappedIoCompleted(&rd.ov));
  // CancelIoEx names the request and works from any thread.
  { Thread other([&] { EXPECT_TRUE(CancelIoEx(c, &rd.ov)); }); }
  DWORD n = 0;
  EXPECT_FALSE(GetOverlappedResult(c, &rd, &n, TRUE));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_OPERATION_ABORTED));
}

struct Completion {
  std::atomic<int> calls{0};
  std::atomic<DWORD> thread{0}, error{0}, bytes{0};
};

// ReadFileEx and WriteFileEx leave hEvent to the caller: it carries the record here.
void WINAPI on_done(DWORD error, DWORD bytes, LPOVERLAPPED ov) {
  auto* c = static_cast<Completion*>(ov->hEvent);
  c->thread = GetCurrentThreadId();
  c->error = error;
  c->bytes = bytes;
  // Raised last, so a thread that sees calls above zero also sees the other fields filled in.
  c->calls.fetch_add(1);
}

// The written and reading events set the order: the main thread reads only after the routine was
// shown not to run early, and replies only once a read has been issued.
TEST(PipeThreads, CompletionRoutinesRunOnlyInTheIssuingThreadsAlertableWait) {
  xqt::wstring name = pipe_name("apc");
  Handle s(server(name));
  Handle c(client(name, FILE_FLAG_OVERLAPPED));
  expect_connected(s);
  Completion wrote, got;
  Handle written(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  Handle reading(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  char in[16];
  std::atomic<DWORD> issuer{0};
  Thread t([&] {
    issuer = GetCurrentThreadId();
    OVERLAPPED ov{};
    ov.hEvent = &wrote;
    EXPECT_TRUE(WriteFileEx(c, "hello", 5, &ov, on_done)) << GetLastError();
    // Neither a plain sleep nor a plain wait runs it.
    Sleep(20);
    // The event is still unset and serves only as something to wait on without being alertable.
    EXPECT_EQ(WaitForSingleObject(reading, 0), WAIT_TIMEOUT);
    EXPECT_EQ(wrote.calls.load(), 0);
    SetEvent(written);
    // WAIT_IO_COMPLETION means a routine ran during the sleep; a sleep that ran its full time
    // returns 0. The OVERLAPPED must stay alive until then.
    EXPECT_EQ(SleepEx(30000, TRUE), WAIT_IO_COMPLETION);
    EXPECT_EQ(wrote.calls.load(), 1);

    OVERLAPPED rov{};
    rov.hEvent = &got;
    EXPECT_TRUE(ReadFileEx(c, in, sizeof in, &rov, on_done)) << GetLastError();
    SetEvent(reading);
    while (got.calls.load() == 0) EXPECT_EQ(SleepEx(30000, TRUE), WAIT_IO_COMPLETION);
  });
  ASSERT_EQ(WaitForSingleObject(written, 30000), WAIT_OBJECT_0);
  // An alertable wait of another thread does not take it either.
  EXPECT_EQ(SleepEx(20, TRUE), 0u);
  char buf[5];
  ASSERT_TRUE(read_exact(s, buf, 5));
  EXPECT_EQ(std::string(buf, 5), "hello");
  ASSERT_EQ(WaitForSingleObject(reading, 30000), WAIT_OBJECT_0);
  ASSERT_TRUE(write_all(s, "reply", 5));
  t.join();
  EXPECT_EQ(wrote.thread.load(), issuer.load());
  EXPECT_EQ(wrote.error.load(), 0u);
  EXPECT_EQ(wrote.bytes.load(), 5u);
  EXPECT_EQ(got.thread.load(), issuer.load());
  EXPECT_EQ(got.error.load(), 0u);
  // One read on a byte pipe may return only part of the reply, so a prefix is accepted: 3 bytes
  // must be "rep".
  ASSERT_GE(got.bytes.load(), 1u);
  ASSERT_LE(got.bytes.load(), 5u);
  EXPECT_EQ(std::string(in, got.bytes.load()), std::string("reply").substr(0, got.bytes.load()));
}

TEST(PipeThreads, BlockingConnectReturnsWhenAClientComes) {
  xqt::wstring name = pipe_name("block-connect");
  Handle s(server(name));
  Thread srv([&] {
    expect_connected(s);
    char buf[4];
    if (read_exact(s, buf, 4)) {
      EXPECT_EQ(std::string(buf, 4), "ping");
    }
    write_all(s, "pong", 4);
  });
  // The name already exists, since the server end was created before the thread started. The wait
  // therefore covers only the time until an instance can take a client.
  ASSERT_TRUE(WaitNamedPipeW(name.c_str(), 30000)) << GetLastError();
  Handle c(client(name));
  ASSERT_TRUE(c.ok()) << GetLastError();
  ASSERT_TRUE(write_all(c, "ping", 4));
  char buf[4];
  ASSERT_TRUE(read_exact(c, buf, 4));
  EXPECT_EQ(std::string(buf, 4), "pong");
}

TEST(PipeThreads, FlushReturnsOnlyAfterThePeerReadEverything) {
  xqt::wstring name = pipe_name("flush");
  Handle s(server(name));
  Handle c(client(name));
  expect_connected(s);
  const std::string data = pattern(3000, 1);
  // 3000 bytes fit the 4096-byte buffer, so the write can return with nobody reading and leave the
  // waiting to the flush.
  ASSERT_TRUE(write_all(s, data.data(), data.size()));
  std::string got(data.size(), '\0');
  Thread reader([&] {
    Sleep(100);  // the flush below is waiting by now
    read_exact(c, got.data(), got.size());
  });
  EXPECT_TRUE(FlushFileBuffers(s)) << GetLastError();
  // Starts at 1 so that the zero must come from the peek, which is made before the reader is
  // joined.
  DWORD avail = 1;
  EXPECT_TRUE(PeekNamedPipe(c, nullptr, 0, nullptr, &avail, nullptr));
  EXPECT_EQ(avail, 0u);
  reader.join();
  EXPECT_EQ(got, data);
}

// A synchronous read that has to wait ends with the data or with the peer's
// close; afterwards a peek on that end still answers at once.
TEST(PipeThreads, AWaitingSynchronousReadEndsWithTheDataOrThePeersClose) {
  xqt::wstring name = pipe_name("syncwait");
  Handle s(server(name));
  Handle c(client(name));
  expect_connected(s);
  char buf[16] = {};
  DWORD n = 0;
  {
    Thread r([&] { EXPECT_TRUE(ReadFile(s, buf, sizeof buf, &n, nullptr)) << GetLastError(); });
    // Gives the read time to block first, so that the write has to wake it.
    Sleep(50);
    write_all(c, "abc", 3);
  }
  EXPECT_EQ(n, 3u);
  EXPECT_EQ(std::string(buf, 3), "abc");
  DWORD avail = 99;
  EXPECT_TRUE(PeekNamedPipe(s, nullptr, 0, nullptr, &avail, nullptr));
  EXPECT_EQ(avail, 0u);
  // Twice more through the same end, now with the data there before the read.
  write_all(c, "defg", 4);
  // Asks for 16 bytes but returns at once with the 4 that are there.
  EXPECT_TRUE(ReadFile(s, buf, sizeof buf, &n, nullptr));
  EXPECT_EQ(n, 4u);
  DWORD error = 0;
  {
    Thread r([&] {
      if (!ReadFile(s, buf, sizeof buf, &n, nullptr)) error = GetLastError();
    });
    Sleep(50);
    // Closing the client end must wake the blocked read; error would stay 0 if the read succeeded.
    c.reset();
  }
  EXPECT_EQ(error, static_cast<DWORD>(ERROR_BROKEN_PIPE));
}

TEST(PipeThreads, BothDirectionsAtOnceOnBlockingHandles) {
  xqt::wstring name = pipe_name("duplex");
  Handle s(server(name));
  Handle c(client(name));
  expect_connected(s);
  // Far more than the pipe buffers hold, so each writer needs the reader at the other end. A read
  // waiting on a handle must not hold up a write on that same handle, or the transfer stalls.
  constexpr size_t kSize = 1 << 20;
  const std::string up = pattern(kSize, 2), down = pattern(kSize, 3);
  std::string got_up(kSize, '\0'), got_down(kSize, '\0');
  auto send_chunks = [](HANDLE h, const std::string& d) {
    size_t at = 0, step = 1;
    while (at < d.size()) {
      size_t n = std::min(step, d.size() - at);
      if (!write_all(h, d.data() + at, n)) return;
      at += n;
      // Chunk sizes run 1, 4, 13, 40, 121 and so on, staying between 1 and 70001, so they fall
      // both below and above the buffer size.
      step = step * 3 % 70001 + 1;
    }
  };
  {
    Thread a([&] { send_chunks(c, up); });
    Thread b([&] { send_chunks(s, down); });
    Thread r1([&] { read_exact(s, got_up.data(), kSize); });
    Thread r2([&] { read_exact(c, got_down.data(), kSize); });
  }
  EXPECT_TRUE(got_up == up);
  EXPECT_TRUE(got_down == down);
}

// An overlapped echo server thread against a client that writes and reads in two threads.
TEST(PipeThreads, OverlappedEchoUnderLoad) {
  xqt::wstring name = pipe_name("echo");
  Handle s(server(name, FILE_FLAG_OVERLAPPED));
  Handle c(client(name));
  expect_connected(s);
  constexpr size_t kSize = 1 << 20;
  const std::string data = pattern(kSize, 4);
  std::string echoed(kSize, '\0');
  Thread echo([&] {
    std::vector<char> buf(8192);
    size_t total = 0;
    Ov rd, wr;
    while (total < kSize) {
      DWORD n = 0;
      // A read that finishes at once and one that is pending both get their byte count from
      // GetOverlappedResult below, hence the null count here.
      if (!ReadFile(s, buf.data(), static_cast<DWORD>(buf.size()), nullptr, &rd) &&
          GetLastError() != ERROR_IO_PENDING) {
        ADD_FAILURE() << GetLastError();
        return;
      }
      if (!GetOverlappedResult(s, &rd, &n, TRUE)) {
        ADD_FAILURE() << GetLastError();
        return;
      }
      DWORD w = 0;
      if (!WriteFile(s, buf.data(), n, nullptr, &wr) && GetLastError() != ERROR_IO_PENDING) {
        ADD_FAILURE() << GetLastError();
        return;
      }
      // The write must be over before the next read reuses buf.
      if (!GetOverlappedResult(s, &wr, &w, TRUE) || w != n) {
        ADD_FAILURE() << GetLastError();
        return;
      }
      total += n;
    }
  });
  // Writing needs its own thread: if nobody read the echoes, the way back would fill up, the echo
  // thread would stop reading and the writer would block for good.
  Thread writer([&] {
    for (size_t at = 0; at < kSize; at += 10007) write_all(c, data.data() + at, std::min<size_t>(10007, kSize - at));
  });
  read_exact(c, echoed.data(), kSize);
  writer.join();
  echo.join();
  EXPECT_TRUE(echoed == data);
}

TEST(PipeThreads, ManyClientsRaceForManyInstances) {
  xqt::wstring name = pipe_name("race");
  // Three times as many clients as instances, so clients can find every instance taken and must
  // retry.
  constexpr int kInstances = 4, kClients = 12;
  std::atomic<int> served{0};
  std::vector<std::unique_ptr<Thread>> servers, clients;
  for (int i = 0; i < kInstances; ++i) {
    HANDLE h = server(name, 0, kInstances);
    ASSERT_NE(h, INVALID_HANDLE_VALUE) << GetLastError();
    servers.push_back(std::make_unique<Thread>([h, &served] {
      // Each instance serves clients one after another until told to stop by an empty id.
      for (;;) {
        expect_connected(h);
        char id = 0;
        DWORD n = 0;
        bool got = ReadFile(h, &id, 1, &n, nullptr) && n == 1;
        if (got && id != '\0') {
          char reply[2] = {'+', id};
          write_all(h, reply, 2);
          // DisconnectNamedPipe discards what the client has not read yet, so the reply is flushed
          // first.
          FlushFileBuffers(h);
          served.fetch_add(1);
        }
        DisconnectNamedPipe(h);
        // One empty id stops one instance, which is why kInstances of them are sent.
        if (got && id == '\0') break;
      }
      CloseHandle(h);
    }));
  }
  std::atomic<int> answered{0};
  for (int i = 0; i < kClients + kInstances; ++i) {
    // Clients 0 to 11 get 'A' to 'L'; 12 to 15 get the stop id.
    const char id = i < kClients ? static_cast<char>('A' + i) : '\0';
    auto run = [&name, &answered, id] {
      for (;;) {
        HANDLE c = client(name);
        if (c == INVALID_HANDLE_VALUE) {
          EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PIPE_BUSY));
          // The result does not matter: another client may take the freed instance first, and the
          // loop simply tries to open again.
          WaitNamedPipeW(name.c_str(), 1000);
          continue;
        }
        bool ok = write_all(c, &id, 1);
        if (id != '\0' && ok) {
          char reply[2];
          if (read_exact(c, reply, 2) && reply[0] == '+' && reply[1] == id) answered.fetch_add(1);
        }
        CloseHandle(c);
        return;
      }
    };
    // The stop ids go last, once every real client has its answer.
    if (id == '\0') {
      // Destroying the threads waits for them. Only the first stop id finds any; for the later
      // ones the list is already empty.
      clients.clear();
      run();
    } else {
      clients.push_back(std::make_unique<Thread>(run));
    }
  }
  // served is raised after the flush, possibly later than the client counts its answer, so the
  // servers must end before the totals are compared.
  servers.clear();
  EXPECT_EQ(answered.load(), kClients);
  EXPECT_EQ(served.load(), kClients);
}

}  // namespace
