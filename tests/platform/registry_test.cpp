// Registry functions within one process, as Windows documents them.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <type_traits>
#include <vector>

#include "tests/testlib/codes.h"
#include "tests/testlib/testlib.h"
#if defined(_WIN32)
#include <shlwapi.h>
#endif

namespace {

using Bytes = std::vector<uint8_t>;

Bytes wbytes(std::basic_string_view<WCHAR> s, bool terminate) {
  Bytes out;
  for (WCHAR c : s) {
    out.push_back(static_cast<uint8_t>(c & 0xFF));
    out.push_back(static_cast<uint8_t>(c >> 8));
  }
  if (terminate) out.insert(out.end(), {0, 0});
  return out;
}

Bytes dword_bytes(DWORD v) {
  return {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v >> 16),
          static_cast<uint8_t>(v >> 24)};
}

struct Key {
  HKEY h = nullptr;
  Key() = default;
  explicit Key(HKEY k) : h(k) {}
  Key(const Key&) = delete;
  Key& operator=(const Key&) = delete;
  ~Key() {
    if (h) RegCloseKey(h);
  }
  operator HKEY() const { return h; }
  HKEY* out() { return &h; }
};

struct Event {
  HANDLE h = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  ~Event() { CloseHandle(h); }
  operator HANDLE() const { return h; }
};

LONG set(HKEY key, const WCHAR* name, DWORD type, const Bytes& data) {
  return RegSetValueExW(key, name, 0, type, data.data(), static_cast<DWORD>(data.size()));
}

LONG set_dword(HKEY key, const WCHAR* name, DWORD v) { return set(key, name, REG_DWORD, dword_bytes(v)); }

struct Got {
  LONG status = -1;
  DWORD type = 0;
  Bytes data;
};

Got get(HKEY key, const WCHAR* name) {
  Got g;
  DWORD size = 0;
  g.status = RegQueryValueExW(key, name, nullptr, &g.type, nullptr, &size);
  if (g.status != ERROR_SUCCESS) return g;
  g.data.resize(size);
  g.status = RegQueryValueExW(key, name, nullptr, &g.type, g.data.data(), &size);
  g.data.resize(size);
  return g;
}

std::vector<xqt::wstring> subkeys(HKEY key) {
  std::vector<xqt::wstring> out;
  WCHAR buf[256];
  for (DWORD i = 0;; ++i) {
    DWORD n = 256;
    LONG e = RegEnumKeyExW(key, i, buf, &n, nullptr, nullptr, nullptr, nullptr);
    if (e == ERROR_NO_MORE_ITEMS) break;
    EXPECT_EQ(e, ERROR_SUCCESS);
    if (e != ERROR_SUCCESS) break;
    out.emplace_back(buf, n);
  }
  return out;
}

std::vector<xqt::wstring> value_names(HKEY key) {
  std::vector<xqt::wstring> out;
  WCHAR buf[512];
  for (DWORD i = 0;; ++i) {
    DWORD n = 512;
    LONG e = RegEnumValueW(key, i, buf, &n, nullptr, nullptr, nullptr, nullptr);
    if (e == ERROR_NO_MORE_ITEMS) break;
    EXPECT_EQ(e, ERROR_SUCCESS);
    if (e != ERROR_SUCCESS) break;
    out.emplace_back(buf, n);
  }
  return out;
}

// A scratch key HKCU\Software\<unique>, deleted with everything below it afterwards.
class Registry : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = WSTR("Software\\") + xqt::unique_name("reg");
    ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, path_.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, key_.out(),
                              nullptr),
              ERROR_SUCCESS);
  }
  void TearDown() override { RegDeleteTreeW(HKEY_CURRENT_USER, path_.c_str()); }

  LONG create(const WCHAR* sub, Key* out, DWORD* disposition = nullptr, REGSAM sam = KEY_ALL_ACCESS) {
    return RegCreateKeyExW(key_, sub, 0, nullptr, 0, sam, nullptr, out->out(), disposition);
  }
  LONG open(const WCHAR* sub, Key* out, REGSAM sam = KEY_ALL_ACCESS) {
    return RegOpenKeyExW(key_, sub, 0, sam, out->out());
  }

  xqt::wstring path_;
  Key key_;
};

TEST(RegistryTypes, HkeyIsItsOwnPointerTypeWithTheWindowsValues) {
  static_assert(std::is_pointer_v<HKEY>);
  static_assert(!std::is_same_v<HKEY, HANDLE>);
  static_assert(sizeof(REGSAM) == 4 && sizeof(LSTATUS) == 4);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(HKEY_CLASSES_ROOT), static_cast<uintptr_t>(static_cast<intptr_t>(INT32_MIN)));
  EXPECT_EQ(reinterpret_cast<uintptr_t>(HKEY_CURRENT_USER),
            static_cast<uintptr_t>(static_cast<intptr_t>(static_cast<int32_t>(0x80000001u))));
  EXPECT_EQ(reinterpret_cast<uintptr_t>(HKEY_LOCAL_MACHINE),
            static_cast<uintptr_t>(static_cast<intptr_t>(static_cast<int32_t>(0x80000002u))));
  EXPECT_EQ(KEY_READ, 0x20019);
  EXPECT_EQ(KEY_WRITE, 0x20006);
  EXPECT_EQ(KEY_ALL_ACCESS, 0xF003F);
}

