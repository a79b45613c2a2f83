// Named pipes within one process, one thread: names, instances, connection
// states, byte-mode I/O, overlapped requests, cancellation and bad input.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "tests/testlib/codes.h"
#include "tests/testlib/handles.h"
#include "tests/testlib/testlib.h"

namespace {

using xqt::Handle;
using xqt::Ov;
using xqt::pipe_name;

constexpr DWORD kByteMode = PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT;

HANDLE server(const xqt::wstring& name, DWORD max_instances = 1, DWORD open_mode = PIPE_ACCESS_DUPLEX) {
  return CreateNamedPipeW(name.c_str(), open_mode, kByteMode, max_instances, 4096, 4096, 0, nullptr);
}

// An overlapped server instance. Real buffer sizes: with none, Windows may hold
// a write until the other end reads it.
HANDLE ov_server(const xqt::wstring& name) {
  return CreateNamedPipeW(name.c_str(), PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED, kByteMode, 1, 4096, 4096, 0,
                          nullptr);
}

HANDLE client(const xqt::wstring& name, DWORD access = GENERIC_READ | GENERIC_WRITE, DWORD flags = 0) {
  return CreateFileW(name.c_str(), access, 0, nullptr, OPEN_EXISTING, flags, nullptr);
}

DWORD error_of(BOOL ok) { return ok ? static_cast<DWORD>(ERROR_SUCCESS) : GetLastError(); }

// Connects a server instance whose client already opened: both results mean "connected".
void expect_connected(HANDLE s) {
  BOOL ok = ConnectNamedPipe(s, nullptr);
  if (!ok) {
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PIPE_CONNECTED));
  }
}

void write_all(HANDLE h, const std::string& data) {
  DWORD n = 0;
  ASSERT_TRUE(WriteFile(h, data.data(), static_cast<DWORD>(data.size()), &n, nullptr)) << GetLastError();
  ASSERT_EQ(n, data.size());
}

std::string read_exact(HANDLE h, size_t size) {
  std::string out(size, '\0');
  size_t got = 0;
  while (got < size) {
    DWORD n = 0;
    if (!ReadFile(h, out.data() + got, static_cast<DWORD>(size - got), &n, nullptr)) {
      ADD_FAILURE() << "ReadFile failed: " << GetLastError();
      return out.substr(0, got);
    }
    EXPECT_GT(n, 0u);
    got += n;
  }
  return out;
}

// Reads and writes on an overlapped handle, waiting for each.
DWORD ov_transfer(HANDLE h, bool write, void* buf, DWORD size, DWORD* done) {
  Ov ov;
  BOOL ok = write ? WriteFile(h, buf, size, nullptr, &ov) : ReadFile(h, buf, size, nullptr, &ov);
  if (!ok && GetLastError() != ERROR_IO_PENDING) return GetLastError();
  return error_of(GetOverlappedResult(h, &ov, done, TRUE));
}

// Names and parameters --------------------------------------------------------------

struct BadCreate {
  const char* what;
  xqt::wstring name;
  DWORD open_mode, pipe_mode, max_instances;
  DWORD error;
  bool documented;  // the documentation names this code
};

void expect_refused(const BadCreate& c) {
  SCOPED_TRACE(c.what);
  SetLastError(0);
  HANDLE h = CreateNamedPipeW(c.name.c_str(), c.open_mode, c.pipe_mode, c.max_instances, 0, 0, 0, nullptr);
  EXPECT_EQ(h, INVALID_HANDLE_VALUE);
  if (c.documented) {
    EXPECT_EQ(GetLastError(), c.error);
  } else {
    XQT_EXPECT_UNDOCUMENTED_CODE(c.error, GetLastError());
  }
  if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
}

