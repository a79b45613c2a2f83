// Helper-process commands of the registry tests. Key paths are below HKEY_CURRENT_USER.
#include <string>
#include <vector>

#include "tests/helpers/child_main.h"

namespace {

DWORD to_number(const std::u16string& s) {
  DWORD v = 0;
  for (char16_t c : s) v = v * 10 + static_cast<DWORD>(c - u'0');
  return v;
}

std::u16string to_text(DWORD v) {
  std::u16string s;
  do s.insert(s.begin(), static_cast<char16_t>(u'0' + v % 10));
  while (v /= 10);
  return s;
}

LONG set_dword(HKEY key, const std::u16string& name, DWORD v) {
  return RegSetValueExW(key, name.c_str(), 0, REG_DWORD, reinterpret_cast<const BYTE*>(&v), sizeof v);
}

}  // namespace

// reg_set_dword KEY NAME VALUE
XQT_CHILD_COMMAND(reg_set_dword) {
  if (args.size() != 3) return 2;
  HKEY k = nullptr;
  if (RegCreateKeyExW(HKEY_CURRENT_USER, args[0].c_str(), 0, nullptr, 0, KEY_SET_VALUE, nullptr, &k, nullptr))
    return 1;
  LONG e = set_dword(k, args[1], to_number(args[2]));
  RegCloseKey(k);
  return e == ERROR_SUCCESS ? 0 : 1;
}

// reg_create_subkey KEY SUBKEY
XQT_CHILD_COMMAND(reg_create_subkey) {
  if (args.size() != 2) return 2;
  std::u16string path = args[0] + u"\\" + args[1];
  HKEY k = nullptr;
  if (RegCreateKeyExW(HKEY_CURRENT_USER, path.c_str(), 0, nullptr, 0, KEY_READ, nullptr, &k, nullptr)) return 1;
  RegCloseKey(k);
  return 0;
}

// reg_copy_values KEY: copies every value of KEY, exactly, into KEY\copy.
XQT_CHILD_COMMAND(reg_copy_values) {
  if (args.size() != 1) return 2;
  HKEY src = nullptr, dst = nullptr;
  if (RegOpenKeyExW(HKEY_CURRENT_USER, args[0].c_str(), 0, KEY_READ | KEY_CREATE_SUB_KEY, &src)) return 1;
  int failures = 0;
  if (RegCreateKeyExW(src, u"copy", 0, nullptr, 0, KEY_SET_VALUE, nullptr, &dst, nullptr) == ERROR_SUCCESS) {
    DWORD count = 0, max_name = 0, max_data = 0;
    if (RegQueryInfoKeyW(src, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &count, &max_name, &max_data,
                         nullptr, nullptr))
      ++failures;
    std::vector<WCHAR> name(max_name + 1);
    std::vector<BYTE> data(max_data + 1);
    for (DWORD i = 0; i < count; ++i) {
      DWORD n = max_name + 1, size = max_data + 1, type = 0;
      if (RegEnumValueW(src, i, name.data(), &n, nullptr, &type, data.data(), &size) ||
          RegSetValueExW(dst, name.data(), 0, type, data.data(), size))
        ++failures;
    }
    RegCloseKey(dst);
  } else {
    ++failures;
  }
  RegCloseKey(src);
  return failures ? 1 : 0;
}

// reg_wait_change KEY: blocks in a synchronous RegNotifyChangeKeyValue until a value of KEY is set.
XQT_CHILD_COMMAND(reg_wait_change) {
  if (args.size() != 1) return 2;
  HKEY k = nullptr;
  if (RegOpenKeyExW(HKEY_CURRENT_USER, args[0].c_str(), 0, KEY_NOTIFY, &k)) return 1;
  LONG e = RegNotifyChangeKeyValue(k, FALSE, REG_NOTIFY_CHANGE_LAST_SET, nullptr, FALSE);
  RegCloseKey(k);
  return e == ERROR_SUCCESS ? 0 : 3;
}

// reg_write_many KEY TAG COUNT: COUNT values "TAG-i" = TAG * 100000 + i, each its own open, set and
// close; every tenth write also makes a subkey "wTAG\ni".
XQT_CHILD_COMMAND(reg_write_many) {
  if (args.size() != 3) return 2;
  DWORD tag = to_number(args[1]), count = to_number(args[2]);
  int failures = 0;
  for (DWORD i = 0; i < count; ++i) {
    HKEY k = nullptr;
    if (RegOpenKeyExW(HKEY_CURRENT_USER, args[0].c_str(), 0, KEY_SET_VALUE | KEY_CREATE_SUB_KEY, &k)) {
      ++failures;
      continue;
    }
    if (set_dword(k, args[1] + u"-" + to_text(i), tag * 100000 + i)) ++failures;
    if (i % 10 == 0) {
      HKEY sub = nullptr;
      std::u16string path = u"w" + args[1] + u"\\n" + to_text(i);
      if (RegCreateKeyExW(k, path.c_str(), 0, nullptr, 0, KEY_READ, nullptr, &sub, nullptr)) ++failures;
      else RegCloseKey(sub);
    }
    RegCloseKey(k);
  }
  return failures > 100 ? 100 : failures;
}
