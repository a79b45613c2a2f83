// xqsim: makes and drives a simulated machine (a system root).
#include <cstdio>
#include <cstring>
#include <string>

#include "platform/sysroot.h"
#include "sim/xqsim/commands.h"

namespace {

int usage() {
  std::fprintf(stderr,
               "usage: xqsim COMMAND [ARGS]\n"
               "  init          make the system root ($XQ_SYSTEM_ROOT) and its runtime folder\n"
               "  where         print the system root and the runtime folder\n"
               "  demo          two processes talking over a named pipe, synchronised by a named event\n"
               "  install BUILD-DIR     copy the deliverables into the install folder and register them\n"
               "  reg query KEY [VALUE] | reg set KEY VALUE TYPE DATA | reg delete KEY [VALUE]\n"
               "  trace enable PROVIDER-GUID LEVEL FLAGS | trace disable PROVIDER-GUID\n"
               "  suspend | resume      broadcast the system power messages\n");
  return 2;
}

int cmd_init() {
  std::string error;
  if (!xq::sysroot::init(&error)) {
    std::fprintf(stderr, "xqsim init: %s\n", error.c_str());
    return 1;
  }
  std::printf("system root %s\n", xq::sysroot::root().c_str());
  return 0;
}

int cmd_where() {
  std::printf("root %s\nruntime %s\n", xq::sysroot::root().c_str(), xq::sysroot::runtime_dir().c_str());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return usage();
  std::string cmd = argv[1];
  xqsim::Args args(argv + 2, argv + argc);
  if (cmd == "init") return cmd_init();
  if (cmd == "where") return cmd_where();
  if (cmd == "demo") return xqsim::cmd_demo(args);
  if (cmd == "demo-server") return xqsim::cmd_demo_server(args);
  if (cmd == "install") return xqsim::cmd_install(args);
  if (cmd == "reg") return xqsim::cmd_reg(args);
  if (cmd == "trace") return xqsim::cmd_trace(args);
  if (cmd == "suspend") return xqsim::cmd_power_broadcast(true);
  if (cmd == "resume") return xqsim::cmd_power_broadcast(false);
  return usage();
}
