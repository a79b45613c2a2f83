// The device tree store: one file per node in the runtime folder's "dev" folder.
#include "platform/device_tree.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/broadcast.h"
#include "platform/internal/wide.h"
#include "platform/sysroot.h"


namespace xq::devtree {
namespace {

using xq::k::u16_to_utf8;
using xq::k::utf8_to_u16;
using xq::k::wlower;

constexpr const char* kNodePrefix = "node-";
constexpr const char* kNodeSuffix = ".dev";

std::string dev_dir() { return xq::sysroot::runtime_subdir("dev"); }

uint64_t fnv1a(std::u16string_view s) {
  uint64_t h = 1469598103934665603ull;
  for (char16_t c : s) {
    h ^= static_cast<uint16_t>(wlower(c));
    h *= 1099511628211ull;
  }
  return h;
}

std::string node_file(std::u16string_view instance_id) {
  char name[64];
  std::snprintf(name, sizeof name, "%s%016llx%s", kNodePrefix, static_cast<unsigned long long>(fnv1a(instance_id)),
                kNodeSuffix);
  return dev_dir() + "/" + name;
}

// Values are UTF-8 on one line; a line break or backslash in a value is escaped.
std::string escape(std::u16string_view v) {
  std::string s = u16_to_utf8(v), out;
  for (char c : s) {
    if (c == '\\') out += "\\\\";
    else if (c == '\n') out += "\\n";
    else out += c;
  }
  return out;
}

std::u16string unescape(std::string_view v) {
  std::string out;
  for (size_t i = 0; i < v.size(); ++i) {
    if (v[i] == '\\' && i + 1 < v.size()) {
      ++i;
      out += v[i] == 'n' ? '\n' : v[i];
    } else {
      out += v[i];
    }
  }
  return utf8_to_u16(out);
}

std::string serialise(const Node& n) {
  std::string s;
  s += "instance=" + escape(n.instance_id) + "\n";
  s += "enumerator=" + escape(n.enumerator) + "\n";
  s += "class=" + escape(guid_text(n.setup_class, false)) + "\n";
  s += "service=" + escape(n.service) + "\n";
  s += "desc=" + escape(n.description) + "\n";
  s += "friendly=" + escape(n.friendly_name) + "\n";
  for (auto& h : n.hardware_ids) s += "hwid=" + escape(h) + "\n";
  for (auto& c : n.compatible_ids) s += "compat=" + escape(c) + "\n";
  s += std::string("present=") + (n.present ? "1" : "0") + "\n";
  s += "server=" + escape(utf8_to_u16(n.server)) + "\n";
  for (auto& i : n.interfaces) {
    s += "iface=" + escape(guid_text(i.class_guid, false)) + "\n";
    s += "iface.ref=" + escape(i.reference) + "\n";
    s += "iface.path=" + escape(i.path) + "\n";
    s += std::string("iface.active=") + (i.active ? "1" : "0") + "\n";
  }
  for (auto& e : n.endpoints) {
    std::string rates;
    for (uint32_t r : e.rates) rates += (rates.empty() ? "" : ",") + std::to_string(r);
    s += "ep=" + std::to_string(e.flow) + "," + std::to_string(e.channels) + "," + std::to_string(e.bits) + "," +
         rates + "\n";
    s += "ep.name=" + escape(e.name) + "\n";
    s += "ep.adapter=" + escape(e.adapter) + "\n";
  }
  s += "end=1\n";
  return s;
}

// "flow,channels,bits,rate,rate,..."
EndpointDecl parse_endpoint(const std::string& text) {
  EndpointDecl e;
  std::vector<uint32_t> numbers;
  size_t pos = 0;
  while (pos <= text.size()) {
    size_t comma = text.find(',', pos);
    if (comma == std::string::npos) comma = text.size();
    numbers.push_back(static_cast<uint32_t>(std::strtoul(text.substr(pos, comma - pos).c_str(), nullptr, 10)));
    pos = comma + 1;
  }
  if (numbers.size() >= 3) {
    e.flow = numbers[0] ? 1 : 0;
    e.channels = static_cast<uint16_t>(numbers[1]);
    e.bits = static_cast<uint16_t>(numbers[2]);
    for (size_t i = 3; i < numbers.size(); ++i)
      if (numbers[i]) e.rates.push_back(numbers[i]);
  }
  return e;
}

bool parse(const std::string& text, Node* n) {
  bool complete = false;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t eol = text.find('\n', pos);
    if (eol == std::string::npos) break;
    std::string_view line(text.data() + pos, eol - pos);
    pos = eol + 1;
    size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    std::string_view key = line.substr(0, eq);
    std::u16string value = unescape(line.substr(eq + 1));
    if (key == "instance") n->instance_id = value;
    else if (key == "enumerator") n->enumerator = value;
    else if (key == "class") parse_guid(value, &n->setup_class);
    else if (key == "service") n->service = value;
    else if (key == "desc") n->description = value;
    else if (key == "friendly") n->friendly_name = value;
    else if (key == "hwid") n->hardware_ids.push_back(value);
    else if (key == "compat") n->compatible_ids.push_back(value);
    else if (key == "present") n->present = value == u"1";
    else if (key == "server") n->server = u16_to_utf8(value);
    else if (key == "iface") {
      n->interfaces.emplace_back();
      parse_guid(value, &n->interfaces.back().class_guid);
    } else if (key == "iface.ref" && !n->interfaces.empty()) n->interfaces.back().reference = value;
    else if (key == "iface.path" && !n->interfaces.empty()) n->interfaces.back().path = value;
    else if (key == "iface.active" && !n->interfaces.empty()) n->interfaces.back().active = value == u"1";
    else if (key == "ep") n->endpoints.push_back(parse_endpoint(u16_to_utf8(value)));
    else if (key == "ep.name" && !n->endpoints.empty()) n->endpoints.back().name = value;
    else if (key == "ep.adapter" && !n->endpoints.empty()) n->endpoints.back().adapter = value;
    else if (key == "end") complete = true;
  }
  return complete && !n->instance_id.empty();
}

bool read_fd(int fd, std::string* out) {
  char buf[4096];
  for (;;) {
    ssize_t r = read(fd, buf, sizeof buf);
    if (r < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (r == 0) return true;
    out->append(buf, static_cast<size_t>(r));
    if (out->size() > (1u << 20)) return false;
  }
}

enum class Liveness { Live, Stale, Replaced, Error };

// A file whose holder lives is locked shared; an exclusive try-lock tells.
Liveness check_live(int fd, const std::string& path) {
  if (flock(fd, LOCK_EX | LOCK_NB) != 0) return errno == EWOULDBLOCK ? Liveness::Live : Liveness::Error;
  flock(fd, LOCK_UN);
  struct stat a{}, b{};
  if (fstat(fd, &a) != 0) return Liveness::Error;
  if (stat(path.c_str(), &b) != 0) return Liveness::Replaced;
  if (a.st_ino != b.st_ino || a.st_dev != b.st_dev) return Liveness::Replaced;
  return Liveness::Stale;
}

bool read_node(const std::string& path, Node* out) {
  for (int attempt = 0; attempt < 4; ++attempt) {
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    std::string text;
    bool ok = read_fd(fd, &text);
    Liveness live = check_live(fd, path);
    close(fd);
    if (live == Liveness::Replaced) continue;  // replaced while read: read the new one
    if (live != Liveness::Live || !ok) return false;
    Node n;
    if (!parse(text, &n)) continue;
    *out = std::move(n);
    return true;
  }
  return false;
}

bool write_all(int fd, const std::string& s) {
  size_t done = 0;
  while (done < s.size()) {
    ssize_t w = write(fd, s.data() + done, s.size() - done);
    if (w < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    done += static_cast<size_t>(w);
  }
  return true;
}

}  // namespace

std::vector<Node> read_all() {
  std::vector<Node> nodes;
  std::string dir = dev_dir();
  DIR* d = opendir(dir.c_str());
  if (!d) return nodes;
  while (dirent* e = readdir(d)) {
    std::string_view name(e->d_name);
    if (name.rfind(kNodePrefix, 0) != 0 || name.size() < 4 || name.substr(name.size() - 4) != kNodeSuffix) continue;
    Node n;
    if (read_node(dir + "/" + std::string(name), &n)) nodes.push_back(std::move(n));
  }
  closedir(d);
  std::sort(nodes.begin(), nodes.end(), [](const Node& a, const Node& b) { return a.instance_id < b.instance_id; });
  return nodes;
}

std::u16string guid_text(const GUID& g, bool upper) {
  char buf[40];
  std::snprintf(buf, sizeof buf,
                upper ? "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}"
                      : "{%08x-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x}",
                g.Data1, g.Data2, g.Data3, g.Data4[0], g.Data4[1], g.Data4[2], g.Data4[3], g.Data4[4], g.Data4[5],
                g.Data4[6], g.Data4[7]);
  return utf8_to_u16(buf);
}

bool parse_guid(std::u16string_view t, GUID* out) {
  if (t.size() != 38 || t[0] != u'{' || t[37] != u'}') return false;
  auto hex = [&](size_t pos, size_t len, uint64_t* v) {
    *v = 0;
    for (size_t i = 0; i < len; ++i) {
      char16_t c = t[pos + i];
      int d = (c >= u'0' && c <= u'9') ? c - u'0' : (c >= u'a' && c <= u'f') ? c - u'a' + 10
                                                   : (c >= u'A' && c <= u'F') ? c - u'A' + 10 : -1;
      if (d < 0) return false;
      *v = *v * 16 + static_cast<uint64_t>(d);
    }
    return true;
  };
  if (t[9] != u'-' || t[14] != u'-' || t[19] != u'-' || t[24] != u'-') return false;
  uint64_t a, b, c, d, e;
  if (!hex(1, 8, &a) || !hex(10, 4, &b) || !hex(15, 4, &c) || !hex(20, 4, &d) || !hex(25, 12, &e)) return false;
  out->Data1 = static_cast<uint32_t>(a);
  out->Data2 = static_cast<uint16_t>(b);
  out->Data3 = static_cast<uint16_t>(c);
  out->Data4[0] = static_cast<uint8_t>(d >> 8);
  out->Data4[1] = static_cast<uint8_t>(d);
  for (int i = 0; i < 6; ++i) out->Data4[2 + i] = static_cast<uint8_t>(e >> (8 * (5 - i)));
  return true;
}

std::u16string interface_path(std::u16string_view instance_id, const GUID& class_guid, std::u16string_view reference) {
  std::u16string p = u"\\\\?\\";
  for (char16_t c : instance_id) p += c == u'\\' ? u'#' : wlower(c);
  p += u'#';
  p += guid_text(class_guid, false);
  if (!reference.empty()) {
    p += u'\\';
    p += reference;
  }
  return p;
}

std::u16string widen(std::string_view utf8) { return utf8_to_u16(utf8); }
std::string narrow(std::u16string_view text) { return u16_to_utf8(text); }
bool equal_nocase(std::u16string_view a, std::u16string_view b) { return xq::k::wequal_nocase(a, b); }

void notify_changed() { xq::broadcast::post(WM_DEVICECHANGE, DBT_DEVNODES_CHANGED, 0); }

Publisher::~Publisher() {
  while (!held_.empty()) remove(held_.begin()->first);
}

bool Publisher::publish(const Node& node, std::string* error) {
  std::string path = node_file(node.instance_id);
  std::string tmp = path + ".tmp." + std::to_string(getpid());
  int fd = open(tmp.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) {
    if (error) *error = "cannot create " + tmp + ": " + std::strerror(errno);
    return false;
  }
  // Locked before it becomes visible, so a reader never sees it unheld.
  if (flock(fd, LOCK_SH) != 0 || !write_all(fd, serialise(node)) || rename(tmp.c_str(), path.c_str()) != 0) {
    if (error) *error = "cannot write " + path + ": " + std::strerror(errno);
    close(fd);
    unlink(tmp.c_str());
    return false;
  }
  auto it = held_.find(node.instance_id);
  if (it != held_.end()) {
    close(it->second);
    it->second = fd;
  } else {
    held_.emplace(node.instance_id, fd);
  }
  return true;
}

bool Publisher::remove(std::u16string_view instance_id) {
  auto it = held_.find(std::u16string(instance_id));
  if (it == held_.end()) return false;
  unlink(node_file(instance_id).c_str());
  close(it->second);
  held_.erase(it);
  return true;
}

void Publisher::sweep_stale() {
  std::string dir = dev_dir();
  DIR* d = opendir(dir.c_str());
  if (!d) return;
  while (dirent* e = readdir(d)) {
    std::string_view name(e->d_name);
    if (name.rfind(kNodePrefix, 0) != 0) continue;
    std::string path = dir + "/" + std::string(name);
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) continue;
    if (flock(fd, LOCK_EX | LOCK_NB) == 0) {
      struct stat a{}, b{};
      if (fstat(fd, &a) == 0 && stat(path.c_str(), &b) == 0 && a.st_ino == b.st_ino) unlink(path.c_str());
    }
    close(fd);
  }
  closedir(d);
}

}  // namespace xq::devtree
