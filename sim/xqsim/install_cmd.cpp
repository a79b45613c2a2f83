// `xqsim install BUILD-DIR`: what the installer does: copies the deliverables
// into the install folder under their Windows names and registers the
// in-process servers with regsvr32.
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "platform/sysroot.h"
#include "platform/win32.h"
#include "sim/xqsim/commands.h"

namespace fs = std::filesystem;

namespace xqsim {
namespace {

constexpr const char* kInstallDir = "C:\\Program Files\\Sevrin\\XQ-Lark & XQ-Wren Mixing Driver\\";
constexpr const char* kPopupStandIn = "xqvinfo.exe";
constexpr const char* kCompanion = "xqvmixsub.exe";

std::u16string widen(const std::string& s) {
  int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
  std::u16string w(static_cast<size_t>(n), u'\0');
  MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), w.data(), n);
  return w;
}

// Runs a program of this folder with Windows quoting; returns its exit code, -1 when it did not start.
int run(const std::string& program, const std::u16string& args) {
  std::u16string app = xq::sysroot::to_windows_path(program);
  std::u16string cmd = u"\"" + app + u"\" " + args;
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  if (!CreateProcessW(app.c_str(), cmd.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi)) return -1;
  CloseHandle(pi.hThread);
  WaitForSingleObject(pi.hProcess, INFINITE);
  DWORD code = 1;
  GetExitCodeProcess(pi.hProcess, &code);
  CloseHandle(pi.hProcess);
  return static_cast<int>(code);
}

}  // namespace

int cmd_install(const Args& args) {
  if (args.size() != 1) {
    std::fprintf(stderr, "usage: xqsim install BUILD-DIR\n");
    return 2;
  }
  fs::path bin = fs::path(args[0]) / "bin";
  if (!fs::exists(bin / "deliverables.txt")) bin = args[0];
  std::ifstream list(bin / "deliverables.txt");
  if (!list) {
    std::fprintf(stderr, "xqsim install: no deliverables.txt in %s\n", bin.c_str());
    return 1;
  }
  std::string error;
  if (!xq::sysroot::init(&error)) {
    std::fprintf(stderr, "xqsim install: %s\n", error.c_str());
    return 1;
  }
  std::string dest;
  if (!xq::sysroot::to_linux_path(widen(kInstallDir), &dest)) return 1;
  std::error_code ec;
  fs::create_directories(dest, ec);
  if (ec) {
    std::fprintf(stderr, "xqsim install: %s: %s\n", dest.c_str(), ec.message().c_str());
    return 1;
  }
  std::vector<std::string> files = {"libxq_platform.so"};
  for (std::string line; std::getline(list, line);)
    if (!line.empty()) files.push_back(line);
  // The outside pop-up program's stand-in, and under the companion's name
  // while the build has no companion program of its own.
  std::vector<std::pair<std::string, std::string>> copies;  // from, to
  for (const std::string& f : files) copies.emplace_back(f, f);
  copies.emplace_back(kPopupStandIn, kPopupStandIn);
  if (std::find(files.begin(), files.end(), kCompanion) == files.end()) copies.emplace_back(kPopupStandIn, kCompanion);
  std::vector<std::string> libraries;
  for (const auto& [from, to] : copies) {
    if (!fs::exists(bin / from)) continue;
    fs::copy_file(bin / from, fs::path(dest) / to, fs::copy_options::overwrite_existing, ec);
    if (ec) {
      std::fprintf(stderr, "xqsim install: copy %s: %s\n", from.c_str(), ec.message().c_str());
      return 1;
    }
    std::printf("installed %s%s\n", kInstallDir, to.c_str());
    if (to.size() > 4 && to.compare(to.size() - 4, 4, ".dll") == 0) libraries.push_back(to);
  }
  int failed = 0;
  for (const std::string& lib : libraries) {
    std::fflush(stdout);  // our lines before the child's
    int rc = run((bin / "regsvr32").string(), u"/s \"" + widen(kInstallDir + lib) + u"\"");
    if (rc == 0) std::printf("registered %s\n", lib.c_str());
    else if (rc != 4) {  // 4: no registration entry point, nothing to register
      std::fprintf(stderr, "xqsim install: regsvr32 %s failed (%d)\n", lib.c_str(), rc);
      ++failed;
    }
  }
  // The package's installer installs and starts the virtual audio driver.
  std::string started;
  if (!start_vaudio({}, &started)) {
    std::fprintf(stderr, "xqsim install: the virtual audio driver: %s\n", started.c_str());
    ++failed;
  } else {
    std::printf("started the virtual audio driver\n");
  }
  return failed ? 1 : 0;
}

}  // namespace xqsim