TEST_F(Registry, CreateMakesTheWholePathAndTellsNewFromExisting) {
  DWORD disposition = 0;
  Key abc;
  ASSERT_EQ(create(WSTR("a\\b\\c"), &abc, &disposition), ERROR_SUCCESS);
  EXPECT_EQ(disposition, static_cast<DWORD>(REG_CREATED_NEW_KEY));
  Key again;
  ASSERT_EQ(create(WSTR("a\\b\\c"), &again, &disposition), ERROR_SUCCESS);
  EXPECT_EQ(disposition, static_cast<DWORD>(REG_OPENED_EXISTING_KEY));
  Key ab;
  ASSERT_EQ(create(WSTR("a\\b"), &ab, &disposition), ERROR_SUCCESS);
  EXPECT_EQ(disposition, static_cast<DWORD>(REG_OPENED_EXISTING_KEY));

  Key missing;
  EXPECT_EQ(open(WSTR("a\\x"), &missing), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(open(WSTR("nothing\\here"), &missing), ERROR_FILE_NOT_FOUND);

  // Both registry views name the same key.
  Key v64, v32;
  ASSERT_EQ(open(WSTR("a\\b\\c"), &v64, KEY_ALL_ACCESS | KEY_WOW64_64KEY), ERROR_SUCCESS);
  ASSERT_EQ(open(WSTR("a\\b\\c"), &v32, KEY_READ | KEY_WOW64_32KEY), ERROR_SUCCESS);
  ASSERT_EQ(set_dword(v64, WSTR("x"), 64), ERROR_SUCCESS);
  EXPECT_EQ(get(v32, WSTR("x")).data, dword_bytes(64));
  EXPECT_EQ(get(abc, WSTR("x")).data, dword_bytes(64));
}

TEST_F(Registry, NamesAreCaseInsensitiveAndKeepTheCaseFirstWritten) {
  Key inner;
  ASSERT_EQ(create(WSTR("Software\\A"), &inner), ERROR_SUCCESS);
  Key same;
  ASSERT_EQ(open(WSTR("SOFTWARE\\a"), &same), ERROR_SUCCESS);
  ASSERT_EQ(set_dword(inner, WSTR("Rate"), 1), ERROR_SUCCESS);
  ASSERT_EQ(set_dword(same, WSTR("RATE"), 2), ERROR_SUCCESS);
  EXPECT_EQ(get(inner, WSTR("rate")).data, dword_bytes(2));
  EXPECT_EQ(value_names(same), std::vector<xqt::wstring>{WSTR("Rate")});

  DWORD disposition = 0;
  Key upper;
  ASSERT_EQ(create(WSTR("SOFTWARE"), &upper, &disposition), ERROR_SUCCESS);
  EXPECT_EQ(disposition, static_cast<DWORD>(REG_OPENED_EXISTING_KEY));
  EXPECT_EQ(subkeys(key_), std::vector<xqt::wstring>{WSTR("Software")});
  EXPECT_EQ(subkeys(upper), std::vector<xqt::wstring>{WSTR("A")});
}

TEST_F(Registry, ValuesKeepTheirTypeAndBytesExactly) {
  Bytes all_bytes(256);
  for (int i = 0; i < 256; ++i) all_bytes[i] = static_cast<uint8_t>(i);
  const struct {
    const WCHAR* name;
    DWORD type;
    Bytes data;
  } cases[] = {
      {WSTR("sz"), REG_SZ, wbytes(WSTR("hello"), true)},
      {WSTR("sz_odd_bytes"), REG_SZ, {'a', 0, 'b'}},
      {WSTR("expand"), REG_EXPAND_SZ, wbytes(WSTR("%TEMP%\\x"), true)},
      {WSTR("multi"), REG_MULTI_SZ, wbytes(std::basic_string_view<WCHAR>(WSTR("a\0bc\0\0"), 6), false)},
      {WSTR("binary_one_byte"), REG_BINARY, {0x7f}},
      {WSTR("binary_empty"), REG_BINARY, {}},
      {WSTR("embedded_nuls"), REG_BINARY, {0, 0, 1, 0, 0}},
      {WSTR("all_bytes"), REG_BINARY, all_bytes},
      {WSTR("dword"), REG_DWORD, dword_bytes(0x12345678)},
      {WSTR("dword_two_bytes"), REG_DWORD, {1, 2}},
      {WSTR("qword"), REG_QWORD, {1, 2, 3, 4, 5, 6, 7, 8}},
      {WSTR("none"), REG_NONE, {9}},
      {WSTR("private_type"), 0x12345, {1, 2, 3}},
  };
  for (const auto& c : cases) ASSERT_EQ(set(key_, c.name, c.type, c.data), ERROR_SUCCESS) << xqt::to_utf8(c.name);
  for (const auto& c : cases) {
    SCOPED_TRACE(xqt::to_utf8(c.name));
    DWORD type = 0, size = 0;
    ASSERT_EQ(RegQueryValueExW(key_, c.name, nullptr, &type, nullptr, &size), ERROR_SUCCESS);
    EXPECT_EQ(type, c.type);
    EXPECT_EQ(size, c.data.size());
    Got g = get(key_, c.name);
    EXPECT_EQ(g.status, ERROR_SUCCESS);
    EXPECT_EQ(g.data, c.data);
  }
  EXPECT_EQ(get(key_, WSTR("sz")).data.size(), 12u);  // UTF-16 bytes with the terminator
}

TEST_F(Registry, QueryGivesSizesAndMoreDataAndAddsNoTerminator) {
  const Bytes twelve = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
  ASSERT_EQ(set(key_, WSTR("v"), REG_BINARY, twelve), ERROR_SUCCESS);

  DWORD type = 0, size = 0;
  EXPECT_EQ(RegQueryValueExW(key_, WSTR("v"), nullptr, &type, nullptr, &size), ERROR_SUCCESS);
  EXPECT_EQ(size, 12u);
  EXPECT_EQ(type, static_cast<DWORD>(REG_BINARY));
  EXPECT_EQ(RegQueryValueExW(key_, WSTR("v"), nullptr, nullptr, nullptr, nullptr), ERROR_SUCCESS);  // existence test

  uint8_t buf[32];
  size = 11;
  type = 0;
  EXPECT_EQ(RegQueryValueExW(key_, WSTR("v"), nullptr, &type, buf, &size), ERROR_MORE_DATA);
  EXPECT_EQ(size, 12u);
  EXPECT_EQ(type, static_cast<DWORD>(REG_BINARY));

  std::memset(buf, 0xCC, sizeof buf);
  size = sizeof buf;
  EXPECT_EQ(RegQueryValueExW(key_, WSTR("v"), nullptr, &type, buf, &size), ERROR_SUCCESS);
  EXPECT_EQ(size, 12u);
  EXPECT_EQ(Bytes(buf, buf + 12), twelve);
  EXPECT_EQ(buf[12], 0xCC);
}

TEST_F(Registry, DefaultValueHasTheEmptyOrNullName) {
  EXPECT_EQ(get(key_, nullptr).status, ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(get(key_, WSTR("")).status, ERROR_FILE_NOT_FOUND);
  ASSERT_EQ(set(key_, nullptr, REG_SZ, wbytes(WSTR("first"), true)), ERROR_SUCCESS);
  EXPECT_EQ(get(key_, WSTR("")).data, wbytes(WSTR("first"), true));
  ASSERT_EQ(set(key_, WSTR(""), REG_SZ, wbytes(WSTR("second"), true)), ERROR_SUCCESS);
  EXPECT_EQ(get(key_, nullptr).data, wbytes(WSTR("second"), true));
  EXPECT_EQ(value_names(key_), std::vector<xqt::wstring>{WSTR("")});
  EXPECT_EQ(RegDeleteValueW(key_, nullptr), ERROR_SUCCESS);
  EXPECT_EQ(get(key_, WSTR("")).status, ERROR_FILE_NOT_FOUND);
}

TEST_F(Registry, MissingValuesAndKeysAreNotFound) {
  EXPECT_EQ(get(key_, WSTR("nope")).status, ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(RegDeleteValueW(key_, WSTR("nope")), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(RegDeleteKeyW(key_, WSTR("nope")), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(RegDeleteTreeW(key_, WSTR("nope")), ERROR_FILE_NOT_FOUND);
  ASSERT_EQ(set_dword(key_, WSTR("gone"), 1), ERROR_SUCCESS);
  ASSERT_EQ(RegDeleteValueW(key_, WSTR("GONE")), ERROR_SUCCESS);
  EXPECT_EQ(get(key_, WSTR("gone")).status, ERROR_FILE_NOT_FOUND);
}

TEST_F(Registry, DeleteKeyRefusesAKeyWithSubkeysTreeDeleteTakesEverything) {
  {
    Key g;
    ASSERT_EQ(create(WSTR("p\\c\\g"), &g), ERROR_SUCCESS);
    ASSERT_EQ(set_dword(g, WSTR("v"), 1), ERROR_SUCCESS);
  }
  EXPECT_EQ(RegDeleteKeyW(key_, WSTR("p")), ERROR_ACCESS_DENIED);
  Key still;
  EXPECT_EQ(open(WSTR("p\\c\\g"), &still), ERROR_SUCCESS);
  EXPECT_EQ(RegDeleteKeyW(key_, WSTR("P\\C\\G")), ERROR_SUCCESS);  // a leaf goes, values and all
  EXPECT_EQ(get(still, WSTR("v")).status, ERROR_KEY_DELETED);

  {
    Key g;
    ASSERT_EQ(create(WSTR("p\\c\\g2"), &g), ERROR_SUCCESS);
  }
  EXPECT_EQ(RegDeleteTreeW(key_, WSTR("p")), ERROR_SUCCESS);
  Key gone;
  EXPECT_EQ(open(WSTR("p"), &gone), ERROR_FILE_NOT_FOUND);

  {
    Key q;
    ASSERT_EQ(create(WSTR("q\\r"), &q), ERROR_SUCCESS);
  }
  EXPECT_EQ(SHDeleteKeyW(key_, WSTR("q")), ERROR_SUCCESS);
  EXPECT_EQ(open(WSTR("q"), &gone), ERROR_FILE_NOT_FOUND);
}

TEST_F(Registry, TreeDeleteOfNullSubkeyEmptiesTheKeyButKeepsIt) {
  Key sub;
  ASSERT_EQ(create(WSTR("s\\t"), &sub), ERROR_SUCCESS);
  ASSERT_EQ(set_dword(key_, WSTR("v1"), 1), ERROR_SUCCESS);
  ASSERT_EQ(set_dword(key_, WSTR("v2"), 2), ERROR_SUCCESS);
  EXPECT_EQ(RegDeleteTreeW(key_, nullptr), ERROR_SUCCESS);
  DWORD nsub = 9, nval = 9;
  ASSERT_EQ(RegQueryInfoKeyW(key_, nullptr, nullptr, nullptr, &nsub, nullptr, nullptr, &nval, nullptr, nullptr,
                             nullptr, nullptr),
            ERROR_SUCCESS);
  EXPECT_EQ(nsub, 0u);
  EXPECT_EQ(nval, 0u);
  EXPECT_EQ(set_dword(key_, WSTR("after"), 3), ERROR_SUCCESS);  // the key itself lives on
}

TEST_F(Registry, HandleOfADeletedKeyReportsKeyDeleted) {
  Key h;
  ASSERT_EQ(create(WSTR("doomed"), &h), ERROR_SUCCESS);
  ASSERT_EQ(RegDeleteKeyW(key_, WSTR("doomed")), ERROR_SUCCESS);
  EXPECT_EQ(get(h, WSTR("x")).status, ERROR_KEY_DELETED);
  EXPECT_EQ(set_dword(h, WSTR("x"), 1), ERROR_KEY_DELETED);
  WCHAR name[64];
  DWORD n = 64;
  EXPECT_EQ(RegEnumKeyExW(h, 0, name, &n, nullptr, nullptr, nullptr, nullptr), ERROR_KEY_DELETED);
  Key child;
  EXPECT_EQ(RegCreateKeyExW(h, WSTR("child"), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, child.out(), nullptr),
            ERROR_KEY_DELETED);

  // A new key of the same name is another key.
  Key again;
  ASSERT_EQ(create(WSTR("doomed"), &again), ERROR_SUCCESS);
  EXPECT_EQ(set_dword(h, WSTR("x"), 1), ERROR_KEY_DELETED);
  EXPECT_EQ(RegCloseKey(h.h), ERROR_SUCCESS);
  h.h = nullptr;
}

TEST_F(Registry, SubkeysEnumerateInNameOrderValuesInCreationOrder) {
  for (const WCHAR* n : {WSTR("beta"), WSTR("Alpha"), WSTR("gamma")}) {
    Key k;
    ASSERT_EQ(create(n, &k), ERROR_SUCCESS);
  }
  EXPECT_EQ(subkeys(key_), (std::vector<xqt::wstring>{WSTR("Alpha"), WSTR("beta"), WSTR("gamma")}));
  for (const WCHAR* n : {WSTR("zeta"), WSTR("alpha"), WSTR("Mid")}) ASSERT_EQ(set_dword(key_, n, 1), ERROR_SUCCESS);
  // Setting an existing value again keeps its place.
  ASSERT_EQ(set_dword(key_, WSTR("ZETA"), 2), ERROR_SUCCESS);
  std::vector<xqt::wstring> values = value_names(key_);
#if defined(_WIN32)
  // Windows documents no order for values: only the names are checked there.
  std::sort(values.begin(), values.end());
  EXPECT_EQ(values, (std::vector<xqt::wstring>{WSTR("Mid"), WSTR("alpha"), WSTR("zeta")}));
#else
  EXPECT_EQ(values, (std::vector<xqt::wstring>{WSTR("zeta"), WSTR("alpha"), WSTR("Mid")}));  // creation order
#endif

  WCHAR name[64];
  DWORD n = 64;
  EXPECT_EQ(RegEnumKeyExW(key_, 3, name, &n, nullptr, nullptr, nullptr, nullptr), ERROR_NO_MORE_ITEMS);
  n = 64;
  EXPECT_EQ(RegEnumValueW(key_, 3, name, &n, nullptr, nullptr, nullptr, nullptr), ERROR_NO_MORE_ITEMS);
}

TEST_F(Registry, EnumerationNeedsRoomForTheTerminator) {
  Key k;
  ASSERT_EQ(create(WSTR("abcde"), &k), ERROR_SUCCESS);
  WCHAR name[16];
  DWORD n = 5;
  EXPECT_EQ(RegEnumKeyExW(key_, 0, name, &n, nullptr, nullptr, nullptr, nullptr), ERROR_MORE_DATA);
  n = 6;
  ASSERT_EQ(RegEnumKeyExW(key_, 0, name, &n, nullptr, nullptr, nullptr, nullptr), ERROR_SUCCESS);
  EXPECT_EQ(n, 5u);
  EXPECT_EQ(xqt::wstring(name), WSTR("abcde"));

  const Bytes ten = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9};
  ASSERT_EQ(set(key_, WSTR("vwxyz"), REG_BINARY, ten), ERROR_SUCCESS);
  uint8_t data[16];
  DWORD type = 0, size = sizeof data;
  n = 5;
  EXPECT_EQ(RegEnumValueW(key_, 0, name, &n, nullptr, &type, data, &size), ERROR_MORE_DATA);
  n = 6;
  size = 4;
  EXPECT_EQ(RegEnumValueW(key_, 0, name, &n, nullptr, &type, data, &size), ERROR_MORE_DATA);
  EXPECT_EQ(size, 10u);
  n = 6;
  size = 0;
  ASSERT_EQ(RegEnumValueW(key_, 0, name, &n, nullptr, &type, nullptr, &size), ERROR_SUCCESS);
  EXPECT_EQ(size, 10u);
  EXPECT_EQ(type, static_cast<DWORD>(REG_BINARY));
  n = 6;
  size = sizeof data;
  ASSERT_EQ(RegEnumValueW(key_, 0, name, &n, nullptr, &type, data, &size), ERROR_SUCCESS);
  EXPECT_EQ(n, 5u);
  EXPECT_EQ(xqt::wstring(name), WSTR("vwxyz"));
  EXPECT_EQ(Bytes(data, data + size), ten);
}

TEST_F(Registry, QueryInfoGivesCountsAndLongestNamesAndData) {
  for (const WCHAR* n : {WSTR("a"), WSTR("abcd")}) {
    Key k;
    ASSERT_EQ(create(n, &k), ERROR_SUCCESS);
  }
  ASSERT_EQ(set(key_, WSTR("x"), REG_BINARY, {1, 2, 3}), ERROR_SUCCESS);
  ASSERT_EQ(set(key_, WSTR("longname"), REG_BINARY, Bytes(10, 7)), ERROR_SUCCESS);
  DWORD nsub = 0, max_sub = 0, nval = 0, max_name = 0, max_data = 0;
  FILETIME written{};
  ASSERT_EQ(RegQueryInfoKeyW(key_, nullptr, nullptr, nullptr, &nsub, &max_sub, nullptr, &nval, &max_name, &max_data,
                             nullptr, &written),
            ERROR_SUCCESS);
  EXPECT_EQ(nsub, 2u);
  EXPECT_EQ(max_sub, 4u);
  EXPECT_EQ(nval, 2u);
  EXPECT_EQ(max_name, 8u);
  EXPECT_EQ(max_data, 10u);
  EXPECT_NE(written.dwHighDateTime, 0u);
}

TEST_F(Registry, TheHandlesAccessIsChecked) {
  ASSERT_EQ(set_dword(key_, WSTR("v"), 1), ERROR_SUCCESS);
  Key ro;
  ASSERT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, path_.c_str(), 0, KEY_READ, ro.out()), ERROR_SUCCESS);
  EXPECT_EQ(get(ro, WSTR("v")).status, ERROR_SUCCESS);
  EXPECT_EQ(set_dword(ro, WSTR("v"), 2), ERROR_ACCESS_DENIED);
  EXPECT_EQ(RegDeleteValueW(ro, WSTR("v")), ERROR_ACCESS_DENIED);
  EXPECT_EQ(get(key_, WSTR("v")).data, dword_bytes(1));

  Key wo;
  ASSERT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, path_.c_str(), 0, KEY_WRITE, wo.out()), ERROR_SUCCESS);
  EXPECT_EQ(get(wo, WSTR("v")).status, ERROR_ACCESS_DENIED);
  WCHAR name[16];
  DWORD n = 16;
  EXPECT_EQ(RegEnumKeyExW(wo, 0, name, &n, nullptr, nullptr, nullptr, nullptr), ERROR_ACCESS_DENIED);
  EXPECT_EQ(set_dword(wo, WSTR("v"), 3), ERROR_SUCCESS);
  EXPECT_EQ(get(key_, WSTR("v")).data, dword_bytes(3));
}

