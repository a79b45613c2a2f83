// Command lines: CommandLineToArgvW's splitting rules, quoting, and the
// process's own command line (GetCommandLineW/A).
#include "platform/cmdline.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>

#include "platform/internal/proc.h"
#include "platform/internal/wide.h"
#include "platform/module.h"
#include "platform/process.h"
#include "platform/strings.h"

namespace xq::cmdline {
namespace {

bool is_blank(char16_t c) { return c == u' ' || c == u'\t'; }

}  // namespace

std::vector<std::u16string> split(std::u16string_view s) {
  std::vector<std::u16string> args;
  const size_t n = s.size();
  if (n == 0) return args;
  size_t i = 0;

  // The program name: a path, so backslashes are plain characters. Quoted, it
  // runs to the next quote and the arguments may follow at once; unquoted, it
  // runs to the first blank and any quote in it is kept as it is.
  std::u16string program;
  if (s[0] == u'"') {
    i = 1;
    while (i < n && s[i] != u'"') program.push_back(s[i++]);
    if (i < n) ++i;
  } else {
    while (i < n && !is_blank(s[i])) program.push_back(s[i++]);
  }
  args.push_back(std::move(program));

  for (;;) {
    while (i < n && is_blank(s[i])) ++i;
    if (i >= n) break;
    std::u16string arg;
    bool quoted = false;
    while (i < n) {
      const char16_t c = s[i];
      if (is_blank(c) && !quoted) break;
      if (c == u'\\') {
        size_t k = 0;
        while (i + k < n && s[i + k] == u'\\') ++k;
        if (i + k < n && s[i + k] == u'"') {
          // 2n backslashes and a quote: n backslashes, the quote delimits;
          // 2n+1 backslashes and a quote: n backslashes and a literal quote.
          arg.append(k / 2, u'\\');
          if (k % 2) {
            arg.push_back(u'"');
            i += k + 1;
          } else {
            i += k;
          }
        } else {
          arg.append(k, u'\\');
          i += k;
        }
        continue;
      }
      if (c == u'"') {
        // Two quotes inside a quoted part give one literal quote and end the
        // quoted part (the rule CommandLineToArgvW keeps; the 2008 C runtime stays quoted).
        if (quoted && i + 1 < n && s[i + 1] == u'"') {
          arg.push_back(u'"');
          i += 2;
          quoted = false;
        } else {
          quoted = !quoted;
          ++i;
        }
        continue;
      }
      arg.push_back(c);
      ++i;
    }
    args.push_back(std::move(arg));
  }
  return args;
}

std::u16string quote(std::u16string_view arg) {
  bool plain = !arg.empty();
  for (char16_t c : arg) {
    if (c == u' ' || c == u'\t' || c == u'\n' || c == u'\v' || c == u'"') {
      plain = false;
      break;
    }
  }
  if (plain) return std::u16string(arg);
  std::u16string out;
  out.reserve(arg.size() + 8);
  out.push_back(u'"');
  for (size_t i = 0; i < arg.size();) {
    size_t k = 0;
    while (i + k < arg.size() && arg[i + k] == u'\\') ++k;
    if (i + k == arg.size()) {
      // Backslashes before the closing quote are doubled so that it still closes.
      out.append(2 * k, u'\\');
      break;
    }
    if (arg[i + k] == u'"') {
      out.append(2 * k + 1, u'\\');
      out.push_back(u'"');
    } else {
      out.append(k, u'\\');
      out.push_back(arg[i + k]);
    }
    i += k + 1;
  }
  out.push_back(u'"');
  return out;
}

std::u16string quote_program(std::u16string_view program) {
  bool plain = !program.empty() && program[0] != u'"';
  for (char16_t c : program) {
    if (is_blank(c)) {
      plain = false;
      break;
    }
  }
  if (plain) return std::u16string(program);
  return u"\"" + std::u16string(program) + u"\"";
}

std::u16string join(const std::vector<std::u16string>& args) {
  std::u16string out;
  for (size_t i = 0; i < args.size(); ++i) {
    if (i) out.push_back(u' ');
    out += i == 0 ? quote_program(args[i]) : quote(args[i]);
  }
  return out;
}

}  // namespace xq::cmdline

