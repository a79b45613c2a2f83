// Strings: lstr* family, case mapping, wsprintf and _snwprintf, code-page
// conversion, FormatMessage, LocalAlloc and OutputDebugString.
//
// One formatting engine serves wsprintf (no floating point, no '*'), the C
// runtime's _snwprintf (everything) and FormatMessage inserts ('*', no
// floating point). CP_ACP and CP_OEMCP are UTF-8 here but keep the API
// contract of an ANSI code page (its flags, lpDefaultChar, lpUsedDefaultChar).
#include "platform/strings.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <type_traits>

#include "platform/internal/error_text.h"
#include "platform/internal/wide.h"
#include "platform/sync.h"
#include "platform/winerror.h"

namespace {

// Codes that only this family produces.
constexpr DWORD kErrorResourceTypeNotFound = 1813;
constexpr DWORD kErrorResourceLangNotFound = 15100;

constexpr uint32_t kReplacement = 0xFFFD;

// ---------------------------------------------------------------------------
// Code points

// One UTF-8 sequence at s[i] (n bytes available; decoding never reads past a
// NUL, so n may be SIZE_MAX for terminated text). Returns the code point, or -1
// for an ill-formed sequence, which then consumes its maximal subpart.
int32_t decode_utf8(const unsigned char* s, size_t n, size_t& i) {
  unsigned c = s[i];
  if (c < 0x80) {
    ++i;
    return static_cast<int32_t>(c);
  }
  int need;
  uint32_t cp;
  unsigned lo = 0x80, hi = 0xBF;
  if (c < 0xC2) {
    ++i;
    return -1;
  } else if (c < 0xE0) {
    need = 1;
    cp = c & 0x1F;
  } else if (c < 0xF0) {
    need = 2;
    cp = c & 0x0F;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;  // no encoded surrogates
  } else if (c < 0xF5) {
    need = 3;
    cp = c & 0x07;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;  // nothing above U+10FFFF
  } else {
    ++i;
    return -1;
  }
  size_t j = i + 1;
  for (int k = 0; k < need; ++k, ++j) {
    if (j >= n) {
      i = j;
      return -1;
    }
    unsigned b = s[j];
    if (k == 0 ? (b < lo || b > hi) : (b < 0x80 || b > 0xBF)) {
      i = j;
      return -1;
    }
    cp = (cp << 6) | (b & 0x3F);
  }
  i = j;
  return static_cast<int32_t>(cp);
}

// One UTF-16 code point at s[i]; -1 for a lone surrogate (one unit consumed).
int32_t decode_utf16(const WCHAR* s, size_t n, size_t& i) {
  uint32_t c = s[i++];
  if (c < 0xD800 || c > 0xDFFF) return static_cast<int32_t>(c);
  if (c <= 0xDBFF && i < n && s[i] >= 0xDC00 && s[i] <= 0xDFFF) {
    uint32_t d = s[i++];
    return static_cast<int32_t>(0x10000 + ((c - 0xD800) << 10) + (d - 0xDC00));
  }
  return -1;
}

size_t encode_utf8(uint32_t cp, char* out) {
  if (cp < 0x80) {
    out[0] = static_cast<char>(cp);
    return 1;
  }
  if (cp < 0x800) {
    out[0] = static_cast<char>(0xC0 | (cp >> 6));
    out[1] = static_cast<char>(0x80 | (cp & 0x3F));
    return 2;
  }
  if (cp < 0x10000) {
    out[0] = static_cast<char>(0xE0 | (cp >> 12));
    out[1] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out[2] = static_cast<char>(0x80 | (cp & 0x3F));
    return 3;
  }
  out[0] = static_cast<char>(0xF0 | (cp >> 18));
  out[1] = static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
  out[2] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
  out[3] = static_cast<char>(0x80 | (cp & 0x3F));
  return 4;
}

size_t encode_utf16(uint32_t cp, WCHAR* out) {
  if (cp < 0x10000) {
    out[0] = static_cast<WCHAR>(cp);
    return 1;
  }
  cp -= 0x10000;
  out[0] = static_cast<WCHAR>(0xD800 + (cp >> 10));
  out[1] = static_cast<WCHAR>(0xDC00 + (cp & 0x3FF));
  return 2;
}

// Terminated text read code point by code point, for comparisons. Bytes that
// are not UTF-8 get codes of their own above U+10FFFF so they stay distinct.
struct CpReader {
  const void* p;
  bool wide;
  bool next(uint32_t& cp) {
    if (wide) {
      const WCHAR* s = static_cast<const WCHAR*>(p);
      if (!*s) return false;
      size_t i = 0;
      int32_t v = decode_utf16(s, SIZE_MAX, i);
      cp = v < 0 ? s[0] : static_cast<uint32_t>(v);
      p = s + i;
      return true;
    }
    const unsigned char* s = static_cast<const unsigned char*>(p);
    if (!*s) return false;
    size_t i = 0;
    int32_t v = decode_utf8(s, SIZE_MAX, i);
    if (v < 0) {
      cp = 0x110000u + s[0];
      i = 1;
    } else {
      cp = static_cast<uint32_t>(v);
    }
    p = s + i;
    return true;
  }
};

// ---------------------------------------------------------------------------
// Linguistic comparison (lstrcmp, lstrcmpi): a word sort in the manner of the
// user locale. Symbols sort before digits, digits before letters; accents are
// a second-level difference, case a third (small before capital); hyphens and
// apostrophes only count when everything else is equal.

// Base letters of Latin Extended-A (U+0100..U+017F), small.
constexpr char kLatinExtA[] =
    "aaaaaaccccccccddddeeeeeeeeeegggggggghhhhiiiiiiiiiiii"
    "jjkkkllllllllllnnnnnnnnnoooooooorrrrrrssssssssttttttuuuuuuuuuuuuwwyyyzzzzzzs";
static_assert(sizeof(kLatinExtA) - 1 == 0x80);

// Base letters of U+00E0..U+00FF; '*' keeps the character itself.
constexpr char kLatin1Small[] = "aaaaaaaceeeeiiiidnooooo*ouuuuy*y";
static_assert(sizeof(kLatin1Small) - 1 == 0x20);

uint32_t base_letter(uint32_t lc) {
  if (lc < 0x80) return lc;
  if (lc == 0xDF) return 's';
  if (lc >= 0xE0 && lc <= 0xFF) return kLatin1Small[lc - 0xE0] == '*' ? lc : uint32_t(kLatin1Small[lc - 0xE0]);
  if (lc >= 0x100 && lc <= 0x17F) return static_cast<uint32_t>(kLatinExtA[lc - 0x100]);
  return lc;
}

bool is_symbol(uint32_t c) {
  if (c < 0x80) return !((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'));
  if (c >= 0x80 && c <= 0xBF) return c != 0xAA && c != 0xB5 && c != 0xBA;
  if (c == 0xD7 || c == 0xF7) return true;
  if (c >= 0x2000 && c <= 0x2BFF) return true;
  if (c >= 0x3000 && c <= 0x303F) return true;
  return c >= 0x110000;
}

bool is_ignorable(uint32_t c) { return c == '-' || c == '\'' || c == 0xAD || c == 0x2010 || c == 0x2019; }

struct Weight {
  uint32_t level[3];  // primary, accent, case/width
};

Weight weigh(uint32_t cp) {
  uint32_t lc = cp < 0x10000 ? xq::k::wlower(static_cast<WCHAR>(cp)) : cp;
  uint32_t third = lc != cp ? 1 : 0;
  if (lc >= 0xFF01 && lc <= 0xFF5E) {  // full-width forms weigh as their ASCII letters
    lc = lc - 0xFF01 + 0x21;
    third |= 2;
  }
  uint32_t base = base_letter(lc);
  Weight w{};
  w.level[1] = base != lc ? lc : 0;
  w.level[2] = third;
  if (base >= '0' && base <= '9')
    w.level[0] = 0x20000 + base;
  else if (base >= 'a' && base <= 'z')
    w.level[0] = 0x30000 + base;
  else if (is_symbol(base))
    w.level[0] = 0x10000 + base;
  else
    w.level[0] = 0x40000 + base;
  return w;
}

int sign_of(uint32_t a, uint32_t b) { return a < b ? -1 : (a > b ? 1 : 0); }

// Compares the non-ignorable characters at one level.
int compare_level(const void* a, const void* b, bool wide, int level) {
  CpReader ra{a, wide}, rb{b, wide};
  for (;;) {
    uint32_t ca = 0, cb = 0;
    bool ha, hb;
    while ((ha = ra.next(ca)) && is_ignorable(ca)) {
    }
    while ((hb = rb.next(cb)) && is_ignorable(cb)) {
    }
    if (!ha || !hb) return ha ? 1 : (hb ? -1 : 0);
    int r = sign_of(weigh(ca).level[level], weigh(cb).level[level]);
    if (r) return r;
  }
}

// Compares where the ignorable characters stand and which they are.
int compare_ignorables(const void* a, const void* b, bool wide) {
  CpReader ra{a, wide}, rb{b, wide};
  uint32_t pa = 0, pb = 0;
  for (;;) {
    uint32_t ca = 0, cb = 0;
    bool ha, hb;
    while ((ha = ra.next(ca)) && !is_ignorable(ca)) ++pa;
    while ((hb = rb.next(cb)) && !is_ignorable(cb)) ++pb;
    if (!ha || !hb) return ha ? 1 : (hb ? -1 : 0);
    if (pa != pb) return pa > pb ? -1 : 1;  // the later hyphen sorts first
    if (int r = sign_of(ca, cb)) return r;
  }
}

int compare_ordinal(const void* a, const void* b, bool wide) {
  CpReader ra{a, wide}, rb{b, wide};
  for (;;) {
    uint32_t ca = 0, cb = 0;
    bool ha = ra.next(ca), hb = rb.next(cb);
    if (!ha || !hb) return ha ? 1 : (hb ? -1 : 0);
    if (int r = sign_of(ca, cb)) return r;
  }
}

int compare_strings(const void* a, const void* b, bool wide, bool ignore_case) {
  if (!a || !b) return a ? 1 : (b ? -1 : 0);
  for (int level = 0; level < (ignore_case ? 2 : 3); ++level)
    if (int r = compare_level(a, b, wide, level)) return r;
  if (int r = compare_ignorables(a, b, wide)) return r;
  return ignore_case ? 0 : compare_ordinal(a, b, wide);
}

// ---------------------------------------------------------------------------
// The formatting engine

struct Caps {
  bool star;  // '*' width and precision
  bool crt;   // the C runtime's full set: floating point, octal
};
constexpr Caps kWsprintfCaps{false, false};
constexpr Caps kCrtCaps{true, true};
constexpr Caps kMessageCaps{true, false};

enum class Size { Default, Char, Short, Long, LongLong, Pointer };

struct Conversion {
  bool left = false, plus = false, space = false, alt = false, zero = false;
  bool width_star = false, prec_star = false;
  int width = 0;
  int prec = -1;
  Size size = Size::Default;
  bool wide_prefix = false;  // 'l' or 'w' before c/s
  bool narrow_prefix = false;  // 'h' before c/s
  int type = 0;
};

template <class C>
int read_number(const C*& p) {
  long v = 0;
  while (*p >= '0' && *p <= '9') {
    if (v < (1L << 30)) v = v * 10 + (*p - '0');
    ++p;
  }
  return static_cast<int>(v);
}

// Parses a conversion after its '%' (or the format text of a FormatMessage
// insert). Stops at the terminator without reading past it.
template <class C>
const C* parse_conversion(const C* p, Conversion& sp, Caps caps) {
  for (;; ++p) {
    if (*p == '-')
      sp.left = true;
    else if (*p == '+')
      sp.plus = true;
    else if (*p == ' ')
      sp.space = true;
    else if (*p == '#')
      sp.alt = true;
    else if (*p == '0')
      sp.zero = true;
    else
      break;
  }
  if (*p == '*' && caps.star) {
    sp.width_star = true;
    ++p;
  } else {
    sp.width = read_number(p);
  }
  if (*p == '.') {
    ++p;
    if (*p == '*' && caps.star) {
      sp.prec_star = true;
      ++p;
    } else {
      sp.prec = read_number(p);
    }
  }
  for (;;) {
    if (*p == 'h') {
      sp.narrow_prefix = true;
      sp.size = (p[1] == 'h') ? Size::Char : Size::Short;
      p += (p[1] == 'h') ? 2 : 1;
    } else if (*p == 'l') {
      sp.wide_prefix = true;
      sp.size = (p[1] == 'l') ? Size::LongLong : Size::Long;  // long is 32-bit, as on Windows
      p += (p[1] == 'l') ? 2 : 1;
    } else if (*p == 'w') {
      sp.wide_prefix = true;
      ++p;
    } else if (*p == 'I') {
      if (p[1] == '6' && p[2] == '4') {
        sp.size = Size::LongLong;
        p += 3;
      } else if (p[1] == '3' && p[2] == '2') {
        sp.size = Size::Long;
        p += 3;
      } else {
        sp.size = Size::Pointer;
        ++p;
      }
    } else if (caps.crt && (*p == 'z' || *p == 't' || *p == 'j')) {
      sp.size = Size::Pointer;
      ++p;
    } else if (caps.crt && *p == 'L') {
      ++p;  // long double is double, as on Windows
    } else {
      break;
    }
  }
  sp.type = static_cast<int>(*p);
  return *p ? p + 1 : p;
}

enum class ArgKind { Int32, Int64, Pointer };

ArgKind value_kind(const Conversion& sp) {
  switch (sp.type) {
    case 'c':
    case 'C':
      return ArgKind::Int32;
    case 'd':
    case 'i':
    case 'u':
    case 'x':
    case 'X':
    case 'o':
      return (sp.size == Size::LongLong || sp.size == Size::Pointer) ? ArgKind::Int64 : ArgKind::Int32;
    default:
      return ArgKind::Pointer;
  }
}

// The arguments of printf-style calls.
class VaArgs {
 public:
  explicit VaArgs(va_list ap) { va_copy(ap_, ap); }
  ~VaArgs() { va_end(ap_); }
  VaArgs(const VaArgs&) = delete;
  VaArgs& operator=(const VaArgs&) = delete;
  int32_t i32() { return va_arg(ap_, int); }
  int64_t i64() { return va_arg(ap_, long long); }
  uint64_t ptr() { return reinterpret_cast<uintptr_t>(va_arg(ap_, void*)); }
  double dbl() { return va_arg(ap_, double); }

 private:
  va_list ap_;
};

// FormatMessage's arguments, fetched once into numbered slots.
class SlotArgs {
 public:
  SlotArgs(const uint64_t* v, size_t n) : v_(v), n_(n) {}
  int32_t i32() { return static_cast<int32_t>(get()); }
  int64_t i64() { return static_cast<int64_t>(get()); }
  uint64_t ptr() { return get(); }
  double dbl() { return 0; }

 private:
  uint64_t get() { return i_ < n_ ? v_[i_++] : 0; }
  const uint64_t* v_;
  size_t n_;
  size_t i_ = 0;
};

// Output into a caller's buffer of `cap` units, counting what did not fit.
template <class C>
class BufSink {
 public:
  BufSink(C* buf, size_t cap, bool stop_when_full) : buf_(buf), cap_(buf ? cap : 0), stop_(stop_when_full) {}
  void put(C c) {
    if (stored_ < cap_)
      buf_[stored_++] = c;
    ++len_;
  }
  void fill(C c, size_t n) {
    size_t k = std::min(n, cap_ - stored_);
    for (size_t j = 0; j < k; ++j) buf_[stored_ + j] = c;
    stored_ += k;
    len_ += n;
  }
  // Nothing more can change the outcome.
  bool done() const { return stop_ && len_ > cap_; }
  size_t len() const { return len_; }
  size_t stored() const { return stored_; }

 private:
  C* buf_;
  size_t cap_;
  bool stop_;
  size_t stored_ = 0;
  size_t len_ = 0;
};

// Output appended to a string, up to a limit.
template <class C>
class StrSink {
 public:
  StrSink(std::basic_string<C>& s, size_t limit) : s_(s), limit_(limit) {}
  void put(C c) {
    if (s_.size() < limit_)
      s_.push_back(c);
    else
      over_ = true;
  }
  void fill(C c, size_t n) {
    size_t k = std::min(n, limit_ - std::min(limit_, s_.size()));
    s_.append(k, c);
    if (k < n) over_ = true;
  }
  bool done() const { return over_; }
  bool over() const { return over_; }

 private:
  std::basic_string<C>& s_;
  size_t limit_;
  bool over_ = false;
};

// Emits one code point in the output's encoding. Lone surrogates become
// U+FFFD in UTF-16 output and '?' (the ANSI default character) in 8-bit output.
template <class C, class Sink>
size_t put_cp(Sink* out, int32_t cp) {
  if constexpr (std::is_same_v<C, char>) {
    char b[4];
    size_t n = cp < 0 ? (b[0] = '?', 1) : encode_utf8(static_cast<uint32_t>(cp), b);
    if (out)
      for (size_t i = 0; i < n; ++i) out->put(b[i]);
    return n;
  } else {
    WCHAR u[2];
    size_t n = encode_utf16(cp < 0 ? kReplacement : static_cast<uint32_t>(cp), u);
    if (out)
      for (size_t i = 0; i < n; ++i) out->put(u[i]);
    return n;
  }
}

// Copies text of source type S into output type C, at most `limit` output
// units and never half a character; stops at a NUL when `terminated`.
// Returns the output units; with a null sink only measures.
template <class C, class S, class Sink>
size_t put_text(Sink* out, const S* s, size_t src_len, bool terminated, size_t limit) {
  size_t n = 0;
  if constexpr (std::is_same_v<C, S>) {
    for (size_t i = 0; i < src_len && n < limit; ++i) {
      if (terminated && !s[i]) break;
      if (out) out->put(s[i]);
      ++n;
    }
  } else {
    size_t i = 0;
    while (i < src_len && (!terminated || s[i])) {
      int32_t cp;
      if constexpr (std::is_same_v<S, char>)
        cp = decode_utf8(reinterpret_cast<const unsigned char*>(s), src_len, i);
      else
        cp = decode_utf16(s, src_len, i);
      size_t k = put_cp<C, Sink>(nullptr, cp);
      if (n + k > limit) break;
      if (out) put_cp<C>(out, cp);
      n += k;
      if (out && out->done()) break;
    }
  }
  return n;
}

template <class C, class Sink>
void pad(Sink& out, size_t have, int width, C c = ' ') {
  if (width > 0 && static_cast<size_t>(width) > have) out.fill(c, static_cast<size_t>(width) - have);
}

template <class C, class S, class Sink>
void emit_text(Sink& out, const Conversion& sp, const S* s, size_t src_len, bool terminated) {
  size_t limit = sp.prec >= 0 ? static_cast<size_t>(sp.prec) : SIZE_MAX;
  size_t n = put_text<C, S, Sink>(nullptr, s, src_len, terminated, limit);
  if (!sp.left) pad<C>(out, n, sp.width);
  put_text<C, S, Sink>(&out, s, src_len, terminated, limit);
  if (sp.left) pad<C>(out, n, sp.width);
}

template <class C, class Sink>
void emit_integer(Sink& out, const Conversion& sp, uint64_t mag, bool neg, bool is_signed, unsigned base, bool upper) {
  const char* digit_set = upper ? "0123456789ABCDEF" : "0123456789abcdef";
  char digits[24];
  int nd = 0;
  bool zero_value = mag == 0;
  if (!(zero_value && sp.prec == 0)) {
    do {
      digits[nd++] = digit_set[mag % base];
      mag /= base;
    } while (mag);
  }
  char prefix[2];
  int np = 0;
  if (is_signed) {
    if (neg)
      prefix[np++] = '-';
    else if (sp.plus)
      prefix[np++] = '+';
    else if (sp.space)
      prefix[np++] = ' ';
  }
  if (sp.alt && base == 16 && !zero_value) {
    prefix[np++] = '0';
    prefix[np++] = upper ? 'X' : 'x';
  }
  size_t zeros = sp.prec > nd ? static_cast<size_t>(sp.prec - nd) : 0;
  if (sp.alt && base == 8 && zeros == 0 && (nd == 0 || digits[nd - 1] != '0')) zeros = 1;
  size_t body = static_cast<size_t>(np) + zeros + static_cast<size_t>(nd);
  bool zero_pad = sp.zero && !sp.left && sp.prec < 0;
  if (!sp.left && !zero_pad) pad<C>(out, body, sp.width);
  for (int i = 0; i < np; ++i) out.put(static_cast<C>(prefix[i]));
  if (zero_pad) pad<C>(out, body, sp.width, C('0'));
  out.fill(C('0'), zeros);
  for (int i = nd - 1; i >= 0; --i) out.put(static_cast<C>(digits[i]));
  if (sp.left) pad<C>(out, body, sp.width);
}

template <class C, class Sink>
void emit_float(Sink& out, const Conversion& sp, double v) {
  char fmt[16];
  int k = 0;
  fmt[k++] = '%';
  if (sp.plus) fmt[k++] = '+';
  if (sp.space) fmt[k++] = ' ';
  if (sp.alt) fmt[k++] = '#';
  fmt[k++] = '.';
  fmt[k++] = '*';
  fmt[k++] = static_cast<char>(sp.type);
  fmt[k] = 0;
  int prec = sp.prec >= 0 ? sp.prec : (sp.type == 'a' || sp.type == 'A' ? -1 : 6);
  char small[512];
  std::string big;
  const char* text = small;
  int n = std::snprintf(small, sizeof small, fmt, prec, v);
  if (n < 0) return;
  if (static_cast<size_t>(n) >= sizeof small) {
    big.resize(static_cast<size_t>(n) + 1);
    std::snprintf(big.data(), big.size(), fmt, prec, v);
    text = big.data();
  }
  size_t len = static_cast<size_t>(n);
  bool finite = v - v == 0;
  bool zero_pad = sp.zero && !sp.left && finite;
  size_t lead = 0;  // sign, and the 0x of hexadecimal forms, stay before the zeros
  if (zero_pad) {
    if (lead < len && (text[lead] == '-' || text[lead] == '+' || text[lead] == ' ')) ++lead;
    if (lead + 1 < len && text[lead] == '0' && (text[lead + 1] == 'x' || text[lead + 1] == 'X')) lead += 2;
  }
  if (!sp.left && !zero_pad) pad<C>(out, len, sp.width);
  for (size_t i = 0; i < lead; ++i) out.put(static_cast<C>(text[i]));
  if (zero_pad) pad<C>(out, len, sp.width, C('0'));
  for (size_t i = lead; i < len; ++i) out.put(static_cast<C>(text[i]));
  if (sp.left) pad<C>(out, len, sp.width);
}

// Emits one parsed conversion, taking its arguments ('*' values first).
template <class C, class Sink, class Args>
void emit_conversion(Sink& out, Conversion sp, Args& args, Caps caps) {
  if (sp.width_star) {
    int w = args.i32();
    if (w < 0) {
      sp.left = true;
      w = (w == INT_MIN) ? INT_MAX : -w;
    }
    sp.width = w;
  }
  if (sp.prec_star) {
    int p = args.i32();
    sp.prec = p < 0 ? -1 : p;
  }
  // 'c' and 's' are the output's own width, 'C' and 'S' the other one; 'h'
  // always means 8-bit and 'l'/'w' always 16-bit.
  auto wide_arg = [&](bool capital) {
    if (sp.narrow_prefix) return false;
    if (sp.wide_prefix) return true;
    return std::is_same_v<C, char> ? capital : !capital;
  };
  switch (sp.type) {
    case 'c':
    case 'C': {
      int32_t v = args.i32();
      Conversion cs;  // precision does not apply to a character
      cs.left = sp.left;
      cs.width = sp.width;
      if (wide_arg(sp.type == 'C')) {
        WCHAR ch = static_cast<WCHAR>(v);
        emit_text<C>(out, cs, &ch, 1, false);
      } else {
        char ch = static_cast<char>(v);
        emit_text<C>(out, cs, &ch, 1, false);
      }
      return;
    }
    case 's':
    case 'S': {
      const void* p = reinterpret_cast<const void*>(static_cast<uintptr_t>(args.ptr()));
      if (!p) {
        emit_text<C>(out, sp, "(null)", 6, true);
      } else if (wide_arg(sp.type == 'S')) {
        emit_text<C>(out, sp, static_cast<const WCHAR*>(p), SIZE_MAX, true);
      } else {
        emit_text<C>(out, sp, static_cast<const char*>(p), SIZE_MAX, true);
      }
      return;
    }
    case 'd':
    case 'i': {
      int64_t v;
      switch (sp.size) {
        case Size::LongLong:
        case Size::Pointer:
          v = args.i64();
          break;
        case Size::Short:
          v = static_cast<int16_t>(args.i32());
          break;
        case Size::Char:
          v = static_cast<int8_t>(args.i32());
          break;
        default:
          v = args.i32();
          break;
      }
      uint64_t mag = v < 0 ? 0 - static_cast<uint64_t>(v) : static_cast<uint64_t>(v);
      emit_integer<C>(out, sp, mag, v < 0, true, 10, false);
      return;
    }
    case 'u':
    case 'x':
    case 'X':
    case 'o': {
      if (sp.type == 'o' && !caps.crt) break;
      uint64_t v;
      switch (sp.size) {
        case Size::LongLong:
        case Size::Pointer:
          v = static_cast<uint64_t>(args.i64());
          break;
        case Size::Short:
          v = static_cast<uint16_t>(args.i32());
          break;
        case Size::Char:
          v = static_cast<uint8_t>(args.i32());
          break;
        default:
          v = static_cast<uint32_t>(args.i32());
          break;
      }
      unsigned base = sp.type == 'u' ? 10 : (sp.type == 'o' ? 8 : 16);
      emit_integer<C>(out, sp, v, false, false, base, sp.type == 'X');
      return;
    }
    case 'p': {
      uint64_t v = args.ptr();
      Conversion ps = sp;
      ps.prec = static_cast<int>(2 * sizeof(void*));
      ps.alt = false;
      emit_integer<C>(out, ps, v, false, false, 16, true);
      return;
    }
    case 'e':
    case 'E':
    case 'f':
    case 'F':
    case 'g':
    case 'G':
    case 'a':
    case 'A':
      if (!caps.crt) break;
      emit_float<C>(out, sp, args.dbl());
      return;
    default:
      break;
  }
  // Anything else, "%%" included, stands for itself.
  if (sp.type) out.put(static_cast<C>(sp.type));
}

template <class C, class Sink, class Args>
void run_format(Sink& out, const C* fmt, Args& args, Caps caps) {
  const C* p = fmt;
  while (*p && !out.done()) {
    if (*p != '%') {
      out.put(*p++);
      continue;
    }
    Conversion sp;
    p = parse_conversion(p + 1, sp, caps);
    emit_conversion<C>(out, sp, args, caps);
  }
}

constexpr size_t kWsprintfMax = 1024;  // characters, terminator included

template <class C>
int wvsprintf_impl(C* out, const C* fmt, va_list ap) {
  if (!out) return 0;
  if (!fmt) {
    out[0] = 0;
    return 0;
  }
  BufSink<C> sink(out, kWsprintfMax - 1, true);
  VaArgs args(ap);
  run_format(sink, fmt, args, kWsprintfCaps);
  out[sink.stored()] = 0;
  return static_cast<int>(sink.stored());
}

// ---------------------------------------------------------------------------
// FormatMessage

bool english_or_neutral(DWORD lang) {
  DWORD primary = lang & 0x3FF;
  return lang <= 0xFFFF && (primary == LANG_NEUTRAL || primary == LANG_ENGLISH);
}

constexpr int kMaxInsert = 99;
constexpr int kSlots = kMaxInsert + 3;  // an insert with two '*' reads two more
constexpr size_t kMaxInsertFormat = 32;
constexpr size_t kMaxAllocatedBytes = 128 * 1024;

template <class C>
struct Insert {
  int number = 0;
  C format[kMaxInsertFormat + 1] = {};
  bool has_format = false;
  const C* end = nullptr;  // just after the insert
};

// Reads "%N" or "%N!format!" at p (which points at the first digit).
template <class C>
bool read_insert(const C* p, Insert<C>& ins) {
  ins.number = *p++ - '0';
  if (*p >= '0' && *p <= '9') ins.number = ins.number * 10 + (*p++ - '0');
  if (*p == '!') {
    const C* q = p + 1;
    size_t n = 0;
    while (q[n] && q[n] != '!') ++n;
    if (q[n] == '!') {
      if (n == 0 || n > kMaxInsertFormat) return false;
      std::copy(q, q + n, ins.format);
      ins.format[n] = 0;
      ins.has_format = true;
      p = q + n + 1;
    }
  }
  if (!ins.has_format) {
    ins.format[0] = 's';
    ins.format[1] = 0;
  }
  ins.end = p;
  return true;
}

// Breaks a line at blanks so that no line is longer than `width` (a word
// longer than that stays whole on a line of its own).
template <class C>
void wrap_line(std::basic_string<C>& out, const std::basic_string<C>& line, size_t width) {
  size_t col = 0, i = 0, n = line.size();
  while (i < n) {
    size_t s0 = i;
    while (i < n && line[i] == ' ') ++i;
    size_t spaces = i - s0;
    size_t w0 = i;
    while (i < n && line[i] != ' ') ++i;
    size_t word = i - w0;
    if (word == 0) {
      if (col + spaces <= width) out.append(spaces, C(' '));
      break;
    }
    if (col > 0 && col + spaces + word > width) {
      out.push_back(C('\r'));
      out.push_back(C('\n'));
      col = 0;
    } else {
      out.append(spaces, C(' '));
      col += spaces;
    }
    out.append(line, w0, word);
    col += word;
  }
}

template <class C>
DWORD format_message_text(const C* text, DWORD flags, va_list* arguments, size_t limit, std::basic_string<C>& out) {
  const bool ignore = flags & FORMAT_MESSAGE_IGNORE_INSERTS;
  const bool array = flags & FORMAT_MESSAGE_ARGUMENT_ARRAY;
  const size_t width = flags & FORMAT_MESSAGE_MAX_WIDTH_MASK;

  // Every argument is fetched first: a va_list can only be read in order,
  // and the inserts say how wide each one is.
  uint64_t slots[kSlots + 1] = {};
  if (!ignore) {
    ArgKind kinds[kSlots + 1];
    bool known[kSlots + 1] = {};
    int top = 0;
    for (const C* p = text; *p; ++p) {
      if (*p != '%') continue;
      if (!p[1]) break;
      if (p[1] < '1' || p[1] > '9') {
        ++p;
        continue;
      }
      Insert<C> ins;
      if (!read_insert(p + 1, ins)) return ERROR_INVALID_PARAMETER;
      Conversion sp;
      parse_conversion(ins.format, sp, kMessageCaps);
      int slot = ins.number;
      auto note = [&](ArgKind k) {
        if (!known[slot]) {
          kinds[slot] = k;
          known[slot] = true;
        }
        top = std::max(top, slot);
        ++slot;
      };
      if (sp.width_star) note(ArgKind::Int32);
      if (sp.prec_star) note(ArgKind::Int32);
      note(value_kind(sp));
      p = ins.end - 1;
    }
    if (top > 0) {
      if (!arguments) return ERROR_INVALID_PARAMETER;
      if (array) {
        const DWORD_PTR* values = reinterpret_cast<const DWORD_PTR*>(arguments);
        for (int i = 1; i <= top; ++i) slots[i] = values[i - 1];
      } else {
        va_list ap;
        va_copy(ap, *arguments);
        for (int i = 1; i <= top; ++i) {
          ArgKind k = known[i] ? kinds[i] : ArgKind::Pointer;
          if (k == ArgKind::Int32)
            slots[i] = static_cast<uint32_t>(va_arg(ap, int));
          else if (k == ArgKind::Int64)
            slots[i] = static_cast<uint64_t>(va_arg(ap, long long));
          else
            slots[i] = reinterpret_cast<uintptr_t>(va_arg(ap, void*));
        }
        va_end(ap);
      }
    }
  }

  std::basic_string<C> line;
  auto flush = [&]() {
    if (width > 0 && width < FORMAT_MESSAGE_MAX_WIDTH_MASK)
      wrap_line(out, line, width);
    else
      out += line;
    line.clear();
  };
  const C* p = text;
  while (*p) {
    if (out.size() + line.size() > limit) return ERROR_MORE_DATA;
    C ch = *p;
    if (ch == '%') {
      C e = p[1];
      if (!e) break;
      if (e == '0') break;  // ends the message, no line break
      if (e >= '1' && e <= '9') {
        Insert<C> ins;
        if (!read_insert(p + 1, ins)) return ERROR_INVALID_PARAMETER;
        if (ignore) {
          line.append(p, ins.end);
        } else {
          Conversion sp;
          parse_conversion(ins.format, sp, kMessageCaps);
          SlotArgs args(slots + ins.number, static_cast<size_t>(kSlots + 1 - ins.number));
          StrSink<C> sink(line, limit + 1);
          emit_conversion<C>(sink, sp, args, kMessageCaps);
          if (sink.over()) return ERROR_MORE_DATA;
        }
        p = ins.end;
        continue;
      }
      switch (e) {
        case 'n':
          flush();
          out.push_back(C('\r'));
          out.push_back(C('\n'));
          break;
        case 'r':
          line.push_back(C('\r'));
          break;
        case 't':
          line.push_back(C('\t'));
          break;
        default:  // "%%", "% ", "%.", "%!" and anything else: the character itself
          line.push_back(e);
          break;
      }
      p += 2;
      continue;
    }
    if (ch == '\r' || ch == '\n') {  // a line break of the message text itself
      size_t n = (ch == '\r' && p[1] == '\n') ? 2 : 1;
      if (width == 0)
        line.append(p, n);
      else
        line.push_back(C(' '));
      p += n;
      continue;
    }
    line.push_back(ch);
    ++p;
  }
  flush();
  if (out.size() > limit) return ERROR_MORE_DATA;
  return 0;
}

template <class C>
DWORD format_message(DWORD flags, LPCVOID source, DWORD id, DWORD lang, C* buffer, DWORD size, va_list* arguments) {
  const bool allocate = flags & FORMAT_MESSAGE_ALLOCATE_BUFFER;
  const bool from_string = flags & FORMAT_MESSAGE_FROM_STRING;
  const bool from_system = flags & FORMAT_MESSAGE_FROM_SYSTEM;
  const bool from_module = flags & FORMAT_MESSAGE_FROM_HMODULE;
  if (!buffer) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  if (allocate) *reinterpret_cast<C**>(buffer) = nullptr;
  try {
    std::basic_string<C> text;
    const C* message = nullptr;
    if (from_string) {
      if (from_system || from_module || !source) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
      }
      message = static_cast<const C*>(source);
    } else if (from_system || from_module) {
      if (!from_system) {  // our modules carry no message tables
        SetLastError(kErrorResourceTypeNotFound);
        return 0;
      }
      if (!english_or_neutral(lang)) {
        SetLastError(kErrorResourceLangNotFound);
        return 0;
      }
      const char* t = xq::k::system_error_text(id);
      if (!t) {
        SetLastError(ERROR_MR_MID_NOT_FOUND);
        return 0;
      }
      for (; *t; ++t) text.push_back(static_cast<C>(*t));
      message = text.c_str();
    } else {
      SetLastError(ERROR_INVALID_PARAMETER);
      return 0;
    }

    size_t limit = allocate ? kMaxAllocatedBytes / sizeof(C) - 1 : std::max<size_t>(size, 1) - 1;
    std::basic_string<C> out;
    if (DWORD err = format_message_text(message, flags, arguments, limit, out)) {
      if (err == ERROR_MORE_DATA && !allocate) err = ERROR_INSUFFICIENT_BUFFER;
      SetLastError(err);
      return 0;
    }
    if (allocate) {
      size_t units = std::max<size_t>(out.size() + 1, size);
      C* mem = static_cast<C*>(LocalAlloc(LMEM_FIXED, units * sizeof(C)));
      if (!mem) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return 0;
      }
      std::copy(out.begin(), out.end(), mem);
      mem[out.size()] = 0;
      *reinterpret_cast<C**>(buffer) = mem;
    } else {
      if (out.size() + 1 > size) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return 0;
      }
      std::copy(out.begin(), out.end(), buffer);
      buffer[out.size()] = 0;
    }
    return static_cast<DWORD>(out.size());
  } catch (const std::bad_alloc&) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return 0;
  }
}

