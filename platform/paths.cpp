// Windows paths on the simulated machine: "C:\..." lands in <root>/drive_c,
// "Z:\..." is the Linux root, as under Wine. Windows names are case-insensitive,
// Linux names are not: each component that exists is found whatever its case.
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <mutex>
#include <vector>

#include "platform/internal/paths.h"
#include "platform/internal/wide.h"
#include "platform/sysroot.h"
#include "platform/winerror.h"

namespace xq::k {
namespace {

bool is_sep(char16_t c) { return c == u'\\' || c == u'/'; }

bool is_letter(char16_t c) { return (c >= u'A' && c <= u'Z') || (c >= u'a' && c <= u'z'); }

char16_t upper_ascii(char16_t c) { return (c >= u'a' && c <= u'z') ? static_cast<char16_t>(c - 32) : c; }

// Characters Windows refuses in a file name.
bool valid_component(std::u16string_view c) {
  for (char16_t ch : c) {
    if (ch < 0x20) return false;
    switch (ch) {
      case u'<': case u'>': case u':': case u'"': case u'|': case u'?': case u'*':
        return false;
      default:
        break;
    }
  }
  return true;
}

std::string current_dir_linux() {
  std::string buf(256, '\0');
  for (;;) {
    if (getcwd(buf.data(), buf.size())) {
      buf.resize(std::char_traits<char>::length(buf.c_str()));
      return buf;
    }
    if (errno != ERANGE || buf.size() > (1u << 20)) return "/";
    buf.resize(buf.size() * 2);
  }
}

std::vector<std::string> split_linux(std::string_view p) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i < p.size()) {
    size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    std::string_view c = p.substr(i, j - i);
    if (c == "..") {
      if (!out.empty()) out.pop_back();
    } else if (!c.empty() && c != ".") {
      out.emplace_back(c);
    }
    i = j + 1;
  }
  return out;
}

const std::string& drive_c_lexical() {
  static const std::string d = xq::sysroot::root() + "/drive_c";
  return d;
}

// drive_c as the kernel names it (symbolic links in the root resolved), for
// paths that come from the kernel such as /proc/self/exe.
std::string drive_c_real() {
  static std::mutex m;
  static std::string cached;
  std::lock_guard<std::mutex> lock(m);
  if (cached.empty()) {
    if (char* r = realpath(drive_c_lexical().c_str(), nullptr)) {
      cached = r;
      std::free(r);
    }
  }
  return cached;
}

// The machine's C: drive and its standard folders exist from the first use of a C: path on.
void ensure_drive_c() {
  static std::once_flag once;
  std::call_once(once, [] { xq::sysroot::init(nullptr); });
}

// Splits an absolute Linux path into its drive and components.
void linux_to_drive(const std::string& abs, char16_t* drive, std::vector<std::string>* comps) {
  std::vector<std::string> all = split_linux(abs);
  for (const std::string& prefix : {drive_c_lexical(), drive_c_real()}) {
    if (prefix.empty()) continue;
    std::vector<std::string> pc = split_linux(prefix);
    if (pc.size() <= all.size() && std::equal(pc.begin(), pc.end(), all.begin())) {
      *drive = u'C';
      comps->assign(all.begin() + static_cast<ptrdiff_t>(pc.size()), all.end());
      return;
    }
  }
  *drive = u'Z';
  *comps = std::move(all);
}

// Finds `name` in the folder `dir` case-insensitively; the exact name wins,
// then the smallest matching name so that the choice does not depend on the
// order of the folder's entries.
bool find_entry(const std::string& dir, const std::string& name, std::u16string_view wide, std::string* found) {
  struct stat st;
  std::string exact = dir + "/" + name;
  if (lstat(exact.c_str(), &st) == 0) {
    *found = name;
    return true;
  }
  DIR* d = opendir(dir.empty() ? "/" : dir.c_str());
  if (!d) return false;
  bool any = false;
  while (dirent* e = readdir(d)) {
    std::string_view entry = e->d_name;
    if (entry == "." || entry == "..") continue;
    if (entry.size() < wide.size() || entry.size() > wide.size() * 3) continue;  // UTF-8 length bounds
    if (!wequal_nocase(utf8_to_u16(entry), wide)) continue;
    if (!any || entry < *found) *found = std::string(entry);
    any = true;
  }
  closedir(d);
  return any;
}

}  // namespace

bool is_verbatim_drive_path(std::u16string_view p) {
  return p.size() >= 6 && p.substr(0, 4) == u"\\\\?\\" && is_letter(p[4]) && p[5] == u':' &&
         (p.size() == 6 || p[6] == u'\\');
}

