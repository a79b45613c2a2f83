// Helper commands of the process tests.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "platform/cmdline.h"
#include "tests/helpers/child_main.h"
#include "tests/testlib/testlib.h"
#if !defined(_WIN32)
#include "platform/sysroot.h"
#endif

namespace {

// Opens a file named by its Windows path.
std::FILE* open_file(const std::u16string& path, const char* mode) {
#if defined(_WIN32)
  std::wstring w(path.begin(), path.end());
  std::wstring m(mode, mode + std::char_traits<char>::length(mode));
  return _wfopen(w.c_str(), m.c_str());
#else
  std::string p;
  if (!xq::sysroot::to_linux_path(path, &p)) return nullptr;
  return std::fopen(p.c_str(), mode);
#endif
}

bool write_file(const std::u16string& path, const void* data, size_t size) {
  std::FILE* f = open_file(path, "wb");
  if (!f) return false;
  bool ok = std::fwrite(data, 1, size, f) == size;
  return std::fclose(f) == 0 && ok;
}

// Decimal or 0x-prefixed hexadecimal, the whole 32 bits.
DWORD number(const std::u16string& s) {
  return static_cast<DWORD>(std::strtoul(xqt::to_utf8(s).c_str(), nullptr, 0));
}

}  // namespace

// exit CODE: returns CODE from main (exit(), so the C runtime's path).
XQT_CHILD_COMMAND(exit) { return args.empty() ? 0 : static_cast<int>(number(args[0])); }

// exitprocess CODE
XQT_CHILD_COMMAND(exitprocess) {
  ExitProcess(args.empty() ? 0 : number(args[0]));
  return 1;
}

// sleep MS
XQT_CHILD_COMMAND(sleep) {
  Sleep(args.empty() ? 0 : number(args[0]));
  return 0;
}

// echo-cmdline FILE: writes GetCommandLineW, as UTF-16, to FILE.
XQT_CHILD_COMMAND(echo_cmdline) {
  if (args.empty()) return 2;
  const WCHAR* line = GetCommandLineW();
  size_t n = 0;
  while (line[n]) ++n;
  return write_file(args[0], line, n * sizeof(WCHAR)) ? 0 : 3;
}

// cwd-has NAME: 0 when NAME exists in the current folder, else 1.
XQT_CHILD_COMMAND(cwd_has) {
  if (args.empty()) return 2;
  std::FILE* f = std::fopen(xqt::to_utf8(args[0]).c_str(), "rb");
  if (!f) return 1;
  std::fclose(f);
  return 0;
}

// getenv NAME FILE: writes the variable's value, as UTF-16, to FILE; 3 when unset.
XQT_CHILD_COMMAND(getenv) {
  if (args.size() < 2) return 2;
  WCHAR value[4096];
  DWORD n = GetEnvironmentVariableW(args[0].c_str(), value, 4096);
  if (n == 0 && GetLastError() == ERROR_ENVVAR_NOT_FOUND) return 3;
  if (n >= 4096) return 4;
  return write_file(args[1], value, n * sizeof(WCHAR)) ? 0 : 5;
}

// wait-event NAME CODE: waits for the named event, then exits with CODE.
XQT_CHILD_COMMAND(wait_event) {
  if (args.size() < 2) return 2;
  HANDLE e = OpenEventW(SYNCHRONIZE, FALSE, args[0].c_str());
  if (!e) return 3;
  DWORD r = WaitForSingleObject(e, 60000);
  CloseHandle(e);
  return r == WAIT_OBJECT_0 ? static_cast<int>(number(args[1])) : 4;
}

// spawn-report EVENT PIDFILE COMMAND...: starts a helper with COMMAND, writes its
// pid (decimal) to PIDFILE, sets EVENT, then exits with the helper's exit code.
XQT_CHILD_COMMAND(spawn_report) {
  if (args.size() < 3) return 2;
  std::u16string rest;
  for (size_t i = 2; i < args.size(); ++i) rest += (i > 2 ? u" " : u"") + xq::cmdline::quote(args[i]);
  DWORD pid = 0;
  HANDLE child = xqt::spawn_child(rest, &pid);
  if (!child) return 3;
  std::string text = std::to_string(pid);
  HANDLE ready = OpenEventW(EVENT_MODIFY_STATE, FALSE, args[0].c_str());
  if (!write_file(args[1], text.data(), text.size()) || !ready || !SetEvent(ready)) {
    TerminateProcess(child, 1);
    return 4;
  }
  CloseHandle(ready);
  return xqt::wait_child(child, 120000);
}
