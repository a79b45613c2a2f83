// Windows path mapping for the layer's own use: the error-reporting form of
// xq::sysroot::to_linux_path, for calls that must tell the causes apart.
#pragma once

#include <string>
#include <string_view>

#include "platform/wintypes.h"

namespace xq::k {

struct MappedPath {
  std::string linux_path;
  // The path ended with a separator ("C:\dir\"): it can only name a folder.
  bool trailing_separator = false;
  // The last component as given (case kept), for renames that change case only.
  std::u16string last_component;
};

// ERROR_SUCCESS, ERROR_INVALID_NAME (characters Windows refuses in names),
// or ERROR_PATH_NOT_FOUND (empty, not a drive path, or a drive that does not exist).
DWORD map_windows_path(std::u16string_view path, MappedPath* out);

// Is this path of the form "\\?\X:..." (a drive path in the verbatim namespace)?
bool is_verbatim_drive_path(std::u16string_view path);

// The Win32 error for an errno of a file-system call on `linux_path`: a missing
// entry is ERROR_FILE_NOT_FOUND when its folder exists, otherwise ERROR_PATH_NOT_FOUND.
DWORD errno_to_win32(int err, const std::string& linux_path);

// The calling program's own file (the target of /proc/self/exe) and its folder.
std::string program_file();

}  // namespace xq::k