TEST(PipeCreate, BadNamesAndParametersAreRefused) {
  const xqt::wstring good = pipe_name("bad");
  const BadCreate cases[] = {
      {"not a pipe path", WSTR("\\\\.\\notpipe\\x"), PIPE_ACCESS_DUPLEX, kByteMode, 1, ERROR_INVALID_NAME, false},
      {"no prefix", WSTR("plain-name"), PIPE_ACCESS_DUPLEX, kByteMode, 1, ERROR_INVALID_NAME, false},
      {"empty pipe name", WSTR("\\\\.\\pipe\\"), PIPE_ACCESS_DUPLEX, kByteMode, 1, ERROR_INVALID_NAME, false},
      {"no access", good, 0, kByteMode, 1, ERROR_INVALID_PARAMETER, false},
      {"message reads on a byte pipe", good, PIPE_ACCESS_DUPLEX, PIPE_TYPE_BYTE | PIPE_READMODE_MESSAGE, 1,
       ERROR_INVALID_PARAMETER, false},
  };
  for (const BadCreate& c : cases) expect_refused(c);
  // Nothing of the refused calls was left behind.
  Handle s(server(good));
  EXPECT_TRUE(s.ok()) << GetLastError();
}

// The documented limits: a name of up to 256 characters, 1 to
// PIPE_UNLIMITED_INSTANCES instances.
TEST(PipeCreate, NamesAndInstanceCountsBeyondTheLimitsAreRefused) {
  const xqt::wstring good = pipe_name("limits");
  const xqt::wstring too_long = WSTR("\\\\.\\pipe\\") + xqt::wstring(248, WSTR('x'));  // 257 characters in all
  const BadCreate cases[] = {
      {"too long", too_long, PIPE_ACCESS_DUPLEX, kByteMode, 1, ERROR_INVALID_NAME, false},
      {"zero instances", good, PIPE_ACCESS_DUPLEX, kByteMode, 0, ERROR_INVALID_PARAMETER, false},
      {"256 instances", good, PIPE_ACCESS_DUPLEX, kByteMode, 256, ERROR_INVALID_PARAMETER, true},
  };
  for (const BadCreate& c : cases) expect_refused(c);
  Handle s(server(good));
  EXPECT_TRUE(s.ok()) << GetLastError();
}

#ifndef _WIN32
// This layer serves byte pipes only.
TEST(PipeCreate, MessagePipesAreNotSupported) {
  xqt::wstring name = pipe_name("msg");
  HANDLE h = CreateNamedPipeW(name.c_str(), PIPE_ACCESS_DUPLEX, PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE, 1, 0, 0,
                              0, nullptr);
  EXPECT_EQ(h, INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOT_SUPPORTED));
}
#endif

TEST(PipeCreate, LongNamesUpToTheLimitStayDistinct) {
  // 256 characters in all; the two differ in the last one only.
  xqt::wstring stem = WSTR("\\\\.\\pipe\\") + xqt::unique_name("long");
  xqt::wstring a = stem + xqt::wstring(255 - stem.size(), WSTR('p')) + WSTR("a");
  xqt::wstring b = stem + xqt::wstring(255 - stem.size(), WSTR('p')) + WSTR("b");
  ASSERT_EQ(a.size(), 256u);
  Handle sa(server(a));
  ASSERT_TRUE(sa.ok()) << GetLastError();
  Handle sb(server(b));
  ASSERT_TRUE(sb.ok()) << GetLastError();
  Handle ca(client(a));
  ASSERT_TRUE(ca.ok()) << GetLastError();
  Handle cb(client(b));
  ASSERT_TRUE(cb.ok()) << GetLastError();
  write_all(ca, "to-a");
  write_all(cb, "to-b");
  EXPECT_EQ(read_exact(sa, 4), "to-a");
  EXPECT_EQ(read_exact(sb, 4), "to-b");
}

TEST(PipeCreate, NamesAreCaseInsensitive) {
  xqt::wstring name = WSTR("\\\\.\\PIPE\\Case-") + xqt::unique_name("Mixed");
  Handle s(server(name));
  ASSERT_TRUE(s.ok()) << GetLastError();
  xqt::wstring lower;
  for (WCHAR c : name) lower.push_back(c >= WSTR('A') && c <= WSTR('Z') ? static_cast<WCHAR>(c + 32) : c);
  Handle c(client(lower));
  EXPECT_TRUE(c.ok()) << GetLastError();
}

// Instances ------------------------------------------------------------------------

