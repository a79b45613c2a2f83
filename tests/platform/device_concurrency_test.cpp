// Threads racing on device handles: shared and private handles, requests,
// cancellation and closing at once, against a running stand-in.
#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

#include "tests/platform/device_fixture.h"
#include "tests/testlib/testlib.h"

namespace {

using xqt::DeviceTest;
using xqt::ioctl;
using xqt::open_device;

constexpr DWORD kGetRate = 0x222010, kRateRange = 0x222008, kName = 0x222018, kPrepare = 0x222044,
                kStart = 0x222048;

TEST_F(DeviceTest, ThreadsShareAHandleAndOpenTheirOwn) {
  std::u16string control = plug_control("wren");
  HANDLE shared = open_device(control, false);
  ASSERT_NE(shared, INVALID_HANDLE_VALUE);
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 150; ++i) {
        HANDLE h = shared;
        if (t % 2) h = open_device(control, t % 4 == 1);
        BYTE out[64] = {};
        if (h == INVALID_HANDLE_VALUE) {
          ++wrong;
          continue;
        }
        bool overlapped = t % 4 == 1;
        OVERLAPPED ov{};
        DWORD bytes = 0;
        BOOL ok;
        DWORD code = i % 3 == 0 ? kGetRate : i % 3 == 1 ? kRateRange : kName;
        if (overlapped) {
          ok = DeviceIoControl(h, code, nullptr, 0, out, sizeof out, nullptr, &ov);
          ok = (ok || GetLastError() == ERROR_IO_PENDING) && GetOverlappedResult(h, &ov, &bytes, TRUE);
        } else {
          ok = DeviceIoControl(h, code, nullptr, 0, out, sizeof out, &bytes, nullptr);
        }
        uint32_t first;
        std::memcpy(&first, out, 4);
        bool right = ok && ((code == kGetRate && bytes == 4 && first == 44100) ||
                            (code == kRateRange && bytes == 8 && first == 44100) ||
                            (code == kName && bytes == 20 && first == 7));
        if (!right) ++wrong;
        if (h != shared) CloseHandle(h);
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(wrong.load(), 0);
  CloseHandle(shared);
}

TEST_F(DeviceTest, CancelAndCloseRaceWithPendingReads) {
  std::u16string control = plug_control("lark");
  for (int round = 0; round < 20; ++round) {
    HANDLE h = open_device(control, true);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    OVERLAPPED ov{};
    DWORD bytes = 0;
    BYTE params[18] = {0, 1, 0, 0, 1, 0, 0, 0, 1};
    BOOL ok = DeviceIoControl(h, kPrepare, params, 18, nullptr, 0, nullptr, &ov);
    ASSERT_TRUE((ok || GetLastError() == ERROR_IO_PENDING) && GetOverlappedResult(h, &ov, &bytes, TRUE));
    ok = DeviceIoControl(h, kStart, nullptr, 0, nullptr, 0, nullptr, &ov);
    ASSERT_TRUE((ok || GetLastError() == ERROR_IO_PENDING) && GetOverlappedResult(h, &ov, &bytes, TRUE));
    // Reads from several threads, each cancelled by its own thread or ended by the close.
    std::vector<std::thread> readers;
    std::vector<DWORD> results(4, 0);
    std::atomic<int> started{0};
    for (int t = 0; t < 4; ++t) {
      readers.emplace_back([&, t] {
        std::vector<BYTE> block(256 * 2 * 3);
        OVERLAPPED rd{};
        rd.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        BOOL r = ReadFile(h, block.data(), static_cast<DWORD>(block.size()), nullptr, &rd);
        ++started;
        if (!r && GetLastError() == ERROR_IO_PENDING) {
          if (t % 2) CancelIo(h);
          WaitForSingleObject(rd.hEvent, 10000);
          DWORD n = 0;
          results[t] = GetOverlappedResult(h, &rd, &n, FALSE) ? 0 : GetLastError();
        } else {
          results[t] = GetLastError();
        }
        CloseHandle(rd.hEvent);
      });
    }
    while (started.load() < 4) std::this_thread::yield();
    CloseHandle(h);
    for (auto& t : readers) t.join();
    for (DWORD r : results) EXPECT_TRUE(r == ERROR_OPERATION_ABORTED || r == ERROR_INVALID_HANDLE) << r;
  }
  // The device serves on.
  HANDLE h = open_device(control, false);
  BYTE out[4];
  EXPECT_TRUE(ioctl(h, kGetRate, nullptr, 0, out, 4).ok);
  CloseHandle(h);
}

}  // namespace