// ---------------------------------------------------------------------------
// Code pages

enum class Page { Invalid, Utf8, Ansi };

Page page_of(UINT cp) {
  if (cp == CP_UTF8) return Page::Utf8;
  if (cp == CP_ACP || cp == CP_OEMCP || cp == CP_THREAD_ACP) return Page::Ansi;
  return Page::Invalid;
}

int fail(DWORD error) {
  SetLastError(error);
  return 0;
}

// ---------------------------------------------------------------------------
// Debug output

// Writes without waiting: a stream that cannot take the text now loses it.
void write_now(const char* p, size_t n) {
  while (n) {
    pollfd pfd{STDERR_FILENO, POLLOUT, 0};
    if (poll(&pfd, 1, 0) != 1 || !(pfd.revents & POLLOUT)) return;
    ssize_t w = write(STDERR_FILENO, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return;
    }
    p += w;
    n -= static_cast<size_t>(w);
  }
}

// Gathers the line in pieces no longer than an atomic pipe write.
class DebugLine {
 public:
  DebugLine() { add("debug: ", 7); }
  void add(const char* p, size_t n) {
    while (n) {
      size_t k = std::min(n, sizeof buf_ - len_);
      std::memcpy(buf_ + len_, p, k);
      len_ += k;
      p += k;
      n -= k;
      if (len_ == sizeof buf_) flush();
    }
  }
  void finish() {
    if (!ends_with_newline()) add("\n", 1);
    flush();
  }