TEST(PipeInstances, NoServerMeansFileNotFound) {
  xqt::wstring name = pipe_name("none");
  EXPECT_EQ(client(name), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
  EXPECT_FALSE(WaitNamedPipeW(name.c_str(), 1000));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
  // A pipe whose last instance was closed is gone as well.
  { Handle s(server(name)); }
  EXPECT_EQ(client(name), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
}

TEST(PipeInstances, TheOnlyInstanceIsBusyWhileConnected) {
  xqt::wstring name = pipe_name("one");
  Handle s(server(name));
  ASSERT_TRUE(s.ok());
  EXPECT_TRUE(WaitNamedPipeW(name.c_str(), NMPWAIT_USE_DEFAULT_WAIT));
  Handle c1(client(name));
  ASSERT_TRUE(c1.ok()) << GetLastError();
  expect_connected(s);
  EXPECT_EQ(client(name), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PIPE_BUSY));
  EXPECT_FALSE(WaitNamedPipeW(name.c_str(), 50));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SEM_TIMEOUT));
  // And no second instance beyond the limit.
  EXPECT_EQ(server(name), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PIPE_BUSY));
}

// A second instance with FILE_FLAG_FIRST_PIPE_INSTANCE: tests/system/pipe_mp_test.cpp.
TEST(PipeInstances, TheLimitCountsEveryInstance) {
  xqt::wstring name = pipe_name("limit");
  Handle a(CreateNamedPipeW(name.c_str(), PIPE_ACCESS_DUPLEX | FILE_FLAG_FIRST_PIPE_INSTANCE, kByteMode, 2, 0, 0,
                            0, nullptr));
  ASSERT_TRUE(a.ok()) << GetLastError();
  Handle b(server(name, 2));
  ASSERT_TRUE(b.ok()) << GetLastError();
  EXPECT_EQ(server(name, 2), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PIPE_BUSY));
  // Closing one instance makes room for another.
  b.reset();
  Handle c(server(name, 2));
  EXPECT_TRUE(c.ok()) << GetLastError();
}

TEST(PipeInstances, EveryClientTalksToItsOwnInstance) {
  xqt::wstring name = pipe_name("multi");
  constexpr int kCount = 3;
  Handle servers[kCount], clients[kCount];
  for (auto& s : servers) {
    s.h = server(name, PIPE_UNLIMITED_INSTANCES);
    ASSERT_TRUE(s.ok()) << GetLastError();
  }
  for (int i = 0; i < kCount; ++i) {
    clients[i].h = client(name);
    ASSERT_TRUE(clients[i].ok()) << GetLastError();
    write_all(clients[i], std::string("id") + char('0' + i));
  }
  // Each instance answers whatever its own client said.
  for (auto& s : servers) {
    expect_connected(s);
    std::string id = read_exact(s, 3);
    write_all(s, "ack-" + id);
  }
  for (int i = 0; i < kCount; ++i) EXPECT_EQ(read_exact(clients[i], 7), std::string("ack-id") + char('0' + i));
}

// Connection states ------------------------------------------------------------------

TEST(PipeConnect, ClientBeforeConnectGivesPipeConnected) {
  xqt::wstring name = pipe_name("early");
  Handle s(server(name));
  Handle c(client(name));
  ASSERT_TRUE(c.ok()) << GetLastError();
  write_all(c, "hello");
  EXPECT_FALSE(ConnectNamedPipe(s, nullptr));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PIPE_CONNECTED));
  EXPECT_EQ(read_exact(s, 5), "hello");
  write_all(s, "world");
  EXPECT_EQ(read_exact(c, 5), "world");
  // Asking again changes nothing.
  EXPECT_FALSE(ConnectNamedPipe(s, nullptr));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PIPE_CONNECTED));
}

TEST(PipeConnect, ClientThatLeftBeforeConnectGivesNoData) {
  xqt::wstring name = pipe_name("left");
  Handle s(ov_server(name));
  { Handle c(client(name)); }
  EXPECT_FALSE(ConnectNamedPipe(s, nullptr));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NO_DATA));
  // The instance is reused after a disconnect.
  ASSERT_TRUE(DisconnectNamedPipe(s));
  Ov ov;
  EXPECT_FALSE(ConnectNamedPipe(s, &ov));
  ASSERT_EQ(GetLastError(), static_cast<DWORD>(ERROR_IO_PENDING));
  Handle c2(client(name));
  ASSERT_TRUE(c2.ok()) << GetLastError();
  DWORD n = 1;
  EXPECT_TRUE(GetOverlappedResult(s, &ov, &n, TRUE)) << GetLastError();
}

