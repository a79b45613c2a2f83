// Contract tests of the string family: lstr*, case mapping, wsprintf and
// _snwprintf, code-page conversion, FormatMessage, LocalAlloc and debug output.
#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "platform/win32.h"
#include "tests/testlib/codes.h"
#if defined(_WIN32)
// On Windows the shared names map to the C runtime's own functions, so one set of expectations
// runs against both that runtime and the layer.
#define xq_snwprintf _snwprintf
#define xq_vsnwprintf _vsnwprintf
#else
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#endif

namespace {

using wstr = std::basic_string<WCHAR>;

constexpr DWORD kErrorResourceLangNotFound = 15100;

// The explicit length keeps NULs that a plain conversion from const char* would cut off.
// bytes("h\xC3\xA9", 4) holds three text bytes and the literal's terminator.
std::string bytes(const char* s, size_t n) { return std::string(s, n); }

// ---------------------------------------------------------------------------
// lstr*

TEST(Lstr, NullPointersAreHandledAsWindowsDoes) {
  EXPECT_EQ(lstrlenW(nullptr), 0);
  EXPECT_EQ(lstrlenA(nullptr), 0);
  // Both buffers start as "x", so the checks after the calls can tell whether a refused copy or
  // append touched its destination.
  WCHAR w[4] = {WSTR('x'), 0};
  char a[4] = "x";
  EXPECT_EQ(lstrcpyW(nullptr, w), nullptr);
  EXPECT_EQ(lstrcpyW(w, nullptr), nullptr);
  EXPECT_EQ(lstrcpyA(a, nullptr), nullptr);
  EXPECT_EQ(lstrcpynW(w, nullptr, 4), nullptr);
  EXPECT_EQ(lstrcatW(nullptr, w), nullptr);
  EXPECT_EQ(lstrcatA(a, nullptr), nullptr);
  // A null source must leave the destination as it was, neither emptied nor partly written.
  EXPECT_EQ(w[0], WSTR('x'));
  EXPECT_STREQ(a, "x");

  // NULL orders before everything, the empty string included.
  const WCHAR* empty = WSTR("");
  // Two nulls compare equal; a null against a string is ordered instead of being an error, in both
  // argument orders.
  EXPECT_EQ(lstrcmpW(nullptr, nullptr), 0);
  EXPECT_LT(lstrcmpW(nullptr, empty), 0);
  EXPECT_GT(lstrcmpW(empty, nullptr), 0);
  EXPECT_LT(lstrcmpiW(nullptr, WSTR("a")), 0);
  EXPECT_GT(lstrcmpiW(WSTR("a"), nullptr), 0);
  EXPECT_EQ(lstrcmpA(nullptr, nullptr), 0);
  EXPECT_LT(lstrcmpA(nullptr, ""), 0);
  EXPECT_GT(lstrcmpiA("", nullptr), 0);
}

// The maximum counts the terminator, so at most max - 1 characters are copied. With "abcdef", 3
// gives "ab", 6 loses the last letter and 7 is the first size that holds the whole text.
TEST(Lstr, CopyNAlwaysTerminatesWithinMaxLength) {
  struct Case {
    int max;
    const WCHAR* expect;  // nullptr: nothing written
  } cases[] = {
      {0, nullptr}, {1, WSTR("")}, {3, WSTR("ab")}, {6, WSTR("abcde")}, {7, WSTR("abcdef")}, {20, WSTR("abcdef")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.max);
    WCHAR buf[32];
    // The filler makes untouched cells visible, both for a maximum of 0 and behind the terminator.
    for (WCHAR& ch : buf) ch = WSTR('#');
    // The destination is returned even for a maximum of 0, where nothing is written, not even a
    // terminator.
    EXPECT_EQ(lstrcpynW(buf, WSTR("abcdef"), c.max), buf);
    if (!c.expect) {
      EXPECT_EQ(buf[0], WSTR('#'));
      continue;
    }
    size_t n = wstr(c.expect).size();
    EXPECT_EQ(wstr(buf), wstr(c.expect));
    // This also rules out padding: with a maximum of 20 the terminator is at index 6 and index 7
    // must still be the filler, unlike strncpy, which fills the rest with zeros.
    EXPECT_EQ(buf[n + 1], WSTR('#')) << "wrote past the terminator";

    // The narrow form follows the same limits. A maximum of 0 does not get this far, because the
    // loop has already continued.
    char abuf[32];
    std::memset(abuf, '#', sizeof abuf);
    EXPECT_EQ(lstrcpynA(abuf, "abcdef", c.max), abuf);
    EXPECT_EQ(std::strlen(abuf), n);
    EXPECT_EQ(abuf[n + 1], '#');
  }
}

TEST(Lstr, CopyConcatenateAndLength) {
  WCHAR w[16];
  EXPECT_EQ(lstrcpyW(w, WSTR("ab")), w);
  // Appending starts at the existing terminator and returns the destination, so the calls could be
  // nested.
  EXPECT_EQ(lstrcatW(w, WSTR("cd")), w);
  EXPECT_EQ(wstr(w), wstr(WSTR("abcd")));
  EXPECT_EQ(lstrlenW(w), 4);
  // U+1F3B5 lies above U+FFFF and is stored as the surrogate pair D83C DFB5, hence 2 for one
  // visible character.
  EXPECT_EQ(lstrlenW(WSTR("\U0001F3B5")), 2) << "length counts UTF-16 units";
  char a[16];
  lstrcpyA(a, "ab");
  lstrcatA(a, "");
  lstrcatA(a, "c");
  EXPECT_STREQ(a, "abc");
  EXPECT_EQ(lstrlenA(a), 3);
}

// Order follows the sorting rules of the language, not code values. By code, "A" (0x41) and "Z"
// (0x5A) come before "a" (0x61), which would turn the "Zebra" and "apple" row around.
TEST(Lstr, ComparisonIsLinguistic) {
  struct Case {
    const WCHAR* a;
    const WCHAR* b;
    // Expected sign of comparing a with b; swapping the arguments must negate it.
    int sign;       // lstrcmp
    // A 0 here beside a nonzero sign marks a pair that differs in case alone.
    int sign_nocase;  // lstrcmpi
  } cases[] = {
      {WSTR("abc"), WSTR("abc"), 0, 0},
      {WSTR("abc"), WSTR("abd"), -1, -1},
      {WSTR("ab"), WSTR("abc"), -1, -1},
      {WSTR("a"), WSTR("A"), -1, 0},        // small before capital
      {WSTR("A"), WSTR("b"), -1, -1},       // by letter, not by code
      {WSTR("abc"), WSTR("ABD"), -1, -1},
      {WSTR("Zebra"), WSTR("apple"), 1, 1},
      {WSTR("_"), WSTR("a"), -1, -1},       // symbols before letters
      {WSTR("9"), WSTR("a"), -1, -1},       // digits before letters
      {WSTR("e"), WSTR("\u00E9"), -1, -1},  // e before e-acute ...
      {WSTR("\u00E9"), WSTR("f"), -1, -1},  // ... which comes before f
      {WSTR("\u00C4RGER"), WSTR("\u00E4rger"), 1, 0},
      {WSTR("\u0416\u0423\u041A"), WSTR("\u0436\u0443\u043A"), 1, 0},
  };
  // Reduces a result to -1, 0 or 1, because the functions promise a sign and not a particular
  // magnitude.
  auto sign = [](int v) { return v < 0 ? -1 : (v > 0 ? 1 : 0); };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(wstr(c.a)) + " vs " + ::testing::PrintToString(wstr(c.b)));
    EXPECT_EQ(sign(lstrcmpW(c.a, c.b)), c.sign);
    // The reversed comparison catches an ordering that is not symmetric, for example one that
    // returns -1 for every unequal pair.
    EXPECT_EQ(sign(lstrcmpW(c.b, c.a)), -c.sign);
    EXPECT_EQ(sign(lstrcmpiW(c.a, c.b)), c.sign_nocase);
  }
  // The word sort keeps "co-op" next to "coop": the hyphen matters last.
  EXPECT_NE(lstrcmpW(WSTR("coop"), WSTR("co-op")), 0);
  // With the hyphen set aside this is "coop" against "cop", decided at the third letter, where o
  // comes before p.
  EXPECT_LT(lstrcmpW(WSTR("co-op"), WSTR("cop")), 0);
  EXPECT_LT(lstrcmpW(WSTR("coop"), WSTR("cop")), 0);
  // This line tells word sort from code order. By code the hyphen (0x2D) is below n and "co-op"
  // would come first, but with the hyphen set aside o is compared with n and it comes after.
  EXPECT_GT(lstrcmpW(WSTR("co-op"), WSTR("con")), 0);

  EXPECT_EQ(lstrcmpA("abc", "abc"), 0);
  // By code value "a" (0x61) would follow "B" (0x42), so the narrow form has to use the linguistic
  // order too.
  EXPECT_LT(lstrcmpA("a", "B"), 0);
  EXPECT_LT(lstrcmpA("a", "A"), 0);
  EXPECT_EQ(lstrcmpiA("Settings", "SETTINGS"), 0);
  EXPECT_GT(lstrcmpiA("b", "A"), 0);
}

