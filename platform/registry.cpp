// Registry functions over the hive store.
//
// A key handle is an entry of the process's handle table naming (hive, key id)
// with the access it was opened with; every call re-reads the hive when another
// process changed it, so handles always see the current state.
#include "platform/registry.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "platform/fileapi.h"
#include "platform/internal/hive_store.h"
#include "platform/internal/hive_watch.h"
#include "platform/internal/object.h"
#include "platform/internal/wide.h"
#include "platform/process.h"

using xq::hive::HiveId;
using xq::hive::Key;
using xq::hive::Store;
using xq::hive::Tree;
using xq::hive::Value;

namespace {

// Object behind an opened key handle. It stores the key's id, not a Key pointer, so it stays valid
// when the key is deleted; the next call then finds no such id and returns ERROR_KEY_DELETED. The
// three const fields never change after construction, so threads may read them without a lock.
class KeyObject : public xq::k::Object {
 public:
  KeyObject(HiveId hive, uint64_t id, REGSAM access)
      : Object(xq::k::ObjType::Other), hive(hive), id(id), access(access) {}
  // The order matters: `closed` is set before the waiters are counted, while
  // RegNotifyChangeKeyValue raises `sync_waiters` before it waits. A waiter missed by the count
  // therefore starts waiting with the flag already true, and one that was counted gets the
  // wake-up.
  void on_handle_closed() override {
    closed.store(true);
    xq::hive::close_watches(this);
    if (sync_waiters.load() > 0) xq::hive::wake_change_waiters();
  }