TEST(PipeConnect, CanceledConnectEndsAbortedAndTheInstanceStillServes) {
  xqt::wstring name = pipe_name("cancel-connect");
  Handle s(ov_server(name));
  Ov ov;
  EXPECT_FALSE(ConnectNamedPipe(s, &ov));
  ASSERT_EQ(GetLastError(), static_cast<DWORD>(ERROR_IO_PENDING));
  DWORD n = 0;
  EXPECT_FALSE(GetOverlappedResult(s, &ov, &n, FALSE));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_IO_INCOMPLETE));
  EXPECT_TRUE(CancelIoEx(s, &ov));
  EXPECT_FALSE(GetOverlappedResult(s, &ov, &n, TRUE));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_OPERATION_ABORTED));
  EXPECT_EQ(WaitForSingleObject(ov.ov.hEvent, 0), WAIT_OBJECT_0);
  EXPECT_FALSE(CancelIoEx(s, &ov));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOT_FOUND));

  Ov again;
  if (!ConnectNamedPipe(s, &again)) {
    ASSERT_EQ(GetLastError(), static_cast<DWORD>(ERROR_IO_PENDING));
  }
  Handle c(client(name));
  ASSERT_TRUE(c.ok()) << GetLastError();
  EXPECT_TRUE(GetOverlappedResult(s, &again, &n, TRUE)) << GetLastError();
}

TEST(PipeConnect, DisconnectEndsTheClientAndTheInstanceTakesANewOne) {
  xqt::wstring name = pipe_name("reconnect");
  Handle s(ov_server(name));
  Handle a(client(name));
  ASSERT_TRUE(a.ok()) << GetLastError();
  EXPECT_FALSE(ConnectNamedPipe(s, nullptr));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PIPE_CONNECTED));
  char buf[16] = "first";
  DWORD n = 0;
  ASSERT_EQ(ov_transfer(s, true, buf, 5, &n), static_cast<DWORD>(ERROR_SUCCESS));
  EXPECT_EQ(read_exact(a, 5), "first");

  ASSERT_TRUE(DisconnectNamedPipe(s));
  EXPECT_FALSE(ReadFile(a, buf, sizeof buf, &n, nullptr));
  DWORD e = GetLastError();
  EXPECT_TRUE(e == ERROR_PIPE_NOT_CONNECTED || e == ERROR_BROKEN_PIPE) << e;
  EXPECT_EQ(ov_transfer(s, false, buf, sizeof buf, &n), static_cast<DWORD>(ERROR_PIPE_NOT_CONNECTED));
  EXPECT_FALSE(DisconnectNamedPipe(s));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PIPE_NOT_CONNECTED));
  // A disconnected instance takes no client until ConnectNamedPipe listens again.
  EXPECT_EQ(client(name), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PIPE_BUSY));

  Ov ov;
  EXPECT_FALSE(ConnectNamedPipe(s, &ov));
  ASSERT_EQ(GetLastError(), static_cast<DWORD>(ERROR_IO_PENDING));
  Handle b(client(name));
  ASSERT_TRUE(b.ok()) << GetLastError();
  ASSERT_TRUE(GetOverlappedResult(s, &ov, &n, TRUE)) << GetLastError();
  write_all(b, "second");
  ASSERT_EQ(ov_transfer(s, false, buf, 6, &n), static_cast<DWORD>(ERROR_SUCCESS));
  ASSERT_GE(n, 1u);
  std::string got(buf, n);
  if (n < 6) {
    DWORD more = 0;
    ASSERT_EQ(ov_transfer(s, false, buf + n, 6 - n, &more), static_cast<DWORD>(ERROR_SUCCESS));
    got.append(buf + n, more);
  }
  EXPECT_EQ(got, "second");
}

