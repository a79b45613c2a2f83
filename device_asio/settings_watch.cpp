// The settings-watch thread: waits for SettingsChangedEvent and brings the
// driver in line with the device settings key.
#include "device_asio/reg_util.h"
#include "device_asio/wpp_trace.h"

DRV_TRACE_FILE(DRV_TRACE_FILE_SETTINGS_WATCH);

namespace {

bool SameText(const WCHAR* a, const WCHAR* b) {
  if (!a || !b) return a == b;
  while (*a && *a == *b) {
    ++a;
    ++b;
  }
  return *a == *b;
}

}  // namespace

void SettingsWatchOnChange(const SettingsWatchContext& context) {
  ISettingsWatchTarget* target = context.target;
  target->LockDriver();
  try {
    const int index = context.store->getBufferSizeIndex();
    const DWORD rate = context.store->getSamplingRate();
    WCHAR selected[XQ_SELECTED_ID_CHARS + 1];
    context.store->getSelected(selected, XQ_SELECTED_ID_CHARS + 1);

    const bool indexChanged = index != target->CurrentBufferSizeIndex();
    const bool rateChanged = rate != target->CurrentSampleRate();
    const bool selectedChanged = !SameText(selected, target->CurrentSelectedId());
    if (indexChanged || rateChanged || selectedChanged) {
      DRV_TRACE_INFO(index, rate, (int)indexChanged, (int)rateChanged, (int)selectedChanged);
      if (target->HasHostCallbacks()) {
        // The host owns the stream: it must reset; the new device is taken at the next init.
        if (indexChanged) target->StoreBufferSizeIndex(index);
        if (rateChanged) target->StoreAppliedRate(rate);
        target->RequestHostReset(rateChanged ? 1 : 0);
      } else {
        target->ChooseDevice();
      }
    }
  } catch (...) {
    // Nothing may leave the thread; the mutex is released on every path.
    DRV_TRACE_ERROR();
  }
  target->UnlockDriver();
}

void SettingsWatchLoop(const SettingsWatchContext& context) {
  if (!context.aliveEvent || !context.changedEvent || !context.stopEvent || !context.store || !context.target) return;
  SetEvent(context.aliveEvent);
  HANDLE handles[2] = {context.stopEvent, context.changedEvent};
  for (;;) {
    DWORD r = WaitForMultipleObjects(2, handles, FALSE, INFINITE);
    if (r == WAIT_OBJECT_0) break;
    if (r == WAIT_OBJECT_0 + 1) {
      SettingsWatchOnChange(context);
    } else if (r == WAIT_FAILED) {
      // A handle that cannot be waited on stays so: end instead of spinning.
      DRV_TRACE_ERROR(GetLastError());
      break;
    }
  }
  ResetEvent(context.aliveEvent);
}

DWORD WINAPI SettingsWatchThreadProc(LPVOID param) {
  if (!param) return 1;
  SettingsWatchLoop(*static_cast<const SettingsWatchContext*>(param));
  return 0;
}
