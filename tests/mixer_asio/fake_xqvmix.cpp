// The fake engine as a program, installed as xqvmix.exe for tests in which
// the mixer ASIO driver starts the engine itself. It records where it was
// started (fake_xqvmix.log in its working folder), serves one client session,
// paced like a device from START to STOP with each output looped back to its
// input one buffer later, and ends after its DISCONNECT, or after 30 s.
#include <cstdio>

#include "tests/mixer_asio/fake_engine.h"

int main() {
  fake::FakeEngine engine(/*hold_mutex=*/true, /*pacing=*/true);
  WCHAR self[1024], folder[1024];
  const DWORD n = GetModuleFileNameW(nullptr, self, 1024);
  const DWORD m = GetCurrentDirectoryW(1024, folder);
  HANDLE log = CreateFileW(WSTR("fake_xqvmix.log"), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
  if (log != INVALID_HANDLE_VALUE) {
    DWORD written = 0;
    WriteFile(log, self, n * sizeof(WCHAR), &written, nullptr);
    WriteFile(log, WSTR("\n"), sizeof(WCHAR), &written, nullptr);
    WriteFile(log, folder, m * sizeof(WCHAR), &written, nullptr);
    CloseHandle(log);
  }
  for (int i = 0; i < 3000; ++i) {
    for (const fake::Request& r : engine.requests())
      if (r.header.code == NPA_FUNCTIONCODE_DISCONNECT) return 0;
    Sleep(10);
  }
  return 1;
}