// ---------------------------------------------------------------------------
// Case mapping

TEST(CaseMapping, StringsAreMappedInPlace) {
  // Mixes Latin, accented, Greek, Cyrillic and fullwidth letters with a surrogate pair. The pair
  // has no case and must pass through unchanged, which a mapping that damages single units would
  // break.
  WCHAR s[] = WSTR("Ab\u00C4\u00E9\u03A3\u0436\uFF21z\U0001F3B5");
  EXPECT_EQ(CharLowerW(s), s);
  EXPECT_EQ(wstr(s), wstr(WSTR("ab\u00E4\u00E9\u03C3\u0436\uFF41z\U0001F3B5")));
  // Works on the lowered text, so letters that were capital at first have to find their way back,
  // such as U+00C4 to U+00E4 and back again.
  EXPECT_EQ(CharUpperW(s), s);
  EXPECT_EQ(wstr(s), wstr(WSTR("AB\u00C4\u00C9\u03A3\u0416\uFF21Z\U0001F3B5")));
}

// CharUpperW and CharLowerW take either a string or a single character in the pointer's low 16
// bits. A zero high part selects the second form, and such a value must not be dereferenced.
TEST(CaseMapping, PointerWithZeroHighWordIsOneCharacter) {
  // Puts the character code into the pointer value itself: 'a' becomes the pointer 0x61.
  auto as_ptr = [](WCHAR c) { return reinterpret_cast<LPWSTR>(static_cast<UINT_PTR>(c)); };
  // Takes the low 16 bits back out of the returned pointer value.
  auto as_char = [](LPWSTR p) { return static_cast<WCHAR>(reinterpret_cast<UINT_PTR>(p) & 0xFFFF); };
  LPWSTR r = CharUpperW(as_ptr(WSTR('a')));
  // The result has the same form as the argument, a character and not the address of one.
  EXPECT_EQ(reinterpret_cast<UINT_PTR>(r) >> 16, 0u);
  EXPECT_EQ(as_char(r), WSTR('A'));
  EXPECT_EQ(as_char(CharLowerW(as_ptr(0x00C4))), 0x00E4);
  // Cyrillic U+0451 and U+0401 are 0x50 apart, so a mapping that just adds or subtracts 0x20 fails
  // here.
  EXPECT_EQ(as_char(CharUpperW(as_ptr(0x0451))), 0x0401);
  // A character without case comes back unchanged.
  EXPECT_EQ(as_char(CharLowerW(as_ptr(WSTR('7')))), WSTR('7'));
}

// The length comes from the count alone. A count of 3 covers a, the NUL and b, and leaves c as it
// was.
TEST(CaseMapping, BufferFormsMapExactlyTheCount) {
  WCHAR s[] = {WSTR('a'), 0, WSTR('b'), WSTR('c'), 0};
  EXPECT_EQ(CharUpperBuffW(s, 3), 3u);
  EXPECT_EQ(s[0], WSTR('A'));
  EXPECT_EQ(s[1], 0);
  EXPECT_EQ(s[2], WSTR('B')) << "the buffer form does not stop at a NUL";
  EXPECT_EQ(s[3], WSTR('c'));
  // The count returned is of units processed, not of units changed: the NUL and the already small
  // c are included in the 4.
  EXPECT_EQ(CharLowerBuffW(s, 4), 4u);
  EXPECT_EQ(s[0], WSTR('a'));
  EXPECT_EQ(s[2], WSTR('b'));
  // A count of 0 is valid and processes nothing.
  EXPECT_EQ(CharLowerBuffW(s, 0), 0u);
}

// ---------------------------------------------------------------------------
// wsprintf

wstr fmtW(const WCHAR* f, ...) {
  // Larger than the 1024 characters wsprintf can produce, so the output limit is reached before
  // the end of this buffer.
  WCHAR buf[1100];
  va_list ap;
  va_start(ap, f);
  int n = wvsprintfW(buf, f, ap);
  va_end(ap);
  wstr s(buf);
  // Holds each call to the rule that the result is the length without the terminator. A mismatch
  // is reported but the text is still returned for the caller's comparison.
  EXPECT_EQ(static_cast<size_t>(n), s.size());
  return s;
}

// Narrow twin of fmtW, with the same buffer size and the same check of the returned count.
std::string fmtA(const char* f, ...) {
  char buf[1100];
  va_list ap;
  va_start(ap, f);
  int n = wvsprintfA(buf, f, ap);
  va_end(ap);
  std::string s(buf);
  EXPECT_EQ(static_cast<size_t>(n), s.size());
  return s;
}

// In the wide function %s and %c take wide arguments and %S and %C narrow ones; the narrow
// function swaps them. The prefixes l and h fix the width whichever function is called.
TEST(Wsprintf, Conversions) {
  EXPECT_EQ(fmtW(WSTR("%d|%i"), -5, 17), WSTR("-5|17"));
  // The sign counts towards the field width, so -42 in %05d gets two zeros, not three.
  EXPECT_EQ(fmtW(WSTR("[%5d][%-5d][%05d]"), 42, 42, -42), WSTR("[   42][42   ][-0042]"));
  // A precision sets the least number of digits, and -1 read as unsigned is 2^32 - 1.
  EXPECT_EQ(fmtW(WSTR("%.3d|%u"), 7, -1), WSTR("007|4294967295"));
  EXPECT_EQ(fmtW(WSTR("%x %X %#x %#X %08X"), 255, 255, 255, 255, 0xBEEF), WSTR("ff FF 0xff 0XFF 0000BEEF"));
  // In Windows formats a long has 32 bits, so l does not ask for a 64-bit argument.
  EXPECT_EQ(fmtW(WSTR("%lu %ld %lx"), 4000000000u, -7L, 0xDEADBEEFu), WSTR("4000000000 -7 deadbeef"));
  // The magnitude of INT32_MIN does not fit in an int, so a formatter that simply negates the
  // value would go wrong here.
  EXPECT_EQ(fmtW(WSTR("%d"), INT32_MIN), WSTR("-2147483648"));
  EXPECT_EQ(fmtW(WSTR("%s|%S|%ls|%hs"), WSTR("wide"), "narrow", WSTR("L"), "h"), WSTR("wide|narrow|L|h"));
  EXPECT_EQ(fmtW(WSTR("%c%C%lc%hc"), WSTR('w'), 'n', WSTR('L'), 'h'), WSTR("wnLh"));
  // On strings the precision cuts and the width pads: on the left by default, on the right with a
  // minus.
  EXPECT_EQ(fmtW(WSTR("[%.3s][%6s][%-6s]"), WSTR("abcdef"), WSTR("ab"), WSTR("ab")), WSTR("[abc][    ab][ab    ]"));
  // A null string argument prints a fixed text instead of being read.
  EXPECT_EQ(fmtW(WSTR("%s"), static_cast<const WCHAR*>(nullptr)), WSTR("(null)"));
  EXPECT_EQ(fmtW(WSTR("100%%")), WSTR("100%"));

  EXPECT_EQ(fmtA("%s|%S|%hs|%ls", "narrow", WSTR("wide"), "h", WSTR("L")), "narrow|wide|h|L");
  EXPECT_EQ(fmtA("%c%C", 'n', WSTR('w')), "nw");
  EXPECT_EQ(fmtA("%-4d|%04x", 3, 0x1F), "3   |001f");
}