 private:
  bool ends_with_newline() const { return len_ ? buf_[len_ - 1] == '\n' : last_ == '\n'; }
  void flush() {
    if (!len_) return;
    last_ = buf_[len_ - 1];
    write_now(buf_, len_);
    len_ = 0;
  }
  char buf_[PIPE_BUF];
  size_t len_ = 0;
  char last_ = 0;
};

bool debug_output_on() { return std::getenv("XQ_DEBUG_OUTPUT") != nullptr; }

}  // namespace

// ---------------------------------------------------------------------------
// lstr*

XQ_API int WINAPI lstrlenW(LPCWSTR lpString) {
  return lpString ? static_cast<int>(std::min<size_t>(xq::k::wlen(lpString), INT_MAX)) : 0;
}

XQ_API int WINAPI lstrlenA(LPCSTR lpString) {
  return lpString ? static_cast<int>(std::min<size_t>(std::strlen(lpString), INT_MAX)) : 0;
}

namespace {

template <class C>
C* copy_n_terminated(C* dst, const C* src, int max_length) {
  if (!dst || !src) return nullptr;
  // The count is taken as unsigned, as on Windows: a negative one does not limit.
  size_t count = static_cast<unsigned>(max_length);
  C* d = dst;
  while (count > 1 && *src) {
    *d++ = *src++;
    --count;
  }
  if (count) *d = 0;
  return dst;
}

template <class C>
C* copy_terminated(C* dst, const C* src) {
  if (!dst || !src) return nullptr;
  C* d = dst;
  while ((*d++ = *src++)) {
  }
  return dst;
}

template <class C>
C* append_terminated(C* dst, const C* src) {
  if (!dst || !src) return nullptr;
  C* d = dst;
  while (*d) ++d;
  while ((*d++ = *src++)) {
  }
  return dst;
}

}  // namespace

