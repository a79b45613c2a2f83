// xq-vaudio: the stand-in for the virtual audio device driver (service
// "xqmixer_svc"). One per system root; serves "Mixing Driver 1" and
// "Mixing Driver 2" and takes its commands on its control channel.
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "platform/winerror.h"
#include "sim/vaudio/endpoint_watch.h"
#include "sim/vaudio/vaudio.h"

namespace {

using vaudio::VirtualAudioDevice;

devkit::Server g_server;
std::mutex g_mutex;
std::vector<std::shared_ptr<VirtualAudioDevice>> g_devices;

std::shared_ptr<VirtualAudioDevice> pick(const std::string& which, std::string* error) {
  uint32_t n = 0;
  if (!devkit::parse_u32(which, &n) || n < 1 || n > 2) {
    *error = "device must be 1 or 2";
    return nullptr;
  }
  for (auto& d : g_devices)
    if (d->index() + 1 == static_cast<int>(n)) return d;
  *error = "device " + which + " is not served";
  return nullptr;
}

std::string cmd_fault(VirtualAudioDevice& d, const std::vector<std::string>& a) {
  uint32_t code = 0, n = 1, bytes = 0;
  if (a.size() >= 4 && a[2] == "fail" && devkit::parse_u32(a[3], &code)) {
    if (a.size() >= 5 && !devkit::parse_u32(a[4], &n)) return "error bad count";
    d.fault_fail(code, ERROR_GEN_FAILURE, n);
    return "ok";
  }
  if (a.size() >= 5 && a[2] == "short" && devkit::parse_u32(a[3], &code) && devkit::parse_u32(a[4], &bytes)) {
    d.fault_short(code, bytes);
    return "ok";
  }
  if (a.size() >= 3 && a[2] == "no-signal") {
    d.fault_no_signal();
    return "ok";
  }
  if (a.size() >= 3 && a[2] == "clear") {
    d.fault_clear();
    return "ok";
  }
  return "error usage: fault 1|2 fail CODE [N] | short CODE BYTES | no-signal | clear";
}

std::string handle(const std::string& line) {
  std::vector<std::string> a = devkit::split_words(line);
  if (a.empty()) return "error empty command";
  const std::string& c = a[0];
  // Answered once the devices are in the tree: start-up holds the lock until then.
  std::lock_guard<std::mutex> lock(g_mutex);
  if (c == "ping") return "pong";
  if (c == "stop") {
    devkit::quit();
    return "ok";
  }
  if (c == "status") {
    std::string s;
    for (auto& d : g_devices) s += d->status_text() + "\n";
    return s;
  }
  if (c == "log") {
    std::string s;
    for (auto& d : g_devices) s += "device " + std::to_string(d->index() + 1) + "\n" + d->log_text(false);
    if (a.size() > 1 && a[1] == "--clear")
      for (auto& d : g_devices) d->log_text(true);
    return s;
  }
  if (a.size() < 2) return "error unknown command " + line;
  std::string error;
  auto dev = pick(a[1], &error);
  if (!dev) return "error " + error;
  if (c == "state") {
    uint32_t state = 0;
    if (a.size() != 4 || (a[2] != "play" && a[2] != "rec") || !devkit::parse_u32(a[3], &state) ||
        !dev->set_state(a[2] == "play", state))
      return "error usage: state 1|2 play|rec 0..3";
    return "ok";
  }
  if (c == "fault") return cmd_fault(*dev, a);
  if (c == "remove") {
    // The device goes at once, as when its driver fails: no stream change is signalled, and every
    // request on a handle still open fails from now on.
    g_server.remove_device(vaudio::instance_id(dev->index()));
    g_devices.erase(std::find(g_devices.begin(), g_devices.end(), dev));
    return "ok";
  }
  return "error unknown command " + c;
}

}  // namespace

int main(int argc, char** argv) {
  signal(SIGPIPE, SIG_IGN);
  int only = 0;
  for (int i = 1; i < argc; ++i) {
    bool one_or_two = i + 1 < argc && (!std::strcmp(argv[i + 1], "1") || !std::strcmp(argv[i + 1], "2"));
    if (!std::strcmp(argv[i], "--only") && one_or_two) {
      only = argv[++i][0] - '0';
    } else {
      std::fprintf(stderr, "usage: xq-vaudio [--only 1|2]\n");
      return 2;
    }
  }
  devkit::block_quit_signals();
  std::string error;
  g_server.set_control(handle);
  // Nobody is answered before the devices are in the tree with their formats.
  std::unique_lock<std::mutex> starting(g_mutex);
  if (!g_server.start("vaudio", &error)) {
    std::fprintf(stderr, "xq-vaudio: %s\n", error.c_str());
    return 1;
  }
  for (int i = 0; i < 2; ++i) {
    if (only && only != i + 1) continue;
    auto d = std::make_shared<VirtualAudioDevice>(i);
    if (!g_server.add_device(d, d->node(), &error)) {
      std::fprintf(stderr, "xq-vaudio: %s\n", error.c_str());
      return 1;
    }
    g_devices.push_back(d);
  }
  vaudio::EndpointWatch watch(g_devices);
  starting.unlock();
  devkit::wait_for_quit();
  usleep(20000);  // the reply to "stop" leaves first
  std::vector<std::shared_ptr<VirtualAudioDevice>> devices;
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    devices = g_devices;
  }
  // Streams stop (and say so) before the devices go.
  for (auto& d : devices) d->stop_streams();
  usleep(50000);
  watch.stop();
  for (auto& d : devices) g_server.remove_device(vaudio::instance_id(d->index()));
  g_server.stop();
  std::lock_guard<std::mutex> lock(g_mutex);
  g_devices.clear();
  return 0;
}
