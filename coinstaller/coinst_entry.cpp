// The export and the library's start and end.
#include "coinstaller/coinst.h"
#include "coinstaller/coinst_trace.h"

COINST_TRACE_FILE(COINST_TRACE_FILE_ENTRY);

extern "C" DWORD CALLBACK CoInstallerEntryPoint(DI_FUNCTION request, HDEVINFO set, PSP_DEVINFO_DATA device,
                                                PCOINSTALLER_CONTEXT_DATA context) {
  COINST_TRACE_INFO("request", request, context ? context->PostProcessing : FALSE);
  if (request != DIF_SELECTBESTCOMPATDRV) return NO_ERROR;
  // Whatever happens inside, the installation goes on with the ranks as they are now.
  BOOL found = FALSE;
  DWORD r = ForEachDriver(set, device, FindOwnDriverCallback, &found);
  if (r) COINST_TRACE_ERROR("the search for the package's driver ended", r);
  if (found) {
    r = ForEachDriver(set, device, DemoteForeignDriverCallback, nullptr);
    if (r) COINST_TRACE_ERROR("demoting ended", r);
  }
  return NO_ERROR;
}

BOOL WINAPI DllMain(HINSTANCE, DWORD reason, LPVOID) {
  if (reason == DLL_PROCESS_ATTACH) g_coinstTrace.Register();
  if (reason == DLL_PROCESS_DETACH) g_coinstTrace.Unregister();
  return TRUE;
}
