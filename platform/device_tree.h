// The simulated machine's device tree: device nodes and their device
// interfaces, kept in the runtime folder. Not Windows API: SetupAPI and
// CreateFileW read it; the device stand-ins publish into it.
//
// Each node is one file, replaced atomically. The stand-in that serves a node
// holds a shared flock on its file; a node whose file nobody holds locked is
// gone (its stand-in ended, crashed or not) and is never listed.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "platform/wintypes.h"

namespace xq::devtree {

struct Interface {
  GUID class_guid{};
  std::u16string reference;  // reference string, may be empty
  std::u16string path;       // "\\?\..." symbolic link
  bool active = true;
};

// An audio endpoint that the node brings with it (the endpoint store lists it
// while the node is present).
struct EndpointDecl {
  int flow = 0;                 // 0 render, 1 capture
  std::u16string name;          // "Speakers", "Microphone", ...
  std::u16string adapter;       // the device-interface friendly name
  uint16_t channels = 2;
  uint16_t bits = 16;
  std::vector<uint32_t> rates;  // offered rates; the first is the default format's
};

struct Node {
  std::u16string instance_id;
  std::u16string enumerator;  // "USB", "ROOT", ...
  GUID setup_class{};
  std::u16string service;
  std::u16string description;
  std::u16string friendly_name;
  std::vector<std::u16string> hardware_ids;
  std::vector<std::u16string> compatible_ids;
  bool present = true;
  std::string server;  // socket of the stand-in that serves the node's files
  std::vector<Interface> interfaces;
  std::vector<EndpointDecl> endpoints;
};

// Every live node, in instance-id order.
XQ_CPP_API std::vector<Node> read_all();

// The interface path Windows would give: "\\?\" + instance id with "\" as "#",
// lower case, "#" + class GUID, then "\" + reference string when there is one.
XQ_CPP_API std::u16string interface_path(std::u16string_view instance_id, const GUID& class_guid,
                                         std::u16string_view reference);

// "{xxxxxxxx-xxxx-...}" in upper or lower case, and back.
XQ_CPP_API std::u16string guid_text(const GUID& g, bool upper);
XQ_CPP_API bool parse_guid(std::u16string_view text, GUID* out);
inline bool guid_equal(const GUID& a, const GUID& b) {
  return a.Data1 == b.Data1 && a.Data2 == b.Data2 && a.Data3 == b.Data3 &&
         __builtin_memcmp(a.Data4, b.Data4, 8) == 0;
}

// Text helpers for the stand-ins: UTF-8 <-> UTF-16 and a case-insensitive compare.
XQ_CPP_API std::u16string widen(std::string_view utf8);
XQ_CPP_API std::string narrow(std::u16string_view text);
XQ_CPP_API bool equal_nocase(std::u16string_view a, std::u16string_view b);

// Raises WM_DEVICECHANGE / DBT_DEVNODES_CHANGED to every top-level window of the machine.
XQ_CPP_API void notify_changed();

// The writing side: the nodes one stand-in process serves. Not thread-safe.
class XQ_CPP_API Publisher {
 public:
  Publisher() = default;
  ~Publisher();  // removes every node it published
  Publisher(const Publisher&) = delete;
  Publisher& operator=(const Publisher&) = delete;

  // Creates or replaces the node; false with a reason on failure.
  bool publish(const Node& node, std::string* error);
  // Removes the node's file; false when this publisher does not hold it.
  bool remove(std::u16string_view instance_id);
  // Removes the files of nodes whose stand-in is gone.
  static void sweep_stale();

 private:
  std::map<std::u16string, int> held_;  // instance id -> locked descriptor
};

}  // namespace xq::devtree
