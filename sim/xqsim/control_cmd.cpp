// The stand-ins' control channels, as every xqsim command that drives one uses them.
#include <unistd.h>

#include <cstdio>

#include "sim/devkit/devkit.h"
#include "sim/xqsim/commands.h"

namespace xqsim {

int command_refused(const std::string& what, const std::string& reply) {
  std::string text = reply.substr(reply.size() > 6 ? 6 : reply.size());
  const bool usage = text.rfind("usage: ", 0) == 0;
  if (usage) text = text.substr(7);
  std::fprintf(stderr, "xqsim %s: %s\n", what.c_str(), text.c_str());
  return usage ? 2 : 1;
}

int send_command(const char* standin, const std::string& line, bool quiet_ok) {
  std::string reply;
  if (!devkit::control(standin, line, &reply)) {
    std::fprintf(stderr, "xqsim: no %s stand-in runs in this system root\n",
                 std::string(standin) == "vaudio" ? "virtual audio device" : "device");
    return 1;
  }
  if (reply.rfind("error", 0) == 0) return command_refused(line, reply);
  if (reply.rfind("ok ", 0) == 0) reply = reply.substr(3);  // the instance ids concerned
  if (!quiet_ok || reply != "ok") {
    std::fputs(reply.c_str(), stdout);
    if (!reply.empty() && reply.back() != '\n') std::fputc('\n', stdout);
  }
  return 0;
}

std::string join_command(const char* head, const Args& args) {
  std::string line = head;
  for (auto& a : args) line += a.find(' ') == std::string::npos ? " " + a : " \"" + a + "\"";
  return line;
}

int cmd_install_device(const Args& args) {
  // The device installer is a program of its own: it takes over this process.
  std::string program = devkit::program_dir() + "/xq-devinstall";
  std::vector<char*> argv{const_cast<char*>(program.c_str())};
  for (auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::fflush(stdout);
  execv(program.c_str(), argv.data());
  std::fprintf(stderr, "xqsim install-device: cannot run %s\n", program.c_str());
  return 1;
}

bool start_vaudio(const Args& args, std::string* error) {
  return devkit::ensure_running("vaudio", devkit::program_dir() + "/xq-vaudio", args, false, error);
}

}  // namespace xqsim
