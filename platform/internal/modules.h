// The module table behind HMODULE values, for other families of the layer
// (process module lists).
#pragma once

#include <string>

#include "platform/wintypes.h"

namespace xq::k {

// The Linux path of a module; NULL is the program. False for an unknown module.
bool module_linux_path(HMODULE module, std::string* path);

}  // namespace xq::k
