// A small library for the module tests: counts its attaches, remembers what
// DllMain was given, and reports its detach through a hook the test sets.
#include "platform/win32.h"

#if defined(_WIN32)
#define XQT_EXPORT extern "C" __declspec(dllexport)
#else
#define XQT_EXPORT extern "C" __attribute__((visibility("default")))
#endif

typedef void (*DetachHook)(HINSTANCE instance);

static int g_attaches = 0;
static HINSTANCE g_instance = nullptr;
static WCHAR g_attach_path[1024];
static DetachHook g_detach_hook = nullptr;

BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID) {
  if (reason == DLL_PROCESS_ATTACH) {
    ++g_attaches;
    g_instance = instance;
    // The instance handle is a module handle the library may use at once.
    if (!GetModuleFileNameW(instance, g_attach_path, 1024)) g_attach_path[0] = 0;
  } else if (reason == DLL_PROCESS_DETACH) {
    if (g_detach_hook) g_detach_hook(instance);
  }
  return TRUE;
}

XQT_EXPORT int ModTest_Attaches() { return g_attaches; }
XQT_EXPORT HINSTANCE ModTest_AttachInstance() { return g_instance; }
XQT_EXPORT const WCHAR* ModTest_AttachPath() { return g_attach_path; }
XQT_EXPORT void ModTest_SetDetachHook(DetachHook hook) { g_detach_hook = hook; }
XQT_EXPORT int ModTest_Add(int a, int b) { return a + b; }
