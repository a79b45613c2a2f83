// The hive tree and its text form.
//
//   xq-registry-hive 1
//   lineage 5f0c9a1e2b3d4c6f
//   generation 42
//   key 0000000000000001 133579283744000000 0 0 ""
//   key 9a3f...  133579283744000000 41 42 "Software\Sevrin"
//   value "sampling_rate" REG_DWORD 4 44ac0000
//   end 2 1
//
// Names are UTF-8 in quotes; a byte below 0x20, 0x7f, '"' and '%' is written
// %XX, an unpaired surrogate %uXXXX, so every name round-trips exactly. Data is
// hex with its byte count ("-" when empty). The end line holds the counts, so a
// cut file is seen as damaged.
#include "platform/internal/hive.h"

#include <time.h>

#include <algorithm>
#include <charconv>
#include <cstdio>

#include "platform/internal/wide.h"

namespace xq::hive {
namespace {

constexpr std::string_view kMagic = "xq-registry-hive 1";

struct TypeName {
  uint32_t type;
  const char* name;
};
constexpr TypeName kTypeNames[] = {
    {0, "REG_NONE"},           {1, "REG_SZ"},
    {2, "REG_EXPAND_SZ"},      {3, "REG_BINARY"},
    {4, "REG_DWORD"},          {5, "REG_DWORD_BIG_ENDIAN"},
    {6, "REG_LINK"},           {7, "REG_MULTI_SZ"},
    {8, "REG_RESOURCE_LIST"},  {9, "REG_FULL_RESOURCE_DESCRIPTOR"},
    {10, "REG_RESOURCE_REQUIREMENTS_LIST"}, {11, "REG_QWORD"},
};

void append_hex_byte(std::string* out, uint8_t b) {
  static const char kDigits[] = "0123456789abcdef";
  out->push_back(kDigits[b >> 4]);
  out->push_back(kDigits[b & 15]);
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

void append_utf8(std::string* out, uint32_t cp) {
  if (cp < 0x80) {
    out->push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out->push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out->push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out->push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out->push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out->push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

void append_quoted(std::string* out, std::u16string_view s) {
  out->push_back('"');
  for (size_t i = 0; i < s.size(); ++i) {
    uint32_t u = s[i];
    if (u >= 0xD800 && u <= 0xDBFF && i + 1 < s.size() && s[i + 1] >= 0xDC00 && s[i + 1] <= 0xDFFF) {
      append_utf8(out, 0x10000 + ((u - 0xD800) << 10) + (s[i + 1] - 0xDC00));
      ++i;
    } else if (u >= 0xD800 && u <= 0xDFFF) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "%%u%04X", static_cast<unsigned>(u));
      *out += buf;
    } else if (u < 0x20 || u == 0x7F || u == '"' || u == '%') {
      out->push_back('%');
      append_hex_byte(out, static_cast<uint8_t>(u));
    } else {
      append_utf8(out, u);
    }
  }
  out->push_back('"');
}

// Decodes a quoted string at the start of `s`; advances `s` past it.
bool take_quoted(std::string_view* s, std::u16string* out) {
  if (s->empty() || (*s)[0] != '"') return false;
  size_t end = s->find('"', 1);
  if (end == std::string_view::npos) return false;
  std::string_view body = s->substr(1, end - 1);
  *s = s->substr(end + 1);
  out->clear();
  std::string pending;
  auto flush = [&]() {
    if (pending.empty()) return true;
    bool ok = true;
    *out += xq::k::utf8_to_u16(pending, &ok);
    pending.clear();
    return ok;
  };
  for (size_t i = 0; i < body.size(); ++i) {
    char c = body[i];
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) return false;
    if (c != '%') {
      pending.push_back(c);
      continue;
    }
    if (i + 1 < body.size() && body[i + 1] == 'u') {
      if (i + 5 >= body.size()) return false;
      int v = 0;
      for (size_t k = 2; k <= 5; ++k) {
        int d = hex_digit(body[i + k]);
        if (d < 0) return false;
        v = v * 16 + d;
      }
      if (v < 0xD800 || v > 0xDFFF || !flush()) return false;
      out->push_back(static_cast<char16_t>(v));
      i += 5;
      continue;
    }
    if (i + 2 >= body.size()) return false;
    int hi = hex_digit(body[i + 1]), lo = hex_digit(body[i + 2]);
    if (hi < 0 || lo < 0) return false;
    pending.push_back(static_cast<char>(hi * 16 + lo));
    i += 2;
  }
  return flush();
}

std::string_view take_token(std::string_view* s) {
  size_t start = s->find_first_not_of(' ');
  if (start == std::string_view::npos) {
    *s = {};
    return {};
  }
  size_t end = s->find(' ', start);
  std::string_view tok = s->substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
  *s = end == std::string_view::npos ? std::string_view() : s->substr(end);
  return tok;
}

void skip_spaces(std::string_view* s) {
  size_t start = s->find_first_not_of(' ');
  *s = start == std::string_view::npos ? std::string_view() : s->substr(start);
}

template <class T>
bool parse_number(std::string_view tok, T* out, int base = 10) {
  if (tok.empty()) return false;
  auto r = std::from_chars(tok.data(), tok.data() + tok.size(), *out, base);
  return r.ec == std::errc() && r.ptr == tok.data() + tok.size();
}

bool parse_type(std::string_view tok, uint32_t* type) {
  for (const TypeName& t : kTypeNames) {
    if (tok == t.name) {
      *type = t.type;
      return true;
    }
  }
  return parse_number(tok, type);
}

void append_type(std::string* out, uint32_t type) {
  for (const TypeName& t : kTypeNames) {
    if (t.type == type) {
      *out += t.name;
      return;
    }
  }
  *out += std::to_string(type);
}

void serialize_key(const Key& key, const std::u16string& path, std::string* out, size_t* keys, size_t* values) {
  char buf[96];
  std::snprintf(buf, sizeof buf, "key %016llx %llu %llu %llu ", static_cast<unsigned long long>(key.id),
                static_cast<unsigned long long>(key.last_write), static_cast<unsigned long long>(key.name_gen),
                static_cast<unsigned long long>(key.value_gen));
  *out += buf;
  append_quoted(out, path);
  out->push_back('\n');
  ++*keys;
  for (const Value& v : key.values) {
    *out += "value ";
    append_quoted(out, v.name);
    out->push_back(' ');
    append_type(out, v.type);
    *out += ' ' + std::to_string(v.data.size()) + ' ';
    if (v.data.empty()) out->push_back('-');
    for (uint8_t b : v.data) append_hex_byte(out, b);
    out->push_back('\n');
    ++*values;
  }
  for (const auto& sub : key.subkeys) {
    std::u16string sub_path = path.empty() ? sub->name : path + u"\\" + sub->name;
    serialize_key(*sub, sub_path, out, keys, values);
  }
}

}  // namespace

uint64_t filetime_now() {
  timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  return (static_cast<uint64_t>(ts.tv_sec) + 11644473600ull) * 10000000ull + static_cast<uint64_t>(ts.tv_nsec) / 100;
}

int compare_names(std::u16string_view a, std::u16string_view b) {
  size_t n = std::min(a.size(), b.size());
  for (size_t i = 0; i < n; ++i) {
    uint16_t x = xq::k::wupper(a[i]), y = xq::k::wupper(b[i]);
    if (x != y) return x < y ? -1 : 1;
  }
  if (a.size() == b.size()) return 0;
  return a.size() < b.size() ? -1 : 1;
}

std::u16string fold_name(std::u16string_view name) {
  std::u16string out(name);
  for (char16_t& c : out) c = xq::k::wupper(c);
  return out;
}

size_t Key::depth() const {
  size_t d = 0;
  for (const Key* k = parent; k; k = k->parent) ++d;
  return d;
}

Key* Key::find_subkey(std::u16string_view name) const {
  auto it = std::lower_bound(subkeys.begin(), subkeys.end(), name,
                             [](const std::unique_ptr<Key>& k, std::u16string_view n) {
                               return compare_names(k->name, n) < 0;
                             });
  if (it == subkeys.end() || compare_names((*it)->name, name) != 0) return nullptr;
  return it->get();
}

const Value* Key::find_value(std::u16string_view name) const {
  auto it = value_index_.find(fold_name(name));
  return it == value_index_.end() ? nullptr : &values[it->second];
}

Tree::Tree() : root_(std::make_unique<Key>()) {
  root_->id = kRootId;
  ids_[kRootId] = root_.get();
}

Key* Tree::find(uint64_t id) const {
  auto it = ids_.find(id);
  return it == ids_.end() ? nullptr : it->second;
}

Key* Tree::add_subkey(Key* parent, std::u16string name, uint64_t id, uint64_t last_write, uint64_t gen) {
  if (id == 0 || ids_.count(id)) return nullptr;
  auto pos = std::lower_bound(parent->subkeys.begin(), parent->subkeys.end(), name,
                              [](const std::unique_ptr<Key>& k, const std::u16string& n) {
                                return compare_names(k->name, n) < 0;
                              });
  auto key = std::make_unique<Key>();
  key->id = id;
  key->name = std::move(name);
  key->parent = parent;
  key->last_write = last_write;
  key->name_gen = gen;
  key->value_gen = gen;
  Key* raw = key.get();
  ids_[id] = raw;
  parent->subkeys.insert(pos, std::move(key));
  return raw;
}

void Tree::unregister(const Key* key) {
  ids_.erase(key->id);
  for (const auto& sub : key->subkeys) unregister(sub.get());
}

void Tree::remove_subkey(Key* parent, const Key* child) {
  for (auto it = parent->subkeys.begin(); it != parent->subkeys.end(); ++it) {
    if (it->get() == child) {
      unregister(child);
      parent->subkeys.erase(it);
      return;
    }
  }
}

void Tree::set_value(Key* key, std::u16string_view name, uint32_t type, const uint8_t* data, size_t size) {
  std::u16string folded = fold_name(name);
  auto it = key->value_index_.find(folded);
  Value* v;
  if (it != key->value_index_.end()) {
    v = &key->values[it->second];
  } else {
    key->values.push_back(Value{std::u16string(name), 0, {}});
    key->value_index_.emplace(std::move(folded), key->values.size() - 1);
    v = &key->values.back();
  }
  v->type = type;
  v->data.assign(data, data + size);
}

bool Tree::delete_value(Key* key, std::u16string_view name) {
  auto it = key->value_index_.find(fold_name(name));
  if (it == key->value_index_.end()) return false;
  size_t index = it->second;
  key->value_index_.erase(it);
  key->values.erase(key->values.begin() + static_cast<ptrdiff_t>(index));
  for (auto& entry : key->value_index_)
    if (entry.second > index) --entry.second;
  return true;
}

void Tree::clear_values(Key* key) {
  key->values.clear();
  key->value_index_.clear();
}

Tree base_tree(Kind kind) {
  Tree t;
  uint64_t now = filetime_now();
  t.root()->last_write = now;
  if (kind == Kind::Machine) {
    Key* software = t.add_subkey(t.root(), u"SOFTWARE", 2, now, 0);
    t.add_subkey(software, u"Classes", 3, now, 0);
  } else {
    t.add_subkey(t.root(), u"Software", 2, now, 0);
  }
  return t;
}

std::string serialize(const Tree& tree) {
  std::string out;
  char buf[96];
  std::snprintf(buf, sizeof buf, "%.*s\nlineage %016llx\ngeneration %llu\n", static_cast<int>(kMagic.size()),
                kMagic.data(), static_cast<unsigned long long>(tree.lineage),
                static_cast<unsigned long long>(tree.gen));
  out += buf;
  size_t keys = 0, values = 0;
  serialize_key(*tree.root(), u"", &out, &keys, &values);
  out += "end " + std::to_string(keys) + " " + std::to_string(values) + "\n";
  return out;
}

bool parse_header(std::string_view text, uint64_t* lineage, uint64_t* gen) {
  std::string_view lines[3];
  for (auto& line : lines) {
    size_t nl = text.find('\n');
    if (nl == std::string_view::npos) return false;
    line = text.substr(0, nl);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    text = text.substr(nl + 1);
  }
  if (lines[0] != kMagic) return false;
  std::string_view l = lines[1], g = lines[2];
  if (take_token(&l) != "lineage" || !parse_number(take_token(&l), lineage, 16) || !l.empty()) return false;
  if (take_token(&g) != "generation" || !parse_number(take_token(&g), gen) || !g.empty()) return false;
  return true;
}

bool parse(std::string_view text, Tree* tree, std::string* error) {
  Tree t;
  size_t line_no = 0;
  auto fail = [&](const char* why) {
    if (error) *error = "line " + std::to_string(line_no) + ": " + why;
    return false;
  };
  if (!parse_header(text, &t.lineage, &t.gen)) {
    line_no = 1;
    return fail("not a hive header");
  }
  Key* current = nullptr;
  size_t keys = 0, values = 0;
  bool ended = false;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t nl = text.find('\n', pos);
    ++line_no;
    if (nl == std::string_view::npos) return fail("line not terminated");
    std::string_view line = text.substr(pos, nl - pos);
    pos = nl + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);  // edited on Windows
    if (line_no <= 3) continue;  // the header
    if (line.empty() || line[0] == '#') continue;
    if (ended) return fail("text after the end line");
    std::string_view rest = line;
    std::string_view tag = take_token(&rest);
    if (tag == "key") {
      uint64_t id, last_write, name_gen, value_gen;
      if (!parse_number(take_token(&rest), &id, 16) || !parse_number(take_token(&rest), &last_write) ||
          !parse_number(take_token(&rest), &name_gen) || !parse_number(take_token(&rest), &value_gen))
        return fail("bad key numbers");
      skip_spaces(&rest);
      std::u16string path;
      if (!take_quoted(&rest, &path) || !rest.empty()) return fail("bad key path");
      if (keys == 0) {
        if (id != kRootId || !path.empty()) return fail("the first key must be the root");
        current = t.root();
        current->last_write = last_write;
        current->name_gen = name_gen;
        current->value_gen = value_gen;
      } else {
        if (path.empty()) return fail("second root key");
        Key* parent = t.root();
        std::u16string_view p = path;
        if (static_cast<size_t>(std::count(p.begin(), p.end(), u'\\')) >= kMaxDepth) return fail("key too deep");
        for (;;) {
          size_t sep = p.find(u'\\');
          std::u16string_view comp = p.substr(0, sep);
          if (comp.empty() || comp.size() > kMaxKeyNameChars) return fail("bad key name");
          if (sep == std::u16string_view::npos) {
            if (parent->find_subkey(comp)) return fail("key listed twice");
            current = t.add_subkey(parent, std::u16string(comp), id, last_write, 0);
            if (!current) return fail("key id used twice");
            current->name_gen = name_gen;
            current->value_gen = value_gen;
            break;
          }
          parent = parent->find_subkey(comp);
          if (!parent) return fail("key listed before its parent");
          p.remove_prefix(sep + 1);
        }
      }
      ++keys;
    } else if (tag == "value") {
      if (!current) return fail("value before any key");
      skip_spaces(&rest);
      std::u16string name;
      if (!take_quoted(&rest, &name)) return fail("bad value name");
      if (name.size() > kMaxValueNameChars) return fail("value name too long");
      uint32_t type;
      size_t size;
      if (!parse_type(take_token(&rest), &type) || !parse_number(take_token(&rest), &size))
        return fail("bad value type or size");
      std::string_view hex = take_token(&rest);
      if (!rest.empty() || hex.empty()) return fail("bad value data");
      std::vector<uint8_t> data;
      if (hex != "-") {
        if (hex.size() != size * 2) return fail("value data does not match its size");
        data.resize(size);
        for (size_t i = 0; i < size; ++i) {
          int hi = hex_digit(hex[2 * i]), lo = hex_digit(hex[2 * i + 1]);
          if (hi < 0 || lo < 0) return fail("bad hex data");
          data[i] = static_cast<uint8_t>(hi * 16 + lo);
        }
      } else if (size != 0) {
        return fail("value data does not match its size");
      }
      if (current->find_value(name)) return fail("value listed twice");
      t.set_value(current, name, type, data.data(), data.size());
      ++values;
    } else if (tag == "end") {
      size_t nk, nv;
      if (!parse_number(take_token(&rest), &nk) || !parse_number(take_token(&rest), &nv) || !rest.empty())
        return fail("bad end line");
      if (nk != keys || nv != values) return fail("counts do not match the end line");
      ended = true;
    } else {
      return fail("unknown line");
    }
  }
  if (!ended) {
    ++line_no;
    return fail("no end line (file cut short)");
  }
  *tree = std::move(t);
  return true;
}

}  // namespace xq::hive
