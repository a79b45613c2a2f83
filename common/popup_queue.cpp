/*
 * Collects user messages as quoted arguments in one buffer and hands the whole buffer to the
 * pop-up program on its command line. popup_message appends and then calls flush_popup_queue,
 * which starts the program through show_locked unless one is already running; nothing here retries
 * on a timer. One lock guards the buffer, its length and the last text.
 */
#include "common/popup_queue.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "common/ccs.h"
#include "common/dbg_log.h"
#include "common/launcher.h"
#include "common/xq_names.h"

namespace {

constexpr size_t kQueueBytes = 4096;
constexpr size_t kLastChars = 1023;

struct PopupQueue {
  CCS lock;
  char text[kQueueBytes + 1] = {};
  size_t length = 0;
  char last[kLastChars + 1] = {};
};

// Never destroyed: a late message from another thread finds it still there.
PopupQueue& queue() {
  static PopupQueue* q = new PopupQueue;
  return *q;
}

// Builds the queue during static initialisation; the function-local static still covers a caller
// that comes earlier.
[[maybe_unused]] PopupQueue& g_queue_at_start = queue();

void show_locked(PopupQueue& q) {
  using wstring = std::basic_string<WCHAR>;
  WCHAR folder[1024];
  own_folder(folder, 1024);
  // With an explicit length the conversion neither counts nor writes a terminator; the wide string
  // supplies its own.
  int n = MultiByteToWideChar(CP_UTF8, 0, q.text, static_cast<int>(q.length), nullptr, 0);
  wstring messages(n > 0 ? static_cast<size_t>(n) : 0, WCHAR(0));
  if (n > 0) MultiByteToWideChar(CP_UTF8, 0, q.text, static_cast<int>(q.length), messages.data(), n);
  // CreateProcessW may write into the command line it is given, so the text must sit in a
  // modifiable buffer.
  wstring command = WSTR("\"");
  command += xq_names::kPopupProgram;
  command += WSTR("\" ");
  command += messages;
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  if (CreateProcessW(xq_names::kPopupProgram, command.data(), nullptr, nullptr, FALSE, 0, nullptr,
                     folder[0] ? folder : nullptr, &si, &pi)) {
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
    return;
  }
  DWORD error = GetLastError();
  char program[1024 * 3], where[1024 * 3];
  narrow_text(xq_names::kPopupProgram, program, sizeof program);
  narrow_text(folder, where, sizeof where);
  std::string text = "failure in CreateProcess(";
  text += program;
  text += ", ";
  text += q.text;
  text += ", ";
  text += where;
  text += ") :" + std::to_string(error) + ":\n";
  std::fputs(text.c_str(), stdout);
  std::fflush(stdout);
  dbg_log("xqvmix_popup", text.c_str());
}

}  // namespace

void popup_message(const char* text) {
  if (!text) return;
  PopupQueue& q = queue();
  CCSLock lock(q.lock);
  if (std::strcmp(text, q.last) == 0) return;
  const size_t n = std::strlen(text);
  const size_t item = n + 3;  // the quotes and the blank
  if (q.length + item > kQueueBytes) {
    // Left out whole: a message is never shown cut.
    dbg_logf("xqvmix_popup", "queue full, left out: \"%s\"", text);
    return;
  }
  std::snprintf(q.last, sizeof q.last, "%s", text);
  char* at = q.text + q.length;
  at[0] = '"';
  std::memcpy(at + 1, text, n);
  at[n + 1] = '"';
  at[n + 2] = ' ';
  q.length += item;
  q.text[q.length] = 0;
  dbg_logf("xqvmix_popup", "\"%s\"", text);
  // flush_popup_queue takes q.lock again on this thread, so CCS has to allow re-entry.
  flush_popup_queue();
}

void flush_popup_queue() {
  PopupQueue& q = queue();
  CCSLock lock(q.lock);
  if (q.length == 0) {
    q.last[0] = 0;
    return;
  }
  if (is_process_running(xq_names::kPopupProcess)) return;
  show_locked(q);
  // The queue is emptied even when the start failed; show_locked has then passed the text to the
  // log. Clearing last lets the same message show again, so repeats are left out only while the
  // queue waits.
  q.length = 0;
  q.text[0] = 0;
  q.last[0] = 0;
}
