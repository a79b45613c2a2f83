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
int cmd_vdev(const Args& args);
int cmd_install_device(const Args& args);
int cmd_endpoints(const Args& args);
int cmd_endpoint(const Args& args);

// A stand-in's control channel: sends one command line and prints its reply;
// 1 (with the reason on stderr) when it fails or no stand-in answers, 2 when
// the stand-in refused the arguments ("error usage: ...").
int send_command(const char* standin, const std::string& line, bool quiet_ok);
// A refused command's "error [usage: ]TEXT" reply: TEXT on stderr after
// "xqsim WHAT: "; returns 2 for a usage error, else 1.
int command_refused(const std::string& what, const std::string& reply);
// "HEAD arg arg ...", arguments with blanks quoted.
std::string join_command(const char* head, const Args& args);
// Starts the virtual audio device stand-in unless it runs; false with a reason.
bool start_vaudio(const Args& args, std::string* error);
int cmd_close(const Args& args);
int cmd_popups(const Args& args);

}  // namespace xqsim
