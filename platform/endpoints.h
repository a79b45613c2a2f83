// The machine's audio endpoint store. Not Windows API: the endpoint
// enumerator and the policy objects read and change it; stand-ins declare
// endpoints with their device nodes; xqsim lists and changes them.
//
// Endpoints come from the device tree (present while their node is) and from
// the machine's own sound card (added and removed by hand). What the system
// keeps about them (every endpoint once seen, visibility, chosen defaults,
// device formats) lives in one file of the system root, replaced atomically.
// Every call reads afresh; a change counter in the runtime folder lets a
// stand-in wait for changes without polling.
#pragma once

#include <string>
#include <vector>

#include "platform/wintypes.h"

namespace xq::endpoints {

constexpr DWORD kActive = 0x1, kDisabled = 0x2, kNotPresent = 0x4;

struct Endpoint {
  std::u16string id;           // "{0.0.0.00000000}.{guid}", capture "{0.0.1.00000000}.{guid}"
  int flow = 0;                // 0 render, 1 capture
  std::u16string name;         // "Speakers", ...
  std::u16string adapter;      // the device-interface friendly name
  std::u16string instance_id;  // its device node; empty for the machine's own card
  DWORD state = kNotPresent;
  bool visible = true;
  uint16_t channels = 2, bits = 16;
  std::vector<uint32_t> rates;  // offered
  uint32_t rate = 0;            // the device format's rate
  // "Speakers (adapter)"
  std::u16string friendly_name() const { return name + u" (" + adapter + u")"; }
};

// Every endpoint ever seen, in the order first seen.
XQ_CPP_API std::vector<Endpoint> list();
// By id (exact, case-insensitive as Windows compares them); false when unknown.
XQ_CPP_API bool find(std::u16string_view id, Endpoint* out);
// The default of a flow and role (0 console, 1 multimedia, 2 communications): the chosen
// one while active, else the flow's first active endpoint; false when none is active.
XQ_CPP_API bool get_default(int flow, int role, Endpoint* out);

// Changes; each answers an HRESULT (S_OK, E_NOTFOUND for an unknown id, E_INVALIDARG, E_FAIL).
XQ_CPP_API HRESULT set_default(std::u16string_view id, int role);
XQ_CPP_API HRESULT set_visibility(std::u16string_view id, bool visible);
XQ_CPP_API HRESULT set_rate(std::u16string_view id, uint32_t rate);
// The machine's own sound card: an endpoint of this adapter name (present or gone).
XQ_CPP_API HRESULT set_own(int flow, std::u16string_view adapter, bool present);

// Counts every change of the store (not the device tree's plugging).
XQ_CPP_API uint32_t change_count();
// Waits while change_count() == seen, at most timeout_ms; true when it changed.
XQ_CPP_API bool wait_change(uint32_t seen, int timeout_ms);

}  // namespace xq::endpoints