// Leading zeros are part of the output: with 8-byte pointers 0x12AB takes 16 digits. Capital and
// small hex digits are both accepted.
TEST(Wsprintf, PointerIsPrintedAsFullWidthHex) {
  void* p = reinterpret_cast<void*>(static_cast<uintptr_t>(0x12AB));
  wstr s = fmtW(WSTR("%p"), p);
  ASSERT_EQ(s.size(), 2 * sizeof(void*));
  uint64_t v = 0;
  for (WCHAR c : s) {
    ASSERT_TRUE((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f'));
    // Setting bit 0x20 turns a capital letter into a small one, so 'B' becomes 'b' and counts as
    // 11. For 12AB the value runs 1, 18, 298, 4779.
    v = v * 16 + static_cast<uint64_t>(c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10);
  }
  EXPECT_EQ(v, 0x12ABu);
}

// Outputs longer than wsprintf's 1024-character buffer, each written into a
// buffer of 1100 characters, wide or narrow.
struct LongOutput {
  const char* name;
  // Tells the tests which of the two buffers the call wrote and which one therefore has to be
  // checked.
  bool narrow;
  // Receives both buffers and uses one. A plain function pointer is enough because the lambdas in
  // the table capture nothing and read the long strings from namespace scope.
  int (*run)(WCHAR* wide, char* narrow);
};

// At 2000 characters the input is well over the limit, and also longer than the 1100-character
// buffers.
const wstr kLongWide(2000, WSTR('a'));
const std::string kLongNarrow(2000, 'b');

// Reaches the limit by different routes: a copied argument, a converted one, literal format text,
// field padding and the narrow function. A limit enforced in just one of these places would let
// another row overrun.
const LongOutput kLongOutputs[] = {
    {"long argument", false, [](WCHAR* b, char*) { return wsprintfW(b, WSTR("%s"), kLongWide.c_str()); }},
    {"long narrow argument", false, [](WCHAR* b, char*) { return wsprintfW(b, WSTR("x%S"), kLongNarrow.c_str()); }},
    {"long format", false, [](WCHAR* b, char*) { return wsprintfW(b, kLongWide.c_str()); }},
    {"wide field", false, [](WCHAR* b, char*) { return wsprintfW(b, WSTR("%2000d"), 5); }},
    {"narrow output", true, [](WCHAR*, char* b) { return wsprintfA(b, "%s", kLongNarrow.c_str()); }},
};

// 1023 characters fill indexes 0 to 1022, the terminator sits at 1023, and index 1024 must keep
// its filler.
TEST(Wsprintf, OutputIsCutAt1024CharactersWithTerminator) {
  for (const LongOutput& c : kLongOutputs) {
    SCOPED_TRACE(c.name);
    std::vector<WCHAR> wide(1100, WSTR('#'));
    std::vector<char> narrow(1100, '#');
    c.run(wide.data(), narrow.data());
    if (c.narrow) {
      EXPECT_EQ(narrow[1023], 0);
      EXPECT_EQ(narrow[1024], '#');
    } else {
      EXPECT_EQ(wide[1023], 0);
      EXPECT_EQ(wide[1024], WSTR('#'));
      // Shows that no earlier terminator was left inside the text, which the check of index 1023
      // alone would miss.
      EXPECT_EQ(lstrlenW(wide.data()), 1023);
    }
  }
}

// The count returned is of the characters stored, without the terminator.
TEST(Wsprintf, ACutOutputCountsTheCharactersStored) {
  for (const LongOutput& c : kLongOutputs) {
    SCOPED_TRACE(c.name);
    std::vector<WCHAR> wide(1100, WSTR('#'));
    std::vector<char> narrow(1100, '#');
    // The result is neither the 2000 characters the full text would need nor a negative error
    // value.
    EXPECT_EQ(c.run(wide.data(), narrow.data()), 1023);
  }
}

// ---------------------------------------------------------------------------
// _snwprintf

TEST(Snwprintf, CountLimitAndTermination) {
  // The limit counts storage, and a terminator is added just when a cell is left for it. A text
  // that fills the buffer exactly still reports its length; a longer one reports -1 but leaves its
  // first characters stored.
  struct Case {
    size_t count;
    int result;
    const WCHAR* stored;  // what the buffer holds
    bool terminated;
  } cases[] = {
      {10, 3, WSTR("abc"), true},
      {4, 3, WSTR("abc"), true},
      {3, 3, WSTR("abc"), false},  // exactly full: no terminator
      {2, -1, WSTR("ab"), false},  // cut
      {0, -1, WSTR(""), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.count);
    WCHAR buf[16];
    // Without the filler a missing terminator could not be told from one that was written.
    for (WCHAR& ch : buf) ch = WSTR('#');
    EXPECT_EQ(xq_snwprintf(buf, c.count, WSTR("%s"), WSTR("abc")), c.result);
    size_t n = wstr(c.stored).size();
    // Built with an explicit length, because in the unterminated cases reading up to a NUL would
    // run on into the filler.
    EXPECT_EQ(wstr(buf, n), wstr(c.stored));
    // The cell behind the stored text is either the terminator or still the filler. With a count
    // of 0 this is the first cell, so nothing at all was written.
    EXPECT_EQ(buf[n], c.terminated ? 0 : WSTR('#'));
  }
}

// Covers what _snwprintf accepts beyond wsprintf: floating point, sizes taken from arguments,
// octal and 64-bit integers.
TEST(Snwprintf, FullConversionSet) {
  // Returns the text up to its terminator, so the results have to stay shorter than the
  // 256-character buffer.
  auto f = [](const WCHAR* fmt, ...) {
    WCHAR buf[256];
    va_list ap;
    va_start(ap, fmt);
    int n = xq_vsnwprintf(buf, 256, fmt, ap);
    va_end(ap);
    // A negative count would mean that the output was cut or the format failed.
    EXPECT_GE(n, 0);
    return wstr(buf);
  };
  EXPECT_EQ(f(WSTR("%.2f|%5.1f|%-6.1f|%+.0f"), 3.14159, 2.5, 2.5, 2.0), WSTR("3.14|  2.5|2.5   |+2"));
#if defined(_WIN32) && !defined(_UCRT)
  // msvcrt.dll, mingw-w64's default C runtime, writes at least three exponent digits.
  EXPECT_EQ(f(WSTR("%08.3f|%e|%E"), -1.5, 12345.678, 0.5), WSTR("-001.500|1.234568e+004|5.000000E-001"));
  EXPECT_EQ(f(WSTR("%g|%g|%G"), 0.0001, 1e20, 1e-10), WSTR("0.0001|1e+020|1E-010"));
#else
  EXPECT_EQ(f(WSTR("%08.3f|%e|%E"), -1.5, 12345.678, 0.5), WSTR("-001.500|1.234568e+04|5.000000E-01"));
  EXPECT_EQ(f(WSTR("%g|%g|%G"), 0.0001, 1e20, 1e-10), WSTR("0.0001|1e+20|1E-10"));
#endif
  // Each star takes an int from the arguments just before the value it applies to: 5 then 42, 4
  // then 1, and precision 2 then the string.
  EXPECT_EQ(f(WSTR("[%*d][%-*d][%.*s]"), 5, 42, 4, 1, 2, WSTR("abc")), WSTR("[   42][1   ][ab]"));
  // The extreme values show that all 64 bits are read and printed, under both the Windows prefix
  // and the standard one.
  EXPECT_EQ(f(WSTR("%I64d|%llu"), INT64_MIN, UINT64_MAX), WSTR("-9223372036854775808|18446744073709551615"));
  // The # form puts a 0 before octal 10 but adds no 0x to a zero value.
  EXPECT_EQ(f(WSTR("%zu|%o|%#o|%#x"), static_cast<size_t>(123), 8, 8, 0), WSTR("123|10|010|0"));
  EXPECT_EQ(f(WSTR("%s|%S|%hs|%c"), WSTR("w"), "n", "h", WSTR('c')), WSTR("w|n|h|c"));
}

// A null buffer with count 0 asks for the length: "1234-ab" has 7 characters, terminator not
// counted. A real buffer with count 0 reports -1 instead, as CountLimitAndTermination checks.
TEST(Snwprintf, NullBufferWithZeroCountMeasures) {
  EXPECT_EQ(xq_snwprintf(nullptr, 0, WSTR("%d-%s"), 1234, WSTR("ab")), 7);
}

// ---------------------------------------------------------------------------
// MultiByteToWideChar / WideCharToMultiByte

struct ToWideCase {
  // Goes into the failure trace, so a broken row can be found by its name.
  const char* name;
  std::string in;
  // Counts input bytes. With -1 the input is read up to its NUL, which std::string keeps behind
  // its data, and that NUL is converted as well.
  int cb;  // -1: terminated
  DWORD flags;
  // Its size is also the count the function must return, which is why the terminated rows give an
  // explicit length: "abc" with its NUL is 4.
  wstr out;     // including the terminator when cb is -1
  DWORD error;  // 0: success
};

// Without the strict flag malformed bytes become U+FFFD; with MB_ERR_INVALID_CHARS the whole call
// fails. The strict rows cover different kinds of bad UTF-8: a stray byte, a cut sequence, an
// overlong form, an encoded surrogate and a value past U+10FFFF.
TEST(MultiByteToWideChar, ConvertsUtf8) {
  const ToWideCase cases[] = {
      {"terminated counts the terminator", "abc", -1, 0, wstr(WSTR("abc"), 4), 0},
      {"counted adds no terminator", "abc", 3, 0, WSTR("abc"), 0},
      {"embedded NUL is data", bytes("a\0b", 3), 3, 0, wstr(WSTR("a\0b"), 3), 0},
      {"two-byte", "h\xC3\xA9", 3, 0, WSTR("h\u00E9"), 0},
      {"three-byte", "\xE2\x82\xAC", 3, 0, WSTR("\u20AC"), 0},
      {"four-byte becomes a surrogate pair", "\xF0\x9F\x8E\xB5", 4, 0, WSTR("\U0001F3B5"), 0},
      {"invalid byte replaced", "a\xFF" "b", 3, 0, WSTR("a\uFFFD" "b"), 0},
      {"truncated sequence replaced", "a\xC3", 2, 0, WSTR("a\uFFFD"), 0},
      {"strict: invalid byte", "a\xFF", 2, MB_ERR_INVALID_CHARS, WSTR(""), ERROR_NO_UNICODE_TRANSLATION},
      {"strict: truncated", "a\xE2\x82", 3, MB_ERR_INVALID_CHARS, WSTR(""), ERROR_NO_UNICODE_TRANSLATION},
      {"strict: overlong", "\xC0\xAF", 2, MB_ERR_INVALID_CHARS, WSTR(""), ERROR_NO_UNICODE_TRANSLATION},
      {"strict: encoded surrogate", "\xED\xA0\x80", 3, MB_ERR_INVALID_CHARS, WSTR(""), ERROR_NO_UNICODE_TRANSLATION},
      {"strict: above U+10FFFF", "\xF4\x90\x80\x80", 4, MB_ERR_INVALID_CHARS, WSTR(""),
       ERROR_NO_UNICODE_TRANSLATION},
      {"strict: valid text", "ok\xC3\xA9", -1, MB_ERR_INVALID_CHARS, wstr(WSTR("ok\u00E9"), 4), 0},
  };
  for (const ToWideCase& c : cases) {
    SCOPED_TRACE(c.name);
    SetLastError(0);
    // An output size of 0 asks for the needed length and writes nothing.
    int need = MultiByteToWideChar(CP_UTF8, c.flags, c.in.data(), c.cb, nullptr, 0);
    if (c.error) {
      EXPECT_EQ(need, 0);
      EXPECT_EQ(GetLastError(), c.error) << "even a size query checks the input";
      // With room for the result the call must fail in the same way, so the error comes from the
      // input and not from the size.
      WCHAR buf[16];
      EXPECT_EQ(MultiByteToWideChar(CP_UTF8, c.flags, c.in.data(), c.cb, buf, 16), 0);
      EXPECT_EQ(GetLastError(), c.error);
      continue;
    }
    // Stops here on a mismatch, because the length is passed on as the size of the buffer below.
    ASSERT_EQ(need, static_cast<int>(c.out.size()));
    // One unit more than needed, filled with a marker that shows a write past the announced size.
    std::vector<WCHAR> buf(c.out.size() + 1, WSTR('#'));
    EXPECT_EQ(MultiByteToWideChar(CP_UTF8, c.flags, c.in.data(), c.cb, buf.data(), need), need);
    EXPECT_EQ(wstr(buf.data(), c.out.size()), c.out);
    EXPECT_EQ(buf[c.out.size()], WSTR('#'));
  }
}

TEST(MultiByteToWideChar, TooSmallOutputFails) {
  WCHAR buf[8];
  SetLastError(0);
  // The four letters and the terminator need 5 units, one more than is offered.
  EXPECT_EQ(MultiByteToWideChar(CP_UTF8, 0, "abcd", -1, buf, 4), 0) << "no room for the terminator";
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
  EXPECT_EQ(MultiByteToWideChar(CP_UTF8, 0, "abcd", -1, buf, 5), 5);
}

// The four input bytes become two units. With room for one the call fails as a whole and does not
// report half a character.
TEST(MultiByteToWideChar, HalfASurrogatePairDoesNotFit) {
  WCHAR buf[8];
  SetLastError(0);
  EXPECT_EQ(MultiByteToWideChar(CP_UTF8, 0, "\xF0\x9F\x8E\xB5", 4, buf, 1), 0);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
  EXPECT_EQ(MultiByteToWideChar(CP_UTF8, 0, "\xF0\x9F\x8E\xB5", 4, buf, 2), 2);
}

// A MultiByteToWideChar call that must fail with `error`.
struct RefusedToWide {
  // Describes the refused call in the failure trace; the fields below are passed on in the
  // function's own argument order.
  const char* name;
  UINT cp;
  DWORD flags;
  LPCSTR in;
  int cb;
  LPWSTR out;
  int cch;
  DWORD error;
};

// Taking the array by reference lets the compiler deduce its length, so a new row needs no count
// to be updated.
template <size_t N>
void expect_refused(const RefusedToWide (&cases)[N]) {
  for (const RefusedToWide& c : cases) {
    SCOPED_TRACE(std::string("MultiByteToWideChar: ") + c.name);
    // Cleared before the call so that an error left by the previous row cannot pass for this
    // one's.
    SetLastError(0);
    EXPECT_EQ(MultiByteToWideChar(c.cp, c.flags, c.in, c.cb, c.out, c.cch), 0);
    EXPECT_EQ(GetLastError(), c.error);
  }
}

TEST(MultiByteToWideChar, BadParameters) {
  WCHAR buf[8];
  // Each row breaks one rule and is otherwise valid, so the expected code belongs to that rule. An
  // unknown flag has its own code, apart from the general one for parameters.
  const RefusedToWide cases[] = {
      {"null input", CP_UTF8, 0, nullptr, -1, buf, 8, ERROR_INVALID_PARAMETER},
      {"zero input length", CP_UTF8, 0, "abc", 0, buf, 8, ERROR_INVALID_PARAMETER},
      {"negative output size", CP_UTF8, 0, "abc", -1, buf, -1, ERROR_INVALID_PARAMETER},
      {"null output with a size", CP_UTF8, 0, "abc", -1, nullptr, 8, ERROR_INVALID_PARAMETER},
      {"unknown code page", 12345, 0, "abc", -1, buf, 8, ERROR_INVALID_PARAMETER},
      {"unknown flag", CP_UTF8, 0x1000, "abc", -1, buf, 8, ERROR_INVALID_FLAGS},
  };
  expect_refused(cases);
  // The flag itself is legal and is refused just for UTF-8, as a later test shows. The 4 is three
  // letters and the terminator.
  EXPECT_EQ(MultiByteToWideChar(CP_ACP, MB_PRECOMPOSED, "abc", -1, buf, 8), 4) << "ANSI pages take it";
  EXPECT_EQ(wstr(buf), wstr(WSTR("abc")));
}

// The reverse direction: surrogate pairs become four bytes, and half a pair becomes the three
// bytes of U+FFFD, or an error under the strict flag.
TEST(WideCharToMultiByte, ConvertsToUtf8) {
  struct Case {
    const char* name;
    wstr in;
    // Counts UTF-16 units, not characters. A count of 1 on a surrogate pair passes its first half
    // alone, which is then treated as a lone surrogate.
    int cch;
    DWORD flags;
    std::string out;
    DWORD error;
  } cases[] = {
      {"terminated counts the terminator", WSTR("h\u00E9"), -1, 0, bytes("h\xC3\xA9", 4), 0},
      {"counted", WSTR("h\u00E9"), 2, 0, "h\xC3\xA9", 0},
      {"surrogate pair", WSTR("\U0001F3B5"), 2, 0, "\xF0\x9F\x8E\xB5", 0},
      {"lone high surrogate replaced", wstr(1, 0xD83C) + WSTR("x"), 2, 0, "\xEF\xBF\xBDx", 0},
      {"pair cut by the count", WSTR("\U0001F3B5"), 1, 0, "\xEF\xBF\xBD", 0},
      {"lone low surrogate replaced", wstr(1, 0xDFB5), 1, 0, "\xEF\xBF\xBD", 0},
      {"strict: lone surrogate", wstr(1, 0xD800), 1, WC_ERR_INVALID_CHARS, "", ERROR_NO_UNICODE_TRANSLATION},
      {"strict: valid pair", WSTR("\U0001F3B5"), 2, WC_ERR_INVALID_CHARS, "\xF0\x9F\x8E\xB5", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetLastError(0);
    // The last two arguments stay null, because UTF-8 refuses a default character and a
    // used-default flag.
    int need = WideCharToMultiByte(CP_UTF8, c.flags, c.in.data(), c.cch, nullptr, 0, nullptr, nullptr);
    if (c.error) {
      EXPECT_EQ(need, 0);
      EXPECT_EQ(GetLastError(), c.error);
      continue;
    }
    // The length is used as the buffer size in the second call, so a wrong one ends the test here.
    ASSERT_EQ(need, static_cast<int>(c.out.size()));
    std::vector<char> buf(c.out.size() + 1, '#');
    EXPECT_EQ(WideCharToMultiByte(CP_UTF8, c.flags, c.in.data(), c.cch, buf.data(), need, nullptr, nullptr), need);
    EXPECT_EQ(std::string(buf.data(), c.out.size()), c.out);
    // The extra cell must keep its filler, which shows that a counted conversion adds no
    // terminator.
    EXPECT_EQ(buf[c.out.size()], '#');
  }
}

TEST(WideCharToMultiByte, TooSmallOutputAndBadParameters) {
  char buf[8];
  SetLastError(0);
  // The h takes one byte and e-acute two, so 3 are needed and 2 are offered.
  EXPECT_EQ(WideCharToMultiByte(CP_UTF8, 0, WSTR("h\u00E9"), 2, buf, 2, nullptr, nullptr), 0)
      << "the two bytes of e-acute do not fit";
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));

  BOOL used = TRUE;
  struct Case {
    const char* name;
    UINT cp;
    DWORD flags;
    LPCWSTR in;
    int cch;
    LPSTR out;
    int cb;
    // Null in each row here, as is the next field, so a refusal cannot come from the
    // default-character rules, which have a test of their own.
    LPCSTR def;
    LPBOOL used;
    DWORD error;
  } cases[] = {
      {"null input", CP_UTF8, 0, nullptr, -1, buf, 8, nullptr, nullptr, ERROR_INVALID_PARAMETER},
      {"zero input length", CP_UTF8, 0, WSTR("a"), 0, buf, 8, nullptr, nullptr, ERROR_INVALID_PARAMETER},
      {"negative output size", CP_UTF8, 0, WSTR("a"), -1, buf, -1, nullptr, nullptr, ERROR_INVALID_PARAMETER},
      {"null output with a size", CP_UTF8, 0, WSTR("a"), -1, nullptr, 8, nullptr, nullptr, ERROR_INVALID_PARAMETER},
      {"unknown code page", 12345, 0, WSTR("a"), -1, buf, 8, nullptr, nullptr, ERROR_INVALID_PARAMETER},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetLastError(0);
    EXPECT_EQ(WideCharToMultiByte(c.cp, c.flags, c.in, c.cch, c.out, c.cb, c.def, c.used), 0);
    EXPECT_EQ(GetLastError(), c.error);
  }
  // An ANSI page accepts the default-character arguments.
  used = TRUE;
  // The flag goes in as TRUE, so finding it FALSE afterwards proves that the function stored its
  // answer.
  EXPECT_EQ(WideCharToMultiByte(CP_ACP, 0, WSTR("abc"), -1, buf, 8, nullptr, &used), 4);
  EXPECT_STREQ(buf, "abc");
  EXPECT_FALSE(used);
}

// What both conversion functions document they refuse: buffers that are the
// same, for UTF-8 any flag but the invalid-characters one and any default-
// character argument, and lengths and flags outside their rules.
TEST(CodePageConversion, ArgumentsOutsideTheDocumentedRulesAreRefused) {
  {
    // Serves as input and output of the same call. Its 16 bytes have room for the 4 wide units
    // named in the row, so the refusal is about the shared address and not the size.
    char shared[16] = "abc";
    WCHAR buf[8];
    const RefusedToWide cases[] = {
        {"input length below -1", CP_UTF8, 0, "abc", -2, buf, 8, ERROR_INVALID_PARAMETER},
        {"same buffer", CP_UTF8, 0, shared, -1, reinterpret_cast<LPWSTR>(shared), 4, ERROR_INVALID_PARAMETER},
        {"UTF-8 takes no composition flags", CP_UTF8, MB_PRECOMPOSED, "abc", -1, buf, 8, ERROR_INVALID_FLAGS},
        {"precomposed and composite", CP_ACP, MB_PRECOMPOSED | MB_COMPOSITE, "abc", -1, buf, 8, ERROR_INVALID_FLAGS},
    };
    // Uses the same loop as the BadParameters test, which clears the last error before each call.
    expect_refused(cases);
  }
  {
    char buf[8];
    BOOL used = TRUE;
    // The same check for the other direction, with the wide text's own storage offered as the byte
    // output.
    WCHAR shared[8] = WSTR("abc");
    struct Case {
      const char* name;
      DWORD flags;
      LPCWSTR in;
      LPSTR out;
      LPCSTR def;
      LPBOOL used;
      DWORD error;
    } cases[] = {
        {"same buffer", 0, shared, reinterpret_cast<LPSTR>(shared), nullptr, nullptr, ERROR_INVALID_PARAMETER},
        {"UTF-8 with a default char", 0, WSTR("a"), buf, "?", nullptr, ERROR_INVALID_PARAMETER},
        {"UTF-8 with used-default", 0, WSTR("a"), buf, nullptr, &used, ERROR_INVALID_PARAMETER},
        {"UTF-8 with best-fit flag", WC_NO_BEST_FIT_CHARS, WSTR("a"), buf, nullptr, nullptr, ERROR_INVALID_FLAGS},
    };
    // Code page, input length and output size are fixed here, so the rows differ just in flags,
    // pointers and the default-character arguments.
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string("WideCharToMultiByte: ") + c.name);
      SetLastError(0);
      EXPECT_EQ(WideCharToMultiByte(CP_UTF8, c.flags, c.in, -1, c.out, 8, c.def, c.used), 0);
      EXPECT_EQ(GetLastError(), c.error);
    }
  }
}

