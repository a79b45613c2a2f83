// A plain C++ view of the registry for code that is not Windows code (the Qt
// settings panel's QSettings format, tools). Same store as the Reg* functions.
//
// Key paths name a root and a subkey: "HKEY_CURRENT_USER\Software\Sevrin"
// (or HKCU, HKEY_LOCAL_MACHINE / HKLM, HKEY_CLASSES_ROOT / HKCR), case-insensitive.
// Functions return Win32 error codes: ERROR_SUCCESS, ERROR_FILE_NOT_FOUND for a
// missing key or value, ERROR_BAD_PATHNAME for a path without a known root.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/registry.h"

namespace xq::reg {

struct Value {
  DWORD type = REG_NONE;
  std::vector<uint8_t> data;  // exactly as stored; strings are UTF-16LE bytes

  XQ_CPP_API static Value dword(DWORD v);
  // REG_SZ with its terminator, as Windows programs write strings.
  XQ_CPP_API static Value string(std::u16string_view s);
  // The DWORD of a 4-byte REG_DWORD; nothing for other types or sizes.
  XQ_CPP_API std::optional<DWORD> as_dword() const;
  // The text of a REG_SZ or REG_EXPAND_SZ, without trailing terminators.
  XQ_CPP_API std::optional<std::u16string> as_string() const;
};

XQ_CPP_API LONG read_value(std::u16string_view key_path, std::u16string_view name, Value* value);
// Makes the key (and its parents) when missing.
XQ_CPP_API LONG write_value(std::u16string_view key_path, std::u16string_view name, const Value& value);
XQ_CPP_API LONG delete_value(std::u16string_view key_path, std::u16string_view name);
// Deletes the key and everything below it.
XQ_CPP_API LONG delete_key(std::u16string_view key_path);
// Names of subkeys (registry order) and of values (creation order; the default value is "").
XQ_CPP_API LONG list_subkeys(std::u16string_view key_path, std::vector<std::u16string>* names);
XQ_CPP_API LONG list_values(std::u16string_view key_path, std::vector<std::u16string>* names);

}  // namespace xq::reg