// Creation is checked against the key's security descriptor, not against the
// access the parent handle was opened with.
TEST_F(Registry, ASubkeyIsCreatedEvenThroughAReadOnlyHandle) {
  Key ro;
  ASSERT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, path_.c_str(), 0, KEY_READ, ro.out()), ERROR_SUCCESS);
  Key child;
  DWORD disposition = 0;
  EXPECT_EQ(RegCreateKeyExW(ro, WSTR("new"), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, child.out(), &disposition),
            ERROR_SUCCESS);
  EXPECT_EQ(disposition, static_cast<DWORD>(REG_CREATED_NEW_KEY));
  Key probe;
  EXPECT_EQ(open(WSTR("new"), &probe), ERROR_SUCCESS);
}

TEST_F(Registry, BadHandlesAndArgumentsGiveTheDocumentedErrors) {
  Key out;
  DWORD size = 4, reserved = 0;
  uint8_t buf[4];
  EXPECT_EQ(RegOpenKeyExW(nullptr, WSTR("x"), 0, KEY_READ, out.out()), ERROR_INVALID_HANDLE);
  EXPECT_EQ(RegQueryValueExW(nullptr, WSTR("x"), nullptr, nullptr, buf, &size), ERROR_INVALID_HANDLE);
  EXPECT_EQ(set_dword(nullptr, WSTR("x"), 1), ERROR_INVALID_HANDLE);
  EXPECT_EQ(RegCloseKey(nullptr), ERROR_INVALID_HANDLE);

  HKEY closed = nullptr;
  ASSERT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, path_.c_str(), 0, KEY_READ, &closed), ERROR_SUCCESS);
  ASSERT_EQ(RegCloseKey(closed), ERROR_SUCCESS);
  EXPECT_EQ(RegQueryValueExW(closed, WSTR("x"), nullptr, nullptr, nullptr, nullptr), ERROR_INVALID_HANDLE);
  EXPECT_EQ(RegCloseKey(closed), ERROR_INVALID_HANDLE);

  EXPECT_EQ(RegOpenKeyExW(key_, WSTR("x"), 0, KEY_READ, nullptr), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(RegQueryValueExW(key_, WSTR("x"), &reserved, nullptr, nullptr, nullptr), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(RegQueryValueExW(key_, WSTR("x"), nullptr, nullptr, buf, nullptr), ERROR_INVALID_PARAMETER);
  DWORD n = 4;
  EXPECT_EQ(RegEnumValueW(key_, 0, nullptr, &n, nullptr, nullptr, nullptr, nullptr), ERROR_INVALID_PARAMETER);

  EXPECT_EQ(create(WSTR("\\leading"), &out), ERROR_BAD_PATHNAME);
  xqt::wstring longest(255, WSTR('n')), too_long(300, WSTR('n'));
  Key ok;
  EXPECT_EQ(create(longest.c_str(), &ok), ERROR_SUCCESS);
  EXPECT_EQ(create(too_long.c_str(), &out), ERROR_INVALID_PARAMETER);

  xqt::wstring long_value(16383, WSTR('v'));
  EXPECT_EQ(set_dword(key_, long_value.c_str(), 5), ERROR_SUCCESS);
  EXPECT_EQ(get(key_, long_value.c_str()).data, dword_bytes(5));

  Event ev;
  EXPECT_EQ(RegNotifyChangeKeyValue(nullptr, FALSE, REG_NOTIFY_CHANGE_LAST_SET, ev, TRUE), ERROR_INVALID_HANDLE);
}

TEST_F(Registry, EnumerationAndNotifyArgumentsAreChecked) {
  DWORD n = 4;
  XQT_EXPECT_UNDOCUMENTED_CODE(ERROR_INVALID_PARAMETER,
                               RegEnumKeyExW(key_, 0, nullptr, &n, nullptr, nullptr, nullptr, nullptr));
  // An asynchronous watch needs a valid event.
  XQT_EXPECT_UNDOCUMENTED_CODE(ERROR_INVALID_PARAMETER,
                               RegNotifyChangeKeyValue(key_, FALSE, REG_NOTIFY_CHANGE_LAST_SET, nullptr, TRUE));
#if !defined(_WIN32)
  // This layer's rule: a filter naming no change is refused (the documentation
  // lists the flags but not what a filter without one does).
  Event ev;
  EXPECT_EQ(RegNotifyChangeKeyValue(key_, FALSE, 0, ev, TRUE), ERROR_INVALID_PARAMETER);
#endif
}

TEST_F(Registry, ClassesRootIsMachineSoftwareClasses) {
  xqt::wstring name = xqt::unique_name("cls");
  xqt::wstring via_machine = WSTR("Software\\classes\\") + name;
  Key cr;
  ASSERT_EQ(RegCreateKeyExW(HKEY_CLASSES_ROOT, name.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, cr.out(),
                            nullptr),
            ERROR_SUCCESS);
  ASSERT_EQ(set_dword(cr, WSTR("from_hkcr"), 7), ERROR_SUCCESS);
  Key lm;
  ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, via_machine.c_str(), 0, KEY_ALL_ACCESS, lm.out()), ERROR_SUCCESS);
  EXPECT_EQ(get(lm, WSTR("from_hkcr")).data, dword_bytes(7));
  ASSERT_EQ(set_dword(lm, WSTR("from_hklm"), 8), ERROR_SUCCESS);
  EXPECT_EQ(get(cr, WSTR("from_hklm")).data, dword_bytes(8));
  ASSERT_EQ(RegDeleteTreeW(HKEY_LOCAL_MACHINE, via_machine.c_str()), ERROR_SUCCESS);
  Key gone;
  EXPECT_EQ(RegOpenKeyExW(HKEY_CLASSES_ROOT, name.c_str(), 0, KEY_READ, gone.out()), ERROR_FILE_NOT_FOUND);
}

