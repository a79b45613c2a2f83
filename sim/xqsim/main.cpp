// xqsim: makes and drives a simulated machine (a system root).
#include <cstdio>
#include <cstring>
#include <string>

#include "platform/sysroot.h"
#include "sim/xqsim/commands.h"

namespace {

// The command list: on stdout when asked for (exit 0), on stderr after a usage error (exit 2).
int usage(FILE* out = stderr) {
  std::fprintf(out,
               "usage: xqsim COMMAND [ARGS]\n"
               "  init          make the system root ($XQ_SYSTEM_ROOT) and its runtime folder\n"
               "  where         print the system root and the runtime folder\n"
               "  demo          two processes talking over a named pipe, synchronised by a named event\n"
               "  install BUILD-DIR     copy the deliverables into the install folder and register them\n"
               "  reg query KEY [VALUE] | reg set KEY VALUE TYPE DATA | reg delete KEY [VALUE]\n"
               "  trace enable PROVIDER-GUID LEVEL FLAGS | trace disable PROVIDER-GUID\n"
               "  suspend | resume      broadcast the system power messages\n"
               "  plug lark|wren [--id N] [--fw X.Y] [--signal S] [--loopback] ...   plug a USB audio device\n"
               "  unplug [--id N | --all]   remove the device plugged last (or N, or all)\n"
               "  devices               list the plugged devices\n"
               "  power off|on [--ms N] [--id N]   switch a device's power\n"
               "  fault ...             fault switches of a device (xqsim fault for the list)\n"
               "  device stats|levels|firmware|log|signal|record ...   inspect and drive a device\n"
               "  vdev start|stop|status|state|fault|log|play|record ...   the virtual audio devices\n"
               "  install-device [--id N] [--drivers FILE] [--class] [--no-coinstaller] [--fail CALL]\n"
               "                        install the plugged device's driver as Windows' device installer would\n"
               "  endpoints             list the audio endpoints\n"
               "  endpoint default|show|hide|format NAME-OR-ID ... | add|remove render|capture NAME\n"
               "  close NAME.exe        post WM_CLOSE to the windows of every process of that name\n"
               "  popups [--clear]      the starts the pop-up program's stand-in recorded\n");
  return out == stderr ? 2 : 0;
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
  if (cmd == "plug") return xqsim::cmd_plug(args);
  if (cmd == "unplug") return xqsim::cmd_unplug(args);
  if (cmd == "devices") return xqsim::cmd_devices(args);
  if (cmd == "power") return xqsim::cmd_device_power(args);
  if (cmd == "fault") return xqsim::cmd_fault(args);
  if (cmd == "device") return xqsim::cmd_device(args);
  if (cmd == "vdev") return xqsim::cmd_vdev(args);
  if (cmd == "install-device") return xqsim::cmd_install_device(args);
  if (cmd == "endpoints") return xqsim::cmd_endpoints(args);
  if (cmd == "endpoint") return xqsim::cmd_endpoint(args);
  if (cmd == "close") return xqsim::cmd_close(args);
  if (cmd == "popups") return xqsim::cmd_popups(args);
  if (cmd == "--help" || cmd == "-h" || cmd == "help") return usage(stdout);
  std::fprintf(stderr, "xqsim: unknown command '%s'\n", cmd.c_str());
  return usage();
}