  const HiveId hive;
  const uint64_t id;
  const REGSAM access;
  std::atomic<bool> closed{false};
  // Number of threads inside a synchronous RegNotifyChangeKeyValue on this handle. It lets a close
  // skip the wake-up when nobody waits.
  std::atomic<int> sync_waiters{0};
};

// What resolve() makes of an HKEY. `object` is null for predefined keys; for opened ones the
// shared pointer keeps the KeyObject alive for the whole call, even if another thread closes the
// handle meanwhile, which a blocking notification wait depends on.
struct KeyRef {
  HiveId hive = HiveId::User;
  uint64_t id = 0;
  REGSAM access = 0;
  bool predefined = false;
  std::shared_ptr<KeyObject> object;
};

// Predefined handles are 32-bit constants with the top bit set, sign-extended to 64 bits:
// 0x80000001 becomes 0xFFFFFFFF80000001. is_predefined() takes the 256 values from this base, so
// the whole range counts as predefined even though resolve() accepts just three of them.
constexpr uint64_t kPredefinedBase = 0xFFFFFFFF80000000ull;

bool is_predefined(HKEY h) {
  uint64_t v = reinterpret_cast<uintptr_t>(h);
  return v >= kPredefinedBase && v <= kPredefinedBase + 0xFF;
}

// The try block sits in this plain function so that it is not repeated for each lambda type;
// guarded() passes the lambda's address through `arg`. The callback runs before guarded() returns,
// so a lambda that captures locals by reference is fine.
DWORD guard_errors(DWORD (*fn)(void*), void* arg) {
  try {
    return fn(arg);
  } catch (const std::bad_alloc&) {
    return ERROR_NOT_ENOUGH_MEMORY;
  } catch (...) {
    return ERROR_GEN_FAILURE;
  }
}

// Runs a lambda, turning any exception into an error code (no exception crosses the API).
template <class F>
LSTATUS guarded(F&& fn) {
  return static_cast<LSTATUS>(guard_errors([](void* p) -> DWORD { return (*static_cast<F*>(p))(); }, &fn));
}

// HKEY_CLASSES_ROOT is HKLM\SOFTWARE\Classes, made when missing.
DWORD classes_root_id(uint64_t* id) {
  // Two steps: a read that succeeds when the key is there, then a write to create it. An id of 0
  // means "not found" in both.
  Store& store = Store::get(HiveId::Machine);
  auto find = [&](const Tree& t) -> uint64_t {
    const Key* software = t.root()->find_subkey(u"SOFTWARE");
    const Key* classes = software ? software->find_subkey(u"Classes") : nullptr;
    return classes ? classes->id : 0;
  };
  DWORD e = store.read([&](const Tree& t) -> DWORD {
    *id = find(t);
    return ERROR_SUCCESS;
  });
  if (e != ERROR_SUCCESS || *id != 0) return e;
  // The search is repeated under the write lock because another thread or process may have made
  // the key after the read above. In that case `changed` is left alone and the existing id is
  // returned.
  return store.write([&](Tree& t, uint64_t gen, bool* changed) -> DWORD {
    *id = find(t);
    if (*id) return ERROR_SUCCESS;
    uint64_t now = xq::hive::filetime_now();
    Key* software = t.root()->find_subkey(u"SOFTWARE");
    if (!software) {
      // add_subkey returns null when it does not take the new key, so the loop tries again with a
      // fresh id until one is accepted.
      while (!(software = t.add_subkey(t.root(), u"SOFTWARE", xq::hive::new_key_id(), now, gen))) {
      }
      t.root()->name_gen = gen;
    }
    Key* classes;
    while (!(classes = t.add_subkey(software, u"Classes", xq::hive::new_key_id(), now, gen))) {
    }
    software->name_gen = gen;
    *id = classes->id;
    *changed = true;
    return ERROR_SUCCESS;
  });
}

// Turns a handle into hive, key id and granted access; nearly every registry call starts here.
// Predefined keys carry KEY_ALL_ACCESS. Resolving HKEY_CLASSES_ROOT can itself read and write the
// machine hive, so callers resolve first and enter Store::read or Store::write afterwards.
DWORD resolve(HKEY h, KeyRef* out) {
  if (!h) return ERROR_INVALID_HANDLE;
  if (is_predefined(h)) {
    out->predefined = true;
    out->access = KEY_ALL_ACCESS;
    if (h == HKEY_CURRENT_USER) {
      out->hive = HiveId::User;
      out->id = xq::hive::kRootId;
      return ERROR_SUCCESS;
    }
    if (h == HKEY_LOCAL_MACHINE) {
      out->hive = HiveId::Machine;
      out->id = xq::hive::kRootId;
      return ERROR_SUCCESS;
    }
    if (h == HKEY_CLASSES_ROOT) {
      out->hive = HiveId::Machine;
      return classes_root_id(&out->id);
    }
    return ERROR_INVALID_HANDLE;  // HKEY_USERS, HKEY_CURRENT_CONFIG, ...: not part of this machine
  }
  // The typed lookup rejects handles of other kinds, such as events, in the same way as unknown
  // ones.
  std::shared_ptr<KeyObject> obj = xq::k::lookup_as<KeyObject>(h);
  if (!obj) return ERROR_INVALID_HANDLE;
  out->hive = obj->hive;
  out->id = obj->id;
  out->access = obj->access;
  out->object = std::move(obj);
  return ERROR_SUCCESS;
}

// Turns the access a caller asks for into the specific rights that later calls test. The WOW64
// view bits are dropped, since there is one view of the hive. Generic bits stay set next to the
// rights they stand for: GENERIC_READ yields GENERIC_READ | KEY_READ.
REGSAM map_access(REGSAM sam) {
  REGSAM a = sam & ~static_cast<REGSAM>(KEY_WOW64_RES);
  if (a & MAXIMUM_ALLOWED) a |= KEY_ALL_ACCESS;
  if (a & GENERIC_READ) a |= KEY_READ;
  if (a & GENERIC_WRITE) a |= KEY_WRITE;
  if (a & GENERIC_EXECUTE) a |= KEY_EXECUTE;
  if (a & GENERIC_ALL) a |= KEY_ALL_ACCESS;
  return a;
}

// Asking for the 32-bit and the 64-bit view together is an error; either one alone is accepted.
bool bad_wow64(REGSAM sam) { return (sam & KEY_WOW64_RES) == KEY_WOW64_RES; }

// Test switch (XQ_REG_MACHINE_DENIED_VAR): the machine hive refuses every
// change, and every handle asked for with a right to change, as Windows
// answers a user without administrator rights.
bool machine_denied(HiveId hive) {
  // The variable is read on each call, so a change takes effect for handles that are already open.
  // Unset, empty and "0" leave the hive writable; any other text, such as "1", denies changes.
  if (hive != HiveId::Machine) return false;
  const char* v = std::getenv(XQ_REG_MACHINE_DENIED_VAR);
  return v && *v && std::strcmp(v, "0") != 0;
}

// Rights that machine_denied() refuses at open time. They are compared with the result of
// map_access(), so GENERIC_WRITE, GENERIC_ALL and MAXIMUM_ALLOWED are caught as well.
constexpr REGSAM kChangeRights = KEY_SET_VALUE | KEY_CREATE_SUB_KEY | KEY_CREATE_LINK | DELETE | WRITE_DAC | WRITE_OWNER;

// Splits a subkey path into its names. A leading backslash is a bad path; empty names are skipped.
DWORD split_path(std::u16string_view path, std::vector<std::u16string_view>* parts) {
  // The names are views into `path`, so the caller's string must outlive `parts`. "A\\B\" and
  // "A\B" both give {A, B}, while "\A" is refused. An empty path gives no parts, which callers
  // take to mean the key itself.
  parts->clear();
  if (!path.empty() && path[0] == u'\\') return ERROR_BAD_PATHNAME;
  while (!path.empty()) {
    size_t sep = path.find(u'\\');
    std::u16string_view name = path.substr(0, sep);
    if (name.size() > xq::hive::kMaxKeyNameChars) return ERROR_INVALID_PARAMETER;
    if (!name.empty()) parts->push_back(name);
    if (sep == std::u16string_view::npos) break;
    path.remove_prefix(sep + 1);
  }
  return ERROR_SUCCESS;
}

// Walks down from `key` as far as the names exist; returns the deepest key reached.
Key* walk(Key* key, const std::vector<std::u16string_view>& parts, size_t* matched) {
  size_t i = 0;
  for (; i < parts.size(); ++i) {
    Key* next = key->find_subkey(parts[i]);
    if (!next) break;
    key = next;
  }
  *matched = i;
  return key;
}

// `out` is written only on success, so a caller that has cleared its result beforehand hands back
// null on failure.
DWORD new_handle(HiveId hive, uint64_t id, REGSAM access, PHKEY out) {
  HANDLE h = xq::k::insert_handle(std::make_shared<KeyObject>(hive, id, access));
  if (!h) return ERROR_TOO_MANY_OPEN_FILES;
  *out = static_cast<HKEY>(h);
  return ERROR_SUCCESS;
}

// Stamps a key after a change. `names` means its list of subkeys changed, `values` that its values
// did; each records the write's generation separately so that the two kinds of change can be told
// apart. Call it inside Store::write with the generation that write was given.
void touch(Key* key, uint64_t gen, bool names, bool values) {
  key->last_write = xq::hive::filetime_now();
  if (names) key->name_gen = gen;
  if (values) key->value_gen = gen;
}

std::u16string_view name_view(LPCWSTR name) { return xq::k::wview(name); }

bool is_string_type(DWORD type) { return type == REG_SZ || type == REG_EXPAND_SZ || type == REG_MULTI_SZ; }

// ANSI (UTF-8 here) <-> UTF-16LE bytes of string data.
std::vector<uint8_t> ansi_to_wide_bytes(const BYTE* data, DWORD size) {
  // The view is built with an explicit size, so embedded zeros and terminators survive the
  // conversion, as multi-strings need. Each unit is stored low byte first: "A" (41) becomes 41 00.
  std::u16string w = xq::k::utf8_to_u16(std::string_view(reinterpret_cast<const char*>(data), size));
  std::vector<uint8_t> out(w.size() * 2);
  for (size_t i = 0; i < w.size(); ++i) {
    out[2 * i] = static_cast<uint8_t>(w[i] & 0xFF);
    out[2 * i + 1] = static_cast<uint8_t>(w[i] >> 8);
  }
  return out;
}

std::string wide_bytes_to_ansi(const std::vector<uint8_t>& data) {
  // Works on whole units, so an odd last byte is left out: 5 bytes give 2 units. Zero units are
  // converted like any others, so terminators count in the result's size.
  std::u16string w(data.size() / 2, u'\0');
  for (size_t i = 0; i < w.size(); ++i) w[i] = static_cast<char16_t>(data[2 * i] | (data[2 * i + 1] << 8));
  return xq::k::u16_to_utf8(w);
}

// UTF-16 copy of an ANSI argument for the W functions. It keeps null apart from an empty string,
// because some callees reject null but accept "". The pointer from get() is good only while this
// object lives and `text` is unchanged.
struct A2W {
  explicit A2W(LPCSTR s) : null(s == nullptr) {
    if (s) text = xq::k::utf8_to_u16(s);
  }
  LPCWSTR get() const { return null ? nullptr : text.c_str(); }
  bool null;
  std::u16string text;
};

// Runs fn(const Key*) on the open key under the hive's read lock, once the
// handle proves to carry `access`.
template <class F>
DWORD read_key(HKEY hKey, REGSAM access, F&& fn) {
  KeyRef k;
  if (DWORD e = resolve(hKey, &k)) return e;
  // Passes when any of the requested bits is granted, so callers here ask for a single right. The
  // key is then looked up by id under the lock, and `fn` must not keep its Key pointer after it
  // returns.
  if (!(k.access & access)) return ERROR_ACCESS_DENIED;
  return Store::get(k.hive).read([&](const Tree& t) -> DWORD {
    const Key* key = t.find(k.id);
    return key ? fn(key) : ERROR_KEY_DELETED;
  });
}

// Changes the open key's values with fn(Tree&, Key*); a success counts as a
// change of the key's values for its watchers.
template <class F>
DWORD change_values(HKEY hKey, F&& fn) {
  KeyRef k;
  if (DWORD e = resolve(hKey, &k)) return e;
  // Checked on every change, not just at open time, because predefined handles never pass through
  // an open and a handle may have been opened before the denial was switched on.
  if (machine_denied(k.hive)) return ERROR_ACCESS_DENIED;
  if (!(k.access & KEY_SET_VALUE)) return ERROR_ACCESS_DENIED;
  return Store::get(k.hive).write([&](Tree& t, uint64_t gen, bool* changed) -> DWORD {
    Key* key = t.find(k.id);
    if (!key) return ERROR_KEY_DELETED;
    // An error from `fn` leaves before touch(), so the time stamp, the generation and `changed`
    // stay as they were. `fn` should therefore fail before it alters anything.
    if (DWORD e = fn(t, key)) return e;
    touch(key, gen, false, true);
    *changed = true;
    return ERROR_SUCCESS;
  });
}

// Reads a value's type and bytes (for the A form and RegGetValue).
DWORD query_raw(HKEY hKey, std::u16string_view name, DWORD* type, std::vector<uint8_t>* data) {
  // Copies the data out while the lock is held, so that callers can convert or expand it at
  // leisure afterwards.
  return read_key(hKey, KEY_QUERY_VALUE, [&](const Key* key) -> DWORD {
    const Value* v = key->find_value(name);
    if (!v) return ERROR_FILE_NOT_FOUND;
    *type = v->type;
    *data = v->data;
    return ERROR_SUCCESS;
  });
}

// Copies bytes out by the RegQueryValueEx rules: size query, ERROR_MORE_DATA with the size needed.
DWORD copy_out(const uint8_t* src, size_t size, LPBYTE data, LPDWORD cb) {
  // With no size pointer there is nothing to report, and callers have already refused data without
  // a size. With a 4-byte buffer and a 10-byte value, *cb becomes 10, the buffer is left untouched
  // and ERROR_MORE_DATA is returned; a null `data` gives 10 and success.
  if (!cb) return ERROR_SUCCESS;
  if (data) {
    if (*cb < size) {
      *cb = static_cast<DWORD>(size);
      return ERROR_MORE_DATA;
    }
    // An empty vector may have a null data pointer, which memcpy must not be given even for zero
    // bytes.
    if (size) std::memcpy(data, src, size);
  }
  *cb = static_cast<DWORD>(size);
  return ERROR_SUCCESS;
}

DWORD delete_key(HKEY hKey, LPCWSTR lpSubKey, REGSAM sam) {
  if (!lpSubKey || bad_wow64(sam)) return ERROR_INVALID_PARAMETER;
  KeyRef k;
  if (DWORD e = resolve(hKey, &k)) return e;
  if (machine_denied(k.hive)) return ERROR_ACCESS_DENIED;
  std::vector<std::u16string_view> parts;
  if (DWORD e = split_path(name_view(lpSubKey), &parts)) return e;
  // An empty path means the open key itself. That needs DELETE on the handle and is never allowed
  // for a predefined key. For a named subkey, the handle's own access is not consulted.
  if (parts.empty() && (k.predefined || !(k.access & DELETE))) return ERROR_ACCESS_DENIED;
  return Store::get(k.hive).write([&](Tree& t, uint64_t gen, bool* changed) -> DWORD {
    Key* base = t.find(k.id);
    if (!base) return ERROR_KEY_DELETED;
    size_t matched;
    Key* target = walk(base, parts, &matched);
    if (matched < parts.size()) return ERROR_FILE_NOT_FOUND;
    // Refuses a hive's root, which has no parent, and a key that still has subkeys; delete_tree()
    // is the call that removes those.
    if (!target->parent || !target->subkeys.empty()) return ERROR_ACCESS_DENIED;
    // The parent is fetched first because `target` must not be used once remove_subkey has run.
    // The change is recorded on the parent, whose list of names became shorter.
    Key* parent = target->parent;
    t.remove_subkey(parent, target);
    touch(parent, gen, true, false);
    *changed = true;
    return ERROR_SUCCESS;
  });
}

// Two modes: with an empty path the open key stays and just its subkeys and values go; with a path
// the named key is removed along with everything below it.
DWORD delete_tree(HKEY hKey, LPCWSTR lpSubKey) {
  KeyRef k;
  if (DWORD e = resolve(hKey, &k)) return e;
  if (machine_denied(k.hive)) return ERROR_ACCESS_DENIED;
  std::vector<std::u16string_view> parts;
  if (DWORD e = split_path(name_view(lpSubKey), &parts)) return e;
  if (parts.empty()) {
    // The key's contents: it must be open for enumerating and querying (and setting, when it has values).
    if ((k.access & (KEY_ENUMERATE_SUB_KEYS | KEY_QUERY_VALUE)) != (KEY_ENUMERATE_SUB_KEYS | KEY_QUERY_VALUE))
      return ERROR_ACCESS_DENIED;
    return Store::get(k.hive).write([&](Tree& t, uint64_t gen, bool* changed) -> DWORD {
      Key* key = t.find(k.id);
      if (!key) return ERROR_KEY_DELETED;
      // Whether KEY_SET_VALUE is needed depends on the key having values now, so this is tested
      // under the write lock, before anything is removed.
      if (!key->values.empty() && !(k.access & KEY_SET_VALUE)) return ERROR_ACCESS_DENIED;
      // Noted before the removal, since both lists are empty afterwards. A key that was already
      // empty is neither stamped nor reported as changed.
      bool names = !key->subkeys.empty(), values = !key->values.empty();
      while (!key->subkeys.empty()) t.remove_subkey(key, key->subkeys.back().get());
      t.clear_values(key);
      if (names || values) {
        touch(key, gen, names, values);
        *changed = true;
      }
      return ERROR_SUCCESS;
    });
  }
  return Store::get(k.hive).write([&](Tree& t, uint64_t gen, bool* changed) -> DWORD {
    Key* base = t.find(k.id);
    if (!base) return ERROR_KEY_DELETED;
    size_t matched;
    Key* target = walk(base, parts, &matched);
    if (matched < parts.size()) return ERROR_FILE_NOT_FOUND;
    // `parts` is not empty here, so the target lies at least one level below `base` and has a
    // parent.
    Key* parent = target->parent;
    t.remove_subkey(parent, target);
    touch(parent, gen, true, false);
    *changed = true;
    return ERROR_SUCCESS;
  });
}

// REG_EXPAND_SZ expansion for RegGetValue: %NAME% from the environment, unknown names kept.
std::u16string expand_env(std::u16string_view s) {
  std::u16string out;
  size_t i = 0;
  while (i < s.size()) {
    // A percent sign opens a name only if another one follows with text between them. "100%" is
    // therefore copied as it is, and in "%%PATH%" the first sign is copied and "%PATH%" is then
    // expanded.
    size_t end = s[i] == u'%' ? s.find(u'%', i + 1) : std::u16string_view::npos;
    if (end == std::u16string_view::npos || end == i + 1) {
      out.push_back(s[i++]);
      continue;
    }
    std::u16string_view name = s.substr(i + 1, end - i - 1);
    const char* v = std::getenv(xq::k::u16_to_utf8(name).c_str());
    if (v) {
      out += xq::k::utf8_to_u16(v);
    } else {
      // An unknown name is copied with both of its percent signs, and scanning goes on after the
      // closing one. Inserted values are not scanned again, because `i` moves through the input
      // only.
      out += s.substr(i, end - i + 1);
    }
    i = end + 1;
  }
  return out;
}

DWORD rrf_bit(DWORD type) {
  switch (type) {
    case REG_NONE: return RRF_RT_REG_NONE;
    case REG_SZ: return RRF_RT_REG_SZ;
    case REG_EXPAND_SZ: return RRF_RT_REG_EXPAND_SZ;
    case REG_BINARY: return RRF_RT_REG_BINARY;
    case REG_DWORD: return RRF_RT_REG_DWORD;
    case REG_MULTI_SZ: return RRF_RT_REG_MULTI_SZ;
    case REG_QWORD: return RRF_RT_REG_QWORD;
    // A type without a bit of its own passes the filter in get_value() only when the caller asked
    // for RRF_RT_ANY.
    default: return 0;
  }
}

DWORD get_value(HKEY hkey, LPCWSTR lpSubKey, LPCWSTR lpValue, DWORD dwFlags, LPDWORD pdwType, PVOID pvData,
                LPDWORD pcbData) {
  // The type filter is mandatory; flags with no type bit at all are refused.
  DWORD restrict = dwFlags & RRF_RT_ANY;
  if (restrict == 0 || (pvData && !pcbData)) return ERROR_INVALID_PARAMETER;
  // Asking for REG_EXPAND_SZ data only makes sense unexpanded.
  if (restrict != RRF_RT_ANY && (restrict & RRF_RT_REG_EXPAND_SZ) && !(dwFlags & RRF_NOEXPAND))
    return ERROR_INVALID_PARAMETER;
  if ((dwFlags & RRF_WOW64_MASK) == RRF_WOW64_MASK) return ERROR_INVALID_PARAMETER;
  HKEY key = hkey;
  // Set only when a subkey is opened here, so the caller's own handle is never closed below.
  HKEY opened = nullptr;
  if (lpSubKey && *lpSubKey) {
    REGSAM wow = (dwFlags & RRF_SUBKEY_WOW6464KEY) ? KEY_WOW64_64KEY
                 : (dwFlags & RRF_SUBKEY_WOW6432KEY) ? KEY_WOW64_32KEY : 0;
    if (LSTATUS e = RegOpenKeyExW(hkey, lpSubKey, 0, KEY_QUERY_VALUE | wow, &opened)) return e;
    key = opened;
  }
  DWORD type = 0;
  std::vector<uint8_t> data;
  DWORD e = query_raw(key, name_view(lpValue), &type, &data);
  // Closed before the query's result is looked at, so a missing value does not leave the handle
  // open. The data has already been copied.
  if (opened) RegCloseKey(opened);
  if (e != ERROR_SUCCESS) return e;

  // Expansion turns the value into REG_SZ before the type filter runs, so a caller asking for
  // RRF_RT_REG_SZ also gets REG_EXPAND_SZ values. Terminators are stripped first, and the string
  // step below puts one back.
  if (type == REG_EXPAND_SZ && !(dwFlags & RRF_NOEXPAND)) {
    std::u16string s(data.size() / 2, u'\0');
    for (size_t i = 0; i < s.size(); ++i) s[i] = static_cast<char16_t>(data[2 * i] | (data[2 * i + 1] << 8));
    while (!s.empty() && s.back() == u'\0') s.pop_back();
    s = expand_env(s);
    data.assign(reinterpret_cast<const uint8_t*>(s.data()), reinterpret_cast<const uint8_t*>(s.data() + s.size()));
    type = REG_SZ;
  }
  DWORD bit = rrf_bit(type);
  bool allowed = restrict == RRF_RT_ANY || (bit & restrict);
  if (!allowed) return ERROR_UNSUPPORTED_TYPE;
  // The registry stores whatever size it was given, so a number's size is checked here: a
  // REG_DWORD with 3 bytes ends in ERROR_DATATYPE_MISMATCH.
  if ((type == REG_DWORD && data.size() != 4) || (type == REG_QWORD && data.size() != 8))
    return ERROR_DATATYPE_MISMATCH;
  // RRF_RT_DWORD and RRF_RT_QWORD also admit REG_BINARY, provided the data has the number's exact
  // size.
  if (type == REG_BINARY && restrict == RRF_RT_DWORD && data.size() != 4) return ERROR_DATATYPE_MISMATCH;
  if (type == REG_BINARY && restrict == RRF_RT_QWORD && data.size() != 8) return ERROR_DATATYPE_MISMATCH;
  if (is_string_type(type)) {
    // Strings come back terminated (a multi-string with its final empty string).
    if (data.size() % 2) data.push_back(0);
    size_t units = data.size() / 2;
    auto unit = [&](size_t i) { return data[2 * i] | (data[2 * i + 1] << 8); };
    // Counts the zero units already at the end and adds what is missing. A multi-string "a",0 has
    // one of the two it needs, so it grows from 4 to 6 bytes; a REG_SZ that is already terminated
    // does not grow.
    size_t need = type == REG_MULTI_SZ ? 2 : 1;
    size_t have = 0;
    while (have < need && have < units && unit(units - 1 - have) == 0) ++have;
    if (type == REG_MULTI_SZ && units == 1 && have == 1) need = 1;  // an empty multi-string
    data.resize(data.size() + 2 * (need - have), 0);
  }
  // Written before the copy, so the type is also known after a size query or ERROR_MORE_DATA.
  if (pdwType) *pdwType = type;
  return copy_out(data.data(), data.size(), static_cast<LPBYTE>(pvData), pcbData);
}

}  // namespace