TEST_F(Registry, AnsiFormsConvertNamesAndStringData) {
  Key a;
  ASSERT_EQ(RegCreateKeyExA(key_, "ansi", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, a.out(), nullptr), ERROR_SUCCESS);
  Key same;
  ASSERT_EQ(RegOpenKeyExA(key_, "ANSI", 0, KEY_READ, same.out()), ERROR_SUCCESS);

  ASSERT_EQ(RegSetValueExA(a, "s", 0, REG_SZ, reinterpret_cast<const BYTE*>("hello"), 6), ERROR_SUCCESS);
  Got g = get(same, WSTR("s"));
  EXPECT_EQ(g.type, static_cast<DWORD>(REG_SZ));
  EXPECT_EQ(g.data, wbytes(WSTR("hello"), true));

  ASSERT_EQ(set(a, WSTR("w"), REG_SZ, wbytes(WSTR("abc"), true)), ERROR_SUCCESS);
  char text[16];
  DWORD type = 0, size = sizeof text;
  ASSERT_EQ(RegQueryValueExA(same, "W", nullptr, &type, reinterpret_cast<BYTE*>(text), &size), ERROR_SUCCESS);
  EXPECT_EQ(type, static_cast<DWORD>(REG_SZ));
  EXPECT_EQ(size, 4u);
  EXPECT_STREQ(text, "abc");

  const Bytes bin = {0xff, 0, 0x41};
  ASSERT_EQ(RegSetValueExA(a, "b", 0, REG_BINARY, bin.data(), 3), ERROR_SUCCESS);
  EXPECT_EQ(get(a, WSTR("b")).data, bin);  // binary data is not converted
  EXPECT_EQ(RegDeleteValueA(a, "b"), ERROR_SUCCESS);

#if !defined(_WIN32)
  // Here the ANSI code page is UTF-8.
  ASSERT_EQ(RegSetValueExA(a, "\xc3\xa9t\xc3\xa9", 0, REG_SZ, reinterpret_cast<const BYTE*>("\xe2\x82\xac"), 4),
            ERROR_SUCCESS);
  EXPECT_EQ(get(a, WSTR("\u00e9t\u00e9")).data, wbytes(WSTR("\u20ac"), true));
#endif
}