// Takes the code points from 1 to 0xFFFF without the surrogates, which are not characters on their
// own, and three above them: the first, one from the middle and the last.
TEST(WideCharToMultiByte, RoundTripsEveryCodePoint) {
  wstr all;
  for (uint32_t cp = 1; cp < 0x10000; ++cp)
    if (cp < 0xD800 || cp > 0xDFFF) all.push_back(static_cast<WCHAR>(cp));
  for (uint32_t cp : {0x10000u, 0x1F3B5u, 0x10FFFFu}) {
    // Splits a code point into a surrogate pair. For 0x1F3B5 the remainder is 0xF3B5; its upper
    // bits give 0x3C and so D83C, its low ten bits give 0x3B5 and so DFB5.
    cp -= 0x10000;
    all.push_back(static_cast<WCHAR>(0xD800 + (cp >> 10)));
    all.push_back(static_cast<WCHAR>(0xDC00 + (cp & 0x3FF)));
  }
  int n = static_cast<int>(all.size());
  // The strict flag turns a unit the converter wrongly rejects into a failure instead of a silent
  // U+FFFD.
  int bytes_needed = WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, all.data(), n, nullptr, 0, nullptr, nullptr);
  ASSERT_GT(bytes_needed, 0);
  std::string utf8(static_cast<size_t>(bytes_needed), '\0');
  ASSERT_EQ(WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, all.data(), n, utf8.data(), bytes_needed, nullptr,
                                nullptr),
            bytes_needed);
  int units = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, utf8.data(), bytes_needed, nullptr, 0);
  // The unit count has to match before the text is converted back, since both the buffer and the
  // comparison depend on it.
  ASSERT_EQ(units, n);
  wstr back(static_cast<size_t>(units), 0);
  ASSERT_EQ(MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, utf8.data(), bytes_needed, back.data(), units), n);
  // Comparing inside EXPECT_TRUE keeps a failure from printing two strings of over 60,000 units.
  EXPECT_TRUE(back == all);
}

