// The registry shared by several processes: persistence, change notification
// across processes, and concurrent writers.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>
#include <tuple>
#include <vector>

#include "tests/testlib/testlib.h"

namespace {

using Bytes = std::vector<uint8_t>;

struct Stored {
  DWORD type = 0;
  Bytes data;
  bool operator==(const Stored& o) const { return type == o.type && data == o.data; }
};

std::map<xqt::wstring, Stored> all_values(HKEY key) {
  std::map<xqt::wstring, Stored> out;
  DWORD count = 0, max_name = 0, max_data = 0;
  EXPECT_EQ(RegQueryInfoKeyW(key, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &count, &max_name, &max_data,
                             nullptr, nullptr),
            ERROR_SUCCESS);
  std::vector<WCHAR> name(max_name + 1);
  for (DWORD i = 0; i < count; ++i) {
    DWORD n = max_name + 1, size = max_data, type = 0;
    Bytes data(max_data);
    EXPECT_EQ(RegEnumValueW(key, i, name.data(), &n, nullptr, &type, data.data(), &size), ERROR_SUCCESS);
    data.resize(size);
    out[xqt::wstring(name.data(), n)] = Stored{type, data};
  }
  return out;
}

class RegistryProcesses : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = WSTR("Software\\") + xqt::unique_name("regmp");
    ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, path_.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key_,
                              nullptr),
              ERROR_SUCCESS);
  }
  void TearDown() override {
    RegCloseKey(key_);
    RegDeleteTreeW(HKEY_CURRENT_USER, path_.c_str());
  }
  int run(const xqt::wstring& args) {
    HANDLE child = xqt::spawn_child(args);
    EXPECT_NE(child, nullptr) << GetLastError();
    return child ? xqt::wait_child(child) : -1;
  }
  using Values = std::vector<std::tuple<xqt::wstring, DWORD, Bytes>>;
  // Stores the values, has a child copy them into the subkey "copy", and
  // checks that every one came back exactly.
  void child_copies_exactly(const Values& values) {
    for (const auto& [name, type, data] : values)
      ASSERT_EQ(RegSetValueExW(key_, name.c_str(), 0, type, data.data(), static_cast<DWORD>(data.size())),
                ERROR_SUCCESS);
    ASSERT_EQ(run(WSTR("reg_copy_values ") + path_), 0);
    HKEY copy = nullptr;
    ASSERT_EQ(RegOpenKeyExW(key_, WSTR("copy"), 0, KEY_READ, &copy), ERROR_SUCCESS);
    std::map<xqt::wstring, Stored> copied = all_values(copy);
    RegCloseKey(copy);
    ASSERT_EQ(copied.size(), values.size());
    for (const auto& [name, type, data] : values) {
      SCOPED_TRACE(xqt::to_utf8(name));
      EXPECT_EQ(copied[name], (Stored{type, data}));
    }
  }
  LONG set_dword(const WCHAR* name, DWORD v) {
    return RegSetValueExW(key_, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&v), sizeof v);
  }

  xqt::wstring path_;  // has no spaces, so it passes as one argument
  HKEY key_ = nullptr;
};

TEST_F(RegistryProcesses, AnotherProcessReadsEveryValueExactlyAndItsWritesStay) {
  Bytes all_bytes(256);
  for (int i = 0; i < 256; ++i) all_bytes[i] = static_cast<uint8_t>(i);
  child_copies_exactly({
      {WSTR(""), REG_SZ, {'d', 0, 0, 0}},
      {WSTR("dword"), REG_DWORD, {0x44, 0xac, 0, 0}},
      {WSTR("short_dword"), REG_DWORD, {7}},
      {WSTR("expand"), REG_EXPAND_SZ, {'%', 0, 'X', 0, '%', 0, 0, 0}},
      {WSTR("binary_one"), REG_BINARY, {0x5a}},
      {WSTR("binary_empty"), REG_BINARY, {}},
      {WSTR("all bytes \"quoted\" % name"), REG_BINARY, all_bytes},
      {WSTR("private_type"), 0x7000001, {1, 0, 2}},
  });
}

// RegSetValueExW stores a string as given. Without its terminator it comes back
// without one, here and in another process: the reader adds it.
TEST_F(RegistryProcesses, AStringStoredWithoutItsTerminatorIsReadAsStored) {
  const xqt::wstring text = WSTR("no terminator");
  const Bytes unterminated(reinterpret_cast<const uint8_t*>(text.data()),
                           reinterpret_cast<const uint8_t*>(text.data() + text.size()));
  ASSERT_EQ(RegSetValueExW(key_, WSTR("sz"), 0, REG_SZ, unterminated.data(), static_cast<DWORD>(unterminated.size())),
            ERROR_SUCCESS);
  uint8_t buf[64];
  std::memset(buf, 0xCC, sizeof buf);
  DWORD type = 0, size = sizeof buf;
  EXPECT_EQ(RegQueryValueExW(key_, WSTR("sz"), nullptr, &type, buf, &size), ERROR_SUCCESS);
  EXPECT_EQ(type, static_cast<DWORD>(REG_SZ));
  ASSERT_EQ(size, unterminated.size());
  EXPECT_EQ(Bytes(buf, buf + size), unterminated);
  EXPECT_EQ(buf[size], 0xCC);
  EXPECT_EQ(buf[size + 1], 0xCC);

  child_copies_exactly({{WSTR("sz"), REG_SZ, unterminated}});
}

