// `xqsim demo`: the platform layer at work between two processes of one
// simulated machine: a named event, a one-instance named pipe, exit codes.
#include <cstdio>
#include <cstring>
#include <string>

#include "platform/win32.h"
#include "sim/xqsim/commands.h"

namespace xqsim {
namespace {

constexpr int kMessages = 1000;

struct Header {
  char magic[16];
  uint32_t seq;
  uint32_t body_size;
  uint8_t pad[40];
};
static_assert(sizeof(Header) == 64);

std::u16string widen(const std::string& s) {
  std::u16string w;
  for (unsigned char c : s) w.push_back(c);
  return w;
}

std::string narrow(const std::u16string& w) {
  std::string s;
  for (char16_t c : w) s.push_back(c < 0x80 ? static_cast<char>(c) : '?');
  return s;
}

bool read_exact(HANDLE h, void* buf, DWORD size) {
  auto* p = static_cast<char*>(buf);
  while (size) {
    DWORD got = 0;
    if (!ReadFile(h, p, size, &got, nullptr) || got == 0) return false;
    p += got;
    size -= got;
  }
  return true;
}

bool write_all(HANDLE h, const void* buf, DWORD size) {
  DWORD put = 0;
  return WriteFile(h, buf, size, &put, nullptr) && put == size;
}

std::string error_text(DWORD error) {
  char buf[256] = {};
  FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, error, 0, buf, sizeof buf,
                 nullptr);
  std::string s = buf;
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
  return s + " (" + std::to_string(error) + ")";
}

}  // namespace

// The server process: one pipe instance, echoes every message with its body reversed.
int cmd_demo_server(const Args& args) {
  if (args.size() != 2) return 2;
  std::u16string pipe_name = widen(args[0]);
  std::u16string ready_name = widen(args[1]);
  HANDLE pipe = CreateNamedPipeW(pipe_name.c_str(), PIPE_ACCESS_DUPLEX, PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT,
                                 1, 4096, 4096, 1000, nullptr);
  if (pipe == INVALID_HANDLE_VALUE) {
    std::fprintf(stderr, "demo server: CreateNamedPipeW: %s\n", error_text(GetLastError()).c_str());
    return 1;
  }
  HANDLE ready = OpenEventW(EVENT_MODIFY_STATE, FALSE, ready_name.c_str());
  if (!ready) return 1;
  SetEvent(ready);
  CloseHandle(ready);
  if (!ConnectNamedPipe(pipe, nullptr) && GetLastError() != ERROR_PIPE_CONNECTED) return 1;
  int served = 0;
  char body[4096];
  for (;;) {
    Header h;
    if (!read_exact(pipe, &h, sizeof h)) break;
    if (std::memcmp(h.magic, "XQSIM-DEMO-MSG\0\0", 16) != 0 || h.body_size > sizeof body) return 3;
    if (!read_exact(pipe, body, h.body_size)) return 3;
    for (uint32_t i = 0; i < h.body_size / 2; ++i) std::swap(body[i], body[h.body_size - 1 - i]);
    if (!write_all(pipe, &h, sizeof h) || !write_all(pipe, body, h.body_size)) return 3;
    ++served;
  }
  FlushFileBuffers(pipe);
  DisconnectNamedPipe(pipe);
  CloseHandle(pipe);
  return served == kMessages ? 0 : 4;
}