// ---------------------------------------------------------------------------
// FormatMessage

wstr system_text(DWORD code, DWORD extra_flags = 0) {
  WCHAR buf[512];
  // No arguments are passed, so inserts have to be ignored: some system texts contain %1, which
  // would otherwise ask for one.
  DWORD n = FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS | extra_flags, nullptr, code,
                           MAKELANGID(LANG_NEUTRAL, SUBLANG_DEFAULT), buf, 512, nullptr);
  // An empty string stands for a failed lookup; callers check the size before they index into the
  // text.
  if (!n) return wstr();
  EXPECT_EQ(wstr(buf).size(), n);
  return wstr(buf, n);
}

// A system text ends with its line break and has no blank before it.
void expect_a_system_text(DWORD code) {
  SCOPED_TRACE(code);
  wstr t = system_text(code);
  // Has to be fatal: the lines below index back from the end, and an empty text would make size()
  // - 3 wrap around.
  ASSERT_GE(t.size(), 3u);
  EXPECT_EQ(t.substr(t.size() - 2), wstr(WSTR("\r\n")));
  EXPECT_NE(t[t.size() - 3], WSTR(' '));
}

TEST(FormatMessages, SystemTexts) {
  struct Case {
    DWORD code;
    // Plain ASCII, so the same literal serves the narrow comparison and, widened character by
    // character, the wide one.
    const char* text;
  } cases[] = {
      {ERROR_SUCCESS, "The operation completed successfully.\r\n"},
      {ERROR_FILE_NOT_FOUND, "The system cannot find the file specified.\r\n"},
      {ERROR_ACCESS_DENIED, "Access is denied.\r\n"},
      {ERROR_INVALID_HANDLE, "The handle is invalid.\r\n"},
      {ERROR_INVALID_PARAMETER, "The parameter is incorrect.\r\n"},
      {ERROR_INSUFFICIENT_BUFFER, "The data area passed to a system call is too small.\r\n"},
      {ERROR_PIPE_BUSY, "All pipe instances are busy.\r\n"},
      {ERROR_BROKEN_PIPE, "The pipe has been ended.\r\n"},
      {ERROR_MORE_DATA, "More data is available.\r\n"},
      {ERROR_IO_PENDING, "Overlapped I/O operation is in progress.\r\n"},
      {ERROR_ALREADY_EXISTS, "Cannot create a file when that file already exists.\r\n"},
      {ERROR_BAD_EXE_FORMAT, "%1 is not a valid Win32 application.\r\n"},  // inserts kept
      {static_cast<DWORD>(HRESULT_FROM_WIN32(ERROR_ACCESS_DENIED)), "Access is denied.\r\n"},
  };
  // Each code is looked up through both the wide and the narrow function. The last row passes an
  // HRESULT that wraps a Win32 code and expects the text of the code inside it.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    std::string expect(c.text);
    EXPECT_EQ(system_text(c.code), wstr(expect.begin(), expect.end()));
    char buf[512];
    DWORD n = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, c.code, 0, buf,
                             512, nullptr);
    EXPECT_EQ(n, expect.size());
    EXPECT_EQ(std::string(buf), expect);
  }
  // ERROR_ABANDONED_WAIT_0 has a text as well. It is checked here, beside the
  // texts Wine words otherwise, so that the test of the other codes runs there.
  expect_a_system_text(ERROR_ABANDONED_WAIT_0);
}