XQ_API LPWSTR WINAPI lstrcpyW(LPWSTR lpString1, LPCWSTR lpString2) { return copy_terminated(lpString1, lpString2); }
XQ_API LPSTR WINAPI lstrcpyA(LPSTR lpString1, LPCSTR lpString2) { return copy_terminated(lpString1, lpString2); }

XQ_API LPWSTR WINAPI lstrcpynW(LPWSTR lpString1, LPCWSTR lpString2, int iMaxLength) {
  return copy_n_terminated(lpString1, lpString2, iMaxLength);
}
XQ_API LPSTR WINAPI lstrcpynA(LPSTR lpString1, LPCSTR lpString2, int iMaxLength) {
  return copy_n_terminated(lpString1, lpString2, iMaxLength);
}

XQ_API LPWSTR WINAPI lstrcatW(LPWSTR lpString1, LPCWSTR lpString2) { return append_terminated(lpString1, lpString2); }
XQ_API LPSTR WINAPI lstrcatA(LPSTR lpString1, LPCSTR lpString2) { return append_terminated(lpString1, lpString2); }

XQ_API int WINAPI lstrcmpW(LPCWSTR lpString1, LPCWSTR lpString2) {
  return compare_strings(lpString1, lpString2, true, false);
}
XQ_API int WINAPI lstrcmpA(LPCSTR lpString1, LPCSTR lpString2) {
  return compare_strings(lpString1, lpString2, false, false);
}
XQ_API int WINAPI lstrcmpiW(LPCWSTR lpString1, LPCWSTR lpString2) {
  return compare_strings(lpString1, lpString2, true, true);
}
XQ_API int WINAPI lstrcmpiA(LPCSTR lpString1, LPCSTR lpString2) {
  return compare_strings(lpString1, lpString2, false, true);
}

