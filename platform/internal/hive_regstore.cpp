// xq::reg: the registry for non-Windows code, on top of the Reg* functions.
#include <new>

#include "platform/internal/wide.h"
#include "platform/regstore.h"

namespace xq::reg {
namespace {

struct Root {
  const char16_t* long_name;
  const char16_t* short_name;
  HKEY key;
};

DWORD split(std::u16string_view path, HKEY* root, std::u16string* sub) {
  static const Root kRoots[] = {
      {u"HKEY_CURRENT_USER", u"HKCU", HKEY_CURRENT_USER},
      {u"HKEY_LOCAL_MACHINE", u"HKLM", HKEY_LOCAL_MACHINE},
      {u"HKEY_CLASSES_ROOT", u"HKCR", HKEY_CLASSES_ROOT},
  };
  size_t sep = path.find(u'\\');
  std::u16string_view head = path.substr(0, sep);
  for (const Root& r : kRoots) {
    if (xq::k::wequal_nocase(head, r.long_name) || xq::k::wequal_nocase(head, r.short_name)) {
      *root = r.key;
      *sub = sep == std::u16string_view::npos ? std::u16string() : std::u16string(path.substr(sep + 1));
      return ERROR_SUCCESS;
    }
  }
  return ERROR_BAD_PATHNAME;
}

class OpenKey {
 public:
  ~OpenKey() {
    if (key_) RegCloseKey(key_);
  }
  LONG open(std::u16string_view path, REGSAM access) {
    HKEY root;
    std::u16string sub;
    if (DWORD e = split(path, &root, &sub)) return static_cast<LONG>(e);
    return RegOpenKeyExW(root, sub.c_str(), 0, access, &key_);
  }
  LONG create(std::u16string_view path, REGSAM access) {
    HKEY root;
    std::u16string sub;
    if (DWORD e = split(path, &root, &sub)) return static_cast<LONG>(e);
    return RegCreateKeyExW(root, sub.c_str(), 0, nullptr, 0, access, nullptr, &key_, nullptr);
  }
  HKEY get() const { return key_; }

 private:
  HKEY key_ = nullptr;
};

template <class F>
LONG guarded(F&& fn) {
  try {
    return fn();
  } catch (const std::bad_alloc&) {
    return ERROR_NOT_ENOUGH_MEMORY;
  } catch (...) {
    return ERROR_GEN_FAILURE;
  }
}

}  // namespace

Value Value::dword(DWORD v) {
  Value out;
  out.type = REG_DWORD;
  out.data = {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v >> 16),
              static_cast<uint8_t>(v >> 24)};
  return out;
}

Value Value::string(std::u16string_view s) {
  Value out;
  out.type = REG_SZ;
  out.data.reserve((s.size() + 1) * 2);
  for (char16_t c : s) {
    out.data.push_back(static_cast<uint8_t>(c & 0xFF));
    out.data.push_back(static_cast<uint8_t>(c >> 8));
  }
  out.data.push_back(0);
  out.data.push_back(0);
  return out;
}

std::optional<DWORD> Value::as_dword() const {
  if (type != REG_DWORD || data.size() != 4) return std::nullopt;
  return static_cast<DWORD>(data[0] | (data[1] << 8) | (data[2] << 16) | (static_cast<DWORD>(data[3]) << 24));
}

std::optional<std::u16string> Value::as_string() const {
  if (type != REG_SZ && type != REG_EXPAND_SZ) return std::nullopt;
  std::u16string s(data.size() / 2, u'\0');
  for (size_t i = 0; i < s.size(); ++i) s[i] = static_cast<char16_t>(data[2 * i] | (data[2 * i + 1] << 8));
  while (!s.empty() && s.back() == u'\0') s.pop_back();
  return s;
}

LONG read_value(std::u16string_view key_path, std::u16string_view name, Value* value) {
  return guarded([&]() -> LONG {
    OpenKey key;
    if (LONG e = key.open(key_path, KEY_QUERY_VALUE)) return e;
    std::u16string n(name);
    for (;;) {
      DWORD type = 0, size = 0;
      if (LONG e = RegQueryValueExW(key.get(), n.c_str(), nullptr, &type, nullptr, &size)) return e;
      std::vector<uint8_t> data(size);
      LONG e = RegQueryValueExW(key.get(), n.c_str(), nullptr, &type, data.data(), &size);
      if (e == ERROR_MORE_DATA) continue;  // it grew meanwhile
      if (e) return e;
      data.resize(size);
      value->type = type;
      value->data = std::move(data);
      return ERROR_SUCCESS;
    }
  });
}

LONG write_value(std::u16string_view key_path, std::u16string_view name, const Value& value) {
  return guarded([&]() -> LONG {
    OpenKey key;
    if (LONG e = key.create(key_path, KEY_SET_VALUE)) return e;
    std::u16string n(name);
    return RegSetValueExW(key.get(), n.c_str(), 0, value.type, value.data.data(),
                          static_cast<DWORD>(value.data.size()));
  });
}

LONG delete_value(std::u16string_view key_path, std::u16string_view name) {
  return guarded([&]() -> LONG {
    OpenKey key;
    if (LONG e = key.open(key_path, KEY_SET_VALUE)) return e;
    std::u16string n(name);
    return RegDeleteValueW(key.get(), n.c_str());
  });
}

LONG delete_key(std::u16string_view key_path) {
  return guarded([&]() -> LONG {
    HKEY root;
    std::u16string sub;
    if (DWORD e = split(key_path, &root, &sub)) return static_cast<LONG>(e);
    if (sub.find_first_not_of(u'\\') == std::u16string::npos) return ERROR_ACCESS_DENIED;  // a root itself
    return RegDeleteTreeW(root, sub.c_str());
  });
}

LONG list_subkeys(std::u16string_view key_path, std::vector<std::u16string>* names) {
  return guarded([&]() -> LONG {
    OpenKey key;
    if (LONG e = key.open(key_path, KEY_ENUMERATE_SUB_KEYS)) return e;
    names->clear();
    WCHAR buf[256];
    for (DWORD i = 0;; ++i) {
      DWORD n = 256;
      LONG e = RegEnumKeyExW(key.get(), i, buf, &n, nullptr, nullptr, nullptr, nullptr);
      if (e == ERROR_NO_MORE_ITEMS) return ERROR_SUCCESS;
      if (e) return e;
      names->emplace_back(buf, n);
    }
  });
}

LONG list_values(std::u16string_view key_path, std::vector<std::u16string>* names) {
  return guarded([&]() -> LONG {
    OpenKey key;
    if (LONG e = key.open(key_path, KEY_QUERY_VALUE)) return e;
    names->clear();
    std::vector<WCHAR> buf(16384);
    for (DWORD i = 0;; ++i) {
      DWORD n = static_cast<DWORD>(buf.size());
      LONG e = RegEnumValueW(key.get(), i, buf.data(), &n, nullptr, nullptr, nullptr, nullptr);
      if (e == ERROR_NO_MORE_ITEMS) return ERROR_SUCCESS;
      if (e) return e;
      names->emplace_back(buf.data(), n);
    }
  });
}

}  // namespace xq::reg
