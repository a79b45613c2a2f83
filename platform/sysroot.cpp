// The system root and its runtime folder.
#include "platform/sysroot.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>

#include "platform/internal/wide.h"

namespace xq::sysroot {
namespace {

std::string home_dir() {
  if (const char* h = std::getenv("HOME"); h && *h) return h;
  if (passwd* pw = getpwuid(getuid())) return pw->pw_dir;
  return "/tmp";
}

std::string make_absolute(const std::string& p) {
  std::error_code ec;
  std::filesystem::path abs = std::filesystem::absolute(p, ec);
  if (ec) return p;
  std::string s = abs.lexically_normal().string();
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return s;
}

uint64_t fnv1a(std::string_view s) {
  uint64_t h = 1469598103934665603ull;
  for (unsigned char c : s) {
    h ^= c;
    h *= 1099511628211ull;
  }
  return h;
}

// A private folder: made with mode 0700, and refused when someone else owns it
// or others may enter it (a folder under /tmp can be planted by another user).
bool ensure_private_dir(const std::string& path) {
  if (mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) return false;
  struct stat st;
  if (lstat(path.c_str(), &st) != 0) return false;
  if (!S_ISDIR(st.st_mode) || st.st_uid != getuid()) return false;
  if ((st.st_mode & 077) != 0 && chmod(path.c_str(), 0700) != 0) return false;
  return true;
}

}  // namespace

// Both live until the process is gone (never destroyed): the layer's own threads, such as
// the process watch, may still use them while the exit handlers run.
const std::string& root() {
  static const std::string& r = *new std::string([] {
    const char* env = std::getenv("XQ_SYSTEM_ROOT");
    if (env && *env) return make_absolute(env);
    return make_absolute(home_dir() + "/.local/share/xq-lark-wren");
  }());
  return r;
}

const std::string& runtime_dir() {
  static const std::string& dir = *new std::string([] {
    std::string base;
    if (const char* x = std::getenv("XDG_RUNTIME_DIR"); x && *x && access(x, W_OK) == 0) base = x;
    else base = "/tmp";
    char name[64];
    std::snprintf(name, sizeof name, "/xq-%u-%016llx", static_cast<unsigned>(getuid()),
                  static_cast<unsigned long long>(fnv1a(root())));
    std::string d = base + name;
    if (!ensure_private_dir(d)) {
      std::fprintf(stderr, "xq: cannot use runtime folder %s: %s\n", d.c_str(), std::strerror(errno));
      std::abort();
    }
    return d;
  }());
  return dir;
}

std::string runtime_subdir(std::string_view name) {
  std::string d = runtime_dir() + "/" + std::string(name);
  static std::mutex m;
  std::lock_guard<std::mutex> lock(m);
  if (!ensure_private_dir(d)) {
    std::fprintf(stderr, "xq: cannot use runtime folder %s: %s\n", d.c_str(), std::strerror(errno));
    std::abort();
  }
  return d;
}

bool init(std::string* error) {
  static const char* const kDirs[] = {
      "",
      "/drive_c",
      "/drive_c/Program Files",
      "/drive_c/Windows",
      "/drive_c/Windows/System32",
      "/drive_c/Users",
      "/drive_c/ProgramData",
      "/registry",
  };
  for (const char* d : kDirs) {
    std::string p = root() + d;
    std::error_code ec;
    std::filesystem::create_directories(p, ec);
    if (ec) {
      if (error) *error = p + ": " + ec.message();
      return false;
    }
  }
  runtime_dir();
  return true;
}

std::string pipe_socket_path(std::u16string_view pipe_name) {
  std::u16string_view name = pipe_name;
  static constexpr std::u16string_view kPrefix = u"\\\\.\\pipe\\";
  if (name.size() >= kPrefix.size() && xq::k::wequal_nocase(name.substr(0, kPrefix.size()), kPrefix))
    name.remove_prefix(kPrefix.size());
  else if (!name.empty() && name[0] == u'\\')
    return {};
  // Pipe names are case-insensitive and may hold any character but a backslash
  // at the start; the socket file name is the lower-cased name, escaped.
  if (name.empty() || name.size() > 256) return {};
  std::string file;
  for (char16_t c : name) {
    char16_t l = xq::k::wlower(c);
    if ((l >= u'a' && l <= u'z') || (l >= u'0' && l <= u'9') || l == u'-' || l == u'_' || l == u'.') {
      file.push_back(static_cast<char>(l));
    } else {
      char buf[8];
      std::snprintf(buf, sizeof buf, "%%%04x", static_cast<unsigned>(l));
      file += buf;
    }
  }
  // Unix socket paths are limited to 107 bytes: long names are shortened with a hash.
  std::string dir = runtime_subdir("pipe");
  if (dir.size() + 1 + file.size() > 100) {
    char buf[24];
    std::snprintf(buf, sizeof buf, "~%016llx", static_cast<unsigned long long>(fnv1a(file)));
    size_t keep = dir.size() + 1 + 17 < 100 ? 100 - (dir.size() + 1 + 17) : 0;
    file = file.substr(0, keep) + buf;
  }
  return dir + "/" + file;
}

}  // namespace xq::sysroot
