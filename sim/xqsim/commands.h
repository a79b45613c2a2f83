// Sub-commands of xqsim.
#pragma once

#include <string>
#include <vector>

namespace xqsim {

using Args = std::vector<std::string>;

int cmd_demo(const Args& args);
int cmd_demo_server(const Args& args);
int cmd_trace(const Args& args);
int cmd_reg(const Args& args);
int cmd_install(const Args& args);
int cmd_power_broadcast(bool suspend);

}  // namespace xqsim