TEST(PipeConnect, DisconnectEndsPendingServerRequests) {
  xqt::wstring name = pipe_name("disc-pending");
  Handle s(ov_server(name));
  Handle c(client(name));
  expect_connected(s);
  char buf[8];
  Ov ov;
  EXPECT_FALSE(ReadFile(s, buf, sizeof buf, nullptr, &ov));
  ASSERT_EQ(GetLastError(), static_cast<DWORD>(ERROR_IO_PENDING));
  ASSERT_TRUE(DisconnectNamedPipe(s));
  DWORD n = 0;
  EXPECT_FALSE(GetOverlappedResult(s, &ov, &n, TRUE));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PIPE_NOT_CONNECTED));
}

// Byte-mode I/O ---------------------------------------------------------------------

TEST(PipeIo, ByteModeJoinsWritesAndSplitsReads) {
  xqt::wstring name = pipe_name("bytes");
  Handle s(server(name));
  Handle c(client(name));
  expect_connected(s);
  write_all(c, "abc");
  write_all(c, "defg");
  DWORD n = 7;
  EXPECT_TRUE(WriteFile(c, "x", 0, &n, nullptr));  // writes nothing
  EXPECT_EQ(n, 0u);
  // A read of nothing returns at once while data waits, and takes none of it.
  char buf[16];
  n = 9;
  EXPECT_TRUE(ReadFile(s, buf, 0, &n, nullptr));
  EXPECT_EQ(n, 0u);
  EXPECT_EQ(read_exact(s, 2), "ab");
  std::string rest;
  while (rest.size() < 5) {
    ASSERT_TRUE(ReadFile(s, buf, sizeof buf, &n, nullptr));
    ASSERT_GE(n, 1u);
    rest.append(buf, n);
  }
  EXPECT_EQ(rest, "cdefg");
}

TEST(PipeIo, PeekShowsDataWithoutTakingIt) {
  xqt::wstring name = pipe_name("peek");
  Handle s(server(name));
  Handle c(client(name));
  expect_connected(s);
  DWORD read = 9, avail = 9;
  ASSERT_TRUE(PeekNamedPipe(s, nullptr, 0, nullptr, &avail, nullptr));
  EXPECT_EQ(avail, 0u);
  write_all(c, "0123456789");
  char buf[4];
  ASSERT_TRUE(PeekNamedPipe(s, buf, sizeof buf, &read, &avail, nullptr));
  EXPECT_EQ(read, 4u);
  EXPECT_EQ(std::string(buf, 4), "0123");
  EXPECT_EQ(avail, 10u);
  EXPECT_EQ(read_exact(s, 10), "0123456789");
  // Data still buffered is shown after the peer left; then the pipe is broken.
  write_all(c, "xy");
  c.reset();
  ASSERT_TRUE(PeekNamedPipe(s, nullptr, 0, nullptr, &avail, nullptr));
  EXPECT_EQ(avail, 2u);
  EXPECT_EQ(read_exact(s, 2), "xy");
  EXPECT_FALSE(PeekNamedPipe(s, nullptr, 0, nullptr, &avail, nullptr));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_BROKEN_PIPE));
}

TEST(PipeIo, PeekCountsNoMessageBytesOnAByteModePipe) {
  xqt::wstring name = pipe_name("peek-left");
  Handle s(server(name));
  Handle c(client(name));
  expect_connected(s);
  write_all(c, "0123456789");
  char buf[4];
  DWORD read = 9, avail = 9, left = 9;
  ASSERT_TRUE(PeekNamedPipe(s, buf, sizeof buf, &read, &avail, &left));
  EXPECT_EQ(read, 4u);
  EXPECT_EQ(avail, 10u);
  EXPECT_EQ(left, 0u);
}