namespace xq::proc {

std::vector<std::string> linux_argv(std::u16string_view command_line) {
  std::vector<std::string> out;
  for (const std::u16string& a : xq::cmdline::split(command_line)) out.push_back(xq::k::u16_to_utf8(a));
  if (out.empty()) out.emplace_back();
  return out;
}

}  // namespace xq::proc

namespace {

std::vector<std::string> own_argv() {
  std::vector<std::string> argv;
  int fd = open("/proc/self/cmdline", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return argv;
  std::string data;
  char buf[4096];
  for (;;) {
    ssize_t r = read(fd, buf, sizeof buf);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    data.append(buf, static_cast<size_t>(r));
  }
  close(fd);
  size_t start = 0;
  while (start < data.size()) {
    size_t end = data.find('\0', start);
    if (end == std::string::npos) end = data.size();
    argv.push_back(data.substr(start, end - start));
    start = end + 1;
  }
  return argv;
}

// The raw line our CreateProcessW handed over, when it belongs to this process:
// a program started some other way may have inherited a parent's variable, so
// the line must split into exactly the argv this process got.
bool handed_command_line(const std::vector<std::string>& argv, std::u16string* line) {
  const char* v = std::getenv(xq::proc::kCommandLineVar);
  if (!v) return false;
  std::u16string candidate = xq::k::utf8_to_u16(v);
  if (xq::proc::linux_argv(candidate) != argv) return false;
  *line = std::move(candidate);
  return true;
}

const std::u16string& command_line_w() {
  static const std::u16string line = []() -> std::u16string {
    try {
      std::vector<std::string> argv = own_argv();
      std::u16string handed;
      if (handed_command_line(argv, &handed)) return handed;
      // Started from Linux: the line a Windows parent would have built from these arguments.
      std::vector<std::u16string> wide;
      for (const std::string& a : argv) wide.push_back(xq::k::utf8_to_u16(a));
      return xq::cmdline::join(wide);
    } catch (const std::bad_alloc&) {
      return std::u16string();
    }
  }();
  return line;
}

// Read at load time, before the program can change its argv.
[[maybe_unused]] const bool g_command_line_read = (command_line_w(), true);

}  // namespace

XQ_API LPWSTR WINAPI GetCommandLineW(void) {
  // Windows hands out its own buffer, writable in place; so do we.
  static std::u16string* buffer = new std::u16string(command_line_w());
  return buffer->data();
}

XQ_API LPSTR WINAPI GetCommandLineA(void) {
  static std::string* buffer = new std::string(xq::k::u16_to_utf8(command_line_w()));
  return buffer->data();
}

XQ_API LPWSTR* WINAPI CommandLineToArgvW(LPCWSTR lpCmdLine, int* pNumArgs) {
  if (!pNumArgs) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  try {
    std::vector<std::u16string> args;
    if (!lpCmdLine || !*lpCmdLine) {
      // An empty line names the program itself.
      std::u16string path(32768, u'\0');
      DWORD len = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
      if (len == 0) return nullptr;
      path.resize(len);
      args.push_back(std::move(path));
    } else {
      args = xq::cmdline::split(xq::k::wview(lpCmdLine));
    }
    // One block: the pointer array (NULL-terminated), then the strings.
    size_t chars = 0;
    for (const auto& a : args) chars += a.size() + 1;
    const size_t header = (args.size() + 1) * sizeof(LPWSTR);
    const size_t bytes = header + chars * sizeof(WCHAR);
    if (args.size() > 0x7FFFFFFF) {
      SetLastError(ERROR_NOT_ENOUGH_MEMORY);
      return nullptr;
    }
    auto* block = static_cast<unsigned char*>(LocalAlloc(LMEM_FIXED, bytes));
    if (!block) {
      SetLastError(ERROR_NOT_ENOUGH_MEMORY);
      return nullptr;
    }
    auto* argv = reinterpret_cast<LPWSTR*>(block);
    auto* text = reinterpret_cast<WCHAR*>(block + header);
    for (size_t i = 0; i < args.size(); ++i) {
      argv[i] = text;
      std::memcpy(text, args[i].data(), args[i].size() * sizeof(WCHAR));
      text += args[i].size();
      *text++ = u'\0';
    }
    argv[args.size()] = nullptr;
    *pNumArgs = static_cast<int>(args.size());
    return argv;
  } catch (const std::bad_alloc&) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
}
