// _wfopen, _wfreopen and the console code pages.
#include "platform/crt.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <string>

#include "platform/internal/wide.h"
#include "platform/sysroot.h"
#include "platform/sync.h"
#include "platform/winerror.h"

namespace {

using xq::k::wview;

// The standard input and output the process was started with, kept before
// anything can redirect them.
struct StartStreams {
  int in = -1;
  int out = -1;
  StartStreams() {
    in = fcntl(0, F_DUPFD_CLOEXEC, 3);
    out = fcntl(1, F_DUPFD_CLOEXEC, 3);
  }
};
const StartStreams g_start;

std::atomic<UINT> g_output_cp{65001};

// Text-mode reads: "\r\n" becomes "\n".
struct TextReader {
  FILE* raw;
  bool pending_cr = false;
};

ssize_t text_read(void* cookie, char* buf, size_t size) {
  auto* r = static_cast<TextReader*>(cookie);
  size_t n = 0;
  while (n < size) {
    int c = getc(r->raw);
    if (c == EOF) {
      if (r->pending_cr) {
        buf[n++] = '\r';
        r->pending_cr = false;
      }
      break;
    }
    if (r->pending_cr) {
      r->pending_cr = false;
      if (c != '\n') {
        buf[n++] = '\r';
        if (n == size) {
          ungetc(c, r->raw);
          break;
        }
      }
    }
    if (c == '\r') {
      r->pending_cr = true;
      continue;
    }
    buf[n++] = static_cast<char>(c);
  }
  return static_cast<ssize_t>(n);
}

int text_close(void* cookie) {
  auto* r = static_cast<TextReader*>(cookie);
  int rc = fclose(r->raw);
  delete r;
  return rc;
}

bool narrow_mode(const WCHAR* mode, std::string* out) {
  if (!mode) return false;
  for (std::u16string_view m = wview(mode); char16_t c : m) {
    if (c > 0x7F) return false;
    out->push_back(static_cast<char>(c));
  }
  return !out->empty();
}

bool is_name(const WCHAR* filename, const char* name) {
  std::u16string_view f = wview(filename);
  std::u16string n;
  for (const char* p = name; *p; ++p) n.push_back(static_cast<char16_t>(*p));
  return xq::k::wequal_nocase(f, n);
}

}  // namespace

XQ_API FILE* _wfopen(const WCHAR* filename, const WCHAR* mode) {
  std::string m, path;
  if (!filename || !narrow_mode(mode, &m)) {
    errno = EINVAL;
    return nullptr;
  }
  try {
    if (!xq::sysroot::to_linux_path(wview(filename), &path)) {
      errno = ENOENT;
      return nullptr;
    }
    const bool text_read_mode = m.find('r') != std::string::npos && m.find('b') == std::string::npos &&
                                m.find('+') == std::string::npos;
    std::string plain;
    for (char c : m)
      if (c != 't') plain.push_back(c);
    FILE* raw = std::fopen(path.c_str(), plain.c_str());
    if (!raw || !text_read_mode) return raw;
    auto* r = new TextReader{raw};
    cookie_io_functions_t io{text_read, nullptr, nullptr, text_close};
    FILE* f = fopencookie(r, "r", io);
    if (!f) {
      fclose(raw);
      delete r;
    }
    return f;
  } catch (const std::exception&) {
    errno = ENOMEM;
    return nullptr;
  }
}

XQ_API FILE* _wfreopen(const WCHAR* filename, const WCHAR* mode, FILE* stream) {
  std::string m;
  if (!filename || !stream || !narrow_mode(mode, &m)) {
    errno = EINVAL;
    return nullptr;
  }
  const bool out = is_name(filename, "CONOUT$"), in = is_name(filename, "CONIN$");
  if (out || in) {
    const int fd = out ? g_start.out : g_start.in;
    if (fd < 0) {
      errno = EBADF;
      return nullptr;
    }
    fflush(stream);
    if (dup2(fd, fileno(stream)) < 0) return nullptr;
    clearerr(stream);
    return stream;
  }
  try {
    std::string path;
    if (!xq::sysroot::to_linux_path(wview(filename), &path)) {
      errno = ENOENT;
      return nullptr;
    }
    return std::freopen(path.c_str(), m.c_str(), stream);
  } catch (const std::exception&) {
    errno = ENOMEM;
    return nullptr;
  }
}

XQ_API BOOL WINAPI SetConsoleOutputCP(UINT wCodePageID) {
  if (wCodePageID == 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  g_output_cp.store(wCodePageID);
  return TRUE;
}

XQ_API UINT WINAPI GetConsoleOutputCP(void) { return g_output_cp.load(); }
