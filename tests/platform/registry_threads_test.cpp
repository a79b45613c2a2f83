// Registry calls racing from several threads of one process.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "tests/testlib/testlib.h"

namespace {

struct Key {
  HKEY h = nullptr;
  ~Key() {
    if (h) RegCloseKey(h);
  }
  operator HKEY() const { return h; }
};

class RegistryThreads : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = u"Software\\" + xqt::unique_name("regthreads");
    ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, path_.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key_.h,
                              nullptr),
              ERROR_SUCCESS);
  }
  void TearDown() override { RegDeleteTreeW(HKEY_CURRENT_USER, path_.c_str()); }
  std::u16string path_;
  Key key_;
};

TEST_F(RegistryThreads, SynchronousNotifyReturnsAfterAnotherThreadsWrite) {
  std::atomic<bool> done{false};
  LONG result = -1;
  std::thread watcher([&] {
    Key k;
    if (RegOpenKeyExW(HKEY_CURRENT_USER, path_.c_str(), 0, KEY_NOTIFY, &k.h) == ERROR_SUCCESS)
      result = RegNotifyChangeKeyValue(k, FALSE, REG_NOTIFY_CHANGE_LAST_SET, nullptr, FALSE);
    done = true;
  });
  // The watcher's arming cannot be observed: keep changing the value until it has returned.
  for (int i = 0; i < 2000 && !done; ++i) {
    DWORD v = static_cast<DWORD>(i);
    ASSERT_EQ(RegSetValueExW(key_, u"tick", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&v), 4), ERROR_SUCCESS);
    Sleep(10);
  }
  if (!done) {
    // Still blocked: closing the key ends the wait so the thread can be joined.
    RegCloseKey(key_.h);
    key_.h = nullptr;
  }
  watcher.join();
  EXPECT_TRUE(done);
  EXPECT_EQ(result, ERROR_SUCCESS);
}

TEST_F(RegistryThreads, ConcurrentWritersLoseNoValue) {
  constexpr int kThreads = 8, kPerThread = 100;
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) {
        // Half the writes through a handle of their own, half through the shared one.
        Key own;
        HKEY k = key_;
        if (i % 2 == 0) {
          if (RegOpenKeyExW(HKEY_CURRENT_USER, path_.c_str(), 0, KEY_SET_VALUE, &own.h) != ERROR_SUCCESS) {
            ++failures;
            continue;
          }
          k = own;
        }
        std::u16string name = xqt::to_u16("t" + std::to_string(t) + "-" + std::to_string(i));
        DWORD v = static_cast<DWORD>(t * 1000 + i);
        if (RegSetValueExW(k, name.c_str(), 0, REG_DWORD, reinterpret_cast<const BYTE*>(&v), 4) != ERROR_SUCCESS)
          ++failures;
      }
    });
  }
  // A reader enumerating meanwhile sees a consistent key every time.
  std::atomic<bool> stop{false};
  std::thread reader([&] {
    while (!stop) {
      DWORD count = 0;
      if (RegQueryInfoKeyW(key_, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &count, nullptr, nullptr,
                           nullptr, nullptr) != ERROR_SUCCESS)
        ++failures;
      WCHAR name[64];
      for (DWORD i = 0;; ++i) {
        DWORD n = 64;
        LONG e = RegEnumValueW(key_, i, name, &n, nullptr, nullptr, nullptr, nullptr);
        if (e == ERROR_NO_MORE_ITEMS) break;
        if (e != ERROR_SUCCESS) {
          ++failures;
          break;
        }
      }
    }
  });
  for (auto& th : threads) th.join();
  stop = true;
  reader.join();
  EXPECT_EQ(failures, 0);

  for (int t = 0; t < kThreads; ++t) {
    for (int i = 0; i < kPerThread; ++i) {
      std::u16string name = xqt::to_u16("t" + std::to_string(t) + "-" + std::to_string(i));
      DWORD v = 0, size = 4, type = 0;
      ASSERT_EQ(RegQueryValueExW(key_, name.c_str(), nullptr, &type, reinterpret_cast<BYTE*>(&v), &size),
                ERROR_SUCCESS)
          << xqt::to_utf8(name);
      EXPECT_EQ(v, static_cast<DWORD>(t * 1000 + i));
    }
  }
}

TEST_F(RegistryThreads, CreatingAndDeletingTheSameTreeRacesSafely) {
  std::atomic<int> unexpected{0};
  auto creator = [&] {
    for (int i = 0; i < 200; ++i) {
      Key k;
      LONG e = RegCreateKeyExW(key_, u"tree\\branch\\leaf", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &k.h, nullptr);
      if (e != ERROR_SUCCESS) {
        ++unexpected;
        continue;
      }
      DWORD v = 1;
      e = RegSetValueExW(k, u"v", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&v), 4);
      // The key may be deleted under us between create and set.
      if (e != ERROR_SUCCESS && e != ERROR_KEY_DELETED) ++unexpected;
    }
  };
  auto deleter = [&] {
    for (int i = 0; i < 200; ++i) {
      LONG e = RegDeleteTreeW(key_, u"tree");
      if (e != ERROR_SUCCESS && e != ERROR_FILE_NOT_FOUND) ++unexpected;
    }
  };
  std::thread a(creator), b(creator), c(deleter);
  a.join();
  b.join();
  c.join();
  EXPECT_EQ(unexpected, 0);
  LONG e = RegDeleteTreeW(key_, u"tree");
  EXPECT_TRUE(e == ERROR_SUCCESS || e == ERROR_FILE_NOT_FOUND) << e;
}

TEST_F(RegistryThreads, EventWatchesArmedFromManyThreadsAllFire) {
  constexpr int kThreads = 6;
  std::vector<HANDLE> events(kThreads);
  for (auto& e : events) e = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  std::vector<std::thread> threads;
  std::atomic<int> armed{0};
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      if (RegNotifyChangeKeyValue(key_, TRUE, REG_NOTIFY_CHANGE_LAST_SET, events[t], TRUE) == ERROR_SUCCESS) ++armed;
    });
  }
  for (auto& th : threads) th.join();
  ASSERT_EQ(armed, kThreads);
  DWORD v = 5;
  ASSERT_EQ(RegSetValueExW(key_, u"v", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&v), 4), ERROR_SUCCESS);
  for (HANDLE e : events) {
    EXPECT_EQ(WaitForSingleObject(e, 20000), WAIT_OBJECT_0);
    CloseHandle(e);
  }
}

}  // namespace
