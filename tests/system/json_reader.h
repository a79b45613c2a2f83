// A small JSON reader for tests that check a program's JSON report.
#pragma once

#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

namespace xqt {

struct JsonValue {
  enum Type { kNull, kBool, kNumber, kString, kArray, kObject } type = kNull;
  bool boolean = false;
  double number = 0;
  std::string string;
  std::vector<JsonValue> items;
  std::vector<std::pair<std::string, JsonValue>> members;

  bool has(const std::string& key) const {
    for (const auto& m : members)
      if (m.first == key) return true;
    return false;
  }
  // A missing member or item reads as null.
  const JsonValue& operator[](const std::string& key) const {
    for (const auto& m : members)
      if (m.first == key) return m.second;
    return none();
  }
  const JsonValue& operator[](size_t i) const { return i < items.size() ? items[i] : none(); }
  size_t size() const { return type == kArray ? items.size() : members.size(); }
  long long integer() const { return static_cast<long long>(number); }
  bool is_null() const { return type == kNull; }

 private:
  static const JsonValue& none() {
    static const JsonValue v;
    return v;
  }
};

class JsonReader {
 public:
  // False when `text` is not one JSON value (trailing white space allowed).
  static bool parse(const std::string& text, JsonValue* out) {
    JsonReader r(text);
    if (!r.value(out)) return false;
    r.blank();
    return r.at_ == text.size();
  }

 private:
  explicit JsonReader(const std::string& t) : t_(t) {}
  void blank() {
    while (at_ < t_.size() && (t_[at_] == ' ' || t_[at_] == '\n' || t_[at_] == '\r' || t_[at_] == '\t')) ++at_;
  }
  bool literal(const char* word) {
    size_t n = std::char_traits<char>::length(word);
    if (t_.compare(at_, n, word) != 0) return false;
    at_ += n;
    return true;
  }
  bool text(std::string* out) {
    if (at_ >= t_.size() || t_[at_] != '"') return false;
    ++at_;
    while (at_ < t_.size() && t_[at_] != '"') {
      char c = t_[at_++];
      if (c != '\\') {
        *out += c;
        continue;
      }
      if (at_ >= t_.size()) return false;
      char e = t_[at_++];
      switch (e) {
        case 'n': *out += '\n'; break;
        case 't': *out += '\t'; break;
        case 'r': *out += '\r'; break;
        case 'b': *out += '\b'; break;
        case 'f': *out += '\f'; break;
        case 'u': {
          if (at_ + 4 > t_.size()) return false;
          long code = std::strtol(t_.substr(at_, 4).c_str(), nullptr, 16);
          at_ += 4;
          if (code < 0x80) *out += static_cast<char>(code);
          else *out += '?';  // the reports write only ASCII escapes
          break;
        }
        default: *out += e;
      }
    }
    if (at_ >= t_.size()) return false;
    ++at_;
    return true;
  }
  bool value(JsonValue* v) {
    blank();
    if (at_ >= t_.size()) return false;
    char c = t_[at_];
    if (c == '{') {
      v->type = JsonValue::kObject;
      ++at_;
      blank();
      if (at_ < t_.size() && t_[at_] == '}') return ++at_, true;
      for (;;) {
        blank();
        std::string key;
        if (!text(&key)) return false;
        blank();
        if (at_ >= t_.size() || t_[at_++] != ':') return false;
        JsonValue m;
        if (!value(&m)) return false;
        v->members.emplace_back(std::move(key), std::move(m));
        blank();
        if (at_ < t_.size() && t_[at_] == ',') {
          ++at_;
          continue;
        }
        return at_ < t_.size() && t_[at_++] == '}';
      }
    }
    if (c == '[') {
      v->type = JsonValue::kArray;
      ++at_;
      blank();
      if (at_ < t_.size() && t_[at_] == ']') return ++at_, true;
      for (;;) {
        JsonValue item;
        if (!value(&item)) return false;
        v->items.push_back(std::move(item));
        blank();
        if (at_ < t_.size() && t_[at_] == ',') {
          ++at_;
          continue;
        }
        return at_ < t_.size() && t_[at_++] == ']';
      }
    }
    if (c == '"') return v->type = JsonValue::kString, text(&v->string);
    if (literal("true")) return v->type = JsonValue::kBool, v->boolean = true, true;
    if (literal("false")) return v->type = JsonValue::kBool, v->boolean = false, true;
    if (literal("null")) return v->type = JsonValue::kNull, true;
    const char* start = t_.c_str() + at_;
    char* end = nullptr;
    v->number = std::strtod(start, &end);
    if (end == start) return false;
    v->type = JsonValue::kNumber;
    at_ += static_cast<size_t>(end - start);
    return true;
  }

  const std::string& t_;
  size_t at_ = 0;
};

}  // namespace xqt
