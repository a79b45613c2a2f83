// Stands for the settings program that the installer records under the setup
// key: started without a command line, it leaves a mark on drive C and ends.
#include "platform/win32.h"

int main() {
  HANDLE f = CreateFileW(u"C:\\xq-panel-started.txt", GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
  if (f == INVALID_HANDLE_VALUE) return 1;
  char text[32];
  int n = wsprintfA(text, "%lu\n", static_cast<unsigned long>(GetCurrentProcessId()));
  DWORD written = 0;
  WriteFile(f, text, static_cast<DWORD>(n), &written, nullptr);
  CloseHandle(f);
  return 0;
}
