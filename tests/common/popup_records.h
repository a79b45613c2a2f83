// The install folder for tests: programs of the build copied in under their
// names, and the starts the pop-up stand-in recorded there (popups.log).
#pragma once

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "common/launcher.h"
#include "common/xq_names.h"
#include "platform/win32.h"
#include "tests/testlib/testlib.h"

namespace xqt::popup {

struct Start {
  std::string program, folder, command;
  std::vector<std::string> messages;
};

inline wstring build_file(const WCHAR* name) {
  WCHAR self[1024];
  DWORD n = GetModuleFileNameW(nullptr, self, 1024);
  wstring path(self, n);
  return path.substr(0, path.find_last_of(WCHAR('\\')) + 1) + name;
}

// Makes every folder of a path that ends with a backslash.
inline void make_folders(const wstring& folder) {
  for (size_t at = folder.find(WCHAR('\\'), 3); at != wstring::npos; at = folder.find(WCHAR('\\'), at + 1))
    CreateDirectoryW(folder.substr(0, at).c_str(), nullptr);
}

// Copies a program of the build into the install folder as `as`, with the
// platform layer's library where the build has one (Linux), as xqsim install does.
inline void install(const WCHAR* from, const WCHAR* as) {
  make_folders(xq_names::kInstallFolder);
  const wstring layer = build_file(WSTR("libxq_platform.so"));
  if (GetFileAttributesW(layer.c_str()) != INVALID_FILE_ATTRIBUTES)
    CopyFileW(layer.c_str(), (wstring(xq_names::kInstallFolder) + WSTR("libxq_platform.so")).c_str(), FALSE);
  // A program of an earlier test may still run from there (one Windows
  // machine for all tests): its file cannot be replaced until it ends.
  const wstring target = wstring(xq_names::kInstallFolder) + as;
  BOOL copied = FALSE;
  DWORD error = 0;
  for (int tries = 0; tries < 500 && !copied; ++tries) {
    copied = CopyFileW(build_file(from).c_str(), target.c_str(), FALSE);
    error = GetLastError();
    if (!copied && error != ERROR_SHARING_VIOLATION && error != ERROR_ACCESS_DENIED) break;
    if (!copied) Sleep(20);
  }
  ASSERT_TRUE(copied) << error;
}

inline std::string read_text(const wstring& path) {
  HANDLE h = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         OPEN_EXISTING, 0, nullptr);
  if (h == INVALID_HANDLE_VALUE) return {};
  std::string text;
  char buf[4096];
  DWORD n = 0;
  while (ReadFile(h, buf, sizeof buf, &n, nullptr) && n > 0) text.append(buf, n);
  CloseHandle(h);
  return text;
}

inline wstring log_path() { return wstring(xq_names::kInstallFolder) + WSTR("popups.log"); }

inline std::vector<Start> starts() {
  std::vector<Start> out;
  std::istringstream in(read_text(log_path()));
  for (std::string line; std::getline(in, line);) {
    std::istringstream fields(line);
    Start s;
    std::getline(fields, s.program, '\t');
    std::getline(fields, s.folder, '\t');
    std::getline(fields, s.command, '\t');
    for (std::string m; std::getline(fields, m, '\t');) s.messages.push_back(m);
    out.push_back(s);
  }
  return out;
}

inline void clear_starts() { DeleteFileW(log_path().c_str()); }

// How long the stand-in stays running after it recorded a start.
inline void set_linger(DWORD ms) {
  HKEY k = nullptr;
  ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, WSTR("Software\\XQSim\\xqvinfo"), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                            &k, nullptr),
            ERROR_SUCCESS);
  RegSetValueExW(k, WSTR("linger_ms"), 0, REG_DWORD, reinterpret_cast<const BYTE*>(&ms), sizeof ms);
  RegCloseKey(k);
}

// Waits until `n` starts are recorded (the last may still run).
inline bool wait_recorded(size_t n, DWORD timeout_ms = 30000) {
  for (DWORD waited = 0; waited < timeout_ms; waited += 10) {
    if (starts().size() >= n) return true;
    Sleep(10);
  }
  return false;
}

// Waits until `n` starts are recorded and no process of that name runs.
inline bool wait_starts(size_t n, const WCHAR* process = xq_names::kPopupProcess, DWORD timeout_ms = 30000) {
  for (DWORD waited = 0; waited < timeout_ms; waited += 20) {
    if (starts().size() >= n && !is_process_running(process)) return true;
    Sleep(20);
  }
  return false;
}

}  // namespace xqt::popup
