// The endpoint store: endpoints of the device tree and of the machine's own
// card, joined with what the store file keeps about them.
#include "platform/endpoints.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>

#include "platform/device_tree.h"
#include "platform/internal/object.h"
#include "platform/internal/wide.h"
#include "platform/sysroot.h"
#include "platform/winerror.h"

namespace xq::endpoints {
namespace {

using xq::k::u16_to_utf8;
using xq::k::utf8_to_u16;
using xq::k::wequal_nocase;

const uint32_t kOwnRates[] = {44100, 48000};

// One remembered endpoint: what a node declared when it was last seen.
struct Seen {
  std::u16string id, instance, name, adapter;
  int flow = 0;
  uint16_t channels = 2, bits = 16;
  std::vector<uint32_t> rates;
  bool own_present = false;  // the machine's own card only
};

struct Store {
  std::vector<Seen> seen;
  std::map<std::u16string, bool> visible;     // by lower-case id
  std::map<std::u16string, uint32_t> rate;    // by lower-case id
  std::u16string defaults[2][3];
};

std::u16string lower(std::u16string_view s) {
  std::u16string out(s);
  for (auto& c : out) c = xq::k::wlower(c);
  return out;
}

std::string store_path() { return xq::sysroot::root() + "/endpoints.txt"; }

uint64_t fnv(std::u16string_view s, uint64_t h) {
  for (char16_t c : s) {
    h ^= static_cast<uint16_t>(xq::k::wlower(c));
    h *= 1099511628211ull;
  }
  return h;
}

// The same node, flow and name give the same id on every start.
std::u16string make_id(std::u16string_view instance, int flow, std::u16string_view name) {
  std::u16string key = std::u16string(instance) + u"|" + (flow ? u"1" : u"0") + u"|" + std::u16string(name);
  uint64_t a = fnv(key, 1469598103934665603ull), b = fnv(key, 0x9E3779B97F4A7C15ull);
  char text[80];
  std::snprintf(text, sizeof text, "{0.0.%d.00000000}.{%08x-%04x-%04x-%04x-%012llx}", flow ? 1 : 0,
                static_cast<unsigned>(a >> 32), static_cast<unsigned>((a >> 16) & 0xFFFF),
                static_cast<unsigned>(a & 0xFFFF), static_cast<unsigned>(b >> 48),
                static_cast<unsigned long long>(b & 0xFFFFFFFFFFFFull));
  return utf8_to_u16(text);
}

// Fields are separated by '|'; a '|', '\' or line break inside one is escaped.
std::string esc(std::u16string_view v) {
  std::string out;
  for (char c : u16_to_utf8(v)) {
    if (c == '|' || c == '\\') out += '\\', out += c;
    else if (c == '\n') out += "\\n";
    else out += c;
  }
  return out;
}

std::vector<std::u16string> fields(const std::string& line) {
  std::vector<std::u16string> out;
  std::string cur;
  for (size_t i = 0; i < line.size(); ++i) {
    if (line[i] == '\\' && i + 1 < line.size()) {
      ++i;
      cur += line[i] == 'n' ? '\n' : line[i];
    } else if (line[i] == '|') {
      out.push_back(utf8_to_u16(cur));
      cur.clear();
    } else {
      cur += line[i];
    }
  }
  out.push_back(utf8_to_u16(cur));
  return out;
}

uint32_t number(const std::u16string& s) { return static_cast<uint32_t>(std::strtoul(u16_to_utf8(s).c_str(), nullptr, 10)); }

std::vector<uint32_t> rate_list(const std::u16string& s) {
  std::vector<uint32_t> out;
  std::stringstream in(u16_to_utf8(s));
  std::string item;
  while (std::getline(in, item, ','))
    if (uint32_t r = static_cast<uint32_t>(std::strtoul(item.c_str(), nullptr, 10))) out.push_back(r);
  return out;
}

Store load() {
  Store s;
  std::ifstream in(store_path());
  std::string line;
  while (std::getline(in, line)) {
    size_t eq = line.find('=');
    if (eq == std::string::npos) continue;
    std::string key = line.substr(0, eq);
    auto f = fields(line.substr(eq + 1));
    if (key == "ep" && f.size() >= 9) {
      Seen e;
      e.id = f[0];
      e.flow = number(f[1]) ? 1 : 0;
      e.instance = f[2];
      e.name = f[3];
      e.adapter = f[4];
      e.channels = static_cast<uint16_t>(number(f[5]));
      e.bits = static_cast<uint16_t>(number(f[6]));
      e.rates = rate_list(f[7]);
      e.own_present = number(f[8]) != 0;
      s.seen.push_back(std::move(e));
    } else if (key == "vis" && f.size() == 2) {
      s.visible[lower(f[0])] = number(f[1]) != 0;
    } else if (key == "fmt" && f.size() == 2) {
      s.rate[lower(f[0])] = number(f[1]);
    } else if (key == "def" && f.size() == 3 && number(f[0]) < 2 && number(f[1]) < 3) {
      s.defaults[number(f[0])][number(f[1])] = f[2];
    }
  }
  return s;
}

std::atomic<uint32_t>* counter() {
  static std::atomic<uint32_t>* word = [] {
    std::string path = xq::sysroot::runtime_dir() + "/endpoints.seq";
    int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    void* p = MAP_FAILED;
    if (fd >= 0 && ftruncate(fd, 4096) == 0) p = mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (fd >= 0) close(fd);
    static std::atomic<uint32_t> fallback{0};
    return p == MAP_FAILED ? &fallback : static_cast<std::atomic<uint32_t>*>(p);
  }();
  return word;
}

bool save(const Store& s) {
  std::string text;
  for (auto& e : s.seen) {
    std::string rates;
    for (uint32_t r : e.rates) rates += (rates.empty() ? "" : ",") + std::to_string(r);
    text += "ep=" + esc(e.id) + "|" + std::to_string(e.flow) + "|" + esc(e.instance) + "|" + esc(e.name) + "|" +
            esc(e.adapter) + "|" + std::to_string(e.channels) + "|" + std::to_string(e.bits) + "|" + rates + "|" +
            (e.own_present ? "1" : "0") + "\n";
  }
  for (auto& [id, v] : s.visible) text += "vis=" + esc(id) + "|" + (v ? "1" : "0") + "\n";
  for (auto& [id, r] : s.rate) text += "fmt=" + esc(id) + "|" + std::to_string(r) + "\n";
  for (int f = 0; f < 2; ++f)
    for (int r = 0; r < 3; ++r)
      if (!s.defaults[f][r].empty())
        text += "def=" + std::to_string(f) + "|" + std::to_string(r) + "|" + esc(s.defaults[f][r]) + "\n";
  std::string tmp = store_path() + ".tmp";
  {
    std::ofstream out(tmp, std::ios::trunc | std::ios::binary);
    out << text;
    out.flush();
    if (!out) return false;
  }
  return rename(tmp.c_str(), store_path().c_str()) == 0;
}

// Runs `change` on the stored state under the store's lock and writes it when it says so.
template <class Fn>
HRESULT modify(Fn change) {
  std::string lock_path = xq::sysroot::root() + "/endpoints.lock";
  int fd = open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return E_FAIL;
  while (flock(fd, LOCK_EX) != 0 && errno == EINTR) {
  }
  Store s = load();
  bool write = false;
  HRESULT hr = change(s, &write);
  if (write && !save(s)) hr = E_FAIL;
  close(fd);
  if (write && SUCCEEDED(hr)) {
    counter()->fetch_add(1, std::memory_order_acq_rel);
    xq::k::futex_wake(counter());
  }
  return hr;
}

Seen seen_of(const xq::devtree::Node& n, const xq::devtree::EndpointDecl& d) {
  Seen e;
  e.id = make_id(n.instance_id, d.flow, d.name);
  e.flow = d.flow;
  e.instance = n.instance_id;
  e.name = d.name;
  e.adapter = d.adapter;
  e.channels = d.channels;
  e.bits = d.bits;
  e.rates = d.rates;
  return e;
}

bool same_declaration(const Seen& a, const Seen& b) {
  return a.adapter == b.adapter && a.channels == b.channels && a.bits == b.bits && a.rates == b.rates;
}

// The endpoints of live nodes, remembered in the store when new or changed.
std::vector<Endpoint> build() {
  std::vector<Seen> live;
  for (auto& n : xq::devtree::read_all()) {
    if (!n.present) continue;
    for (auto& d : n.endpoints)
      if (!d.rates.empty()) live.push_back(seen_of(n, d));
  }
  Store s = load();
  bool unknown = false;
  for (auto& e : live) {
    bool known = false;
    for (auto& k : s.seen)
      if (k.id == e.id) known = same_declaration(k, e);
    unknown = unknown || !known;
  }
  if (unknown) {
    modify([&](Store& st, bool* write) {
      for (auto& e : live) {
        auto it = std::find_if(st.seen.begin(), st.seen.end(), [&](const Seen& k) { return k.id == e.id; });
        if (it == st.seen.end()) st.seen.push_back(e), *write = true;
        else if (!same_declaration(*it, e)) *it = e, *write = true;
      }
      return S_OK;
    });
    s = load();
  }
  std::vector<Endpoint> out;
  for (auto& k : s.seen) {
    Endpoint e{k.id, k.flow, k.name, k.adapter, k.instance, kNotPresent, true, k.channels, k.bits, k.rates, 0};
    auto v = s.visible.find(lower(k.id));
    e.visible = v == s.visible.end() || v->second;
    bool present = k.instance.empty() ? k.own_present : false;
    for (auto& l : live) present = present || l.id == k.id;
    e.state = !present ? kNotPresent : e.visible ? kActive : kDisabled;
    auto r = s.rate.find(lower(k.id));
    e.rate = e.rates.empty() ? 0 : e.rates[0];
    if (r != s.rate.end())
      for (uint32_t offered : e.rates)
        if (offered == r->second) e.rate = offered;
    out.push_back(std::move(e));
  }
  return out;
}

bool known_id(const Store& s, std::u16string_view id) {
  for (auto& k : s.seen)
    if (wequal_nocase(k.id, id)) return true;
  return false;
}

}  // namespace

std::vector<Endpoint> list() { return build(); }

bool find(std::u16string_view id, Endpoint* out) {
  for (auto& e : build()) {
    if (wequal_nocase(e.id, id)) {
      *out = std::move(e);
      return true;
    }
  }
  return false;
}

bool get_default(int flow, int role, Endpoint* out) {
  if (flow < 0 || flow > 1 || role < 0 || role > 2) return false;
  auto all = build();
  Store s = load();
  const std::u16string& chosen = s.defaults[flow][role];
  for (auto& e : all) {
    if (e.flow == flow && e.state == kActive && !chosen.empty() && wequal_nocase(e.id, chosen)) {
      *out = e;
      return true;
    }
  }
  for (auto& e : all) {
    if (e.flow == flow && e.state == kActive) {
      *out = e;
      return true;
    }
  }
  return false;
}

HRESULT set_default(std::u16string_view id, int role) {
  Endpoint e;
  if (!find(id, &e)) return E_NOTFOUND;
  if (role < 0 || role > 2 || e.state != kActive) return E_INVALIDARG;
  return modify([&](Store& s, bool* write) {
    s.defaults[e.flow][role] = e.id;
    *write = true;
    return S_OK;
  });
}

HRESULT set_visibility(std::u16string_view id, bool visible) {
  return modify([&](Store& s, bool* write) {
    if (!known_id(s, id)) return E_NOTFOUND;
    s.visible[lower(id)] = visible;
    *write = true;
    return S_OK;
  });
}

HRESULT set_rate(std::u16string_view id, uint32_t rate) {
  Endpoint e;
  if (!find(id, &e)) return E_NOTFOUND;
  if (std::find(e.rates.begin(), e.rates.end(), rate) == e.rates.end()) return E_INVALIDARG;
  return modify([&](Store& s, bool* write) {
    s.rate[lower(e.id)] = rate;
    *write = true;
    return S_OK;
  });
}

HRESULT set_own(int flow, std::u16string_view adapter, bool present) {
  if (flow < 0 || flow > 1 || adapter.empty()) return E_INVALIDARG;
  std::u16string name = flow ? u"Microphone" : u"Speakers";
  std::u16string id = make_id(u"", flow, std::u16string(adapter) + u"/" + name);
  return modify([&](Store& s, bool* write) {
    for (auto& k : s.seen) {
      if (k.id == id) {
        k.own_present = present;
        *write = true;
        return S_OK;
      }
    }
    if (!present) return E_NOTFOUND;
    Seen e;
    e.id = id;
    e.flow = flow;
    e.name = name;
    e.adapter = std::u16string(adapter);
    e.rates.assign(std::begin(kOwnRates), std::end(kOwnRates));
    e.own_present = true;
    s.seen.push_back(std::move(e));
    *write = true;
    return S_OK;
  });
}

uint32_t change_count() { return counter()->load(std::memory_order_acquire); }

bool wait_change(uint32_t seen, int timeout_ms) {
  xq::k::futex_wait(counter(), seen, static_cast<int64_t>(timeout_ms) * 1000000);
  return change_count() != seen;
}

}  // namespace xq::endpoints