// Handles -----------------------------------------------------------------------

XQ_API LSTATUS WINAPI RegCloseKey(HKEY hKey) {
  if (!hKey) return ERROR_INVALID_HANDLE;
  // Closing a predefined key succeeds and does nothing. RegOpenKeyExW can hand such a handle back
  // as its result, so callers may close whatever they were given.
  if (is_predefined(hKey)) return ERROR_SUCCESS;
  // The type is checked before the removal so that a handle of another kind passed by mistake
  // stays in the table.
  if (!xq::k::lookup_as<KeyObject>(hKey)) return ERROR_INVALID_HANDLE;
  std::shared_ptr<xq::k::Object> object = xq::k::remove_handle(hKey);
  // The handle may have been closed by another thread since the lookup; this call then reports it
  // as invalid and does not run the close handler.
  if (!object) return ERROR_INVALID_HANDLE;
  object->on_handle_closed();
  return ERROR_SUCCESS;
}

XQ_API LSTATUS WINAPI RegFlushKey(HKEY hKey) {
  return guarded([&]() -> DWORD {
    KeyRef k;
    return resolve(hKey, &k);  // every change is on disk when its call returns
  });
}

XQ_API LSTATUS WINAPI RegOpenKeyExW(HKEY hKey, LPCWSTR lpSubKey, DWORD ulOptions, REGSAM samDesired,
                                    PHKEY phkResult) {
  return guarded([&]() -> DWORD {
    if (!phkResult) return ERROR_INVALID_PARAMETER;
    *phkResult = nullptr;
    (void)ulOptions;  // reserved (REG_OPTION_OPEN_LINK aside, and there are no links here)
    if (bad_wow64(samDesired)) return ERROR_INVALID_PARAMETER;
    KeyRef k;
    if (DWORD e = resolve(hKey, &k)) return e;
    // Tested on the mapped access, so a read-only open of the machine hive still works while
    // changes are denied.
    if (machine_denied(k.hive) && (map_access(samDesired) & kChangeRights)) return ERROR_ACCESS_DENIED;
    std::vector<std::u16string_view> parts;
    if (DWORD e = split_path(name_view(lpSubKey), &parts)) return e;
    // Nothing new is made for a predefined key with an empty path. An opened key with an empty
    // path does get a second, independent handle with the access asked for now.
    if (parts.empty() && k.predefined) {
      *phkResult = hKey;
      return ERROR_SUCCESS;
    }
    uint64_t id = 0;
    DWORD e = Store::get(k.hive).read([&](const Tree& t) -> DWORD {
      Key* base = t.find(k.id);
      if (!base) return ERROR_KEY_DELETED;
      size_t matched;
      Key* target = walk(base, parts, &matched);
      if (matched < parts.size()) return ERROR_FILE_NOT_FOUND;
      // Only the id leaves the lock; the Key pointer may be stale once the read ends. If the key
      // is deleted before the handle is used, that later call reports ERROR_KEY_DELETED.
      id = target->id;
      return ERROR_SUCCESS;
    });
    if (e != ERROR_SUCCESS) return e;
    return new_handle(k.hive, id, map_access(samDesired), phkResult);
  });
}

