// `xqsim suspend` / `xqsim resume`: the power broadcasts only.
#include <cstdio>

#include "platform/broadcast.h"
#include "platform/win32.h"
#include "sim/xqsim/commands.h"

namespace xqsim {

int cmd_power_broadcast(bool suspend) {
  // A real resume after a suspend is announced as an automatic resume.
  WPARAM event = suspend ? PBT_APMSUSPEND : PBT_APMRESUMEAUTOMATIC;
  int reached = xq::broadcast::post(WM_POWERBROADCAST, event, 0);
  std::printf("%s: WM_POWERBROADCAST %u sent to %d process(es)\n", suspend ? "suspend" : "resume",
              static_cast<unsigned>(event), reached);
  return 0;
}

}  // namespace xqsim