TEST(PipeIo, PeerCloseBreaksThePipeAfterItsData) {
  // Both directions: the end that closes is the server, then the client.
  for (bool server_closes : {true, false}) {
    SCOPED_TRACE(server_closes ? "server closes" : "client closes");
    xqt::wstring name = pipe_name("broken");
    Handle s(server(name));
    Handle c(client(name));
    expect_connected(s);
    Handle& closer = server_closes ? s : c;
    Handle& stays = server_closes ? c : s;
    write_all(closer, "last words");
    closer.reset();
    EXPECT_EQ(read_exact(stays, 10), "last words");
    char buf[8];
    DWORD n = 5;
    EXPECT_FALSE(ReadFile(stays, buf, sizeof buf, &n, nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_BROKEN_PIPE));
    EXPECT_EQ(n, 0u);
    EXPECT_FALSE(WriteFile(stays, "x", 1, &n, nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NO_DATA));
  }
}

TEST(PipeIo, AccessModesLimitTheDirections) {
  xqt::wstring name = pipe_name("inbound");
  Handle s(server(name, 1, PIPE_ACCESS_INBOUND));
  ASSERT_TRUE(s.ok()) << GetLastError();
  // The server only reads, so a client may only write.
  EXPECT_EQ(client(name, GENERIC_READ | GENERIC_WRITE), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
  Handle c(client(name, GENERIC_WRITE));
  ASSERT_TRUE(c.ok()) << GetLastError();
  expect_connected(s);
  DWORD n = 0;
  char buf[4];
  EXPECT_FALSE(WriteFile(s, "x", 1, &n, nullptr));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
  EXPECT_FALSE(ReadFile(c, buf, sizeof buf, &n, nullptr));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
  write_all(c, "in");
  EXPECT_EQ(read_exact(s, 2), "in");
}

TEST(PipeIo, OverlappedReadCompletesAtOnceWhenDataWaits) {
  xqt::wstring name = pipe_name("ov-read");
  Handle s(ov_server(name));
  Handle c(client(name));
  expect_connected(s);
  write_all(c, "ready");
  char buf[16];
  Ov ov;
  DWORD n = 0;
  ASSERT_TRUE(ReadFile(s, buf, sizeof buf, &n, &ov)) << GetLastError();
  EXPECT_EQ(n, 5u);
  EXPECT_EQ(WaitForSingleObject(ov.ov.hEvent, 0), WAIT_OBJECT_0);
  n = 0;
  EXPECT_TRUE(GetOverlappedResult(s, &ov, &n, FALSE));
  EXPECT_EQ(n, 5u);
  EXPECT_EQ(std::string(buf, 5), "ready");

  // Nothing there: pending until the client writes.
  Ov later;
  EXPECT_FALSE(ReadFile(s, buf, sizeof buf, nullptr, &later));
  ASSERT_EQ(GetLastError(), static_cast<DWORD>(ERROR_IO_PENDING));
  EXPECT_FALSE(HasOverlappedIoCompleted(&later.ov));
  write_all(c, "late");
  ASSERT_TRUE(GetOverlappedResult(s, &later, &n, TRUE)) << GetLastError();
  ASSERT_GE(n, 1u);
  EXPECT_EQ(std::string(buf, n), std::string("late").substr(0, n));
}

TEST(PipeIo, OverlappedWritesLargerThanTheBufferCompleteInOrder) {
  xqt::wstring name = pipe_name("ov-write");
  Handle s(server(name));
  Handle c(client(name, GENERIC_READ | GENERIC_WRITE, FILE_FLAG_OVERLAPPED));
  ASSERT_TRUE(c.ok()) << GetLastError();
  expect_connected(s);
  // Several writes outstanding at once, each far larger than the pipe's buffer.
  constexpr int kWrites = 4;
  constexpr DWORD kSize = 300000;
  std::vector<std::string> data;
  Ov ov[kWrites];
  for (int i = 0; i < kWrites; ++i) {
    std::string d(kSize, '\0');
    for (DWORD j = 0; j < kSize; ++j) d[j] = static_cast<char>('A' + (i * 7 + j) % 26);
    data.push_back(std::move(d));
  }
  for (int i = 0; i < kWrites; ++i) {
    BOOL ok = WriteFile(c, data[i].data(), kSize, nullptr, &ov[i]);
    if (!ok) {
      ASSERT_EQ(GetLastError(), static_cast<DWORD>(ERROR_IO_PENDING));
    }
  }
  for (int i = 0; i < kWrites; ++i) EXPECT_EQ(read_exact(s, kSize), data[i]) << "write " << i;
  for (int i = 0; i < kWrites; ++i) {
    DWORD n = 0;
    EXPECT_TRUE(GetOverlappedResult(c, &ov[i], &n, TRUE));
    EXPECT_EQ(n, kSize);
  }
}

TEST(PipeIo, ClosingTheHandleEndsItsPendingRequests) {
  xqt::wstring name = pipe_name("close-pending");
  Handle s(ov_server(name));
  Handle c(client(name));
  expect_connected(s);
  char buf[8];
  Ov ov;
  EXPECT_FALSE(ReadFile(s, buf, sizeof buf, nullptr, &ov));
  ASSERT_EQ(GetLastError(), static_cast<DWORD>(ERROR_IO_PENDING));
  s.reset();
  EXPECT_EQ(WaitForSingleObject(ov.ov.hEvent, 10000), WAIT_OBJECT_0);
  EXPECT_TRUE(HasOverlappedIoCompleted(&ov.ov));
  DWORD n = 0;
  EXPECT_FALSE(ReadFile(c, buf, sizeof buf, &n, nullptr));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_BROKEN_PIPE));
}