XQ_API LSTATUS WINAPI RegOpenKeyExA(HKEY hKey, LPCSTR lpSubKey, DWORD ulOptions, REGSAM samDesired,
                                    PHKEY phkResult) {
  return guarded([&]() -> DWORD {
    A2W sub(lpSubKey);
    return RegOpenKeyExW(hKey, sub.get(), ulOptions, samDesired, phkResult);
  });
}

XQ_API LSTATUS WINAPI RegCreateKeyExW(HKEY hKey, LPCWSTR lpSubKey, DWORD, LPWSTR, DWORD dwOptions, REGSAM samDesired,
                                      const LPSECURITY_ATTRIBUTES, PHKEY phkResult, LPDWORD lpdwDisposition) {
  return guarded([&]() -> DWORD {
    if (!phkResult || !lpSubKey) return ERROR_INVALID_PARAMETER;
    *phkResult = nullptr;
    constexpr DWORD kKnownOptions = REG_OPTION_VOLATILE | REG_OPTION_CREATE_LINK | REG_OPTION_BACKUP_RESTORE |
                                    REG_OPTION_OPEN_LINK | REG_OPTION_DONT_VIRTUALIZE;
    // Unknown option bits are refused. Of the known ones, REG_OPTION_CREATE_LINK is turned down
    // next and the others have no effect on the key made here.
    if ((dwOptions & ~kKnownOptions) || bad_wow64(samDesired)) return ERROR_INVALID_PARAMETER;
    if (dwOptions & REG_OPTION_CREATE_LINK) return ERROR_NOT_SUPPORTED;
    KeyRef k;
    if (DWORD e = resolve(hKey, &k)) return e;
    if (machine_denied(k.hive) && (map_access(samDesired) & kChangeRights)) return ERROR_ACCESS_DENIED;
    std::vector<std::u16string_view> parts;
    if (DWORD e = split_path(name_view(lpSubKey), &parts)) return e;

    uint64_t id = 0;
    bool exists = false;
    Store& store = Store::get(k.hive);
    // Looks for the key under the read lock first, so that opening an existing one needs no write
    // and still works on a machine hive that denies changes.
    DWORD e = store.read([&](const Tree& t) -> DWORD {
      Key* base = t.find(k.id);
      if (!base) return ERROR_KEY_DELETED;
      size_t matched;
      Key* target = walk(base, parts, &matched);
      exists = matched == parts.size();
      id = target->id;
      return ERROR_SUCCESS;
    });
    if (e != ERROR_SUCCESS) return e;
    DWORD disposition = REG_OPENED_EXISTING_KEY;
    // Even a request for read-only access fails here if the key would have to be created.
    if (!exists && machine_denied(k.hive)) return ERROR_ACCESS_DENIED;
    if (!exists) {
      e = store.write([&](Tree& t, uint64_t gen, bool* changed) -> DWORD {
        Key* base = t.find(k.id);
        if (!base) return ERROR_KEY_DELETED;
        size_t matched;
        // Walked again because the tree may have changed since the read. If someone else has made
        // the whole path by now, nothing is added and the disposition remains
        // REG_OPENED_EXISTING_KEY.
        Key* key = walk(base, parts, &matched);
        // The depth limit is tested for the full path before the first key is added, so a path
        // that is too deep leaves no partial chain. From a key at depth 2 with 3 names of which 1
        // matched, counting goes on from the matched key at depth 3: 3 + 3 - 1 = 5.
        if (matched < parts.size()) {
          // Making a key is checked against the parent key's security
          // descriptor, not against the access hKey was opened with; here every
          // key belongs to the machine's one user.
          if (key->depth() + parts.size() - matched > xq::hive::kMaxDepth) return ERROR_INVALID_PARAMETER;
          uint64_t now = xq::hive::filetime_now();
          // Each missing level is added under the previous one and its parent is stamped. For
          // "A\B\C" with A present, A is stamped for B and B for C.
          for (size_t i = matched; i < parts.size(); ++i) {
            Key* sub;
            while (!(sub = t.add_subkey(key, std::u16string(parts[i]), xq::hive::new_key_id(), now, gen))) {
            }
            touch(key, gen, true, false);
            key = sub;
          }
          disposition = REG_CREATED_NEW_KEY;
          *changed = true;
        }
        id = key->id;
        return ERROR_SUCCESS;
      });
      if (e != ERROR_SUCCESS) return e;
    }
    if (DWORD h = new_handle(k.hive, id, map_access(samDesired), phkResult)) return h;
    if (lpdwDisposition) *lpdwDisposition = disposition;
    return ERROR_SUCCESS;
  });
}

