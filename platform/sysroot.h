// The simulated machine: the system root, its runtime folder and path mapping.
// Not Windows API; used by the layer itself, the stand-ins and the tools.
#pragma once

#include <string>
#include <string_view>

#include "platform/wintypes.h"

namespace xq::sysroot {

// The system root: $XQ_SYSTEM_ROOT, or ~/.local/share/xq-lark-wren when unset. Absolute.
XQ_CPP_API const std::string& root();
// Short per-root runtime folder (mode 0700): $XDG_RUNTIME_DIR or /tmp, then "xq-" and a hash of the root.
// Created on first use; named objects, pipe sockets and device nodes live here.
XQ_CPP_API const std::string& runtime_dir();
// A folder of the runtime folder (created, mode 0700), for example "obj" or "pipe".
XQ_CPP_API std::string runtime_subdir(std::string_view name);
// Makes the root's layout: drive_c/ (with Program Files, Windows, users' AppData), registry/.
XQ_CPP_API bool init(std::string* error);

// Windows path ("C:\...", "Z:\...", "\\?\C:\...") to the Linux path it lands on.
// Each existing component is found case-insensitively; missing components keep
// their case. "." and ".." are resolved; relative paths resolve against the
// current folder. Returns false for a name that is not a drive path (pipes,
// devices, UNC names, drives other than C: and Z:) or holds invalid characters.
XQ_CPP_API bool to_linux_path(std::u16string_view windows_path, std::string* linux_path);
// Linux path to its Windows form: under drive_c "C:\...", anywhere else "Z:\...".
XQ_CPP_API std::u16string to_windows_path(std::string_view linux_path);

// The socket path that serves a pipe name ("\\.\pipe\NAME" or just "NAME").
// Empty when the name is not a valid pipe name.
XQ_CPP_API std::string pipe_socket_path(std::u16string_view pipe_name);

}  // namespace xq::sysroot
