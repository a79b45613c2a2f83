// Runs the command-line ASIO test host as its own process, as a user would,
// and reads back the report it wrote.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/sysroot.h"
#include "platform/win32.h"
#include "tests/asio_host/asio_test_util.h"
#include "tests/system/json_reader.h"
#include "tests/testlib/testlib.h"

namespace xqt::asiotest {

using xqt::asio::wstr;

inline std::string read_file(const wstr& path) {
  HANDLE f = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  if (f == INVALID_HANDLE_VALUE) return {};
  std::string out;
  char buf[65536];
  DWORD n = 0;
  while (ReadFile(f, buf, sizeof buf, &n, nullptr) && n > 0) out.append(buf, n);
  CloseHandle(f);
  return out;
}

inline wstr temp_file(const char* stem) {
  WCHAR dir[MAX_PATH];
  DWORD n = GetTempPathW(MAX_PATH, dir);
  return wstr(dir, n) + xqt::unique_name(stem);
}

// One argument of a command line, quoted when it has to be.
inline std::u16string quoted(const std::string& arg) {
  std::u16string w = xqt::to_u16(arg);
  if (!w.empty() && w.find_first_of(u" \t\"&") == std::u16string::npos) return w;
  std::u16string q = u"\"";
  for (char16_t c : w) {
    if (c == u'"') q += u"\\";
    q += c;
  }
  return q + u"\"";
}

// Starts a program beside the test program; its process handle, null when it did not start.
inline HANDLE start_program(const WCHAR* name, const std::vector<std::string>& args) {
  const wstr program = xqt::asio::beside_program(name);
  std::u16string cmd = u"\"" + program + u"\"";
  for (const std::string& a : args) cmd += u" " + quoted(a);
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  if (!CreateProcessW(program.c_str(), cmd.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi)) {
    ADD_FAILURE() << "cannot start " << xqt::to_utf8(program) << ": " << GetLastError();
    return nullptr;
  }
  CloseHandle(pi.hThread);
  return pi.hProcess;
}

// Runs a program beside the test program; its exit code, -1 when it did not start or hung.
inline int run_program(const WCHAR* name, const std::vector<std::string>& args, DWORD timeout_ms = 120000) {
  HANDLE process = start_program(name, args);
  return process ? xqt::wait_child(process, timeout_ms) : -1;
}

// Installs the deliverables of the build this test program belongs to (`xqsim
// install`, which also starts the virtual devices); false when that failed.
inline bool install_this_build() {
  WCHAR self[1024];
  DWORD n = GetModuleFileNameW(nullptr, self, 1024);
  wstr dir(self, n);
  std::string linux_dir;
  return xq::sysroot::to_linux_path(dir.substr(0, dir.find_last_of(WCHAR('\\'))), &linux_dir) &&
         run_program(WSTR("xqsim"), {"install", linux_dir}) == 0;
}

struct Result {
  int code = -1;
  std::string report;  // what the --output file holds
};

// Runs xq-asiotest with `args`; with `report` the report goes to a file and is read back.
inline Result asiotest(std::vector<std::string> args, bool report = true) {
  const wstr out = temp_file("asiotest-report");
  if (report) args.insert(args.end(), {"--output", xqt::to_utf8(out)});
  Result r;
  r.code = run_program(WSTR("xq-asiotest"), args);
  if (report) {
    r.report = read_file(out);
    DeleteFileW(out.c_str());
  }
  return r;
}

inline JsonValue json_of(const Result& r) {
  JsonValue v;
  EXPECT_TRUE(JsonReader::parse(r.report, &v)) << r.report;
  return v;
}

inline std::string errors_of(const JsonValue& v) {
  std::string all;
  for (const JsonValue& e : v["errors"].items) all += e.string + "\n";
  return all;
}

}  // namespace xqt::asiotest