// ---------------------------------------------------------------------------
// Case mapping

namespace {

// A pointer whose high word is zero carries one character in its low word.
bool is_single_char(const void* p) { return (reinterpret_cast<uintptr_t>(p) >> 16) == 0; }

template <WCHAR (*Map)(WCHAR)>
LPWSTR map_string(LPWSTR s) {
  if (is_single_char(s)) {
    WCHAR c = static_cast<WCHAR>(reinterpret_cast<uintptr_t>(s) & 0xFFFF);
    return reinterpret_cast<LPWSTR>(static_cast<uintptr_t>(Map(c)));
  }
  for (WCHAR* p = s; *p; ++p) *p = Map(*p);
  return s;
}

template <WCHAR (*Map)(WCHAR)>
DWORD map_buffer(LPWSTR s, DWORD n) {
  if (!s) return 0;
  for (DWORD i = 0; i < n; ++i) s[i] = Map(s[i]);
  return n;
}

}  // namespace

XQ_API LPWSTR WINAPI CharLowerW(LPWSTR lpsz) { return map_string<xq::k::wlower>(lpsz); }
XQ_API LPWSTR WINAPI CharUpperW(LPWSTR lpsz) { return map_string<xq::k::wupper>(lpsz); }
XQ_API DWORD WINAPI CharLowerBuffW(LPWSTR lpsz, DWORD cchLength) { return map_buffer<xq::k::wlower>(lpsz, cchLength); }
XQ_API DWORD WINAPI CharUpperBuffW(LPWSTR lpsz, DWORD cchLength) { return map_buffer<xq::k::wupper>(lpsz, cchLength); }

