// A stand-in for the mixing engine's panel pipe, for the settings panel's tests.
//
// It serves the panel pipe one client at a time, a new instance per session,
// answers gets from a table (an XQ-Wren with firmware 1.05 unless told
// otherwise), and appends every request to "fake-engine.log" beside itself,
// one line each ("start", "session", "req C0 13 00 00 00 00 01 00", "end").
// Copied into the install folder as xqvmix.exe it is what the panel starts.
//
// A test steers it through the control pipe "\\.\pipe\xq-fake-engine-control",
// one command a line, each answered "ok" (or "error") once carried out:
//   reply CODE CHANNEL HEX..   the answer to a get (CODE and CHANNEL decimal)
//   hold CODE                  the next get of CODE waits for "release"
//   release                    writes the held answer
//   before CODE HEX..          the next answer to CODE comes after these bytes, in one write
//   after CODE HEX..           the next answer to CODE is followed by these bytes, in one write
//   split CODE                 the next answer to CODE goes out one byte per write
//   push HEX..                 writes the bytes at once
//   end                        ends the session
//   quit                       exits
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "common/sp_cmd.h"
#include "platform/win32.h"

namespace {

using Bytes = std::vector<unsigned char>;
using wstring = std::basic_string<WCHAR>;

const WCHAR kControlPipe[] = WSTR("\\\\.\\pipe\\xq-fake-engine-control");

CRITICAL_SECTION g_lock;  // the table, the session handle and every write to it
wstring g_log_path;
std::map<unsigned, Bytes> g_replies;  // (code << 16 | channel) -> answer
struct Once {
  Bytes before, after;
  bool split = false;
  bool hold = false;
};
std::map<unsigned, Once> g_once;  // code -> what the next answer to it does
Bytes g_held;
bool g_holding = false;
HANDLE g_session = nullptr;
HANDLE g_end_session = nullptr;  // manual reset, set by "end"

void log_line(const std::string& line) {
  EnterCriticalSection(&g_lock);
  HANDLE f = CreateFileW(g_log_path.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                         OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (f != INVALID_HANDLE_VALUE) {
    SetFilePointer(f, 0, nullptr, FILE_END);
    const std::string text = line + "\n";
    DWORD written = 0;
    WriteFile(f, text.data(), DWORD(text.size()), &written, nullptr);
    CloseHandle(f);
  }
  LeaveCriticalSection(&g_lock);
}

std::string hex(const unsigned char* p, size_t n) {
  std::string s;
  char b[4];
  for (size_t i = 0; i < n; ++i) {
    std::snprintf(b, sizeof b, i ? " %02X" : "%02X", p[i]);
    s += b;
  }
  return s;
}

// One overlapped transfer on the session handle, waited for to its end.
bool transfer(HANDLE h, bool write, void* data, DWORD size, DWORD* done, HANDLE abort_event) {
  OVERLAPPED ov{};
  ov.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  BOOL ok = write ? WriteFile(h, data, size, nullptr, &ov) : ReadFile(h, data, size, nullptr, &ov);
  if (!ok && GetLastError() == ERROR_IO_PENDING) {
    HANDLE waits[2] = {ov.hEvent, abort_event};
    DWORD w = WaitForMultipleObjects(abort_event ? 2 : 1, waits, FALSE, INFINITE);
    if (w != WAIT_OBJECT_0) {
      CancelIo(h);
      GetOverlappedResult(h, &ov, done, TRUE);
      CloseHandle(ov.hEvent);
      return false;
    }
    ok = TRUE;
  }
  ok = ok && GetOverlappedResult(h, &ov, done, TRUE);
  CloseHandle(ov.hEvent);
  return ok != FALSE;
}

// Caller holds g_lock.
bool write_locked(const Bytes& bytes) {
  if (!g_session || bytes.empty()) return g_session != nullptr;
  DWORD done = 0;
  Bytes copy = bytes;
  return transfer(g_session, true, copy.data(), DWORD(copy.size()), &done, nullptr) && done == copy.size();
}

void answer(const SP_CMD& c) {
  const size_t size = sp_reply_size(c.command);
  if (!size) return;
  Bytes reply(size, 0);
  if (c.command == USB_CONNECT_OR_NOT) {
    reply = {USB_CONNECT_OR_NOT, SP_NOTICE_DEVICE_PRESENT};
  } else {
    auto it = g_replies.find(unsigned(c.command) << 16 | c.channel);
    if (it != g_replies.end()) reply = it->second;
  }
  Once once;
  if (auto it = g_once.find(c.command); it != g_once.end()) {
    once = it->second;
    g_once.erase(it);
  }
  if (once.hold) {
    g_held = reply;
    g_holding = true;
    return;
  }
  if (once.split) {
    for (unsigned char b : reply) {
      write_locked({b});
      LeaveCriticalSection(&g_lock);
      Sleep(50);
      EnterCriticalSection(&g_lock);
    }
    return;
  }
  Bytes out = once.before;
  out.insert(out.end(), reply.begin(), reply.end());
  out.insert(out.end(), once.after.begin(), once.after.end());
  write_locked(out);
}

void serve_session(HANDLE pipe) {
  unsigned char buf[SP_CMD_SIZE];
  size_t have = 0;
  for (;;) {
    DWORD got = 0;
    if (!transfer(pipe, false, buf + have, DWORD(SP_CMD_SIZE - have), &got, g_end_session) || got == 0) return;
    have += got;
    if (have < SP_CMD_SIZE) continue;
    have = 0;
    log_line("req " + hex(buf, SP_CMD_SIZE));
    EnterCriticalSection(&g_lock);
    answer(sp_cmd_decode(buf));
    LeaveCriticalSection(&g_lock);
  }
}

DWORD WINAPI panel_pipe_thread(void*) {
  for (;;) {
    HANDLE pipe = CreateNamedPipeW(WSTR(SP_PIPE_NAME), PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED,
                                   PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT, 1, SP_PIPE_BUFFER_SIZE,
                                   SP_PIPE_BUFFER_SIZE, SP_PIPE_DEFAULT_TIMEOUT_MS, nullptr);
    if (pipe == INVALID_HANDLE_VALUE) {
      log_line("error CreateNamedPipeW " + std::to_string(GetLastError()));
      Sleep(100);
      continue;
    }
    OVERLAPPED ov{};
    ov.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    BOOL connected = ConnectNamedPipe(pipe, &ov);
    if (!connected && GetLastError() == ERROR_IO_PENDING) {
      DWORD ignored = 0;
      connected = GetOverlappedResult(pipe, &ov, &ignored, TRUE);
    } else if (!connected && GetLastError() == ERROR_PIPE_CONNECTED) {
      connected = TRUE;
    }
    CloseHandle(ov.hEvent);
    if (connected) {
      ResetEvent(g_end_session);
      EnterCriticalSection(&g_lock);
      g_session = pipe;
      g_holding = false;
      LeaveCriticalSection(&g_lock);
      log_line("session");
      serve_session(pipe);
      EnterCriticalSection(&g_lock);
      g_session = nullptr;
      LeaveCriticalSection(&g_lock);
      log_line("end");
    }
    DisconnectNamedPipe(pipe);
    CloseHandle(pipe);
  }
  return 0;
}

std::vector<std::string> words(const std::string& line) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && line[i] == ' ') ++i;
    size_t j = i;
    while (j < line.size() && line[j] != ' ') ++j;
    if (j > i) out.push_back(line.substr(i, j - i));
    i = j;
  }
  return out;
}

