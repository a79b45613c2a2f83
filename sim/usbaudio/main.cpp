// xq-usbaudio: the stand-in for the devices' USB audio kernel driver. One per
// system root; serves every plugged device of the root and takes its commands
// (plug, unplug, power, fault, ...) on its control channel.
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>

#include "platform/sysroot.h"
#include "sim/usbaudio/usbaudio.h"

namespace {

using usbaudio::PlugOptions;
using usbaudio::Signal;
using usbaudio::UsbAudioDevice;

devkit::Server g_server;
// Guards g_devices and g_quit. It is not recursive, so a function that takes it must not be called
// with it held.
std::mutex g_mutex;
std::condition_variable g_quit_cv;
bool g_quit = false;
// The order matters: pick() falls back to the last entry. The shared pointers let a device outlive
// its place in the list while a handle still uses it.
std::vector<std::shared_ptr<UsbAudioDevice>> g_devices;  // in plug order

using devkit::parse_u32;

// A WAV file's first channel as floats (PCM 16/24/32 or float 32).
bool load_wav(const std::string& path, std::vector<float>* out, std::string* error) {
  // The samples are appended to *out, so the caller passes an empty vector.
  std::ifstream f(path, std::ios::binary);
  std::vector<char> d((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  if (d.size() < 44 || std::memcmp(d.data(), "RIFF", 4) || std::memcmp(d.data() + 8, "WAVE", 4)) {
    *error = "not a WAV file: " + path;
    return false;
  }
  uint16_t format = 0, channels = 0, bits = 0;
  size_t pos = 12;
  while (pos + 8 <= d.size()) {
    uint32_t len;
    std::memcpy(&len, &d[pos + 4], 4);
    if (!std::memcmp(&d[pos], "fmt ", 4) && len >= 16 && pos + 8 + 16 <= d.size()) {
      std::memcpy(&format, &d[pos + 8], 2);
      std::memcpy(&channels, &d[pos + 10], 2);
      std::memcpy(&bits, &d[pos + 22], 2);
    } else if (!std::memcmp(&d[pos], "data", 4)) {
      if (!channels || !(bits == 16 || bits == 24 || bits == 32) || !(format == 1 || format == 3 || format == 0xFFFE)) {
        *error = "unsupported WAV format: " + path;
        return false;
      }
      size_t frame = static_cast<size_t>(channels) * bits / 8;
      size_t n = std::min<size_t>(len, d.size() - pos - 8) / frame;
      const unsigned char* p = reinterpret_cast<const unsigned char*>(&d[pos + 8]);
      // p moves by a whole frame while one sample is read, which leaves the other channels out:
      // 16-bit stereo steps 4 bytes and uses the first 2.
      for (size_t i = 0; i < n; ++i, p += frame) {
        float v;
        if (format == 3) {
          std::memcpy(&v, p, 4);
        } else {
          uint32_t u = 0;
          for (int b = 0; b < bits / 8; ++b) u |= static_cast<uint32_t>(p[b]) << (8 * (4 - bits / 8 + b));
          v = static_cast<float>(static_cast<int32_t>(u) / 2147483648.0);
        }
        out->push_back(v);
      }
      // The comma expression stores the message and then yields false, so a data chunk without one
      // whole frame is an error.
      return !out->empty() || (*error = "empty WAV file: " + path, false);
    }
    pos += 8 + len + (len & 1);
  }
  *error = "no data in WAV file: " + path;
  return false;
}

// "silence", "counter", "sine[:F1,F2,...]", "wav:PATH", "loopback"; one entry per input, the last repeats.
bool parse_signals(const std::string& spec, std::vector<Signal>* out, bool* loopback, std::string* error) {
  out->clear();
  if (spec == "silence") {
    out->push_back(Signal{});
    return true;
  }
  if (spec == "counter") {
    Signal s;
    s.kind = Signal::Counter;
    out->push_back(s);
    return true;
  }
  // The list stays empty here: loopback is a flag of the whole device, and rendering looks at it
  // before any signal.
  if (spec == "loopback") {
    *loopback = true;
    return true;
  }
  if (spec.rfind("wav:", 0) == 0) {
    Signal s;
    s.kind = Signal::Wav;
    if (!load_wav(spec.substr(4), &s.wav, error)) return false;
    out->push_back(std::move(s));
    return true;
  }
  if (spec.rfind("sine", 0) == 0) {
    // A bare "sine" or "sine:" means 440 Hz. "sine:440,1000" makes two entries: the first input
    // gets 440 and all later ones 1000.
    std::string list = spec.size() > 5 ? spec.substr(5) : "440";
    std::istringstream in(list);
    std::string item;
    while (std::getline(in, item, ',')) {
      Signal s;
      s.kind = Signal::Sine;
      s.frequency = std::atof(item.c_str());
      // atof gives 0 for text that is no number, so this one test refuses words as well as zero
      // and negative values.
      if (s.frequency <= 0) {
        *error = "bad frequency " + item;
        return false;
      }
      out->push_back(s);
    }
    return !out->empty();
  }
  *error = "unknown signal " + spec;
  return false;
}

// Finds the device a command is meant for: the one named by --id, or else the one plugged last.
// The caller holds g_mutex. The returned pointer keeps the device alive even after the caller
// erases it from the list.
std::shared_ptr<UsbAudioDevice> pick(const std::vector<std::string>& a, size_t from, std::string* error) {
  for (size_t i = from; i < a.size(); ++i) {
    if (a[i] == "--id") {
      // Never the last device in place of a missing number.
      if (i + 1 == a.size()) {
        *error = "usage: --id needs a device number";
        return nullptr;
      }
      // The ids are compared as text, so "01" does not find device 1.
      for (auto& d : g_devices)
        if (std::to_string(d->options().id) == a[i + 1]) return d;
      *error = "no device with id " + a[i + 1];
      return nullptr;
    }
  }
  if (g_devices.empty()) {
    *error = "no device is plugged";
    return nullptr;
  }
  return g_devices.back();
}

// The options are parsed before g_mutex is taken, so loading a WAV file for --signal does not hold
// the lock. From the choice of the id to the entry in g_devices the lock is held throughout, or
// two plugs could settle on the same id.
std::string cmd_plug(const std::vector<std::string>& a) {
  if (a.size() < 2) return "error usage: plug lark|wren [options]";
  PlugOptions o;
  o.model = usbaudio::find_model(a[1]);
  if (!o.model) return "error usage: unknown model " + a[1] + " (lark or wren)";
  bool have_id = false;
  for (size_t i = 2; i < a.size(); ++i) {
    const std::string& k = a[i];
    // An option at the end of the line has no value. It then matches none of the branches that
    // need one and ends in the last branch, which tells a missing value from an unknown option.
    bool more = i + 1 < a.size();
    std::string error;
    if (k == "--id" && more) {
      uint32_t v;
      if (!parse_u32(a[++i], &v) || v > 9999) return "error usage: bad id " + a[i] + " (0 to 9999)";
      o.id = static_cast<int>(v);
      have_id = true;
    } else if (k == "--fw" && more) {
      // Both halves are read as hexadecimal, so the digits are kept as written: "1.23" is stored
      // as 0x01 and 0x23 and is printed again as 01.23.
      unsigned major = 0, minor = 0;
      if (std::sscanf(a[++i].c_str(), "%x.%x", &major, &minor) != 2 || major > 0x99 || minor > 0x99)
        return "error usage: bad firmware version " + a[i] + " (X.Y)";
      o.fw_major = static_cast<uint8_t>(major);
      o.fw_minor = static_cast<uint8_t>(minor);
    } else if (k == "--signal" && more) {
      // "--signal loopback" and --loopback set the same flag, and a later --signal does not clear
      // it.
      if (!parse_signals(a[++i], &o.signals, &o.loopback, &error)) return "error usage: " + error;
    } else if (k == "--loopback") {
      o.loopback = true;
    } else if (k == "--bits" && more) {
      uint32_t b;
      if (!parse_u32(a[++i], &b) || (b != 16 && b != 24 && b != 32)) return "error usage: bits must be 16, 24 or 32";
      o.bits = b;
    } else if (k == "--dsd") {
      o.dsd = true;
    } else if (k == "--no-inputs") {
      o.no_inputs = true;
    } else if (k == "--short-name-ok") {
      o.short_name_ok = true;
    } else if (k == "--service" && more) {
      o.service = a[++i];
    } else if (k == "--ref" && more) {
      o.reference = a[++i];
    } else if (k == "--instance" && more) {
      o.instance_id = a[++i];
    } else if (k == "--name" && more) {
      o.name = a[++i];
    } else if (k == "--desc" && more) {
      o.description = a[++i];
    } else if (k == "--hwid" && more) {
      std::istringstream in(a[++i]);
      std::string id;
      while (std::getline(in, id, ',')) o.hardware_ids.push_back(id);
    } else {
      static const char* const kWithValue[] = {"--id",  "--fw",       "--signal", "--bits", "--service",
                                               "--ref", "--instance", "--name",   "--desc", "--hwid"};
      for (const char* w : kWithValue)
        if (k == w) return "error usage: " + k + " needs a value";
      return "error usage: unknown option " + k;
    }
  }
  std::lock_guard<std::mutex> lock(g_mutex);
  if (!have_id) {
    o.id = 1;
    // Looks for the lowest free id. The list is in plug order, not id order, so the scan starts
    // over after each step: with 2 and 1 plugged, the id goes from 1 to 2 to 3.
    for (bool taken = true; taken;) {
      taken = false;
      for (auto& d : g_devices)
        if (d->options().id == o.id) taken = true;
      if (taken) ++o.id;
    }
  }
  // Only an id given with --id can fail here; one chosen above is free.
  for (auto& d : g_devices)
    if (d->options().id == o.id) return "error id " + std::to_string(o.id) + " is plugged already";
  auto dev = std::make_shared<UsbAudioDevice>(std::move(o));
  // Different ids can still meet in one instance id, because --instance replaces the built one
  // entirely.
  for (auto& d : g_devices)
    if (d->instance_id() == dev->instance_id())
      return "error instance id " + xq::devtree::narrow(dev->instance_id()) + " is plugged already";
  xq::devtree::Node node = dev->node();
  // Windows tells devices of one description apart in their friendly names.
  int same = 1;
  // The count starts at 1 for the new device itself, so a second lark is named " #2", while a wren
  // beside it does not count.
  for (auto& d : g_devices)
    if (d->options().model == dev->options().model) ++same;
  if (same > 1) node.friendly_name += xq::devtree::widen(" #" + std::to_string(same));
  std::string error;
  // The device enters g_devices only after the server has accepted it, so a refusal leaves nothing
  // behind in the list.
  if (!g_server.add_device(dev, node, &error)) return "error " + error;
  g_devices.push_back(dev);
  return "ok " + xq::devtree::narrow(dev->instance_id());
}

// Removes one device, or with --all every device from the newest to the oldest. The local pointer
// keeps each one alive past the erase, as its instance id is still needed for the reply.
std::string cmd_unplug(const std::vector<std::string>& a) {
  std::lock_guard<std::mutex> lock(g_mutex);
  bool all = a.size() > 1 && a[1] == "--all";
  std::string out;
  while (!g_devices.empty()) {
    std::string error;
    auto dev = all ? g_devices.back() : pick(a, 1, &error);
    if (!dev) return "error " + error;
    g_server.remove_device(dev->instance_id());
    g_devices.erase(std::find(g_devices.begin(), g_devices.end(), dev));
    out += (out.empty() ? "ok " : " ") + xq::devtree::narrow(dev->instance_id());
    if (!all) break;
  }
  // With --all the program ends too, even when nothing was plugged.
  if (all) {
    g_quit = true;
    g_quit_cv.notify_all();
  }
  return out.empty() ? (all ? "ok" : "error no device is plugged") : out;
}

std::string handle(const std::string& line) {
  std::vector<std::string> a = devkit::split_words(line);
  if (a.empty()) return "error empty command";
  const std::string& c = a[0];
  if (c == "ping") return "pong";
  if (c == "plug") return cmd_plug(a);
  if (c == "unplug") return cmd_unplug(a);
  if (c == "quit") {
    std::lock_guard<std::mutex> lock(g_mutex);
    g_quit = true;
    g_quit_cv.notify_all();
    return "ok";
  }
  // plug, unplug and quit are handled above this lock because they take it themselves; moved
  // below, they would deadlock.
  std::lock_guard<std::mutex> lock(g_mutex);
  // Comes before pick(), so that an empty list gives an empty reply and not an error.
  if (c == "devices") {
    std::string s;
    for (auto& d : g_devices) s += d->describe() + "\n";
    return s;
  }
  std::string error;
  auto dev = pick(a, 1, &error);
  if (!dev) return "error " + error;
  if (c == "power" && a.size() >= 2 && (a[1] == "on" || a[1] == "off")) {
    uint32_t ms = 0;
    // The time matters only for "off"; the device ignores it when power is switched on.
    for (size_t i = 2; i + 1 < a.size(); ++i)
      if (a[i] == "--ms" && !parse_u32(a[i + 1], &ms)) return "error bad --ms";
    dev->power(a[1] == "on", ms);
    return "ok";
  }
  if (c == "fault" && a.size() >= 2) {
    uint32_t v = 0, n = 1;
    if (a[1] == "fail" && a.size() >= 3 && parse_u32(a[2], &v)) {
      // The count is optional, so "--id" in its place is taken as the option: "fault fail 5 --id
      // 2" fails one call.
      if (a.size() >= 4 && a[3] != "--id" && !parse_u32(a[3], &n)) return "error bad count";
      dev->fault_fail(v, n);
      return "ok";
    }
    if (a[1] == "refuse-rate" && a.size() >= 3 && parse_u32(a[2], &v)) {
      dev->fault_refuse_rate(v);
      return "ok";
    }
    if (a[1] == "stream-error") {
      dev->fault_stream_error();
      return "ok";
    }
    if (a[1] == "stall") {
      if (a.size() >= 3 && a[2] != "--id" && !parse_u32(a[2], &n)) return "error bad period count";
      dev->fault_stall(n);
      return "ok";
    }
    if (a[1] == "power-off" && a.size() >= 3 && parse_u32(a[2], &v)) {
      dev->power(false, v);
      return "ok";
    }
    // Unlike "unplug --all", this leaves the program running even when the last device goes.
    if (a[1] == "unplug") {
      g_server.remove_device(dev->instance_id());
      g_devices.erase(std::find(g_devices.begin(), g_devices.end(), dev));
      return "ok " + xq::devtree::narrow(dev->instance_id());
    }
    if (a[1] == "clear") {
      dev->fault_clear();
      return "ok";
    }
    return "error usage: fault fail CODE [N] | refuse-rate HZ | stream-error | stall [N] | power-off MS | unplug | clear";
  }
  if (c == "signal" && a.size() >= 2) {
    std::vector<Signal> s;
    bool loop = false;
    // loop starts as false and replaces the device's flag, so any signal other than "loopback"
    // switches an earlier loopback off.
    if (!parse_signals(a[1], &s, &loop, &error)) return "error " + error;
    dev->set_signals(std::move(s), loop);
    return "ok";
  }
  if (c == "stats") return dev->stats();
  if (c == "levels") return dev->levels();
  if (c == "firmware") return dev->firmware_text();
  if (c == "log") return dev->log_text(a.size() > 1 && a[1] == "--clear");
  if (c == "record" && a.size() >= 2) {
    if (a[1] == "start" && a.size() >= 3) return dev->record_start(a[2], &error) ? "ok" : "error " + error;
    if (a[1] == "stop") return dev->record_stop(&error) ? "ok" : "error " + error;
  }
  return "error unknown command " + c;
}

}  // namespace

int main() {
  // Writing to a connection the other side has closed then returns an error and does not end the
  // process.
  signal(SIGPIPE, SIG_IGN);
  std::string error;
  g_server.set_control(handle);
  g_server.set_stream_priority(usbaudio::stream_priority());
  if (!g_server.start("usbaudio", &error)) {
    std::fprintf(stderr, "xq-usbaudio: %s\n", error.c_str());
    return 1;
  }
  // SIGTERM and SIGINT end the program the same way as "quit".
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  // sigwait receives the signal in an ordinary thread, where locking a mutex is allowed; a signal
  // handler could not do that.
  std::thread([set] {
    int sig;
    sigwait(&set, &sig);
    std::lock_guard<std::mutex> lock(g_mutex);
    g_quit = true;
    g_quit_cv.notify_all();
  }).detach();
  {
    // A system root that was removed (a test that ended without cleaning up) ends the stand-in too.
    std::unique_lock<std::mutex> lock(g_mutex);
    // The wait gives the lock back, so commands go on being served. A wake-up without cause does
    // no harm, because g_quit is tested again.
    while (!g_quit) {
      g_quit_cv.wait_for(lock, std::chrono::seconds(1));
      if (access(xq::sysroot::root().c_str(), F_OK) != 0) g_quit = true;
    }
  }
  // Let the reply to "quit" leave before the connections end.
  usleep(20000);
  {
    // Locked again, since commands may have changed the list during the pause.
    std::lock_guard<std::mutex> lock(g_mutex);
    for (auto& d : g_devices) g_server.remove_device(d->instance_id());
    g_devices.clear();
  }
  g_server.stop();
  return 0;
}