XQ_API LSTATUS WINAPI RegCreateKeyExA(HKEY hKey, LPCSTR lpSubKey, DWORD Reserved, LPSTR lpClass, DWORD dwOptions,
                                      REGSAM samDesired, const LPSECURITY_ATTRIBUTES lpSecurityAttributes,
                                      PHKEY phkResult, LPDWORD lpdwDisposition) {
  return guarded([&]() -> DWORD {
    A2W sub(lpSubKey);
    A2W cls(lpClass);
    return RegCreateKeyExW(hKey, sub.get(), Reserved, const_cast<LPWSTR>(cls.get()), dwOptions, samDesired,
                           lpSecurityAttributes, phkResult, lpdwDisposition);
  });
}

// Values ------------------------------------------------------------------------

XQ_API LSTATUS WINAPI RegQueryValueExW(HKEY hKey, LPCWSTR lpValueName, LPDWORD lpReserved, LPDWORD lpType,
                                       LPBYTE lpData, LPDWORD lpcbData) {
  return guarded([&]() -> DWORD {
    if (lpReserved || (lpData && !lpcbData)) return ERROR_INVALID_PARAMETER;
    return read_key(hKey, KEY_QUERY_VALUE, [&](const Key* key) -> DWORD {
      // The whole lookup and copy run under the read lock, so type, size and bytes belong to the
      // same state of the value.
      const Value* v = key->find_value(name_view(lpValueName));
      if (!v) return ERROR_FILE_NOT_FOUND;
      if (lpType) *lpType = v->type;
      return copy_out(v->data.data(), v->data.size(), lpData, lpcbData);
    });
  });
}

