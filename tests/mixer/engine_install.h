// The engine installed as the installer would: xqvmix.exe, the libraries it
// needs and the stand-ins in the install folder; started from there with that
// folder as its working folder, as the mixer ASIO driver starts it.
#pragma once

#include <gtest/gtest.h>

#include "common/xq_names.h"
#include "tests/common/popup_records.h"
#include "tests/testlib/handles.h"

namespace xqt::engine {

inline void install_engine() {
  using popup::install;
  install(WSTR("xqvmix.exe"), WSTR("xqvmix.exe"));
  install(WSTR("xqvasiohost.dll"), WSTR("xqvasiohost.dll"));
  install(WSTR("devparam.dll"), WSTR("devparam.dll"));
  install(WSTR("xqvinfo.exe"), WSTR("xqvinfo.exe"));
  install(WSTR("xqvinfo.exe"), WSTR("xqvmixsub.exe"));
}

// Starts the installed engine; null on failure.
inline HANDLE start_engine(const WCHAR* args = WSTR("")) {
  wstring command = wstring(WSTR("\"")) + xq_names::kEngineProgram + WSTR("\" ") + args;
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  if (!CreateProcessW(xq_names::kEngineProgram, command.data(), nullptr, nullptr, FALSE, 0, nullptr,
                      xq_names::kInstallFolder, &si, &pi))
    return nullptr;
  CloseHandle(pi.hThread);
  return pi.hProcess;
}

inline bool mutex_exists() {
  HANDLE h = OpenMutexW(SYNCHRONIZE, FALSE, xq_names::kEngineMutex);
  if (!h) return false;
  CloseHandle(h);
  return true;
}

// Waits until the engine's window exists (its creation started everything).
inline HWND wait_window(HANDLE engine, DWORD ms = 30000) {
  for (DWORD waited = 0; waited < ms; waited += 20) {
    if (HWND w = FindWindowW(xq_names::kEngineWindowClass, xq_names::kEngineWindowTitle)) return w;
    if (WaitForSingleObject(engine, 0) == WAIT_OBJECT_0) return nullptr;
    Sleep(20);
  }
  return nullptr;
}

inline int exit_code(HANDLE process, DWORD ms = 30000) {
  if (WaitForSingleObject(process, ms) != WAIT_OBJECT_0) return -1;
  DWORD code = 0;
  GetExitCodeProcess(process, &code);
  return static_cast<int>(code);
}

}  // namespace xqt::engine