// ---------------------------------------------------------------------------
// Formatted printing

XQ_API int WINAPI wvsprintfW(LPWSTR lpOut, LPCWSTR lpFmt, va_list arglist) {
  return wvsprintf_impl(lpOut, lpFmt, arglist);
}

XQ_API int WINAPI wvsprintfA(LPSTR lpOut, LPCSTR lpFmt, va_list arglist) {
  return wvsprintf_impl(lpOut, lpFmt, arglist);
}

XQ_API int WINAPIV wsprintfW(LPWSTR lpOut, LPCWSTR lpFmt, ...) {
  va_list ap;
  va_start(ap, lpFmt);
  int n = wvsprintf_impl(lpOut, lpFmt, ap);
  va_end(ap);
  return n;
}

XQ_API int WINAPIV wsprintfA(LPSTR lpOut, LPCSTR lpFmt, ...) {
  va_list ap;
  va_start(ap, lpFmt);
  int n = wvsprintf_impl(lpOut, lpFmt, ap);
  va_end(ap);
  return n;
}

XQ_API int xq_vsnwprintf(WCHAR* buffer, size_t count, const WCHAR* format, va_list args) {
  if (!format || (!buffer && count)) {
    errno = EINVAL;
    return -1;
  }
  try {
    BufSink<WCHAR> sink(buffer, count, buffer != nullptr);
    VaArgs a(args);
    run_format(sink, format, a, kCrtCaps);
    size_t len = sink.len();
    if (!buffer) return len <= INT_MAX ? static_cast<int>(len) : -1;
    if (len < count) {
      buffer[len] = 0;
      return static_cast<int>(len);
    }
    if (len == count && len <= INT_MAX) return static_cast<int>(len);  // full, not terminated
    return -1;
  } catch (const std::bad_alloc&) {
    errno = ENOMEM;
    return -1;
  }
}