XQ_API LSTATUS WINAPI RegQueryValueExA(HKEY hKey, LPCSTR lpValueName, LPDWORD lpReserved, LPDWORD lpType,
                                       LPBYTE lpData, LPDWORD lpcbData) {
  return guarded([&]() -> DWORD {
    if (lpReserved || (lpData && !lpcbData)) return ERROR_INVALID_PARAMETER;
    A2W name(lpValueName);
    DWORD type = 0;
    std::vector<uint8_t> data;
    // Uses `text` directly, so a null name becomes an empty one.
    if (DWORD e = query_raw(hKey, name.text, &type, &data)) return e;
    if (lpType) *lpType = type;
    if (is_string_type(type)) {
      // Sizes are those of the converted UTF-8 text, not of the stored UTF-16: "ab" with its
      // terminator is 6 bytes in the hive and is reported as 3.
      std::string ansi = wide_bytes_to_ansi(data);
      return copy_out(reinterpret_cast<const uint8_t*>(ansi.data()), ansi.size(), lpData, lpcbData);
    }
    return copy_out(data.data(), data.size(), lpData, lpcbData);
  });
}

XQ_API LSTATUS WINAPI RegGetValueW(HKEY hkey, LPCWSTR lpSubKey, LPCWSTR lpValue, DWORD dwFlags, LPDWORD pdwType,
                                   PVOID pvData, LPDWORD pcbData) {
  // Remembered before the call, because on ERROR_MORE_DATA get_value() replaces *pcbData with the
  // size needed. Clearing by that number would run past the buffer: with 4 bytes offered and 10
  // needed, 4 must be cleared.
  DWORD capacity = pcbData ? *pcbData : 0;
  LSTATUS e = guarded([&]() -> DWORD { return get_value(hkey, lpSubKey, lpValue, dwFlags, pdwType, pvData, pcbData); });
  if (e != ERROR_SUCCESS && (dwFlags & RRF_ZEROONFAILURE) && pvData && capacity) std::memset(pvData, 0, capacity);
  return e;
}

XQ_API LSTATUS WINAPI RegSetValueExW(HKEY hKey, LPCWSTR lpValueName, DWORD, DWORD dwType, const BYTE* lpData,
                                     DWORD cbData) {
  return guarded([&]() -> DWORD {
    std::u16string_view name = name_view(lpValueName);
    if (name.size() > xq::hive::kMaxValueNameChars) return ERROR_INVALID_PARAMETER;
    // Null data is accepted with a size of 0, which stores an empty value. The bytes are kept as
    // passed: neither their size for the type nor a string's terminator is checked here.
    if (!lpData && cbData) return ERROR_NOACCESS;
    return change_values(hKey, [&](Tree& t, Key* key) -> DWORD {
      t.set_value(key, name, dwType, lpData, cbData);
      return ERROR_SUCCESS;
    });
  });
}