DWORD map_windows_path(std::u16string_view p, MappedPath* out) {
  bool verbatim = false;
  if (is_verbatim_drive_path(p)) {
    p.remove_prefix(4);
    verbatim = true;
  } else if (p.size() >= 2 && is_sep(p[0]) && is_sep(p[1])) {
    return ERROR_PATH_NOT_FOUND;  // UNC, pipe and device names are no drive paths
  }
  if (p.empty()) return ERROR_PATH_NOT_FOUND;

  char16_t drive = 0;
  std::vector<std::u16string> comps;
  auto take_cwd = [&] {
    std::vector<std::string> cc;
    linux_to_drive(current_dir_linux(), &drive, &cc);
    for (const std::string& c : cc) comps.push_back(utf8_to_u16(c));
  };
  std::u16string_view rest;
  if (p.size() >= 2 && is_letter(p[0]) && p[1] == u':') {
    drive = upper_ascii(p[0]);
    rest = p.substr(2);
    if (!verbatim && (rest.empty() || !is_sep(rest[0]))) {
      // "C:name": relative to the drive's current folder, the root unless it is the current drive.
      char16_t cwd_drive = 0;
      std::vector<std::string> cc;
      linux_to_drive(current_dir_linux(), &cwd_drive, &cc);
      if (cwd_drive == drive)
        for (const std::string& c : cc) comps.push_back(utf8_to_u16(c));
    }
  } else if (is_sep(p[0])) {
    take_cwd();  // "\name": the root of the current drive
    comps.clear();
    rest = p;
  } else {
    take_cwd();
    rest = p;
  }

  out->trailing_separator = !rest.empty() && is_sep(rest.back());
  size_t first_new = comps.size();
  size_t i = 0;
  while (i < rest.size()) {
    size_t j = i;
    while (j < rest.size() && !is_sep(rest[j])) ++j;
    std::u16string_view c = rest.substr(i, j - i);
    i = j + 1;
    if (c.empty() || c == u".") continue;
    if (c == u"..") {
      if (!comps.empty()) comps.pop_back();
      if (comps.size() < first_new) first_new = comps.size();
      continue;
    }
    comps.emplace_back(c);
  }
  // Windows drops trailing dots and spaces from the last name ("file." is "file").
  if (!verbatim && !out->trailing_separator && comps.size() > first_new) {
    std::u16string& last = comps.back();
    size_t n = last.size();
    while (n > 0 && (last[n - 1] == u'.' || last[n - 1] == u' ')) --n;
    if (n == 0) comps.pop_back();
    else last.resize(n);
  }
  for (size_t k = first_new; k < comps.size(); ++k)
    if (!valid_component(comps[k])) return ERROR_INVALID_NAME;

  std::string path;
  if (drive == u'C') {
    ensure_drive_c();
    path = drive_c_lexical();
  } else if (drive != u'Z') {
    return ERROR_PATH_NOT_FOUND;  // the machine has no other drives
  }
  bool exists = true;
  for (const std::u16string& c : comps) {
    std::string name = u16_to_utf8(c);
    std::string found;
    if (exists && find_entry(path, name, c, &found)) {
      path += "/" + found;
    } else {
      exists = false;
      path += "/" + name;
    }
  }
  if (path.empty()) path = "/";
  out->linux_path = std::move(path);
  out->last_component = comps.empty() ? std::u16string() : comps.back();
  return ERROR_SUCCESS;
}

DWORD errno_to_win32(int err, const std::string& linux_path) {
  switch (err) {
    case 0:
      return ERROR_SUCCESS;
    case ENOENT: {
      // Missing entry: is its folder there?
      size_t slash = linux_path.find_last_of('/');
      std::string parent = slash == std::string::npos || slash == 0 ? "/" : linux_path.substr(0, slash);
      struct stat st;
      if (stat(parent.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return ERROR_FILE_NOT_FOUND;
      return ERROR_PATH_NOT_FOUND;
    }
    case ENOTDIR:
    case ELOOP:
      return ERROR_PATH_NOT_FOUND;
    case EACCES:
    case EPERM:
    case EISDIR:
    case EROFS:
      return ERROR_ACCESS_DENIED;
    case EEXIST:
      return ERROR_FILE_EXISTS;
    case ENOTEMPTY:
      return ERROR_DIR_NOT_EMPTY;
    case ENAMETOOLONG:
      return ERROR_FILENAME_EXCED_RANGE;
    case EMFILE:
    case ENFILE:
      return ERROR_TOO_MANY_OPEN_FILES;
    case ENOSPC:
    case EDQUOT:
      return ERROR_DISK_FULL;
    case ENOMEM:
      return ERROR_NOT_ENOUGH_MEMORY;
    case EBUSY:
    case ETXTBSY:
      return ERROR_SHARING_VIOLATION;
    case EXDEV:
      return ERROR_NOT_SAME_DEVICE;
    case EINVAL:
      return ERROR_INVALID_PARAMETER;
    case EBADF:
      return ERROR_INVALID_HANDLE;
    default:
      return ERROR_GEN_FAILURE;
  }
}

std::string program_file() {
  std::string buf(PATH_MAX, '\0');
  for (;;) {
    ssize_t n = readlink("/proc/self/exe", buf.data(), buf.size());
    if (n < 0) return {};
    if (static_cast<size_t>(n) < buf.size()) {
      buf.resize(static_cast<size_t>(n));
      return buf;
    }
    buf.resize(buf.size() * 2);
  }
}

}  // namespace xq::k

namespace xq::sysroot {

bool to_linux_path(std::u16string_view windows_path, std::string* linux_path) {
  if (!linux_path) return false;
  try {
    xq::k::MappedPath m;
    if (xq::k::map_windows_path(windows_path, &m) != ERROR_SUCCESS) return false;
    *linux_path = std::move(m.linux_path);
    return true;
  } catch (...) {
    return false;
  }
}

std::u16string to_windows_path(std::string_view linux_path) {
  std::string abs(linux_path);
  if (abs.empty() || abs[0] != '/') abs = xq::k::current_dir_linux() + "/" + abs;
  char16_t drive = 0;
  std::vector<std::string> comps;
  xq::k::linux_to_drive(abs, &drive, &comps);
  std::u16string out;
  out.push_back(drive);
  out += u":\\";
  for (size_t i = 0; i < comps.size(); ++i) {
    if (i) out.push_back(u'\\');
    out += xq::k::utf8_to_u16(comps[i]);
  }
  return out;
}

}  // namespace xq::sysroot
