// xq-asiotest: lists the installed ASIO drivers, shows what one offers and
// streams through it. It finds and loads drivers with the installed-driver
// list of platform/asio (as the host library does) and calls the driver
// object directly, so it also shows what the library does not forward.
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "tools/asiotest/asiotest.h"

namespace asiotest {

namespace {

const char kUsage[] =
    "usage: xq-asiotest list [--json] [--output FILE]\n"
    "       xq-asiotest info --driver NAME [--json] [--output FILE]\n"
    "       xq-asiotest run --driver NAME [--rate HZ] [--frames N] [--seconds S]\n"
    "                       [--inputs LIST] [--outputs LIST] [--tone HZ | --pattern]\n"
    "                       [--record FILE.wav] [--no-output-ready] [--no-time-info]\n"
    "                       [--json] [--output FILE]\n"
    "  list     the installed ASIO drivers\n"
    "  info     name, version, channels, latencies, buffer sizes, rates, clocks, channel details\n"
    "  run      streams for S seconds (default 2) at the driver's preferred buffer size unless\n"
    "           --frames is given, then reports callbacks, positions, timing, levels and, with\n"
    "           --pattern, the sample-exact check of each output as it comes back on the inputs\n"
    "  LIST     all | none | channel numbers from 0, as in 0,2-3 (default all)\n"
    "exit codes: 0 done, 1 something failed, 2 bad arguments\n";

bool parse_number(const std::string& text, double* out) {
  if (text.empty()) return false;
  errno = 0;
  char* end = nullptr;
  double v = std::strtod(text.c_str(), &end);
  if (errno || *end || !std::isfinite(v)) return false;
  *out = v;
  return true;
}

bool parse_int(const std::string& text, int64_t* out) {
  if (text.empty()) return false;
  errno = 0;
  char* end = nullptr;
  long long v = std::strtoll(text.c_str(), &end, 10);
  if (errno || *end) return false;
  *out = v;
  return true;
}

bool parse_list(const std::string& text, ChannelList* list) {
  list->channels.clear();
  list->all = text == "all";
  if (list->all || text == "none") return true;
  size_t at = 0;
  while (at <= text.size()) {
    size_t end = text.find(',', at);
    if (end == std::string::npos) end = text.size();
    std::string item = text.substr(at, end - at);
    size_t dash = item.find('-', 1);
    int64_t first = 0, last = 0;
    if (dash == std::string::npos) {
      if (!parse_int(item, &first)) return false;
      last = first;
    } else if (!parse_int(item.substr(0, dash), &first) || !parse_int(item.substr(dash + 1), &last)) {
      return false;
    }
    if (first < 0 || last < first || last > 1023) return false;
    for (int64_t c = first; c <= last; ++c) {
      for (int32_t seen : list->channels)
        if (seen == c) return false;  // a channel twice
      list->channels.push_back(static_cast<int32_t>(c));
    }
    at = end + 1;
  }
  return true;
}

// Parses the command line; returns kExitOk or the usage error.
int parse(int argc, char** argv, Options* o) {
  if (argc < 2) return usage_error("");
  o->command = argv[1];
  if (o->command == "help" || o->command == "--help" || o->command == "-h") return kExitOk;
  const bool run = o->command == "run", info = o->command == "info";
  if (!run && !info && o->command != "list") return usage_error("unknown command \"" + o->command + "\"");
  bool have_driver = false;
  for (int i = 2; i < argc; ++i) {
    std::string a = argv[i];
    auto next = [&](std::string* v) {
      if (i + 1 >= argc) return false;
      *v = argv[++i];
      return true;
    };
    std::string v;
    double d = 0;
    int64_t n = 0;
    if (a == "--json") {
      o->json = true;
    } else if (a == "--output") {
      if (!next(&o->output) || o->output.empty()) return usage_error("--output needs a file");
    } else if (a == "--driver" && (run || info)) {
      if (!next(&o->driver) || o->driver.empty()) return usage_error("--driver needs a name");
      have_driver = true;
    } else if (a == "--rate" && run) {
      if (!next(&v) || !parse_number(v, &d) || d <= 0 || d > 1e7) return usage_error("--rate needs a rate in Hz");
      o->rate = d;
    } else if (a == "--frames" && run) {
      if (!next(&v) || !parse_int(v, &n) || n < 1 || n > 65536) return usage_error("--frames needs 1 to 65536");
      o->frames = static_cast<int32_t>(n);
    } else if (a == "--seconds" && run) {
      if (!next(&v) || !parse_number(v, &d) || d <= 0 || d > 3600)
        return usage_error("--seconds needs a duration above 0 and up to 3600");
      o->seconds = d;
    } else if (a == "--inputs" && run) {
      if (!next(&v) || !parse_list(v, &o->inputs)) return usage_error("--inputs needs a channel list");
    } else if (a == "--outputs" && run) {
      if (!next(&v) || !parse_list(v, &o->outputs)) return usage_error("--outputs needs a channel list");
    } else if (a == "--tone" && run) {
      if (!next(&v) || !parse_number(v, &d) || d <= 0) return usage_error("--tone needs a frequency in Hz");
      o->tone = d;
    } else if (a == "--pattern" && run) {
      o->pattern = true;
    } else if (a == "--record" && run) {
      if (!next(&o->record) || o->record.empty()) return usage_error("--record needs a file");
    } else if (a == "--no-output-ready" && run) {
      o->output_ready = false;
    } else if (a == "--no-time-info" && run) {
      o->time_info = false;
    } else {
      return usage_error("unexpected argument \"" + a + "\"");
    }
  }
  if ((run || info) && !have_driver) return usage_error(o->command + " needs --driver NAME");
  if (o->pattern && o->tone > 0) return usage_error("--tone and --pattern exclude each other");
  return kExitOk;
}

}  // namespace

int usage_error(const std::string& problem) {
  if (!problem.empty()) std::fprintf(stderr, "xq-asiotest: %s\n", problem.c_str());
  std::fputs(kUsage, stderr);
  return kExitUsage;
}

// ------------------------------------------------------------------ list

int cmd_list(const Options& o) {
  AsioDriverList list;
  Json j;
  std::string text;
  j.begin_object();
  j.begin_array("drivers");
  if (list.entries().empty()) text = "no ASIO driver is installed\n";
  for (const AsioDriverEntry& e : list.entries()) {
    std::string path = narrow(e.dllPath), clsid = guid_text(e.clsid);
    j.begin_object();
    j.value("index", static_cast<int64_t>(e.index));
    j.value("name", e.name);
    j.value("clsid", clsid);
    j.value("path", path);
    j.end_object();
    text += format("%2d  %-31s  %s  %s\n", e.index, e.name.c_str(), clsid.c_str(), path.c_str());
  }
  j.end_array();
  j.end_object();
  return emit(o, o.json ? j.text() : text) ? kExitOk : kExitFailed;
}

// ------------------------------------------------------------------ info

int cmd_info(const Options& o) {
  AsioDrivers drivers;
  std::string error;
  IASIO* d = load_driver(drivers, o.driver, &error);
  Json j;
  std::string text;
  std::vector<std::string> failures;
  j.begin_object();
  j.value("driver", o.driver);
  if (d && !d->init(nullptr)) {
    error = "init failed; the driver says: " + driver_error_text(d);
  }
  if (!error.empty()) {
    j.value("ok", false);
    j.value("error", error);
    j.end_object();
    emit(o, o.json ? j.text() : "failed: " + error + "\n");
    if (o.json || !o.output.empty()) std::fprintf(stderr, "xq-asiotest: %s\n", error.c_str());
    return kExitFailed;
  }
  auto check = [&](const char* call, ASIOError e) {
    if (e == ASE_OK) return true;
    failures.push_back(call_failed(d, call, e));
    return false;
  };

  char name[64] = {};
  d->getDriverName(name);
  name[31] = 0;
  int32_t version = d->getDriverVersion();
  j.value("name", std::string(name));
  j.value("version", version);
  text += format("driver         %s\nname           %s\nversion        %d\n", o.driver.c_str(), name, version);

  int32_t in = 0, out = 0;
  if (check("getChannels", d->getChannels(&in, &out))) {
    j.value("inputs", in);
    j.value("outputs", out);
    text += format("channels       %d in, %d out\n", in, out);
  } else {
    in = out = 0;
  }
  int32_t in_lat = 0, out_lat = 0;
  if (check("getLatencies", d->getLatencies(&in_lat, &out_lat))) {
    j.begin_object("latencies");
    j.value("input", in_lat);
    j.value("output", out_lat);
    j.end_object();
    text += format("latencies      %d in, %d out (samples)\n", in_lat, out_lat);
  }
  int32_t mn = 0, mx = 0, pref = 0, gran = 0;
  if (check("getBufferSize", d->getBufferSize(&mn, &mx, &pref, &gran))) {
    j.begin_object("buffer_size");
    j.value("min", mn);
    j.value("max", mx);
    j.value("preferred", pref);
    j.value("granularity", gran);
    j.end_object();
    text += format("buffer sizes   min %d, max %d, preferred %d, granularity %d\n", mn, mx, pref, gran);
  }
  ASIOSampleRate rate = 0;
  if (check("getSampleRate", d->getSampleRate(&rate))) {
    j.value("sample_rate", rate);
    text += format("sample rate    %g Hz\n", rate);
  }
  j.begin_array("sample_rates");
  text += "rates          ";
  for (double r : accepted_rates(d)) {
    j.value(nullptr, r);
    text += format("%g ", r);
  }
  j.end_array();
  text += "\n";

  ASIOClockSource clocks[32] = {};
  int32_t nclocks = 32;
  j.begin_array("clock_sources");
  if (check("getClockSources", d->getClockSources(clocks, &nclocks))) {
    if (nclocks < 0) nclocks = 0;
    if (nclocks > 32) nclocks = 32;
    for (int32_t i = 0; i < nclocks; ++i) {
      clocks[i].name[31] = 0;
      j.begin_object();
      j.value("index", clocks[i].index);
      j.value("name", std::string(clocks[i].name));
      j.value("channel", clocks[i].associatedChannel);
      j.value("group", clocks[i].associatedGroup);
      j.value("current", clocks[i].isCurrentSource != ASIOFalse);
      j.end_object();
      text += format("clock source   %d %s%s\n", clocks[i].index, clocks[i].name,
                     clocks[i].isCurrentSource ? " (current)" : "");
    }
  }
  j.end_array();

  j.begin_array("channels");
  for (int dir = 0; dir < 2; ++dir) {
    const bool input = dir == 0;
    const int32_t count = input ? in : out;
    text += input ? "inputs\n" : "outputs\n";
    for (int32_t c = 0; c < count; ++c) {
      ASIOChannelInfo ci{};
      ci.channel = c;
      ci.isInput = input ? ASIOTrue : ASIOFalse;
      if (!check("getChannelInfo", d->getChannelInfo(&ci))) continue;
      ci.name[31] = 0;
      j.begin_object();
      j.value("input", input);
      j.value("channel", c);
      j.value("name", std::string(ci.name));
      j.value("type", std::string(sample_type_name(ci.type)));
      j.value("group", ci.channelGroup);
      j.value("active", ci.isActive != ASIOFalse);
      j.end_object();
      text += format("  %2d  %-31s  %s  group %d\n", c, ci.name, sample_type_name(ci.type), ci.channelGroup);
    }
  }
  j.end_array();

  j.begin_array("errors");
  for (const std::string& f : failures) {
    j.value(nullptr, f);
    text += "failed: " + f + "\n";
  }
  j.end_array();
  j.value("ok", failures.empty());
  j.end_object();
  bool written = emit(o, o.json ? j.text() : text);
  if (o.json || !o.output.empty())
    for (const std::string& f : failures) std::fprintf(stderr, "xq-asiotest: %s\n", f.c_str());
  return written && failures.empty() ? kExitOk : kExitFailed;
}

}  // namespace asiotest

int main(int argc, char** argv) {
  asiotest::Options o;
  int rc = asiotest::parse(argc, argv, &o);
  if (rc != asiotest::kExitOk) return rc;
  if (o.command == "help" || o.command == "--help" || o.command == "-h") {
    std::fputs(asiotest::kUsage, stdout);
    return asiotest::kExitOk;
  }
  if (o.command == "list") return asiotest::cmd_list(o);
  if (o.command == "info") return asiotest::cmd_info(o);
  return asiotest::cmd_run(o);
}