bool parse_bytes(const std::vector<std::string>& w, size_t from, Bytes* out) {
  for (size_t i = from; i < w.size(); ++i) {
    char* end = nullptr;
    unsigned long v = std::strtoul(w[i].c_str(), &end, 16);
    if (*end || v > 0xFF) return false;
    out->push_back(static_cast<unsigned char>(v));
  }
  return true;
}

// Carries out one control command; false for a malformed one.
bool control(const std::string& line, bool* quit) {
  const std::vector<std::string> w = words(line);
  if (w.empty()) return false;
  const std::string& op = w[0];
  const unsigned code = w.size() > 1 ? unsigned(std::strtoul(w[1].c_str(), nullptr, 10)) : 0;
  bool ok = true;
  EnterCriticalSection(&g_lock);
  if (op == "reply" && w.size() >= 3) {
    Bytes b;
    ok = parse_bytes(w, 3, &b);
    if (ok) g_replies[code << 16 | unsigned(std::strtoul(w[2].c_str(), nullptr, 10))] = b;
  } else if (op == "hold" && w.size() == 2) {
    g_once[code].hold = true;
  } else if (op == "release") {
    if (g_holding) write_locked(g_held);
    g_holding = false;
  } else if ((op == "before" || op == "after") && w.size() >= 3) {
    Bytes b;
    ok = parse_bytes(w, 2, &b);
    if (ok) (op == "before" ? g_once[code].before : g_once[code].after) = b;
  } else if (op == "split" && w.size() == 2) {
    g_once[code].split = true;
  } else if (op == "push") {
    Bytes b;
    ok = parse_bytes(w, 1, &b) && write_locked(b);
  } else if (op == "end") {
    SetEvent(g_end_session);
  } else if (op == "quit") {
    *quit = true;
  } else {
    ok = false;
  }
  LeaveCriticalSection(&g_lock);
  return ok;
}

