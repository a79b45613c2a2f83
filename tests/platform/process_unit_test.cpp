// Command-line splitting and quoting, the environment and consoles: one process.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "platform/cmdline.h"
#include "tests/testlib/testlib.h"

namespace {

using Args = std::vector<std::u16string>;

Args to_args(LPCWSTR line) {
  int argc = -1;
  LPWSTR* argv = CommandLineToArgvW(line, &argc);
  EXPECT_NE(argv, nullptr);
  if (!argv) return {};
  Args out;
  for (int i = 0; i < argc; ++i) out.emplace_back(argv[i]);
  EXPECT_EQ(argv[argc], nullptr);
  EXPECT_EQ(LocalFree(argv), nullptr);
  return out;
}

struct SplitCase {
  const char16_t* line;
  Args args;
};

// The documented examples and the program-name rules.
const SplitCase kSplitCases[] = {
    {u"prog \"abc\" d e", {u"prog", u"abc", u"d", u"e"}},
    {u"prog a\\\\\\b d\"e f\"g h", {u"prog", u"a\\\\\\b", u"de fg", u"h"}},
    {u"prog a\\\\\\\"b c d", {u"prog", u"a\\\"b", u"c", u"d"}},
    {u"prog a\\\\\\\\\"b c\" d e", {u"prog", u"a\\\\b c", u"d", u"e"}},
    // 2n backslashes before a quote: n backslashes, the quote delimits.
    {u"prog \"c:\\temp\\\\\" x", {u"prog", u"c:\\temp\\", u"x"}},
    // 2n+1: n backslashes and a literal quote, still inside the quotes.
    {u"prog \"c:\\temp\\\" x", {u"prog", u"c:\\temp\" x"}},
    // Backslashes not before a quote are plain.
    {u"prog \\\\server\\share\\", {u"prog", u"\\\\server\\share\\"}},
    // Two quotes inside a quoted part: one literal quote, and the quoted part ends.
    {u"prog three\"\"\"quotes next", {u"prog", u"three\"quotes", u"next"}},
    {u"prog \"a\"\"b c\"", {u"prog", u"a\"b", u"c"}},
    // Empty arguments, blanks, tabs, an unclosed quote.
    {u"prog \"\" x \"\"", {u"prog", u"", u"x", u""}},
    {u"prog\ta\t\tb  ", {u"prog", u"a", u"b"}},
    {u"prog \"a b", {u"prog", u"a b"}},
    // The program name: quoted, it keeps its blanks and backslashes ...
    {u"\"C:\\Program Files\\Sevrin\\a b.exe\" x", {u"C:\\Program Files\\Sevrin\\a b.exe", u"x"}},
    {u"\"C:\\dir\\\" x", {u"C:\\dir\\", u"x"}},
    // ... unquoted, it runs to the first blank, quotes and backslashes as they are.
    {u"123\\\"abc\" d e", {u"123\\\"abc\"", u"d", u"e"}},
    {u"a\\\\\\\\\"b c\" d e", {u"a\\\\\\\\\"b", u"c d e"}},
    // Leading blanks: the program name is empty.
    {u"  a b", {u"", u"a", u"b"}},
};

TEST(CommandLineToArgvW, FollowsTheWindowsRules) {
  for (const SplitCase& c : kSplitCases) {
    SCOPED_TRACE(xqt::to_utf8(c.line));
    EXPECT_EQ(to_args(c.line), c.args);
    EXPECT_EQ(xq::cmdline::split(c.line), c.args);
  }
}

TEST(CommandLineToArgvW, EmptyLineGivesTheProgramPath) {
  WCHAR self[MAX_PATH * 2];
  DWORD n = GetModuleFileNameW(nullptr, self, MAX_PATH * 2);
  ASSERT_GT(n, 0u);
  EXPECT_EQ(to_args(u""), Args{std::u16string(self, n)});
}

TEST(CommandLineToArgvW, NeedsTheCountPointer) {
  SetLastError(0);
  EXPECT_EQ(CommandLineToArgvW(u"a b", nullptr), nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
}

// Arguments that CommandLineToArgvW gets wrong unless quoted with care.
const std::u16string kHardArgs[] = {
    u"",        u" ",        u"plain",         u"a b",       u"a\tb",    u"\"",      u"\"\"",
    u"a\"b",    u"a\\",      u"a\\\\",         u"\\\"",      u"a\\\"b",  u"\\\\\"",  u"C:\\Program Files\\",
    u"\\\\x\\", u"x\"\"\"y", u"trailing\\ \\", u"\u00e9\u97f3", u"a\nb",   u"\\",      u"&|<>^%",
};

TEST(CmdlineQuote, RoundTripsThroughCommandLineToArgvW) {
  for (const std::u16string& arg : kHardArgs) {
    SCOPED_TRACE(xqt::to_utf8(arg));
    std::u16string line = u"prog " + xq::cmdline::quote(arg) + u" next";
    EXPECT_EQ(to_args(line.c_str()), (Args{u"prog", arg, u"next"}));
  }
  // All of them on one line.
  Args all{u"C:\\Program Files\\Sevrin\\XQ-Lark & XQ-Wren Mixing Driver\\xqvmix.exe"};
  for (const std::u16string& arg : kHardArgs) all.push_back(arg);
  EXPECT_EQ(to_args(xq::cmdline::join(all).c_str()), all);
}

TEST(CmdlineQuote, RoundTripsRandomArguments) {
  // The characters that matter to the rules, in every order.
  const char16_t alphabet[] = {u'a', u' ', u'\t', u'"', u'\\'};
  std::mt19937 rng(12345);
  for (int round = 0; round < 3000; ++round) {
    Args args{u"prog"};
    const int count = 1 + static_cast<int>(rng() % 4);
    for (int i = 0; i < count; ++i) {
      std::u16string arg;
      const int len = static_cast<int>(rng() % 7);
      for (int k = 0; k < len; ++k) arg.push_back(alphabet[rng() % 5]);
      args.push_back(arg);
    }
    const std::u16string line = xq::cmdline::join(args);
    ASSERT_EQ(to_args(line.c_str()), args) << xqt::to_utf8(line);
  }
}

TEST(CmdlineQuote, ProgramNamesWithBlanksAreQuoted) {
  EXPECT_EQ(xq::cmdline::quote_program(u"C:\\a b\\c.exe"), u"\"C:\\a b\\c.exe\"");
  EXPECT_EQ(xq::cmdline::quote_program(u"C:\\dir\\"), u"C:\\dir\\");
  EXPECT_EQ(xq::cmdline::split(xq::cmdline::join({u"C:\\a b\\", u"x"})), (Args{u"C:\\a b\\", u"x"}));
}

TEST(GetCommandLine, SplitsIntoAtLeastTheProgram) {
  const WCHAR* line = GetCommandLineW();
  ASSERT_NE(line, nullptr);
  EXPECT_EQ(line, GetCommandLineW());  // the same buffer every time
  Args args = to_args(line);
  ASSERT_FALSE(args.empty());
  EXPECT_FALSE(args[0].empty());
  ASSERT_NE(GetCommandLineA(), nullptr);
  EXPECT_EQ(xqt::to_u16(GetCommandLineA()), std::u16string(line));
}

// Environment --------------------------------------------------------------------------

class Environment : public ::testing::Test {
 protected:
  void SetUp() override { name_ = xqt::unique_name("env"); }
  void TearDown() override { SetEnvironmentVariableW(name_.c_str(), nullptr); }
  std::u16string name_;
};

TEST_F(Environment, SizeRules) {
  ASSERT_TRUE(SetEnvironmentVariableW(name_.c_str(), u"h\u00e9llo"));
  WCHAR buf[16];
  // Large enough: the characters copied, terminator not counted.
  EXPECT_EQ(GetEnvironmentVariableW(name_.c_str(), buf, 6), 5u);
  EXPECT_EQ(std::u16string(buf), u"h\u00e9llo");
  // Too small, or no buffer: the size needed, terminator counted.
  buf[0] = u'#';
  EXPECT_EQ(GetEnvironmentVariableW(name_.c_str(), buf, 5), 6u);
  EXPECT_EQ(GetEnvironmentVariableW(name_.c_str(), nullptr, 0), 6u);
}

TEST_F(Environment, MissingEmptyAndDeleted) {
  WCHAR buf[16];
  SetLastError(0);
  EXPECT_EQ(GetEnvironmentVariableW(name_.c_str(), buf, 16), 0u);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ENVVAR_NOT_FOUND));