int cmd_demo(const Args&) {
  WCHAR self[MAX_PATH * 2];
  DWORD n = GetModuleFileNameW(nullptr, self, MAX_PATH * 2);
  if (n == 0 || n >= MAX_PATH * 2) return 1;
  std::u16string exe(self, n);
  std::string tag = std::to_string(GetCurrentProcessId());
  std::u16string pipe_name = widen("\\\\.\\pipe\\xqsim-demo-" + tag);
  std::u16string ready_name = widen("xqsim-demo-ready-" + tag);

  std::printf("demo: this process is %lu, program %s\n", static_cast<unsigned long>(GetCurrentProcessId()),
              narrow(exe).c_str());
  HANDLE ready = CreateEventW(nullptr, TRUE, FALSE, ready_name.c_str());
  HANDLE probe = CreateFileW(pipe_name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  std::printf("demo: before the server runs, opening the pipe fails: %s\n",
              probe == INVALID_HANDLE_VALUE ? error_text(GetLastError()).c_str() : "opened?!");

  std::u16string cmd = u"\"" + exe + u"\" demo-server " + pipe_name + u" " + ready_name;
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  if (!CreateProcessW(exe.c_str(), cmd.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi)) {
    std::fprintf(stderr, "demo: CreateProcessW: %s\n", error_text(GetLastError()).c_str());
    return 1;
  }
  CloseHandle(pi.hThread);
  std::printf("demo: started server process %lu\n", static_cast<unsigned long>(pi.dwProcessId));
  HANDLE waits[2] = {ready, pi.hProcess};
  if (WaitForMultipleObjects(2, waits, FALSE, 10000) != WAIT_OBJECT_0) {
    std::fprintf(stderr, "demo: the server did not get ready\n");
    TerminateProcess(pi.hProcess, 1);
    return 1;
  }
  std::printf("demo: the server set the named event \"%s\"\n", narrow(ready_name).c_str());

  HANDLE pipe = CreateFileW(pipe_name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  if (pipe == INVALID_HANDLE_VALUE) {
    std::fprintf(stderr, "demo: CreateFileW: %s\n", error_text(GetLastError()).c_str());
    TerminateProcess(pi.hProcess, 1);
    return 1;
  }
  HANDLE second = CreateFileW(pipe_name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  std::printf("demo: a second client of the one-instance pipe is refused: %s\n",
              second == INVALID_HANDLE_VALUE ? error_text(GetLastError()).c_str() : "opened?!");
  if (second != INVALID_HANDLE_VALUE) CloseHandle(second);

  LARGE_INTEGER freq, t0, t1;
  QueryPerformanceFrequency(&freq);
  QueryPerformanceCounter(&t0);
  int good = 0;
  char body[4096], back[4096];
  for (int i = 0; i < kMessages; ++i) {
    Header h{};
    std::memcpy(h.magic, "XQSIM-DEMO-MSG\0\0", 16);
    h.seq = static_cast<uint32_t>(i);
    h.body_size = static_cast<uint32_t>((i * 37) % sizeof body);
    for (uint32_t k = 0; k < h.body_size; ++k) body[k] = static_cast<char>(k * 7 + i);
    Header r;
    if (!write_all(pipe, &h, sizeof h) || !write_all(pipe, body, h.body_size) || !read_exact(pipe, &r, sizeof r) ||
        r.seq != h.seq || r.body_size != h.body_size || !read_exact(pipe, back, r.body_size))
      break;
    bool same = true;
    for (uint32_t k = 0; k < h.body_size; ++k) same = same && back[k] == body[h.body_size - 1 - k];
    good += same ? 1 : 0;
  }
  QueryPerformanceCounter(&t1);
  double ms = static_cast<double>(t1.QuadPart - t0.QuadPart) * 1000.0 / static_cast<double>(freq.QuadPart);
  std::printf("demo: %d of %d messages (64-byte header + body) came back intact, %.1f us per round trip\n", good,
              kMessages, ms * 1000.0 / kMessages);
  CloseHandle(pipe);

  WaitForSingleObject(pi.hProcess, 10000);
  DWORD code = 99;
  GetExitCodeProcess(pi.hProcess, &code);
  std::printf("demo: the server ended with exit code %lu\n", static_cast<unsigned long>(code));
  CloseHandle(pi.hProcess);
  CloseHandle(ready);
  HANDLE after = CreateFileW(pipe_name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  std::printf("demo: after the server ended, opening the pipe fails: %s\n",
              after == INVALID_HANDLE_VALUE ? error_text(GetLastError()).c_str() : "opened?!");
  HANDLE gone = OpenEventW(SYNCHRONIZE, FALSE, ready_name.c_str());
  std::printf("demo: the named event is gone with its last holder: %s\n",
              gone ? "no?!" : error_text(GetLastError()).c_str());
  bool ok = good == kMessages && code == 0 && after == INVALID_HANDLE_VALUE && !gone;
  std::printf("demo: %s\n", ok ? "OK" : "FAILED");
  return ok ? 0 : 1;
}

}  // namespace xqsim
