// `xqsim trace enable GUID LEVEL FLAGS` / `xqsim trace disable GUID`.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "platform/win32.h"
#include "sim/xqsim/commands.h"

namespace xqsim {

int cmd_trace(const Args& args) {
  auto usage = [] {
    std::fprintf(stderr, "usage: xqsim trace enable PROVIDER-GUID LEVEL FLAGS | disable PROVIDER-GUID\n");
    return 2;
  };
  if (args.size() < 2) return usage();
  std::u16string text(args[1].begin(), args[1].end());
  GUID g{};
  if (CLSIDFromString(text.c_str(), &g) != S_OK) {
    std::fprintf(stderr, "xqsim trace: not a GUID in braces: %s\n", args[1].c_str());
    return 2;
  }
  if (args[0] == "enable" && args.size() == 4) {
    char* end = nullptr;
    unsigned long level = std::strtoul(args[2].c_str(), &end, 0);
    if (*end || level > 255) return usage();
    unsigned long flags = std::strtoul(args[3].c_str(), &end, 0);
    if (*end) return usage();
    if (!xq::trace::enable(g, static_cast<UCHAR>(level), static_cast<ULONG>(flags))) return 1;
    std::printf("enabled %s level %lu flags 0x%lx; records in %s\n", args[1].c_str(), level, flags,
                xq::trace::records_path(g).c_str());
    return 0;
  }
  if (args[0] == "disable" && args.size() == 2) return xq::trace::disable(g) ? 0 : 1;
  return usage();
}

}  // namespace xqsim