  ASSERT_TRUE(SetEnvironmentVariableW(name_.c_str(), u""));
  SetLastError(12345);
  EXPECT_EQ(GetEnvironmentVariableW(name_.c_str(), buf, 16), 0u);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SUCCESS));
  EXPECT_EQ(GetEnvironmentVariableW(name_.c_str(), nullptr, 0), 1u);

  ASSERT_TRUE(SetEnvironmentVariableW(name_.c_str(), nullptr));
  SetLastError(0);
  EXPECT_EQ(GetEnvironmentVariableW(name_.c_str(), buf, 16), 0u);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ENVVAR_NOT_FOUND));
}

TEST_F(Environment, NamesAreCaseInsensitive) {
  ASSERT_TRUE(SetEnvironmentVariableW(name_.c_str(), u"one"));
  std::u16string upper = name_;
  for (auto& c : upper) c = (c >= u'a' && c <= u'z') ? static_cast<char16_t>(c - 32) : c;
  ASSERT_NE(upper, name_);
  WCHAR buf[16];
  EXPECT_EQ(GetEnvironmentVariableW(upper.c_str(), buf, 16), 3u);
  EXPECT_EQ(std::u16string(buf), u"one");
  // Setting through the other spelling changes the same variable.
  ASSERT_TRUE(SetEnvironmentVariableW(upper.c_str(), u"two"));
  EXPECT_EQ(GetEnvironmentVariableW(name_.c_str(), buf, 16), 3u);
  EXPECT_EQ(std::u16string(buf), u"two");
  ASSERT_TRUE(SetEnvironmentVariableW(upper.c_str(), nullptr));
  EXPECT_EQ(GetEnvironmentVariableW(name_.c_str(), buf, 16), 0u);
}

TEST_F(Environment, BadNames) {
  SetLastError(0);
  EXPECT_FALSE(SetEnvironmentVariableW(u"", u"x"));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
  SetLastError(0);
  EXPECT_FALSE(SetEnvironmentVariableW(u"A=B", u"x"));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
}

// Consoles: the process keeps its terminal; the calls track the state only.
TEST(Console, AllocatesOnceUntilFreed) {
  EXPECT_TRUE(FreeConsole());
  EXPECT_TRUE(AllocConsole());
  SetLastError(0);
  EXPECT_FALSE(AllocConsole());
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
  EXPECT_TRUE(FreeConsole());
  EXPECT_TRUE(AllocConsole());
  EXPECT_TRUE(FreeConsole());
}

}  // namespace
