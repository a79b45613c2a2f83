// `xqsim popups [--clear]`: the starts the pop-up stand-in recorded in the
// install folder's popups.log.
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include "platform/sysroot.h"
#include "sim/xqsim/commands.h"

namespace xqsim {

int cmd_popups(const Args& args) {
  const bool clear = args.size() == 1 && args[0] == "--clear";
  if (!args.empty() && !clear) {
    std::fprintf(stderr, "usage: xqsim popups [--clear]\n");
    return 2;
  }
  std::string path;
  if (!xq::sysroot::to_linux_path(u"C:\\Program Files\\Sevrin\\XQ-Lark & XQ-Wren Mixing Driver\\popups.log", &path))
    return 1;
  if (clear) {
    std::ofstream(path, std::ios::trunc);
    return 0;
  }
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) {
    std::istringstream fields(line);
    std::string program, folder, command, message;
    std::getline(fields, program, '\t');
    std::getline(fields, folder, '\t');
    std::getline(fields, command, '\t');
    std::printf("%s (in %s): %s\n", program.c_str(), folder.c_str(), command.c_str());
    while (std::getline(fields, message, '\t')) std::printf("  message: %s\n", message.c_str());
  }
  return 0;
}

}  // namespace xqsim
