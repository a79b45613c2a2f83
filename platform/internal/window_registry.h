// The machine-wide list of top-level windows: every process publishes its
// top-level windows (handle, process, thread, class and title) as small files
// in the runtime folder's "win" directory, so FindWindowW, EnumWindows and
// PostMessageW reach the windows of other processes, as on one desktop.
#pragma once

#include <string>
#include <vector>

#include "platform/window.h"

namespace xq::win {

struct PublishedWindow {
  HWND hwnd = nullptr;
  DWORD pid = 0;
  DWORD tid = 0;
  std::u16string cls;
  std::u16string title;
};

// Window handles carry their process: the process id above these bits.
constexpr unsigned kHwndPidShift = 20;
DWORD hwnd_process(HWND hwnd);

void publish_window(const PublishedWindow& w);
void unpublish_window(HWND hwnd);
// The published windows of live processes (entries of dead ones are removed).
std::vector<PublishedWindow> published_windows();
bool find_published(HWND hwnd, PublishedWindow* out);

// Posts to a window of another process through its broadcast receiver;
// ERROR_SUCCESS or the error to report.
DWORD post_remote(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp);
// The receiver's side: posts to a window of this process.
void post_to_window(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp);

}  // namespace xq::win
