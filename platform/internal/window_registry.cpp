#include "platform/internal/window_registry.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "platform/sysroot.h"

namespace xq::win {
namespace {

constexpr uint32_t kMagic = 0x4E575158;  // "XQWN"

struct Header {
  uint32_t magic;
  uint32_t pid;
  uint32_t tid;
  uint32_t cls_chars;
  uint32_t title_chars;
  uint32_t reserved;
  uint64_t hwnd;
};

std::string dir() { return sysroot::runtime_subdir("win"); }

std::string entry_path(HWND hwnd) {
  char name[40];
  std::snprintf(name, sizeof name, "/h-%llx", static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(hwnd)));
  return dir() + name;
}

bool process_alive(DWORD pid) { return pid != 0 && (kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM); }

bool read_entry(const std::string& path, PublishedWindow* out) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  Header h{};
  bool ok = read(fd, &h, sizeof h) == static_cast<ssize_t>(sizeof h) && h.magic == kMagic && h.cls_chars < 1024 &&
            h.title_chars < 4096;
  if (ok) {
    std::u16string text(h.cls_chars + h.title_chars, u'\0');
    const ssize_t bytes = static_cast<ssize_t>(text.size() * sizeof(char16_t));
    ok = read(fd, text.data(), static_cast<size_t>(bytes)) == bytes;
    if (ok) {
      out->hwnd = reinterpret_cast<HWND>(static_cast<uintptr_t>(h.hwnd));
      out->pid = h.pid;
      out->tid = h.tid;
      out->cls = text.substr(0, h.cls_chars);
      out->title = text.substr(h.cls_chars);
    }
  }
  close(fd);
  return ok;
}

// An entry whose process has gone is removed by whoever finds it.
bool live_entry(const std::string& path, PublishedWindow* out) {
  if (!read_entry(path, out)) return false;
  if (process_alive(out->pid)) return true;
  unlink(path.c_str());
  return false;
}

}  // namespace

DWORD hwnd_process(HWND hwnd) {
  return static_cast<DWORD>(reinterpret_cast<uintptr_t>(hwnd) >> kHwndPidShift);
}

void publish_window(const PublishedWindow& w) {
  try {
    // Killed processes leave their entries: the first window of each process clears them away.
    static std::once_flag swept;
    std::call_once(swept, [] { published_windows(); });
    const std::string path = entry_path(w.hwnd);
    const std::string tmp = path + ".new";
    int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return;
    Header h{kMagic, w.pid, w.tid, static_cast<uint32_t>(std::min<size_t>(w.cls.size(), 1023)),
             static_cast<uint32_t>(std::min<size_t>(w.title.size(), 4095)), 0,
             static_cast<uint64_t>(reinterpret_cast<uintptr_t>(w.hwnd))};
    std::u16string text = w.cls.substr(0, h.cls_chars) + w.title.substr(0, h.title_chars);
    bool ok = write(fd, &h, sizeof h) == static_cast<ssize_t>(sizeof h);
    const ssize_t bytes = static_cast<ssize_t>(text.size() * sizeof(char16_t));
    ok = ok && write(fd, text.data(), static_cast<size_t>(bytes)) == bytes;
    close(fd);
    if (!ok || rename(tmp.c_str(), path.c_str()) != 0) unlink(tmp.c_str());
  } catch (const std::exception&) {
  }
}

void unpublish_window(HWND hwnd) {
  try {
    unlink(entry_path(hwnd).c_str());
  } catch (const std::exception&) {
  }
}

std::vector<PublishedWindow> published_windows() {
  std::vector<PublishedWindow> out;
  const std::string d = dir();
  DIR* dp = opendir(d.c_str());
  if (!dp) return out;
  while (dirent* e = readdir(dp)) {
    if (std::strncmp(e->d_name, "h-", 2) != 0 || std::strchr(e->d_name, '.')) continue;
    PublishedWindow w;
    if (live_entry(d + "/" + e->d_name, &w)) out.push_back(std::move(w));
  }
  closedir(dp);
  return out;
}

bool find_published(HWND hwnd, PublishedWindow* out) {
  if (!hwnd) return false;
  return live_entry(entry_path(hwnd), out);
}

}  // namespace xq::win