XQ_API int xq_snwprintf(WCHAR* buffer, size_t count, const WCHAR* format, ...) {
  va_list ap;
  va_start(ap, format);
  int n = xq_vsnwprintf(buffer, count, format, ap);
  va_end(ap);
  return n;
}

XQ_API int xq_wprintf(const WCHAR* format, ...) {
  va_list ap, again, third;
  va_start(ap, format);
  va_copy(again, ap);
  va_copy(third, ap);
  WCHAR small[512];
  int n = xq_vsnwprintf(small, 512, format, ap);
  va_end(ap);
  std::u16string text;
  if (n >= 0) {
    text.assign(small, static_cast<size_t>(n));
  } else {
    int needed = xq_vsnwprintf(nullptr, 0, format, again);
    if (needed > 0) {
      text.resize(static_cast<size_t>(needed) + 1);
      xq_vsnwprintf(text.data(), text.size(), format, third);
      text.resize(static_cast<size_t>(needed));
    }
  }
  va_end(again);
  va_end(third);
  if (n < 0 && text.empty()) return -1;
  // One write, so that lines of several threads never mix.
  std::fflush(stdout);
  std::string out = xq::k::u16_to_utf8(text);
  size_t done = 0;
  while (done < out.size()) {
    ssize_t w = ::write(1, out.data() + done, out.size() - done);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return -1;
    done += static_cast<size_t>(w);
  }
  return static_cast<int>(text.size());
}

// ---------------------------------------------------------------------------
// Code-page conversion

