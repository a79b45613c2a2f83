// xq-devinstall: the Windows device installer's part in installing a plugged
// USB audio device. It builds the device's compatible driver list, lets the
// package's co-installer see the requests of an installation, and chooses the
// driver of lowest rank as Windows does.
//
//   xq-devinstall [--id N] [--drivers FILE] [--class] [--no-coinstaller] [--fail CALL]
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "platform/device_tree.h"
#include "platform/setupapi_drivers.h"
#include "platform/sysroot.h"
#include "platform/win32.h"
#include "sim/devkit/devkit.h"

namespace {

using xq::setupapi::Driver;

const char kInstallDir[] = "C:\\Program Files\\Sevrin\\XQ-Lark & XQ-Wren Mixing Driver\\";
const char kCoinstaller[] = "XQ-Lark_XQ-Wren_coinst.dll";

typedef DWORD(CALLBACK* EntryPoint)(DI_FUNCTION, HDEVINFO, PSP_DEVINFO_DATA, PCOINSTALLER_CONTEXT_DATA);

// The requests of one device installation, in order (the best-driver choice first).
const DI_FUNCTION kRequests[] = {DIF_SELECTBESTCOMPATDRV, DIF_ALLOW_INSTALL,         DIF_INSTALLDEVICEFILES,
                                 DIF_REGISTER_COINSTALLERS, DIF_INSTALLINTERFACES, DIF_INSTALLDEVICE,
                                 DIF_NEWDEVICEWIZARD_FINISHINSTALL};

FILE* g_log = nullptr;

void say(const std::string& line) {
  std::printf("%s\n", line.c_str());
  if (g_log) std::fprintf(g_log, "%s\n", line.c_str());
}

// "MM/DD/YYYY" as a file time (midnight UTC).
bool parse_date(const std::string& s, FILETIME* out) {
  unsigned m = 0, d = 0, y = 0;
  char tail = 0;
  if (std::sscanf(s.c_str(), "%u/%u/%u%c", &m, &d, &y, &tail) != 3 || m < 1 || m > 12 || d < 1 || d > 31 ||
      y < 1601 || y > 9999)
    return false;
  // Days from 1601-01-01 (the civil-date count of days, shifted to March years).
  int64_t yy = static_cast<int64_t>(y) - (m <= 2), era = yy / 400, yoe = yy - era * 400;
  int64_t doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  int64_t days = era * 146097 + yoe * 365 + yoe / 4 - yoe / 100 + doy - 719468 + 134774;
  uint64_t ticks = static_cast<uint64_t>(days) * 86400ull * 10000000ull;
  out->dwLowDateTime = static_cast<DWORD>(ticks);
  out->dwHighDateTime = static_cast<DWORD>(ticks >> 32);
  return true;
}

// "a.b.c.d", each part 0..65535.
bool parse_version(const std::string& s, ULONGLONG* out) {
  unsigned p[4];
  char tail = 0;
  if (std::sscanf(s.c_str(), "%u.%u.%u.%u%c", &p[0], &p[1], &p[2], &p[3], &tail) != 4) return false;
  *out = 0;
  for (unsigned v : p) {
    if (v > 0xFFFF) return false;
    *out = (*out << 16) | v;
  }
  return true;
}

std::string date_text(const FILETIME& f) {
  SYSTEMTIME st;
  char text[32] = "?";
  if (FileTimeToSystemTime(&f, &st)) std::snprintf(text, sizeof text, "%02u/%02u/%04u", st.wMonth, st.wDay, st.wYear);
  return text;
}

std::string version_text(ULONGLONG v) {
  char text[32];
  std::snprintf(text, sizeof text, "%u.%u.%u.%u", unsigned(v >> 48), unsigned(v >> 32 & 0xFFFF),
                unsigned(v >> 16 & 0xFFFF), unsigned(v & 0xFFFF));
  return text;
}

// One candidate a line: manufacturer|description|provider|date|version|rank.
bool read_drivers(const std::string& path, std::vector<Driver>* out) {
  std::ifstream in(path);
  if (!in) {
    std::fprintf(stderr, "xq-devinstall: cannot read %s\n", path.c_str());
    return false;
  }
  std::string line;
  for (int number = 1; std::getline(in, line); ++number) {
    if (line.empty() || line[0] == '#') continue;
    std::vector<std::string> f;
    std::stringstream s(line);
    for (std::string item; std::getline(s, item, '|');) f.push_back(item);
    Driver d;
    uint32_t rank = 0;
    if (f.size() != 6 || f[0].empty() || f[1].empty() || !parse_date(f[3], &d.date) ||
        !parse_version(f[4], &d.version) || !devkit::parse_u32(f[5], &rank)) {
      std::fprintf(stderr,
                   "xq-devinstall: %s line %d: expected manufacturer|description|provider|MM/DD/YYYY|a.b.c.d|rank\n",
                   path.c_str(), number);
      return false;
    }
    d.manufacturer = f[0];
    d.description = f[1];
    d.provider = f[2];
    d.rank = rank;
    out->push_back(d);
  }
  return true;
}

// The package's own driver for the model, unsigned, beside Windows' signed generic one.
std::vector<Driver> default_drivers(const std::string& model) {
  std::vector<Driver> list(2);
  list[0].manufacturer = "Orlune Corporation";
  list[0].description = model;
  list[0].provider = "Orlune Corporation";
  parse_date("05/20/2024", &list[0].date);
  parse_version("2.13.0.81", &list[0].version);
  list[0].rank = 0xFF000001;  // a hardware-id match of an unsigned driver
  list[1].manufacturer = "(Generic USB Audio)";
  list[1].description = "USB Audio Device";
  list[1].provider = "Microsoft";
  parse_date("06/21/2006", &list[1].date);
  parse_version("10.0.19041.1", &list[1].version);
  list[1].rank = 0x00FF2001;  // a compatible-id match of a signed inbox driver
  return list;
}

void print_list(const char* when, const std::vector<Driver>& list) {
  say(std::string("drivers ") + when + ":");
  for (size_t i = 0; i < list.size(); ++i) {
    char rank[16];
    std::snprintf(rank, sizeof rank, "0x%08X", list[i].rank);
    say("  " + std::to_string(i) + "  rank " + rank + "  " + list[i].manufacturer + " | " + list[i].description +
        " | " + list[i].provider + " | " + date_text(list[i].date) + " | " + version_text(list[i].version));
  }
}

bool newer(const Driver& a, const Driver& b) {
  uint64_t da = (uint64_t(a.date.dwHighDateTime) << 32) | a.date.dwLowDateTime;
  uint64_t db = (uint64_t(b.date.dwHighDateTime) << 32) | b.date.dwLowDateTime;
  return da != db ? da > db : a.version > b.version;
}

int usage() {
  std::fprintf(stderr, "usage: xq-devinstall [--id N] [--drivers FILE] [--class] [--no-coinstaller] [--fail CALL]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::string id, drivers_file, fail;
  bool class_list = false, coinstaller = true;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    bool more = i + 1 < argc;
    if (a == "--id" && more) id = argv[++i];
    else if (a == "--drivers" && more) drivers_file = argv[++i];
    else if (a == "--fail" && more) fail = argv[++i];
    else if (a == "--class") class_list = true;
    else if (a == "--no-coinstaller") coinstaller = false;
    else return usage();
  }
  std::vector<Driver> list;
  if (!drivers_file.empty() && !read_drivers(drivers_file, &list)) return 2;

  // The plugged device: the one of --id, else the last plugged.
  std::string reply, instance, model;
  if (!devkit::control("usbaudio", "devices", &reply)) reply.clear();
  std::stringstream lines(reply);
  for (std::string line; std::getline(lines, line);) {
    std::string inst = line.substr(0, line.find(' '));
    size_t m = line.find("model="), d = line.find(" id=");
    if (inst.empty() || m == std::string::npos || d == std::string::npos) continue;
    std::string this_id = line.substr(d + 4, line.find(' ', d + 4) - d - 4);
    if (!id.empty() && this_id != id) continue;
    instance = inst;
    model = line.substr(m + 6, line.find(' ', m) - m - 6) == "wren" ? "XQ-Wren" : "XQ-Lark";
  }
  if (instance.empty()) {
    std::fprintf(stderr, "xq-devinstall: no device is plugged%s\n", id.empty() ? "" : (" with id " + id).c_str());
    return 1;
  }
  if (drivers_file.empty()) list = default_drivers(model);
  g_log = std::fopen((xq::sysroot::root() + "/devinstall.log").c_str(), "a");
  say("installing " + instance + " (" + model + ")");

  HDEVINFO set = SetupDiGetClassDevsW(nullptr, WSTR("USB"), nullptr, DIGCF_ALLCLASSES | DIGCF_PRESENT);
  SP_DEVINFO_DATA dev{};
  dev.cbSize = sizeof dev;
  int member = -1;
  for (DWORD i = 0; set != INVALID_HANDLE_VALUE && SetupDiEnumDeviceInfo(set, i, &dev); ++i) {
    WCHAR text[256] = {};
    if (SetupDiGetDeviceInstanceIdW(set, &dev, text, 256, nullptr) &&
        xq::devtree::equal_nocase(text, xq::devtree::widen(instance))) {
      member = static_cast<int>(i);
      break;
    }
  }
  if (member < 0) {
    say("the device is not present");
    return 1;
  }
  xq::setupapi::attach_drivers(set, member, list);
  if (class_list) xq::setupapi::attach_drivers(set, -1, list);
  xq::setupapi::set_driver_path(set, "C:\\Windows\\INF\\oem3.inf");
  print_list("before", xq::setupapi::drivers_of(set, member));
  if (!fail.empty()) xq::setupapi::fail_calls(fail, ERROR_GEN_FAILURE);

  if (coinstaller) {
    std::u16string path = xq::devtree::widen(std::string(kInstallDir) + kCoinstaller);
    HMODULE lib = LoadLibraryW(path.c_str());
    auto entry = lib ? reinterpret_cast<EntryPoint>(reinterpret_cast<void (*)()>(
                           GetProcAddress(lib, "CoInstallerEntryPoint")))
                     : nullptr;
    if (!entry) {
      say(std::string("no co-installer: ") + (lib ? "no CoInstallerEntryPoint" : "cannot load " + std::string(kCoinstaller)));
    } else {
      for (DI_FUNCTION request : kRequests) {
        COINSTALLER_CONTEXT_DATA context{};
        DWORD r = entry(request, set, &dev, &context);
        char text[64];
        std::snprintf(text, sizeof text, "request 0x%02X -> %u", request, static_cast<unsigned>(r));
        say(text);
        if (request == DIF_SELECTBESTCOMPATDRV && class_list) {
          COINSTALLER_CONTEXT_DATA again{};
          r = entry(request, set, nullptr, &again);
          std::snprintf(text, sizeof text, "request 0x%02X without device data -> %u", request, static_cast<unsigned>(r));
          say(text);
        }
      }
    }
    if (lib) FreeLibrary(lib);
  }
  xq::setupapi::fail_calls("", 0);
  auto after = xq::setupapi::drivers_of(set, member);
  print_list("after", after);
  if (class_list) print_list("of the class after", xq::setupapi::drivers_of(set, -1));
  int best = -1;
  for (size_t i = 0; i < after.size(); ++i) {
    const Driver& d = after[i];
    if (best < 0 || d.rank < after[best].rank || (d.rank == after[best].rank && newer(d, after[best])))
      best = static_cast<int>(i);
  }
  SetupDiDestroyDeviceInfoList(set);
  if (best < 0) {
    say("no driver chosen");
    if (g_log) std::fclose(g_log);
    return 1;
  }
  say("chosen: " + std::to_string(best) + "  " + after[best].manufacturer + " | " + after[best].description + " | " +
      after[best].provider);
  if (g_log) std::fclose(g_log);
  return 0;
}
