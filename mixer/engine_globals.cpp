#include "mixer/engine_globals.h"

#include "common/dbg_log.h"
#include "common/popup_queue.h"

namespace {

// The log's and the pop-up queue's locks exist before anything else logs.
struct EarlyLocks {
  EarlyLocks() {
    dbg_log("xqvmix", "start");
    flush_popup_queue();
  }
} g_early_locks;

struct DevparamBinding {
  DevparamBinding() {
    load_devparam(&g_evr);
  }
  ~DevparamBinding() { unload_devparam(&g_evr); }
};

}  // namespace

CMixerCore g_mixer;
Cvasio g_cvasio;
Cvsp g_cvsp;
EvrFunctionTable g_evr;
std::atomic<HWND> g_engine_window{nullptr};
bool g_debug_mode = false;

namespace {
DevparamBinding g_devparam_binding;
}  // namespace