XQ_API int WINAPI MultiByteToWideChar(UINT CodePage, DWORD dwFlags, LPCSTR lpMultiByteStr, int cbMultiByte,
                                      LPWSTR lpWideCharStr, int cchWideChar) {
  if (!lpMultiByteStr || cbMultiByte == 0 || cbMultiByte < -1 || cchWideChar < 0 ||
      (cchWideChar > 0 && !lpWideCharStr) ||
      (lpWideCharStr && static_cast<const void*>(lpMultiByteStr) == static_cast<const void*>(lpWideCharStr)))
    return fail(ERROR_INVALID_PARAMETER);
  Page page = page_of(CodePage);
  if (page == Page::Invalid) return fail(ERROR_INVALID_PARAMETER);
  if (page == Page::Utf8 && (dwFlags & ~DWORD(MB_ERR_INVALID_CHARS))) return fail(ERROR_INVALID_FLAGS);
  if (page == Page::Ansi &&
      ((dwFlags & ~DWORD(MB_PRECOMPOSED | MB_COMPOSITE | MB_USEGLYPHCHARS | MB_ERR_INVALID_CHARS)) ||
       ((dwFlags & MB_PRECOMPOSED) && (dwFlags & MB_COMPOSITE))))
    return fail(ERROR_INVALID_FLAGS);
  const bool strict = dwFlags & MB_ERR_INVALID_CHARS;
  const unsigned char* s = reinterpret_cast<const unsigned char*>(lpMultiByteStr);
  size_t n = cbMultiByte == -1 ? std::strlen(lpMultiByteStr) + 1 : static_cast<size_t>(cbMultiByte);
  size_t cap = static_cast<size_t>(cchWideChar);
  size_t out = 0;
  for (size_t i = 0; i < n;) {
    int32_t cp = decode_utf8(s, n, i);
    if (cp < 0) {
      if (strict) return fail(ERROR_NO_UNICODE_TRANSLATION);
      cp = kReplacement;
    }
    WCHAR u[2];
    size_t k = encode_utf16(static_cast<uint32_t>(cp), u);
    if (cap) {
      if (out + k > cap) return fail(ERROR_INSUFFICIENT_BUFFER);
      for (size_t j = 0; j < k; ++j) lpWideCharStr[out + j] = u[j];
    }
    out += k;
  }
  return static_cast<int>(out);
}

XQ_API int WINAPI WideCharToMultiByte(UINT CodePage, DWORD dwFlags, LPCWSTR lpWideCharStr, int cchWideChar,
                                      LPSTR lpMultiByteStr, int cbMultiByte, LPCSTR lpDefaultChar,
                                      LPBOOL lpUsedDefaultChar) {
  if (!lpWideCharStr || cchWideChar == 0 || cchWideChar < -1 || cbMultiByte < 0 ||
      (cbMultiByte > 0 && !lpMultiByteStr) ||
      (lpMultiByteStr && static_cast<const void*>(lpWideCharStr) == static_cast<const void*>(lpMultiByteStr)))
    return fail(ERROR_INVALID_PARAMETER);
  Page page = page_of(CodePage);
  if (page == Page::Invalid) return fail(ERROR_INVALID_PARAMETER);
  if (page == Page::Utf8) {
    if (dwFlags & ~DWORD(WC_ERR_INVALID_CHARS)) return fail(ERROR_INVALID_FLAGS);
    if (lpDefaultChar || lpUsedDefaultChar) return fail(ERROR_INVALID_PARAMETER);
  } else if (dwFlags &
             ~DWORD(WC_COMPOSITECHECK | WC_DISCARDNS | WC_SEPCHARS | WC_DEFAULTCHAR | WC_NO_BEST_FIT_CHARS)) {
    return fail(ERROR_INVALID_FLAGS);
  }
  const bool strict = dwFlags & WC_ERR_INVALID_CHARS;

  // What stands for a character the ANSI page cannot hold (a lone surrogate).
  char fallback[4] = {'?'};
  size_t fallback_len = 1;
  if (page == Page::Ansi && lpDefaultChar && *lpDefaultChar) {
    size_t i = 0;
    int32_t cp = decode_utf8(reinterpret_cast<const unsigned char*>(lpDefaultChar), SIZE_MAX, i);
    if (cp >= 0)
      fallback_len = encode_utf8(static_cast<uint32_t>(cp), fallback);
    else
      fallback[0] = lpDefaultChar[0];
  }
  BOOL used_default = FALSE;

  size_t n = cchWideChar == -1 ? xq::k::wlen(lpWideCharStr) + 1 : static_cast<size_t>(cchWideChar);
  size_t cap = static_cast<size_t>(cbMultiByte);
  size_t out = 0;
  for (size_t i = 0; i < n;) {
    int32_t cp = decode_utf16(lpWideCharStr, n, i);
    char b[4];
    size_t k;
    if (cp >= 0) {
      k = encode_utf8(static_cast<uint32_t>(cp), b);
    } else if (page == Page::Utf8) {
      if (strict) return fail(ERROR_NO_UNICODE_TRANSLATION);
      k = encode_utf8(kReplacement, b);
    } else {
      std::memcpy(b, fallback, fallback_len);
      k = fallback_len;
      used_default = TRUE;
    }
    if (cap) {
      if (out + k > cap) return fail(ERROR_INSUFFICIENT_BUFFER);
      std::memcpy(lpMultiByteStr + out, b, k);
    }
    out += k;
    if (out > INT_MAX) return fail(ERROR_INVALID_PARAMETER);
  }
  if (lpUsedDefaultChar) *lpUsedDefaultChar = used_default;
  return static_cast<int>(out);
}

// ---------------------------------------------------------------------------
// FormatMessage

XQ_API DWORD WINAPI FormatMessageW(DWORD dwFlags, LPCVOID lpSource, DWORD dwMessageId, DWORD dwLanguageId,
                                   LPWSTR lpBuffer, DWORD nSize, va_list* Arguments) {
  return format_message(dwFlags, lpSource, dwMessageId, dwLanguageId, lpBuffer, nSize, Arguments);
}

XQ_API DWORD WINAPI FormatMessageA(DWORD dwFlags, LPCVOID lpSource, DWORD dwMessageId, DWORD dwLanguageId,
                                   LPSTR lpBuffer, DWORD nSize, va_list* Arguments) {
  return format_message(dwFlags, lpSource, dwMessageId, dwLanguageId, lpBuffer, nSize, Arguments);
}

// ---------------------------------------------------------------------------
// Local memory

XQ_API HLOCAL WINAPI LocalAlloc(UINT uFlags, SIZE_T uBytes) {
  if (uFlags & ~UINT(LMEM_ZEROINIT)) {  // only fixed blocks exist here
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  size_t n = uBytes ? uBytes : 1;
  void* p = (uFlags & LMEM_ZEROINIT) ? std::calloc(1, n) : std::malloc(n);
  if (!p) SetLastError(ERROR_NOT_ENOUGH_MEMORY);
  return p;
}

XQ_API HLOCAL WINAPI LocalFree(HLOCAL hMem) {
  std::free(hMem);
  return nullptr;
}

// ---------------------------------------------------------------------------
// Debug output

XQ_API void WINAPI OutputDebugStringA(LPCSTR lpOutputString) {
  if (!lpOutputString || !debug_output_on()) return;
  DebugLine line;
  line.add(lpOutputString, std::strlen(lpOutputString));
  line.finish();
}

XQ_API void WINAPI OutputDebugStringW(LPCWSTR lpOutputString) {
  if (!lpOutputString || !debug_output_on()) return;
  DebugLine line;
  size_t n = xq::k::wlen(lpOutputString);
  for (size_t i = 0; i < n;) {
    int32_t cp = decode_utf16(lpOutputString, n, i);
    char b[4];
    size_t k = encode_utf8(cp < 0 ? kReplacement : static_cast<uint32_t>(cp), b);
    line.add(b, k);
  }
  line.finish();
}
