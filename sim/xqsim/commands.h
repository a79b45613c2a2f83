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
int cmd_plug(const Args& args);
int cmd_unplug(const Args& args);
int cmd_devices(const Args& args);
int cmd_device_power(const Args& args);
int cmd_fault(const Args& args);
int cmd_device(const Args& args);
int cmd_close(const Args& args);
int cmd_popups(const Args& args);

}  // namespace xqsim