TEST_F(RegistryProcesses, EventNotifyFiresForAnotherProcessesWrite) {
  const struct {
    const char* what;
    BOOL subtree;
    DWORD filter;
    xqt::wstring command;
  } cases[] = {
      {"value set", FALSE, REG_NOTIFY_CHANGE_LAST_SET, WSTR("reg_set_dword ") + path_ + WSTR(" rate 48000")},
      {"subkey below", TRUE, REG_NOTIFY_CHANGE_NAME, WSTR("reg_create_subkey ") + path_ + WSTR(" a\\b")},
      {"value below", TRUE, REG_NOTIFY_CHANGE_LAST_SET, WSTR("reg_set_dword ") + path_ + WSTR("\\a\\b deep 1")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    HANDLE ev = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    HKEY watched = nullptr;  // a handle of its own for each watch
    ASSERT_EQ(RegOpenKeyExW(key_, nullptr, 0, KEY_NOTIFY, &watched), ERROR_SUCCESS);
    ASSERT_EQ(RegNotifyChangeKeyValue(watched, c.subtree, c.filter, ev, TRUE), ERROR_SUCCESS);
    EXPECT_EQ(run(c.command), 0);
    EXPECT_EQ(WaitForSingleObject(ev, 20000), WAIT_OBJECT_0);
    RegCloseKey(watched);
    CloseHandle(ev);
  }
  DWORD v = 0, size = sizeof v;
  EXPECT_EQ(RegQueryValueExW(key_, WSTR("rate"), nullptr, nullptr, reinterpret_cast<BYTE*>(&v), &size), ERROR_SUCCESS);
  EXPECT_EQ(v, 48000u);
}

#if !defined(_WIN32)
// This layer's rule: every set is a change, also one that stores the data the
// value had (the documentation leaves open whether that is reported).
TEST_F(RegistryProcesses, EventNotifyFiresForAnotherProcessesSetToTheSameValue) {
  ASSERT_EQ(set_dword(WSTR("rate"), 48000), ERROR_SUCCESS);
  HANDLE ev = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  ASSERT_EQ(RegNotifyChangeKeyValue(key_, FALSE, REG_NOTIFY_CHANGE_LAST_SET, ev, TRUE), ERROR_SUCCESS);
  EXPECT_EQ(run(WSTR("reg_set_dword ") + path_ + WSTR(" rate 48000")), 0);
  EXPECT_EQ(WaitForSingleObject(ev, 20000), WAIT_OBJECT_0);
  CloseHandle(ev);
}
#endif

TEST_F(RegistryProcesses, SynchronousNotifyInAnotherProcessReturnsOnOurWrite) {
  HANDLE child = xqt::spawn_child(WSTR("reg_wait_change ") + path_);
  ASSERT_NE(child, nullptr);
  // The child's arming cannot be observed from here: set the value until the child has seen a change.
  for (DWORD i = 0; i < 600 && WaitForSingleObject(child, 50) == WAIT_TIMEOUT; ++i)
    ASSERT_EQ(set_dword(WSTR("tick"), i), ERROR_SUCCESS);
  EXPECT_EQ(xqt::wait_child(child, 1000), 0);
}

TEST_F(RegistryProcesses, ConcurrentWritersInSeveralProcessesLoseNoWrite) {
  constexpr DWORD kChildren = 4, kEach = 200;
  std::vector<HANDLE> children;
  for (DWORD c = 1; c <= kChildren; ++c) {
    HANDLE h = xqt::spawn_child(WSTR("reg_write_many ") + path_ + WSTR(" ") + xqt::to_u16(std::to_string(c)) + WSTR(" ") +
                                xqt::to_u16(std::to_string(kEach)));
    ASSERT_NE(h, nullptr);
    children.push_back(h);
  }
  for (HANDLE h : children) EXPECT_EQ(xqt::wait_child(h, 60000), 0);

  std::map<xqt::wstring, Stored> values = all_values(key_);
  EXPECT_EQ(values.size(), kChildren * kEach);
  for (DWORD c = 1; c <= kChildren; ++c) {
    for (DWORD i = 0; i < kEach; ++i) {
      xqt::wstring name = xqt::to_u16(std::to_string(c) + "-" + std::to_string(i));
      DWORD v = c * 100000 + i;
      EXPECT_EQ(values[name], (Stored{REG_DWORD, Bytes(reinterpret_cast<uint8_t*>(&v),
                                                       reinterpret_cast<uint8_t*>(&v) + 4)}))
          << xqt::to_utf8(name);
    }
    xqt::wstring sub = WSTR("w") + xqt::to_u16(std::to_string(c));
    HKEY k = nullptr;
    ASSERT_EQ(RegOpenKeyExW(key_, sub.c_str(), 0, KEY_READ, &k), ERROR_SUCCESS);
    DWORD nsub = 0;
    EXPECT_EQ(RegQueryInfoKeyW(k, nullptr, nullptr, nullptr, &nsub, nullptr, nullptr, nullptr, nullptr, nullptr,
                               nullptr, nullptr),
              ERROR_SUCCESS);
    EXPECT_EQ(nsub, kEach / 10);
    RegCloseKey(k);
  }
}

}  // namespace