TEST(FormatMessages, EveryLayerErrorCodeHasItsText) {
  // For these codes just the shape of the text is checked, not its wording.
  const DWORD codes[] = {
      ERROR_SUCCESS, ERROR_INVALID_FUNCTION, ERROR_FILE_NOT_FOUND, ERROR_PATH_NOT_FOUND, ERROR_TOO_MANY_OPEN_FILES,
      ERROR_ACCESS_DENIED, ERROR_INVALID_HANDLE, ERROR_NOT_ENOUGH_MEMORY, ERROR_BAD_FORMAT, ERROR_INVALID_DATA,
      ERROR_OUTOFMEMORY, ERROR_NO_MORE_FILES, ERROR_NOT_READY, ERROR_GEN_FAILURE, ERROR_SHARING_VIOLATION,
      ERROR_HANDLE_EOF, ERROR_NOT_SUPPORTED, ERROR_FILE_EXISTS, ERROR_INVALID_PARAMETER, ERROR_BROKEN_PIPE,
      ERROR_BUFFER_OVERFLOW, ERROR_INSUFFICIENT_BUFFER, ERROR_INVALID_NAME, ERROR_MOD_NOT_FOUND,
      ERROR_PROC_NOT_FOUND, ERROR_NEGATIVE_SEEK, ERROR_DIR_NOT_EMPTY, ERROR_BAD_PATHNAME, ERROR_BUSY,
      ERROR_ALREADY_EXISTS, ERROR_BAD_EXE_FORMAT, ERROR_FILENAME_EXCED_RANGE, ERROR_BAD_PIPE, ERROR_PIPE_BUSY,
      ERROR_NO_DATA, ERROR_PIPE_NOT_CONNECTED, ERROR_MORE_DATA, ERROR_NO_MORE_ITEMS, ERROR_DIRECTORY,
      ERROR_NOT_OWNER, ERROR_TOO_MANY_POSTS, ERROR_PARTIAL_COPY, ERROR_MR_MID_NOT_FOUND, ERROR_OPERATION_ABORTED,
      ERROR_IO_INCOMPLETE, ERROR_IO_PENDING, ERROR_NOACCESS, ERROR_CANTOPEN, ERROR_CANTREAD, ERROR_CANTWRITE,
      ERROR_REGISTRY_CORRUPT, ERROR_KEY_DELETED, ERROR_DEVICE_NOT_CONNECTED, ERROR_NOT_FOUND, ERROR_PIPE_CONNECTED,
      ERROR_PIPE_LISTENING, ERROR_INVALID_WINDOW_HANDLE, ERROR_TIMEOUT, ERROR_INVALID_FLAGS,
      ERROR_NO_UNICODE_TRANSLATION, ERROR_SEM_TIMEOUT, ERROR_BAD_ARGUMENTS, ERROR_FILE_INVALID, ERROR_NOT_LOCKED,
  };  // and ERROR_ABANDONED_WAIT_0: SystemTexts
  for (DWORD code : codes) expect_a_system_text(code);
}

TEST(FormatMessages, UnknownIdAndBadRequests) {
  WCHAR buf[64];
  SetLastError(0);
  // The id has no system text, so the lookup itself fails, with a code that says so.
  EXPECT_EQ(FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM, nullptr, 0x0001ABCD, 0, buf, 64, nullptr), 0u);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_MR_MID_NOT_FOUND));

  SetLastError(0);
  EXPECT_EQ(FormatMessageW(FORMAT_MESSAGE_FROM_STRING, nullptr, 0, 0, buf, 64, nullptr), 0u);  // no string
#if !defined(_WIN32)
  // This layer's code; the documentation names none for a missing string.
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
#endif
}

// FORMAT_MESSAGE_FROM_STRING cannot be combined with FORMAT_MESSAGE_FROM_SYSTEM.
TEST(FormatMessages, FromStringAndFromSystemExcludeEachOther) {
  WCHAR buf[64];
  SetLastError(0);
  // Each source would work alone, since the string is valid and code 2 has a system text. The
  // refusal therefore comes from combining them.
  EXPECT_EQ(FormatMessageW(FORMAT_MESSAGE_FROM_STRING | FORMAT_MESSAGE_FROM_SYSTEM, WSTR("x"), 2, 0, buf, 64, nullptr),
            0u);
  XQT_EXPECT_UNDOCUMENTED_CODE(ERROR_INVALID_PARAMETER, GetLastError());
}

