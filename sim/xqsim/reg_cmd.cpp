// `xqsim reg query KEY [VALUE]`, `xqsim reg set KEY VALUE TYPE DATA`,
// `xqsim reg delete KEY [VALUE]`: the simulated machine's registry for people and tests.
#include <cstdio>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <strings.h>
#include <string>
#include <vector>

#include "platform/win32.h"
#include "sim/xqsim/commands.h"

namespace xqsim {
namespace {

std::u16string widen(const std::string& s) {
  int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
  std::u16string w(static_cast<size_t>(n), u'\0');
  MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), w.data(), n);
  return w;
}

std::string narrow(const std::u16string& w) {
  int n = WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), nullptr, 0, nullptr, nullptr);
  std::string s(static_cast<size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), s.data(), n, nullptr, nullptr);
  return s;
}

// "HKCU\Software\X" or "HKEY_CURRENT_USER\Software\X" -> root and subkey.
bool split_key(const std::string& key, HKEY* root, std::u16string* sub) {
  static const struct {
    const char* name;
    HKEY key;
  } kRoots[] = {{"HKCU", HKEY_CURRENT_USER},   {"HKEY_CURRENT_USER", HKEY_CURRENT_USER},
                {"HKLM", HKEY_LOCAL_MACHINE},  {"HKEY_LOCAL_MACHINE", HKEY_LOCAL_MACHINE},
                {"HKCR", HKEY_CLASSES_ROOT},   {"HKEY_CLASSES_ROOT", HKEY_CLASSES_ROOT}};
  size_t cut = key.find('\\');
  std::string head = key.substr(0, cut);
  for (const auto& r : kRoots) {
    if (strcasecmp(head.c_str(), r.name) == 0) {
      *root = r.key;
      *sub = cut == std::string::npos ? std::u16string() : widen(key.substr(cut + 1));
      return true;
    }
  }
  return false;
}

const char* type_name(DWORD type) {
  switch (type) {
    case REG_SZ: return "REG_SZ";
    case REG_EXPAND_SZ: return "REG_EXPAND_SZ";
    case REG_BINARY: return "REG_BINARY";
    case REG_DWORD: return "REG_DWORD";
    case REG_MULTI_SZ: return "REG_MULTI_SZ";
    case REG_QWORD: return "REG_QWORD";
    case REG_NONE: return "REG_NONE";
    default: return "REG_UNKNOWN";
  }
}

bool type_from_name(const std::string& name, DWORD* type) {
  static const DWORD kTypes[] = {REG_SZ, REG_EXPAND_SZ, REG_BINARY, REG_DWORD, REG_MULTI_SZ, REG_QWORD, REG_NONE};
  for (DWORD t : kTypes)
    if (strcasecmp(name.c_str(), type_name(t)) == 0) {
      *type = t;
      return true;
    }
  return false;
}

std::string hex(const std::vector<BYTE>& data) {
  std::string s;
  char b[4];
  for (BYTE c : data) {
    std::snprintf(b, sizeof b, "%02X", c);
    s += b;
  }
  return s;
}

std::string show(DWORD type, const std::vector<BYTE>& data) {
  if ((type == REG_DWORD && data.size() == 4) || (type == REG_QWORD && data.size() == 8)) {
    uint64_t v = 0;
    std::memcpy(&v, data.data(), data.size());
    char b[32];
    std::snprintf(b, sizeof b, "0x%llx", static_cast<unsigned long long>(v));
    return b;
  }
  if ((type == REG_SZ || type == REG_EXPAND_SZ || type == REG_MULTI_SZ) && data.size() % 2 == 0) {
    std::u16string w(data.size() / 2, u'\0');
    std::memcpy(w.data(), data.data(), data.size());
    if (type != REG_MULTI_SZ) {
      while (!w.empty() && w.back() == 0) w.pop_back();
      return narrow(w);
    }
    std::string out;
    size_t start = 0;
    for (size_t i = 0; i <= w.size(); ++i) {
      if (i == w.size() || w[i] == 0) {
        if (i > start) out += (out.empty() ? "" : "\\0") + narrow(w.substr(start, i - start));
        start = i + 1;
      }
    }
    return out;
  }
  return hex(data);
}

bool parse_data(DWORD type, const std::string& text, std::vector<BYTE>* out) {
  out->clear();
  if (type == REG_DWORD || type == REG_QWORD) {
    char* end = nullptr;
    errno = 0;
    unsigned long long v = std::strtoull(text.c_str(), &end, 0);
    if (text.empty() || *end || errno || (type == REG_DWORD && v > 0xFFFFFFFFull)) return false;
    out->resize(type == REG_DWORD ? 4 : 8);
    std::memcpy(out->data(), &v, out->size());
    return true;
  }
  if (type == REG_SZ || type == REG_EXPAND_SZ || type == REG_MULTI_SZ) {
    std::u16string w;
    if (type == REG_MULTI_SZ) {
      // Items separated by the two characters \0, as reg.exe takes them.
      size_t start = 0;
      for (;;) {
        size_t sep = text.find("\\0", start);
        w += widen(text.substr(start, sep == std::string::npos ? std::string::npos : sep - start));
        w.push_back(0);
        if (sep == std::string::npos) break;
        start = sep + 2;
      }
    } else {
      w = widen(text);
    }
    w.push_back(0);
    out->resize(w.size() * 2);
    std::memcpy(out->data(), w.data(), out->size());
    return true;
  }
  if (text.size() % 2) return false;
  for (size_t i = 0; i < text.size(); i += 2) {
    char* end = nullptr;
    std::string pair = text.substr(i, 2);
    unsigned long b = std::strtoul(pair.c_str(), &end, 16);
    if (*end) return false;
    out->push_back(static_cast<BYTE>(b));
  }
  return true;
}

