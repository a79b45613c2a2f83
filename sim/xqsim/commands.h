// Sub-commands of xqsim.
#pragma once

#include <string>
#include <vector>

namespace xqsim {

using Args = std::vector<std::string>;

int cmd_demo(const Args& args);
int cmd_demo_server(const Args& args);

}  // namespace xqsim