TEST(FormatMessages, TooSmallBuffer) {
  // The text is fetched first so that the sizes below fit it exactly, whatever its wording.
  const wstr text = system_text(ERROR_PIPE_BUSY);
  ASSERT_FALSE(text.empty());
  std::vector<WCHAR> buf(text.size() + 1, WSTR('#'));
  SetLastError(0);
  // The size offered is the text without its terminator, one short of what is needed.
  EXPECT_EQ(FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, ERROR_PIPE_BUSY, 0,
                           buf.data(), static_cast<DWORD>(text.size()), nullptr),
            0u)
      << "no room for the terminator";
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
  // One more character is enough. The count returned still leaves out the terminator.
  EXPECT_EQ(FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, ERROR_PIPE_BUSY, 0,
                           buf.data(), static_cast<DWORD>(text.size() + 1), nullptr),
            text.size());
  EXPECT_EQ(wstr(buf.data()), text);
}

TEST(FormatMessages, AllocatedBufferIsFreedWithLocalFree) {
  LPWSTR wide = nullptr;
  // With FORMAT_MESSAGE_ALLOCATE_BUFFER the buffer argument is really the address of a pointer,
  // hence the cast, and the size becomes the least amount to allocate. The caller owns the result
  // and frees it with LocalFree.
  DWORD n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                           nullptr, ERROR_FILE_NOT_FOUND, MAKELANGID(LANG_NEUTRAL, SUBLANG_DEFAULT),
                           reinterpret_cast<LPWSTR>(&wide), 0, nullptr);
  ASSERT_NE(wide, nullptr);
  EXPECT_EQ(wstr(wide), system_text(ERROR_FILE_NOT_FOUND));
  EXPECT_EQ(n, static_cast<DWORD>(lstrlenW(wide)));
  // LocalFree returns null on success and the handle itself on failure.
  EXPECT_EQ(LocalFree(wide), nullptr);

  LPSTR narrow = nullptr;
  // The array holds the insert as a pointer-sized integer. It points to a narrow string because
  // the narrow function reads it.
  DWORD_PTR args[] = {reinterpret_cast<DWORD_PTR>("pipe")};
  n = FormatMessageA(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_STRING | FORMAT_MESSAGE_ARGUMENT_ARRAY,
                     "no %1 here", 0, 0, reinterpret_cast<LPSTR>(&narrow), 200, reinterpret_cast<va_list*>(args));
  ASSERT_NE(narrow, nullptr);
  EXPECT_STREQ(narrow, "no pipe here");
  EXPECT_EQ(n, 12u);
  EXPECT_EQ(LocalFree(narrow), nullptr);
}

wstr from_array(const WCHAR* text, const DWORD_PTR* args, DWORD extra_flags = 0) {
  WCHAR buf[256];
  // With FORMAT_MESSAGE_ARGUMENT_ARRAY the last parameter is read as a plain array instead of a
  // va_list, so the casts change just the type. The extra flags may carry a line width in their
  // low byte.
  DWORD n = FormatMessageW(FORMAT_MESSAGE_FROM_STRING | FORMAT_MESSAGE_ARGUMENT_ARRAY | extra_flags, text, 0, 0, buf,
                           256, reinterpret_cast<va_list*>(const_cast<DWORD_PTR*>(args)));
  EXPECT_NE(n, 0u) << GetLastError();
  // The marker text makes the caller's comparison fail too, so a failed call cannot pass for an
  // empty result.
  return n ? wstr(buf, n) : wstr(WSTR("<failed>"));
}

TEST(FormatMessages, InsertsFromAnArray) {
  // Stores a string pointer in an array element, the form in which inserts are passed.
  auto S = [](const WCHAR* s) { return reinterpret_cast<DWORD_PTR>(s); };
  const DWORD_PTR xy[] = {S(WSTR("x")), S(WSTR("y"))};
  EXPECT_EQ(from_array(WSTR("%1 and %2"), xy), WSTR("x and y"));
  // Inserts may come in any order and be used more than once.
  EXPECT_EQ(from_array(WSTR("%2 %1 %2"), xy), WSTR("y x y"));
  // Between exclamation marks stands a printf format without its percent sign; -3s pads y on the
  // right to three characters.
  EXPECT_EQ(from_array(WSTR("%1!s!-%2!-3s!|"), xy), WSTR("x-y  |"));

  // -4 is widened to the element size and must still print as -4, and 3000000000 is too large for
  // a signed 32-bit integer.
  const DWORD_PTR nums[] = {static_cast<DWORD_PTR>(-4), 3000000000u, 0xBEEF, WSTR('Q')};
  EXPECT_EQ(from_array(WSTR("%1!d! %2!u! %3!08X! %4!c!"), nums), WSTR("-4 3000000000 0000BEEF Q"));

  // Width and precision from the following arguments.
  const DWORD_PTR starred[] = {4, 2, S(WSTR("Bill")), S(WSTR("Bob")), 6, S(WSTR("Bill"))};
  // Stars take consecutive elements from the insert's own number on. %1 reads width 4, precision 2
  // and "Bill", giving two blanks and "Bi"; %4 is "Bob"; %5 reads width 6 and then the second
  // "Bill".
  EXPECT_EQ(from_array(WSTR("%1!*.*s! %4 %5!*s!"), starred), WSTR("  Bi Bob   Bill"));

  const DWORD_PTR narrow[] = {reinterpret_cast<DWORD_PTR>("8-bit")};
  EXPECT_EQ(from_array(WSTR("%1!S!"), narrow), WSTR("8-bit"));

  std::vector<DWORD_PTR> many;
  for (int i = 1; i <= 12; ++i) many.push_back(static_cast<DWORD_PTR>(i));
  // Insert numbers may have two digits, so %10 is the tenth insert and not the first followed by a
  // 0. The last part is the first insert with a literal 0 behind it, which also prints as 10.
  EXPECT_EQ(from_array(WSTR("%10!d!,%12!d!,%1!d!0"), many.data()), WSTR("10,12,10"));
}

wstr from_va(const WCHAR* text, ...) {
  WCHAR buf[256];
  va_list ap;
  va_start(ap, text);
  // Without the array flag the function takes the address of a va_list and has to fetch each
  // argument by its type.
  DWORD n = FormatMessageW(FORMAT_MESSAGE_FROM_STRING, text, 0, 0, buf, 256, &ap);
  va_end(ap);
  EXPECT_NE(n, 0u) << GetLastError();
  return n ? wstr(buf, n) : wstr(WSTR("<failed>"));
}

TEST(FormatMessages, InsertsFromAVaListFollowTheirTypes) {
  // The third argument is 64 bits wide and another follows it. Reading it with the wrong size
  // would spoil its value and could misplace the next one.
  EXPECT_EQ(from_va(WSTR("%1!d!,%2,%3!I64d!,%4!c!"), -5, WSTR("str"), -9000000000LL, WSTR('Z')),
            WSTR("-5,str,-9000000000,Z"));
  // A va_list can be read just forwards, so the first argument has to be fetched before the second
  // even though the text uses the second first.
  EXPECT_EQ(from_va(WSTR("%2 before %1"), WSTR("one"), WSTR("two")), WSTR("two before one"));
  // The star uses up an argument of its own: 5 is the width and 42 the value.
  EXPECT_EQ(from_va(WSTR("%1!*d!|"), 5, 42), WSTR("   42|"));
}

TEST(FormatMessages, EscapesAndLineBreaks) {
  // None of the texts below has a numbered insert, so the element is a mere placeholder.
  const DWORD_PTR none[] = {0};
  EXPECT_EQ(from_array(WSTR("100%% sure"), none), WSTR("100% sure"));
  EXPECT_EQ(from_array(WSTR("line%nnext"), none), WSTR("line\r\nnext"));
  // %0 ends the message at once, and the text behind it is dropped.
  EXPECT_EQ(from_array(WSTR("stop%0ignored"), none), WSTR("stop"));
  // A percent sign before a period, an exclamation mark or a blank yields that character itself.
  EXPECT_EQ(from_array(WSTR("a%.b%!c% d"), none), WSTR("a.b!c d"));
  EXPECT_EQ(from_array(WSTR("one\r\ntwo"), none), WSTR("one\r\ntwo"));

  // The width mask drops the text's own line breaks but keeps %n.
  EXPECT_EQ(from_array(WSTR("one\r\ntwo%nthree"), none, FORMAT_MESSAGE_MAX_WIDTH_MASK),
            WSTR("one two\r\nthree"));
  wstr t = system_text(ERROR_FILE_NOT_FOUND, FORMAT_MESSAGE_MAX_WIDTH_MASK);
  wstr full = system_text(ERROR_FILE_NOT_FOUND);
  ASSERT_GT(full.size(), 2u);
  // The line break that ends the normal system text must be gone under the mask.
  EXPECT_EQ(t.find(WSTR('\n')), wstr::npos);
  // Tests for a prefix: rfind from position 0 can match just at the start. The text must begin
  // with the normal one less its final line break; what may follow in its place is left open.
  EXPECT_EQ(t.rfind(full.substr(0, full.size() - 2), 0), 0u);
}