int fail(const char* what, LONG rc) {
  char text[256] = {};
  FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, static_cast<DWORD>(rc), 0, text,
                 sizeof text, nullptr);
  std::string t = text;
  while (!t.empty() && (t.back() == '\n' || t.back() == '\r')) t.pop_back();
  std::fprintf(stderr, "xqsim reg: %s: %s (%ld)\n", what, t.c_str(), static_cast<long>(rc));
  return 1;
}

bool query_value(HKEY key, const std::u16string& name, DWORD* type, std::vector<BYTE>* data, LONG* rc) {
  DWORD size = 0;
  *rc = RegQueryValueExW(key, name.c_str(), nullptr, type, nullptr, &size);
  if (*rc != ERROR_SUCCESS) return false;
  data->resize(size);
  *rc = RegQueryValueExW(key, name.c_str(), nullptr, type, data->data(), &size);
  data->resize(size);
  return *rc == ERROR_SUCCESS;
}

int query(HKEY root, const std::u16string& sub, const Args& args) {
  HKEY key;
  LONG rc = RegOpenKeyExW(root, sub.c_str(), 0, KEY_READ, &key);
  if (rc != ERROR_SUCCESS) return fail(args[1].c_str(), rc);
  DWORD type = 0;
  std::vector<BYTE> data;
  int result = 0;
  if (args.size() >= 3) {
    std::u16string name = widen(args[2]);
    if (query_value(key, name, &type, &data, &rc))
      std::printf("    %s    %s    %s\n", args[2].c_str(), type_name(type), show(type, data).c_str());
    else
      result = fail(args[2].c_str(), rc);
  } else {
    std::printf("%s\n", args[1].c_str());
    for (DWORD i = 0;; ++i) {
      WCHAR name[16384];
      DWORD chars = 16384;
      if (RegEnumValueW(key, i, name, &chars, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) break;
      std::u16string n(name, chars);
      if (query_value(key, n, &type, &data, &rc))
        std::printf("    %s    %s    %s\n", n.empty() ? "(Default)" : narrow(n).c_str(), type_name(type),
                    show(type, data).c_str());
    }
    for (DWORD i = 0;; ++i) {
      WCHAR name[256];
      DWORD chars = 256;
      if (RegEnumKeyExW(key, i, name, &chars, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) break;
      std::printf("%s\\%s\n", args[1].c_str(), narrow(std::u16string(name, chars)).c_str());
    }
  }
  RegCloseKey(key);
  return result;
}

}  // namespace

int cmd_reg(const Args& args) {
  auto usage = [] {
    std::fprintf(stderr,
                 "usage: xqsim reg query KEY [VALUE] | set KEY VALUE TYPE DATA | delete KEY [VALUE]\n"
                 "  KEY: HKCU\\..., HKLM\\..., HKCR\\...; TYPE: REG_SZ REG_EXPAND_SZ REG_DWORD REG_QWORD REG_BINARY\n"
                 "  REG_MULTI_SZ REG_NONE; DATA of REG_BINARY in hex, of REG_MULTI_SZ separated by \\0\n");
    return 2;
  };
  if (args.size() < 2) return usage();
  HKEY root;
  std::u16string sub;
  if (!split_key(args[1], &root, &sub)) return usage();
  if (args[0] == "query" && args.size() <= 3) return query(root, sub, args);
  if (args[0] == "set" && args.size() == 5) {
    DWORD type;
    std::vector<BYTE> data;
    if (!type_from_name(args[3], &type) || !parse_data(type, args[4], &data)) return usage();
    HKEY key;
    LONG rc = RegCreateKeyExW(root, sub.c_str(), 0, nullptr, 0, KEY_WRITE, nullptr, &key, nullptr);
    if (rc != ERROR_SUCCESS) return fail(args[1].c_str(), rc);
    std::u16string name = widen(args[2]);
    rc = RegSetValueExW(key, name.c_str(), 0, type, data.data(), static_cast<DWORD>(data.size()));
    RegCloseKey(key);
    return rc == ERROR_SUCCESS ? 0 : fail(args[2].c_str(), rc);
  }
  if (args[0] == "delete" && args.size() <= 3) {
    LONG rc;
    if (args.size() == 3) {
      HKEY key;
      rc = RegOpenKeyExW(root, sub.c_str(), 0, KEY_WRITE, &key);
      if (rc != ERROR_SUCCESS) return fail(args[1].c_str(), rc);
      std::u16string name = widen(args[2]);
      rc = RegDeleteValueW(key, name.c_str());
      RegCloseKey(key);
      return rc == ERROR_SUCCESS ? 0 : fail(args[2].c_str(), rc);
    }
    if (sub.empty()) return usage();
    rc = RegDeleteTreeW(root, sub.c_str());
    if (rc == ERROR_SUCCESS) rc = RegDeleteKeyW(root, sub.c_str());
    return rc == ERROR_SUCCESS ? 0 : fail(args[1].c_str(), rc);
  }
  return usage();
}

}  // namespace xqsim
