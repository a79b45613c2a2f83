// `xqsim plug|unplug|devices|power|fault|device`: the USB audio device stand-in.
// `plug` starts the stand-in when it does not run yet; every command is handed
// to it over its control channel.
#include <cstdio>

#include "sim/devkit/devkit.h"
#include "sim/xqsim/commands.h"

namespace xqsim {
namespace {

constexpr const char* kStandIn = "usbaudio";

int send(const std::string& line, bool quiet_ok = false) { return send_command(kStandIn, line, quiet_ok); }
std::string join(const char* head, const Args& args) { return join_command(head, args); }

int plug_usage() {
  std::fprintf(stderr,
               "usage: xqsim plug lark|wren [--id N] [--fw X.Y] [--signal silence|counter|sine[:F,...]|wav:PATH|"
               "loopback] [--loopback] [--bits 16|24|32] [--dsd] [--no-inputs] [--short-name-ok]\n"
               "       [--service NAME] [--ref REFERENCE] [--instance ID] [--name NAME] [--desc TEXT]"
               " [--hwid ID,ID,...]\n");
  return 2;
}

}  // namespace

int cmd_plug(const Args& args) {
  if (args.empty()) return plug_usage();
  std::string reply, error;
  const bool wasRunning = devkit::control(kStandIn, "ping", &reply);
  if (!devkit::ensure_running(kStandIn, devkit::program_dir() + "/xq-usbaudio", {}, false, &error)) {
    std::fprintf(stderr, "xqsim plug: %s\n", error.c_str());
    return 1;
  }
  if (!devkit::control(kStandIn, join("plug", args), &reply) || reply.rfind("ok ", 0) != 0) {
    // A stand-in started for this refused plug holds no device: it ends again.
    std::string devices;
    if (!wasRunning && devkit::control(kStandIn, "devices", &devices) && devices.empty()) {
      devkit::control(kStandIn, "quit", &devices);
      devkit::wait_gone(kStandIn, 5000);
    }
    if (reply.empty()) {
      std::fprintf(stderr, "xqsim plug: the stand-in did not answer\n");
      return 1;
    }
    int rc = command_refused("plug", reply);
    if (rc == 2) plug_usage();
    return rc;
  }
  std::printf("%s\n", reply.c_str() + 3);  // the instance id, present in the device tree now
  return 0;
}

int cmd_unplug(const Args& args) {
  const bool byId = args.size() == 2 && args[0] == "--id" && !args[1].empty() &&
                    args[1].find_first_not_of("0123456789") == std::string::npos;
  if (!(args.empty() || (args.size() == 1 && args[0] == "--all") || byId)) {
    std::fprintf(stderr, "usage: xqsim unplug [--id N | --all]\n");
    return 2;
  }
  std::string reply;
  if (!devkit::control(kStandIn, "ping", &reply)) {
    std::fprintf(stderr, "xqsim unplug: no device is plugged\n");
    return 1;
  }
  int rc = send(join("unplug", args));
  if (!args.empty() && args[0] == "--all") devkit::wait_gone(kStandIn, 5000);
  return rc;
}

int cmd_devices(const Args&) {
  std::string reply;
  // No stand-in running means no device either.
  if (!devkit::control(kStandIn, "devices", &reply) || reply.empty()) {
    std::printf("no device is plugged (xqsim plug lark|wren plugs one)\n");
    return 0;
  }
  std::fputs(reply.c_str(), stdout);
  return 0;
}

int cmd_device_power(const Args& args) {
  if (args.empty() || (args[0] != "on" && args[0] != "off")) {
    std::fprintf(stderr, "usage: xqsim power off|on [--ms N] [--id N]\n");
    return 2;
  }
  return send(join("power", args), true);
}

int cmd_fault(const Args& args) {
  if (args.empty()) {
    std::fprintf(stderr,
                 "usage: xqsim fault fail CODE [COUNT] | refuse-rate HZ | stream-error | stall [PERIODS] |"
                 " power-off MS | unplug | clear   [--id N]\n");
    return 2;
  }
  return send(join("fault", args), true);
}

int cmd_device(const Args& args) {
  if (args.empty()) {
    std::fprintf(stderr,
                 "usage: xqsim device stats|levels|firmware|log [--clear]|signal SIGNAL|record start PATH|record stop"
                 "   [--id N]\n");
    return 2;
  }
  return send(join("", args).substr(1));
}

}  // namespace xqsim
