// xqvinfo: the pop-up message program's stand-in. It records each start (its
// own name, the working folder, the raw command line and the messages split
// by Windows rules) as one line of popups.log beside itself, then stays
// running for HKCU "Software\XQSim\xqvinfo" linger_ms milliseconds (0 when
// unset), as a pop-up shown to the user would.
#include <string>

#include "platform/win32.h"

namespace {

using wstring = std::basic_string<WCHAR>;

std::string utf8(const WCHAR* text) {
  int n = WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
  if (n <= 1) return {};
  std::string out(static_cast<size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text, -1, out.data(), n, nullptr, nullptr);
  out.resize(static_cast<size_t>(n - 1));
  return out;
}

DWORD linger_ms() {
  DWORD value = 0, size = sizeof value;
  if (RegGetValueW(HKEY_CURRENT_USER, WSTR("Software\\XQSim\\xqvinfo"), WSTR("linger_ms"), RRF_RT_REG_DWORD,
                   nullptr, &value, &size) != ERROR_SUCCESS)
    return 0;
  return value;
}

}  // namespace

int main() {
  // Read before the start is recorded: whoever sees the record may change the setting for the next start.
  const DWORD linger = linger_ms();
  WCHAR self[1024];
  DWORD n = GetModuleFileNameW(nullptr, self, 1024);
  if (n == 0 || n >= 1024) return 1;
  wstring path(self, n);
  const size_t cut = path.find_last_of(WCHAR('\\')) + 1;
  const wstring folder = path.substr(0, cut), name = path.substr(cut);
  WCHAR cwd[1024];
  DWORD c = GetCurrentDirectoryW(1024, cwd);
  if (c == 0 || c >= 1024) cwd[0] = 0;

  const WCHAR* command = GetCommandLineW();
  std::string line = utf8(name.c_str()) + "\t" + utf8(cwd) + "\t" + utf8(command);
  int argc = 0;
  LPWSTR* argv = CommandLineToArgvW(command, &argc);
  for (int i = 1; argv && i < argc; ++i) line += "\t" + utf8(argv[i]);
  if (argv) LocalFree(argv);
  line += "\n";

  const wstring log = folder + WSTR("popups.log");
  HANDLE h = CreateFileW(log.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return 1;
  SetFilePointer(h, 0, nullptr, FILE_END);
  DWORD written = 0;
  BOOL ok = WriteFile(h, line.data(), static_cast<DWORD>(line.size()), &written, nullptr);
  CloseHandle(h);
  if (!ok || written != line.size()) return 1;
  if (linger) Sleep(linger);
  return 0;
}