void set_default_table() {
  g_replies[unsigned(GET_DEVICE_NAME) << 16] = {SP_DEVICE_WREN};
  g_replies[unsigned(GET_FW_VERSION) << 16] = {1, 5};
  g_replies[unsigned(GET_AUTO_POWER_SAVE_ON) << 16] = {1};
  for (unsigned ch = 0; ch < 4; ++ch) g_replies[unsigned(GET_AUDIO_INPUT_ON) << 16 | ch] = {1};
  for (unsigned ch = 0; ch < 2; ++ch) {
    g_replies[unsigned(GET_DIRECT_MONITOR_ON) << 16 | ch] = {0};
    g_replies[unsigned(GET_LINEOUT) << 16 | ch] = {0};
  }
}

}  // namespace

int main() {
  InitializeCriticalSection(&g_lock);
  WCHAR self[MAX_PATH] = {};
  DWORD n = GetModuleFileNameW(nullptr, self, MAX_PATH);
  if (n == 0 || n >= MAX_PATH) return 1;
  g_log_path.assign(self, n);
  g_log_path.erase(g_log_path.find_last_of(WSTR('\\')) + 1);
  g_log_path += WSTR("fake-engine.log");
  set_default_table();
  g_end_session = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  log_line("start");

  HANDLE control_pipe = CreateNamedPipeW(kControlPipe, PIPE_ACCESS_DUPLEX, PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT,
                                         1, 4096, 4096, 0, nullptr);
  if (control_pipe == INVALID_HANDLE_VALUE) return 2;
  HANDLE server = CreateThread(nullptr, 0, panel_pipe_thread, nullptr, 0, nullptr);
  if (!server) return 3;

  bool quit = false;
  while (!quit) {
    if (!ConnectNamedPipe(control_pipe, nullptr) && GetLastError() != ERROR_PIPE_CONNECTED) return 4;
    std::string line;
    char c = 0;
    DWORD got = 0;
    while (!quit && ReadFile(control_pipe, &c, 1, &got, nullptr) && got == 1) {
      if (c != '\n') {
        line += c;
        continue;
      }
      const char* reply = control(line, &quit) ? "ok\n" : "error\n";
      DWORD written = 0;
      WriteFile(control_pipe, reply, DWORD(std::strlen(reply)), &written, nullptr);
      line.clear();
    }
    if (!quit) DisconnectNamedPipe(control_pipe);
  }
  log_line("quit");
  return 0;  // the panel-pipe thread ends with the process
}