TEST(PipeIo, CancelIoAbortsThisThreadsPendingRead) {
  xqt::wstring name = pipe_name("cancel-read");
  Handle s(server(name));
  Handle c(client(name, GENERIC_READ | GENERIC_WRITE, FILE_FLAG_OVERLAPPED));
  expect_connected(s);
  char buf[8];
  Ov ov;
  EXPECT_FALSE(ReadFile(c, buf, sizeof buf, nullptr, &ov));
  ASSERT_EQ(GetLastError(), static_cast<DWORD>(ERROR_IO_PENDING));
  EXPECT_TRUE(CancelIo(c));
  DWORD n = 7;
  EXPECT_FALSE(GetOverlappedResult(c, &ov, &n, TRUE));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_OPERATION_ABORTED));
  EXPECT_EQ(n, 0u);
  // The pipe works on after the cancel.
  write_all(s, "ok");
  EXPECT_EQ(ov_transfer(c, false, buf, 2, &n), static_cast<DWORD>(ERROR_SUCCESS));
  EXPECT_EQ(std::string(buf, n), std::string("ok").substr(0, n));
}

// Bad input -------------------------------------------------------------------------

TEST(PipeBadInput, ClosedAndForeignHandlesAndNullBuffers) {
  xqt::wstring name = pipe_name("badin");
  Handle s(server(name));
  // A listening instance has no one to talk to yet.
  char buf[4];
  DWORD n = 0;
  EXPECT_FALSE(ReadFile(s, buf, sizeof buf, &n, nullptr));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PIPE_LISTENING));

  Handle c(client(name));
  expect_connected(s);
  SetLastError(ERROR_SUCCESS);
  EXPECT_FALSE(ReadFile(c, nullptr, 4, &n, nullptr));
  XQT_EXPECT_UNDOCUMENTED_CODE(ERROR_NOACCESS, GetLastError());
  SetLastError(ERROR_SUCCESS);
  EXPECT_FALSE(WriteFile(c, nullptr, 4, &n, nullptr));
  XQT_EXPECT_UNDOCUMENTED_CODE(ERROR_NOACCESS, GetLastError());

  Handle event(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  HANDLE closed = server(pipe_name("closed"));
  ASSERT_NE(closed, INVALID_HANDLE_VALUE);
  CloseHandle(closed);
  for (HANDLE h : {closed, event.h}) {
    EXPECT_FALSE(ConnectNamedPipe(h, nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
    EXPECT_FALSE(DisconnectNamedPipe(h));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
    DWORD avail = 0;
    EXPECT_FALSE(PeekNamedPipe(h, nullptr, 0, nullptr, &avail, nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
  }
  EXPECT_FALSE(ReadFile(closed, buf, sizeof buf, &n, nullptr));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
  EXPECT_FALSE(WriteFile(closed, buf, sizeof buf, &n, nullptr));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
  EXPECT_FALSE(WaitNamedPipeW(WSTR("\\\\.\\notpipe\\x"), 10));
}

}  // namespace
