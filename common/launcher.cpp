#include "common/launcher.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "common/dbg_log.h"

namespace {

using wstring = std::basic_string<WCHAR>;

constexpr DWORD kMaxPath = 1024;

void report(const char* text, const WCHAR* caption) {
  std::fputs(text, stdout);
  std::fflush(stdout);
  dbg_log("launch_program", text);
  if (caption) {
    WCHAR wide[2 * kMaxPath];
    if (MultiByteToWideChar(CP_UTF8, 0, text, -1, wide, 2 * kMaxPath) == 0) wide[0] = 0;
    MessageBoxW(nullptr, wide, caption, MB_OK);
  }
}

void report_missing(const WCHAR* path, const WCHAR* caption) {
  char name[kMaxPath * 3];
  narrow_text(path, name, sizeof name);
  char text[sizeof name + 64];
  std::snprintf(text, sizeof text, "file not found. PathFileExists(%s) is failed.\n", name);
  report(text, caption);
}

// Exact comparison, case included.
bool same_text(const WCHAR* a, const WCHAR* b) {
  while (*a && *a == *b) ++a, ++b;
  return *a == *b;
}

}  // namespace

void narrow_text(const WCHAR* text, char* out, int out_size) {
  if (!out || out_size <= 0) return;
  out[0] = 0;
  if (!text) return;
  if (WideCharToMultiByte(CP_UTF8, 0, text, -1, out, out_size, nullptr, nullptr) == 0) {
    // Too long for the buffer: as much as fits, whole characters only.
    int n = WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
    std::string all(n > 0 ? static_cast<size_t>(n) : 1, '\0');
    if (n > 0) WideCharToMultiByte(CP_UTF8, 0, text, -1, all.data(), n, nullptr, nullptr);
    size_t keep = std::strlen(all.c_str());
    if (keep >= static_cast<size_t>(out_size)) keep = static_cast<size_t>(out_size) - 1;
    while (keep > 0 && (static_cast<unsigned char>(all[keep]) & 0xC0) == 0x80) --keep;
    std::memcpy(out, all.data(), keep);
    out[keep] = 0;
  }
}

DWORD own_folder(WCHAR* out, DWORD capacity) {
  if (!out || capacity == 0) return 0;
  out[0] = 0;
  DWORD n = GetModuleFileNameW(nullptr, out, capacity);
  if (n == 0 || n >= capacity) {
    out[0] = 0;
    return 0;
  }
  while (n > 0 && out[n - 1] != WCHAR('\\')) --n;
  out[n] = 0;
  return n;
}

DWORD launch_program(const WCHAR* program, const WCHAR* folder, bool check) {
  if (!program || !*program) return ERROR_INVALID_PARAMETER;
  WCHAR dir[kMaxPath];
  if (folder) {
    size_t n = 0;
    while (folder[n] && n < kMaxPath - 2) {
      dir[n] = folder[n];
      ++n;
    }
    if (folder[n]) return ERROR_FILENAME_EXCED_RANGE;
    dir[n] = 0;
    if (n > 0 && dir[n - 1] != WCHAR('\\')) {
      dir[n] = WCHAR('\\');
      dir[n + 1] = 0;
    }
  } else {
    own_folder(dir, kMaxPath);
  }
  if (check && !PathFileExistsW(program)) {
    report_missing(program, WSTR("file not found"));
    return ERROR_FILE_NOT_FOUND;
  }
  if (check && !PathFileExistsW(dir)) {
    report_missing(dir, WSTR("work dir found"));
    return ERROR_PATH_NOT_FOUND;
  }
  // The path as the program to run and, quoted, as the command line: its
  // blanks cannot split it.
  wstring command = WSTR("\"");
  command += program;
  command += WSTR("\"");
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  if (!CreateProcessW(program, command.data(), nullptr, nullptr, FALSE, 0, nullptr, dir[0] ? dir : nullptr, &si,
                      &pi)) {
    DWORD error = GetLastError();
    char name[kMaxPath * 3], where[kMaxPath * 3], text[sizeof name + sizeof where + 64];
    narrow_text(program, name, sizeof name);
    narrow_text(dir, where, sizeof where);
    std::snprintf(text, sizeof text, "failure in CreateProcess(%s, %s, %s) :%lu:\n", name, "", where,
                  static_cast<unsigned long>(error));
    report(text, nullptr);
    return error ? error : ERROR_GEN_FAILURE;
  }
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
  return 0;
}

bool is_process_running(const WCHAR* name) {
  if (!name) return false;
  DWORD ids[1024];
  DWORD bytes = 0;
  if (!EnumProcesses(ids, sizeof ids, &bytes)) return false;
  const DWORD count = bytes / sizeof(DWORD);
  for (DWORD i = 0; i < count; ++i) {
    HANDLE h = OpenProcess(PROCESS_QUERY_INFORMATION | PROCESS_VM_READ, FALSE, ids[i]);
    if (!h) continue;
    HMODULE module = nullptr;
    DWORD needed = 0;
    WCHAR base[MAX_PATH];
    bool same = false;
    if (EnumProcessModules(h, &module, sizeof module, &needed) && GetModuleBaseNameW(h, module, base, MAX_PATH) > 0)
      same = same_text(base, name);
    CloseHandle(h);
    if (same) return true;
  }
  return false;
}
