// `xqsim endpoints` and `xqsim endpoint ...`: the machine's audio endpoints,
// changed through the endpoint policy objects as a Windows program would.
#include <cstdio>
#include <cstdlib>

#include "platform/device_tree.h"
#include "platform/endpoints.h"
#include "platform/win32.h"
#include "sim/xqsim/commands.h"

namespace xqsim {
namespace {

using xq::devtree::narrow;
using xq::devtree::widen;
using xq::endpoints::Endpoint;

const char* state_name(DWORD s) {
  return s == xq::endpoints::kActive ? "ACTIVE" : s == xq::endpoints::kDisabled ? "DISABLED" : "NOTPRESENT";
}

int usage() {
  std::fprintf(stderr,
               "usage: xqsim endpoint default|show|hide NAME-OR-ID [render|capture]\n"
               "       xqsim endpoint format NAME-OR-ID RATE [render|capture]\n"
               "       xqsim endpoint add|remove render|capture NAME   (the machine's own sound card)\n");
  return 2;
}

// The endpoints an argument names: its id, or those whose names contain the text.
std::vector<Endpoint> named(const std::string& what, const std::string& flow) {
  std::vector<Endpoint> out;
  std::u16string text = widen(what);
  for (auto& e : xq::endpoints::list()) {
    if ((flow == "render" && e.flow != 0) || (flow == "capture" && e.flow != 1)) continue;
    if (xq::devtree::equal_nocase(e.id, text) || e.friendly_name().find(text) != std::u16string::npos)
      out.push_back(e);
  }
  return out;
}

template <class Policy>
Policy* policy(REFCLSID clsid, REFIID iid) {
  Policy* p = nullptr;
  HRESULT hr = CoCreateInstance(clsid, nullptr, CLSCTX_ALL, iid, reinterpret_cast<void**>(&p));
  if (FAILED(hr)) std::fprintf(stderr, "xqsim endpoint: the policy object is not available (0x%08X)\n", static_cast<unsigned>(hr));
  return p;
}

HRESULT set_format_rate(IEndpointFormatPolicy* p, const std::u16string& id, uint32_t rate) {
  WAVEFORMATEX* f = nullptr;
  HRESULT hr = p->GetDeviceFormat(id.c_str(), FALSE, &f);
  if (FAILED(hr)) return hr;
  f->nSamplesPerSec = rate;
  f->nAvgBytesPerSec = rate * f->nBlockAlign;
  hr = p->SetDeviceFormat(id.c_str(), f, nullptr);
  CoTaskMemFree(f);
  return hr;
}

}  // namespace

int cmd_endpoints(const Args&) {
  auto all = xq::endpoints::list();
  for (auto& e : all) {
    std::string roles;
    const char* role_names[3] = {"console", "multimedia", "communications"};
    for (int r = 0; r < 3; ++r) {
      Endpoint d;
      if (xq::endpoints::get_default(e.flow, r, &d) && d.id == e.id) roles += std::string(roles.empty() ? "" : ",") + role_names[r];
    }
    std::printf("%s  %-7s  %-10s  %6u Hz  %s%s%s\n", narrow(e.id).c_str(), e.flow ? "capture" : "render",
                state_name(e.state), e.rate, narrow(e.friendly_name()).c_str(), roles.empty() ? "" : "  default: ",
                roles.c_str());
  }
  if (all.empty()) std::printf("no endpoints\n");
  return 0;
}

int cmd_endpoint(const Args& args) {
  if (args.size() < 2) return usage();
  const std::string& c = args[0];
  if (c == "add" || c == "remove") {
    if (args.size() != 3 || (args[1] != "render" && args[1] != "capture")) return usage();
    HRESULT hr = xq::endpoints::set_own(args[1] == "capture", widen(args[2]), c == "add");
    if (FAILED(hr)) {
      std::fprintf(stderr, "xqsim endpoint %s: no such endpoint of the machine's own card\n", c.c_str());
      return 1;
    }
    return 0;
  }
  bool format = c == "format";
  if (c != "default" && c != "show" && c != "hide" && !format) return usage();
  uint32_t rate = 0;
  size_t flow_at = 2;
  if (format) {
    if (args.size() < 3) return usage();
    rate = static_cast<uint32_t>(std::strtoul(args[2].c_str(), nullptr, 10));
    flow_at = 3;
  }
  std::string flow = args.size() > flow_at ? args[flow_at] : "";
  if (!flow.empty() && flow != "render" && flow != "capture") return usage();
  auto targets = named(args[1], flow);
  if (targets.empty()) {
    std::fprintf(stderr, "xqsim endpoint %s: no endpoint named %s\n", c.c_str(), args[1].c_str());
    return 1;
  }
  CoInitialize(nullptr);
  int failed = 0;
  for (auto& e : targets) {
    HRESULT hr = E_FAIL;
    if (format) {
      if (auto* p = policy<IEndpointFormatPolicy>(CLSID_EndpointFormatPolicy, IID_IEndpointFormatPolicy)) {
        hr = set_format_rate(p, e.id, rate);
        p->Release();
      }
    } else if (auto* p = policy<IEndpointDefaultPolicy>(CLSID_EndpointDefaultPolicy, IID_IEndpointDefaultPolicy)) {
      if (c == "default") {
        for (ERole r : {eConsole, eMultimedia, eCommunications})
          if (FAILED(hr = p->SetDefaultEndpoint(e.id.c_str(), r))) break;
      } else {
        hr = p->SetEndpointVisibility(e.id.c_str(), c == "show");
      }
      p->Release();
    }
    if (FAILED(hr)) {
      std::fprintf(stderr, "xqsim endpoint %s %s: refused (0x%08X)\n", c.c_str(), narrow(e.friendly_name()).c_str(),
                   static_cast<unsigned>(hr));
      ++failed;
    }
  }
  CoUninitialize();
  return failed ? 1 : 0;
}

}  // namespace xqsim
