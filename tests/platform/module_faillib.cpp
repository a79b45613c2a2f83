// A library whose DllMain refuses the attach; its detach signals the named
// event "XqModFail-detached" when the test made one.
#include "platform/win32.h"

BOOL WINAPI DllMain(HINSTANCE, DWORD reason, LPVOID) {
  if (reason == DLL_PROCESS_DETACH) {
    if (HANDLE e = OpenEventW(EVENT_MODIFY_STATE, FALSE, WSTR("XqModFail-detached"))) {
      SetEvent(e);
      CloseHandle(e);
    }
  }
  return reason == DLL_PROCESS_ATTACH ? FALSE : TRUE;
}