XQ_API LSTATUS WINAPI RegSetValueExA(HKEY hKey, LPCSTR lpValueName, DWORD Reserved, DWORD dwType, const BYTE* lpData,
                                     DWORD cbData) {
  return guarded([&]() -> DWORD {
    if (!lpData && cbData) return ERROR_NOACCESS;
    A2W name(lpValueName);
    if (is_string_type(dwType) && lpData) {
      // The converted size replaces cbData: "ab" with its terminator arrives as 3 bytes and is
      // stored as 6. Other types pass through untouched.
      std::vector<uint8_t> wide = ansi_to_wide_bytes(lpData, cbData);
      return RegSetValueExW(hKey, name.get(), Reserved, dwType, wide.data(), static_cast<DWORD>(wide.size()));
    }
    return RegSetValueExW(hKey, name.get(), Reserved, dwType, lpData, cbData);
  });
}

XQ_API LSTATUS WINAPI RegDeleteValueW(HKEY hKey, LPCWSTR lpValueName) {
  return guarded([&]() -> DWORD {
    return change_values(hKey, [&](Tree& t, Key* key) -> DWORD {
      // A missing value returns its error through change_values(), which then records no change,
      // so the key's time stamp stays as it was.
      if (!t.delete_value(key, name_view(lpValueName))) return ERROR_FILE_NOT_FOUND;
      return ERROR_SUCCESS;
    });
  });
}

XQ_API LSTATUS WINAPI RegDeleteValueA(HKEY hKey, LPCSTR lpValueName) {
  return guarded([&]() -> DWORD {
    A2W name(lpValueName);
    return RegDeleteValueW(hKey, name.get());
  });
}

// Keys --------------------------------------------------------------------------

XQ_API LSTATUS WINAPI RegDeleteKeyW(HKEY hKey, LPCWSTR lpSubKey) {
  return guarded([&]() -> DWORD { return delete_key(hKey, lpSubKey, 0); });
}

XQ_API LSTATUS WINAPI RegDeleteKeyA(HKEY hKey, LPCSTR lpSubKey) {
  return guarded([&]() -> DWORD {
    A2W sub(lpSubKey);
    return delete_key(hKey, sub.get(), 0);
  });
}

// `samDesired` is used only to refuse both WOW64 bits at once; it does not choose a view or grant
// any access.
XQ_API LSTATUS WINAPI RegDeleteKeyExW(HKEY hKey, LPCWSTR lpSubKey, REGSAM samDesired, DWORD) {
  return guarded([&]() -> DWORD { return delete_key(hKey, lpSubKey, samDesired); });
}

XQ_API LSTATUS WINAPI RegDeleteTreeW(HKEY hKey, LPCWSTR lpSubKey) {
  return guarded([&]() -> DWORD { return delete_tree(hKey, lpSubKey); });
}

XQ_API LSTATUS WINAPI RegDeleteTreeA(HKEY hKey, LPCSTR lpSubKey) {
  return guarded([&]() -> DWORD {
    A2W sub(lpSubKey);
    return delete_tree(hKey, sub.get());
  });
}

XQ_API LSTATUS WINAPI SHDeleteKeyW(HKEY hkey, LPCWSTR pszSubKey) { return RegDeleteTreeW(hkey, pszSubKey); }

XQ_API LSTATUS WINAPI SHDeleteKeyA(HKEY hkey, LPCSTR pszSubKey) { return RegDeleteTreeA(hkey, pszSubKey); }

// Enumeration -------------------------------------------------------------------

XQ_API LSTATUS WINAPI RegEnumKeyExW(HKEY hKey, DWORD dwIndex, LPWSTR lpName, LPDWORD lpcchName, LPDWORD lpReserved,
                                    LPWSTR lpClass, LPDWORD lpcchClass, PFILETIME lpftLastWriteTime) {
  return guarded([&]() -> DWORD {
    if (!lpName || !lpcchName || lpReserved || (lpClass && !lpcchClass)) return ERROR_INVALID_PARAMETER;
    return read_key(hKey, KEY_ENUMERATE_SUB_KEYS, [&](const Key* key) -> DWORD {
      // The index refers to the list as it is at this call, so keys added or removed between calls
      // can shift the positions. A caller that deletes while enumerating has to allow for that.
      if (dwIndex >= key->subkeys.size()) return ERROR_NO_MORE_ITEMS;
      const Key* sub = key->subkeys[dwIndex].get();
      // The buffer must hold the name and its terminator; on failure nothing is copied.
      if (*lpcchName < sub->name.size() + 1) return ERROR_MORE_DATA;
      if (lpClass && *lpcchClass < 1) return ERROR_MORE_DATA;
      // On input the length includes room for the terminator, on output it does not: "Run" needs 4
      // and returns 3. A caller reusing the variable must set it back to the buffer's size before
      // the next index.
      std::memcpy(lpName, sub->name.data(), sub->name.size() * sizeof(WCHAR));
      lpName[sub->name.size()] = 0;
      *lpcchName = static_cast<DWORD>(sub->name.size());
      // Keys have no class, so an empty string is returned; it still needs room for one character,
      // as checked above.
      if (lpClass) lpClass[0] = 0;
      if (lpcchClass) *lpcchClass = 0;
      if (lpftLastWriteTime) {
        lpftLastWriteTime->dwLowDateTime = static_cast<DWORD>(sub->last_write);
        lpftLastWriteTime->dwHighDateTime = static_cast<DWORD>(sub->last_write >> 32);
      }
      return ERROR_SUCCESS;
    });
  });
}