TEST_F(Registry, GetValueChecksTheTypeAndTerminatesStrings) {
  ASSERT_EQ(set(key_, WSTR("s"), REG_SZ, wbytes(WSTR("abc"), false)), ERROR_SUCCESS);
  WCHAR text[16];
  DWORD type = 0, size = sizeof text;
  ASSERT_EQ(RegGetValueW(key_, nullptr, WSTR("s"), RRF_RT_REG_SZ, &type, text, &size), ERROR_SUCCESS);
  EXPECT_EQ(size, 8u);
  EXPECT_EQ(xqt::wstring(text), WSTR("abc"));
  size = sizeof text;
  EXPECT_EQ(RegGetValueW(key_, nullptr, WSTR("s"), RRF_RT_REG_DWORD, &type, text, &size), ERROR_UNSUPPORTED_TYPE);

  Key sub;
  ASSERT_EQ(create(WSTR("sub"), &sub), ERROR_SUCCESS);
  ASSERT_EQ(set_dword(sub, WSTR("d"), 44100), ERROR_SUCCESS);
  DWORD d = 0;
  size = sizeof d;
  xqt::wstring sub_path = path_ + WSTR("\\sub");
  ASSERT_EQ(RegGetValueW(HKEY_CURRENT_USER, sub_path.c_str(), WSTR("d"), RRF_RT_DWORD, &type, &d, &size), ERROR_SUCCESS);
  EXPECT_EQ(d, 44100u);
  EXPECT_EQ(type, static_cast<DWORD>(REG_DWORD));
  size = sizeof d;
  EXPECT_EQ(RegGetValueW(HKEY_CURRENT_USER, sub_path.c_str(), WSTR("missing"), RRF_RT_ANY, &type, &d, &size),
            ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(RegGetValueW(key_, nullptr, WSTR("s"), RRF_RT_REG_EXPAND_SZ, &type, text, &size), ERROR_INVALID_PARAMETER);
}

// Notification within the process --------------------------------------------------

constexpr DWORD kWait = 20000;  // generous: only to end a broken test

TEST_F(Registry, NotifyEventFiresOncePerCall) {
  ASSERT_EQ(set_dword(key_, WSTR("x"), 1), ERROR_SUCCESS);
  Event first;
  ASSERT_EQ(RegNotifyChangeKeyValue(key_, FALSE, REG_NOTIFY_CHANGE_LAST_SET, first, TRUE), ERROR_SUCCESS);
  ASSERT_EQ(set_dword(key_, WSTR("x"), 2), ERROR_SUCCESS);
  EXPECT_EQ(WaitForSingleObject(first, kWait), WAIT_OBJECT_0);

  // One change per call: a later change sets only the watch armed after the first fired.
  ASSERT_EQ(set_dword(key_, WSTR("x"), 3), ERROR_SUCCESS);
  Event second;
  ASSERT_EQ(RegNotifyChangeKeyValue(key_, FALSE, REG_NOTIFY_CHANGE_LAST_SET, second, TRUE), ERROR_SUCCESS);
  ASSERT_EQ(set_dword(key_, WSTR("x"), 4), ERROR_SUCCESS);
  EXPECT_EQ(WaitForSingleObject(second, kWait), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForSingleObject(first, 0), WAIT_TIMEOUT);
}

#if !defined(_WIN32)
// This layer's rule: every set is a change, also one that stores the data the
// value had (the documentation leaves open whether that is reported).
TEST_F(Registry, NotifyEventFiresForASetToTheSameValue) {
  ASSERT_EQ(set_dword(key_, WSTR("x"), 1), ERROR_SUCCESS);
  Event ev;
  ASSERT_EQ(RegNotifyChangeKeyValue(key_, FALSE, REG_NOTIFY_CHANGE_LAST_SET, ev, TRUE), ERROR_SUCCESS);
  ASSERT_EQ(set_dword(key_, WSTR("x"), 1), ERROR_SUCCESS);
  EXPECT_EQ(WaitForSingleObject(ev, kWait), WAIT_OBJECT_0);
}
#endif

TEST_F(Registry, NotifyFilterTellsValueChangesFromSubkeyChanges) {
  Event names, values;
  // One watch per handle: the second is armed on a second handle of the key.
  Key again;
  ASSERT_EQ(RegOpenKeyExW(key_, nullptr, 0, KEY_NOTIFY, again.out()), ERROR_SUCCESS);
  ASSERT_EQ(RegNotifyChangeKeyValue(key_, FALSE, REG_NOTIFY_CHANGE_NAME, names, TRUE), ERROR_SUCCESS);
  ASSERT_EQ(RegNotifyChangeKeyValue(again, FALSE, REG_NOTIFY_CHANGE_LAST_SET, values, TRUE), ERROR_SUCCESS);
  ASSERT_EQ(set_dword(key_, WSTR("v"), 1), ERROR_SUCCESS);
  EXPECT_EQ(WaitForSingleObject(values, kWait), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForSingleObject(names, 0), WAIT_TIMEOUT);
  Key sub;
  ASSERT_EQ(create(WSTR("new_subkey"), &sub), ERROR_SUCCESS);
  EXPECT_EQ(WaitForSingleObject(names, kWait), WAIT_OBJECT_0);

  // Deleting a subkey is a name change too.
  ASSERT_EQ(RegNotifyChangeKeyValue(key_, FALSE, REG_NOTIFY_CHANGE_NAME, names, TRUE), ERROR_SUCCESS);
  ASSERT_EQ(RegDeleteKeyW(key_, WSTR("new_subkey")), ERROR_SUCCESS);
  EXPECT_EQ(WaitForSingleObject(names, kWait), WAIT_OBJECT_0);
}

TEST_F(Registry, NotifySubtreeSeesChangesBelowTheKey) {
  Key child;
  ASSERT_EQ(create(WSTR("child\\grandchild"), &child), ERROR_SUCCESS);
  Event shallow, deep;
  Key again;  // one watch per handle
  ASSERT_EQ(RegOpenKeyExW(key_, nullptr, 0, KEY_NOTIFY, again.out()), ERROR_SUCCESS);
  ASSERT_EQ(RegNotifyChangeKeyValue(key_, FALSE, REG_NOTIFY_CHANGE_LAST_SET, shallow, TRUE), ERROR_SUCCESS);
  ASSERT_EQ(RegNotifyChangeKeyValue(again, TRUE, REG_NOTIFY_CHANGE_LAST_SET, deep, TRUE), ERROR_SUCCESS);
  ASSERT_EQ(set_dword(child, WSTR("v"), 1), ERROR_SUCCESS);
  EXPECT_EQ(WaitForSingleObject(deep, kWait), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForSingleObject(shallow, 0), WAIT_TIMEOUT);
  ASSERT_EQ(set_dword(key_, WSTR("v"), 1), ERROR_SUCCESS);
  EXPECT_EQ(WaitForSingleObject(shallow, kWait), WAIT_OBJECT_0);
}

TEST_F(Registry, ClosingTheKeySetsItsNotifyEvent) {
  HKEY h = nullptr;
  ASSERT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, path_.c_str(), 0, KEY_NOTIFY, &h), ERROR_SUCCESS);
  Event ev;
  ASSERT_EQ(RegNotifyChangeKeyValue(h, TRUE, REG_NOTIFY_CHANGE_LAST_SET | REG_NOTIFY_CHANGE_NAME, ev, TRUE),
            ERROR_SUCCESS);
  EXPECT_EQ(WaitForSingleObject(ev, 0), WAIT_TIMEOUT);
  ASSERT_EQ(RegCloseKey(h), ERROR_SUCCESS);
  EXPECT_EQ(WaitForSingleObject(ev, kWait), WAIT_OBJECT_0);
}

TEST_F(Registry, NotifyNeedsTheNotifyRight) {
  Key wo;
  ASSERT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, path_.c_str(), 0, KEY_SET_VALUE, wo.out()), ERROR_SUCCESS);
  Event ev;
  EXPECT_EQ(RegNotifyChangeKeyValue(wo, FALSE, REG_NOTIFY_CHANGE_LAST_SET, ev, TRUE), ERROR_ACCESS_DENIED);
}

}  // namespace