TEST(FormatMessages, MaximumWidthWrapsAtBlanks) {
  const DWORD_PTR none[] = {0};
  // Goes into the low byte of the flags as the maximum line length. The longest word has 7
  // letters, so each word fits on a line.
  const DWORD width = 12;
  wstr text = WSTR("alpha beta gamma delta epsilon zeta");
  wstr out = from_array(text.c_str(), none, width);
  wstr joined;
  size_t start = 0;
  // Splits the output at its line breaks, checks each line against the limit and puts the words
  // together again with single blanks.
  for (;;) {
    size_t end = out.find(WSTR("\r\n"), start);
    wstr line = out.substr(start, end == wstr::npos ? wstr::npos : end - start);
    while (!line.empty() && line.back() == WSTR(' ')) line.pop_back();
    EXPECT_LE(line.size(), width) << ::testing::PrintToString(line);
    // An empty line at the end would leave an extra blank here, so the final comparison also rules
    // out a trailing line break.
    if (!joined.empty()) joined += WSTR(' ');
    joined += line;
    if (end == wstr::npos) break;
    // Skips the two characters of the line break.
    start = end + 2;
  }
  EXPECT_EQ(joined, text) << "wrapping only breaks at blanks";
  // At 35 characters the text cannot fit on one line, so at least one break must have been
  // inserted.
  EXPECT_NE(out.find(WSTR("\r\n")), wstr::npos);
}

// ---------------------------------------------------------------------------
// LocalAlloc

TEST(LocalAlloc, ZeroInitAndFree) {
  // LPTR combines fixed memory with zero filling, so the value returned is the address itself and
  // can be used without locking.
  auto* p = static_cast<unsigned char*>(LocalAlloc(LPTR, 64));
  ASSERT_NE(p, nullptr);
  for (int i = 0; i < 64; ++i) ASSERT_EQ(p[i], 0);
  EXPECT_EQ(LocalFree(p), nullptr);
  // A request for 0 bytes still yields a block that is not null and has to be freed.
  void* empty = LocalAlloc(LMEM_FIXED, 0);
  EXPECT_NE(empty, nullptr);
  EXPECT_EQ(LocalFree(empty), nullptr);
  EXPECT_EQ(LocalFree(nullptr), nullptr);
}

#if !defined(_WIN32)
// ---------------------------------------------------------------------------
// This system only: the ANSI page is UTF-8, and debug output goes to stderr.

TEST(AnsiPage, IsUtf8) {
  WCHAR w[8];
  // The two bytes C3 BC make one character, so six letters and the terminator give 7.
  EXPECT_EQ(MultiByteToWideChar(CP_ACP, 0, "Z\xC3\xBCrich", -1, w, 8), 7);
  EXPECT_EQ(wstr(w), wstr(WSTR("Z\u00FCrich")));
  EXPECT_EQ(fmtW(WSTR("%S"), "\xC3\xBC"), WSTR("\u00FC"));
  EXPECT_EQ(fmtA("%S", WSTR("\u00FC\U0001F3B5")), "\xC3\xBC\xF0\x9F\x8E\xB5");
  // The letters differ in case just when the bytes are decoded as UTF-8; folding byte by byte
  // would leave C3 84 and C3 A4 unequal.
  EXPECT_EQ(lstrcmpiA("\xC3\x84RGER", "\xC3\xA4rger"), 0);

  // A character the page cannot hold becomes the default character.
  char out[8];
  BOOL used = FALSE;
  // A high surrogate without its partner has no UTF-8 form, so the default character has to stand
  // in for it.
  WCHAR lone[] = {0xD800, 'a', 0};
  // The star, the a and the terminator make 3 bytes.
  EXPECT_EQ(WideCharToMultiByte(CP_ACP, 0, lone, -1, out, 8, "*", &used), 3);
  EXPECT_STREQ(out, "*a");
  EXPECT_TRUE(used);
}

// Puts a pipe in place of stderr for one test, so that what the debug functions write can be read
// back in the same process.
class DebugOutput : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(pipe(fds_), 0);
    // The read end must not block, because the write end stays open in this process and a reader
    // would wait for more data instead of seeing the end.
    ASSERT_EQ(fcntl(fds_[0], F_SETFL, O_NONBLOCK), 0);
    // Keeps a duplicate of the real stderr, which the dup2 below would otherwise close for good.
    saved_ = dup(STDERR_FILENO);
    ASSERT_GE(saved_, 0);
    ASSERT_GE(dup2(fds_[1], STDERR_FILENO), 0);
  }
  void TearDown() override {
    // Stderr is restored before the pipe is closed, so it does not go on pointing at the pipe.
    dup2(saved_, STDERR_FILENO);
    close(saved_);
    close(fds_[0]);
    close(fds_[1]);
    // The variable belongs to the whole process and would otherwise switch debug output on for
    // later tests.
    unsetenv("XQ_DEBUG_OUTPUT");
  }
  // Returns what has been written so far and empties the pipe. The loop ends when a read finds
  // nothing and fails instead of waiting.
  std::string drain() {
    std::string s;
    char b[4096];
    ssize_t n;
    while ((n = read(fds_[0], b, sizeof b)) > 0) s.append(b, static_cast<size_t>(n));
    return s;
  }
  // The read end comes first and the write end second, as pipe() fills them.
  int fds_[2] = {-1, -1};
  int saved_ = -1;
};

TEST_F(DebugOutput, OnlyWhenEnabled) {
  unsetenv("XQ_DEBUG_OUTPUT");
  OutputDebugStringA("quiet\n");
  OutputDebugStringW(WSTR("quiet\n"));
  EXPECT_EQ(drain(), "");

  // Set after debug calls have already been made, so the setting has to be looked up again; an
  // answer remembered from the quiet calls would fail the check below.
  setenv("XQ_DEBUG_OUTPUT", "1", 1);
  OutputDebugStringA("hello\n");
  OutputDebugStringW(WSTR("wide \u00FC"));
  OutputDebugStringA(nullptr);
  // Each message gets the prefix, and a line break is added just where the text has none. The null
  // string adds nothing, and the wide text arrives as UTF-8.
  EXPECT_EQ(drain(), "debug: hello\ndebug: wide \xC3\xBC\n");
}

TEST_F(DebugOutput, FullStreamDoesNotBlock) {
  setenv("XQ_DEBUG_OUTPUT", "1", 1);
  // Saved so that the blocking mode can be put back exactly as it was after the pipe has been
  // filled.
  int flags = fcntl(fds_[1], F_GETFL);
  // Needed for the filling loop, which ends when a write fails on the full pipe; in blocking mode
  // it would hang there.
  ASSERT_EQ(fcntl(fds_[1], F_SETFL, flags | O_NONBLOCK), 0);
  std::string chunk(4096, 'x');
  while (write(fds_[1], chunk.data(), chunk.size()) > 0) {
  }
  // The mode belongs to the open pipe, not to one descriptor, so this also makes stderr, its
  // duplicate, block again.
  ASSERT_EQ(fcntl(fds_[1], F_SETFL, flags), 0);  // blocking again, as stderr usually is
  // This thread is also the pipe's reader, so a debug call that waited for room would hang the
  // test.
  OutputDebugStringA(std::string(10000, 'y').c_str());
  OutputDebugStringW(WSTR("lost\n"));
  // Finds just the filler written above; neither message may have left even its prefix.
  std::string got = drain();
  EXPECT_EQ(got.find("debug:"), std::string::npos) << "nothing fits, so nothing is written";
}
#endif

}  // namespace