XQ_API LSTATUS WINAPI RegEnumValueW(HKEY hKey, DWORD dwIndex, LPWSTR lpValueName, LPDWORD lpcchValueName,
                                    LPDWORD lpReserved, LPDWORD lpType, LPBYTE lpData, LPDWORD lpcbData) {
  return guarded([&]() -> DWORD {
    if (!lpValueName || !lpcchValueName || lpReserved || (lpData && !lpcbData)) return ERROR_INVALID_PARAMETER;
    return read_key(hKey, KEY_QUERY_VALUE, [&](const Key* key) -> DWORD {
      if (dwIndex >= key->values.size()) return ERROR_NO_MORE_ITEMS;
      const Value& v = key->values[dwIndex];
      // Tested before anything is written, so a name buffer that is too small leaves all outputs
      // as they were.
      if (*lpcchValueName < v.name.size() + 1) return ERROR_MORE_DATA;
      std::memcpy(lpValueName, v.name.data(), v.name.size() * sizeof(WCHAR));
      lpValueName[v.name.size()] = 0;
      *lpcchValueName = static_cast<DWORD>(v.name.size());
      if (lpType) *lpType = v.type;
      // The name, its length and the type are already written when this reports ERROR_MORE_DATA,
      // so a retry has to reset the name length as well as supply a larger data buffer.
      return copy_out(v.data.data(), v.data.size(), lpData, lpcbData);
    });
  });
}

XQ_API LSTATUS WINAPI RegQueryInfoKeyW(HKEY hKey, LPWSTR lpClass, LPDWORD lpcchClass, LPDWORD lpReserved,
                                       LPDWORD lpcSubKeys, LPDWORD lpcbMaxSubKeyLen, LPDWORD lpcbMaxClassLen,
                                       LPDWORD lpcValues, LPDWORD lpcbMaxValueNameLen, LPDWORD lpcbMaxValueLen,
                                       LPDWORD lpcbSecurityDescriptor, PFILETIME lpftLastWriteTime) {
  return guarded([&]() -> DWORD {
    if (lpReserved || (lpClass && !lpcchClass)) return ERROR_INVALID_PARAMETER;
    return read_key(hKey, KEY_QUERY_VALUE, [&](const Key* key) -> DWORD {
      if (lpClass && *lpcchClass < 1) return ERROR_MORE_DATA;
      if (lpClass) lpClass[0] = 0;  // keys have no class here
      if (lpcchClass) *lpcchClass = 0;
      // Name maxima are in UTF-16 units without the terminator, so a buffer needs one more; the
      // data maximum is in bytes. All three stay 0 for a key without subkeys or values.
      size_t max_sub = 0, max_name = 0, max_data = 0;
      for (const auto& sub : key->subkeys) max_sub = std::max(max_sub, sub->name.size());
      for (const Value& v : key->values) {
        max_name = std::max(max_name, v.name.size());
        max_data = std::max(max_data, v.data.size());
      }
      if (lpcSubKeys) *lpcSubKeys = static_cast<DWORD>(key->subkeys.size());
      if (lpcbMaxSubKeyLen) *lpcbMaxSubKeyLen = static_cast<DWORD>(max_sub);
      if (lpcbMaxClassLen) *lpcbMaxClassLen = 0;
      if (lpcValues) *lpcValues = static_cast<DWORD>(key->values.size());
      if (lpcbMaxValueNameLen) *lpcbMaxValueNameLen = static_cast<DWORD>(max_name);
      if (lpcbMaxValueLen) *lpcbMaxValueLen = static_cast<DWORD>(max_data);
      if (lpcbSecurityDescriptor) *lpcbSecurityDescriptor = static_cast<DWORD>(sizeof(SECURITY_DESCRIPTOR));
      if (lpftLastWriteTime) {
        // The 64-bit time is split into its low and high 32 bits, the two halves of a FILETIME.
        lpftLastWriteTime->dwLowDateTime = static_cast<DWORD>(key->last_write);
        lpftLastWriteTime->dwHighDateTime = static_cast<DWORD>(key->last_write >> 32);
      }
      return ERROR_SUCCESS;
    });
  });
}

// Notification ------------------------------------------------------------------

XQ_API LSTATUS WINAPI RegNotifyChangeKeyValue(HKEY hKey, BOOL bWatchSubtree, DWORD dwNotifyFilter, HANDLE hEvent,
                                              BOOL fAsynchronous) {
  return guarded([&]() -> DWORD {
    KeyRef k;
    if (DWORD e = resolve(hKey, &k)) return e;
    constexpr DWORD kChanges = REG_NOTIFY_CHANGE_NAME | REG_NOTIFY_CHANGE_ATTRIBUTES | REG_NOTIFY_CHANGE_LAST_SET |
                               REG_NOTIFY_CHANGE_SECURITY;
    // Bits outside the legal filter are refused, and so is a filter that names no kind of change,
    // since it could never be met.
    if ((dwNotifyFilter & ~static_cast<DWORD>(REG_LEGAL_CHANGE_FILTER)) || !(dwNotifyFilter & kChanges))
      return ERROR_INVALID_PARAMETER;
    if (fAsynchronous && !hEvent) return ERROR_INVALID_PARAMETER;
    if (!(k.access & KEY_NOTIFY)) return ERROR_ACCESS_DENIED;
    xq::hive::WatchSpec spec;
    // The watch is armed before the event is duplicated or the wait begins; both the asynchronous
    // and the blocking path then use this one `spec`.
    if (DWORD e = xq::hive::arm_watch(k.hive, k.id, bWatchSubtree != FALSE, dwNotifyFilter, &spec)) return e;
    if (fAsynchronous) {
      // Our own reference to the event: the caller may close its handle before the change.
      HANDLE event = nullptr;
      if (!DuplicateHandle(GetCurrentProcess(), hEvent, GetCurrentProcess(), &event, 0, FALSE,
                           DUPLICATE_SAME_ACCESS))
        return ERROR_INVALID_HANDLE;
      std::shared_ptr<xq::k::Object> object = xq::k::lookup_handle(event);
      // DuplicateHandle accepts handles of other kinds too, so the type is checked on the copy,
      // which is closed again if it is not an event.
      if (!object || object->type() != xq::k::ObjType::Event) {
        CloseHandle(event);
        return ERROR_INVALID_HANDLE;
      }
      // Passes the same pointer that on_handle_closed() gives to close_watches(), which ties the
      // watch to this key handle. It is null for a predefined key, which has no object.
      return xq::hive::watch_async(spec, event, k.object.get());
    }
    // A predefined key cannot be closed, so there is no flag to watch and only the awaited change
    // matters.
    if (!k.object) return xq::hive::watch_wait(spec, nullptr);
    // Must come before the wait: a concurrent RegCloseKey wakes waiters only if it sees a count
    // above 0. `k.object` keeps the flag's memory valid until watch_wait returns.
    k.object->sync_waiters.fetch_add(1);
    DWORD e = xq::hive::watch_wait(spec, &k.object->closed);
    k.object->sync_waiters.fetch_sub(1);
    return e;
  });
}
