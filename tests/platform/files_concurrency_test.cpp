// Threads racing on libraries and files: one attach and one detach however
// many threads load and free, and positioned writes that never overlap.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "tests/testlib/testlib.h"

namespace {

typedef int (*AttachesFn)();
typedef void (*DetachHook)(HINSTANCE);
typedef void (*SetHookFn)(DetachHook);

constexpr int kThreads = 8;

std::atomic<int> g_detaches{0};
void on_detach(HINSTANCE) { g_detaches.fetch_add(1); }

struct LoadArgs {
  HANDLE start;
  HMODULE loaded[16];
  int rounds;
  int index;
};

DWORD WINAPI load_many(LPVOID p) {
  auto* a = static_cast<LoadArgs*>(p);
  WaitForSingleObject(a->start, INFINITE);
  HMODULE first = nullptr;
  for (int i = 0; i < a->rounds; ++i) {
    HMODULE m = LoadLibraryW(u"XqModTest.dll");
    if (!m || (first && m != first)) return 1;
    first = m;
  }
  a->loaded[a->index] = first;
  return 0;
}

DWORD WINAPI free_many(LPVOID p) {
  auto* a = static_cast<LoadArgs*>(p);
  WaitForSingleObject(a->start, INFINITE);
  for (int i = 0; i < a->rounds; ++i)
    if (!FreeLibrary(a->loaded[a->index])) return 1;
  return 0;
}

// Waits for every thread (generous time-out, only against hangs) and checks its exit code.
void join(std::vector<HANDLE>& threads) {
  for (HANDLE t : threads) {
    ASSERT_EQ(WaitForSingleObject(t, 60000), WAIT_OBJECT_0);
    DWORD code = 99;
    GetExitCodeThread(t, &code);
    EXPECT_EQ(code, 0u);
    CloseHandle(t);
  }
}

void run(LPTHREAD_START_ROUTINE fn, std::vector<LoadArgs>& args, HANDLE start) {
  std::vector<HANDLE> threads;
  ResetEvent(start);
  for (LoadArgs& a : args) threads.push_back(CreateThread(nullptr, 0, fn, &a, 0, nullptr));
  SetEvent(start);
  join(threads);
}

TEST(ModulesRacing, ManyThreadsLoadAndFreeOneLibrary) {
  HANDLE start = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  // One reference held throughout, to read the counters and set the hook.
  HMODULE m = LoadLibraryW(u"XqModTest.dll");
  ASSERT_NE(m, nullptr);
  auto attaches = reinterpret_cast<AttachesFn>(reinterpret_cast<void*>(GetProcAddress(m, "ModTest_Attaches")));
  auto set_hook = reinterpret_cast<SetHookFn>(reinterpret_cast<void*>(GetProcAddress(m, "ModTest_SetDetachHook")));
  ASSERT_TRUE(attaches && set_hook);
  set_hook(&on_detach);
  const int before = attaches();

  std::vector<LoadArgs> args(kThreads);
  for (int i = 0; i < kThreads; ++i) args[i] = LoadArgs{start, {}, 50, i};
  run(&load_many, args, start);
  for (const LoadArgs& a : args) EXPECT_EQ(a.loaded[a.index], m);
  run(&free_many, args, start);
  EXPECT_EQ(attaches(), before);
  EXPECT_EQ(g_detaches.load(), 0);
  EXPECT_TRUE(FreeLibrary(m));
  EXPECT_EQ(g_detaches.load(), 1);
  CloseHandle(start);
}

struct WriteArgs {
  HANDLE file;
  int index;
};

constexpr DWORD kBlock = 4096;
constexpr int kBlocksPerThread = 16;

DWORD WINAPI write_blocks(LPVOID p) {
  auto* a = static_cast<WriteArgs*>(p);
  std::string block(kBlock, static_cast<char>('a' + a->index));
  for (int i = 0; i < kBlocksPerThread; ++i) {
    OVERLAPPED ov{};
    uint64_t at = (static_cast<uint64_t>(i) * kThreads + static_cast<uint64_t>(a->index)) * kBlock;
    ov.Offset = static_cast<DWORD>(at);
    ov.OffsetHigh = static_cast<DWORD>(at >> 32);
    DWORD n = 0;
    if (!WriteFile(a->file, block.data(), kBlock, nullptr, &ov) &&
        !(GetLastError() == ERROR_IO_PENDING && GetOverlappedResult(a->file, &ov, &n, TRUE)))
      return 1;
  }
  return 0;
}

TEST(FilesRacing, PositionedWritesFromManyThreadsLandWhereTheySay) {
  WCHAR tmp[MAX_PATH + 1];
  ASSERT_GT(GetTempPathW(MAX_PATH + 1, tmp), 0u);
  std::u16string p = std::u16string(tmp) + xqt::unique_name("race") + u".bin";
  HANDLE f = CreateFileW(p.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_FLAG_OVERLAPPED,
                         nullptr);
  ASSERT_NE(f, INVALID_HANDLE_VALUE);
  std::vector<WriteArgs> args(kThreads);
  std::vector<HANDLE> threads;
  for (int i = 0; i < kThreads; ++i) {
    args[i] = WriteArgs{f, i};
    threads.push_back(CreateThread(nullptr, 0, &write_blocks, &args[i], 0, nullptr));
  }
  join(threads);
  LARGE_INTEGER size{};
  ASSERT_TRUE(GetFileSizeEx(f, &size));
  EXPECT_EQ(size.QuadPart, static_cast<LONGLONG>(kBlock) * kThreads * kBlocksPerThread);
  std::vector<char> buf(kBlock);
  for (int b = 0; b < kThreads * kBlocksPerThread; ++b) {
    OVERLAPPED ov{};
    ov.Offset = static_cast<DWORD>(b) * kBlock;
    DWORD n = 0;
    BOOL ok = ReadFile(f, buf.data(), kBlock, nullptr, &ov);
    if (!ok) ASSERT_TRUE(GetLastError() == ERROR_IO_PENDING && GetOverlappedResult(f, &ov, &n, TRUE));
    else n = static_cast<DWORD>(ov.InternalHigh);
    ASSERT_EQ(n, kBlock);
    char want = static_cast<char>('a' + b % kThreads);
    EXPECT_EQ(std::string(buf.data(), n), std::string(kBlock, want)) << "block " << b;
  }
  CloseHandle(f);
  EXPECT_TRUE(DeleteFileW(p.c_str()));
}

}  // namespace
