// The helper program of multi-process tests: `xqtest-child.exe COMMAND ARGS...`.
// Each family registers its commands from its own file with XQT_CHILD_COMMAND.
#pragma once

#include <string>
#include <vector>

#include "tests/testlib/testlib.h"

namespace xqt {

using ChildArgs = std::vector<xqt::wstring>;
using ChildFn = int (*)(const ChildArgs& args);

struct ChildRegistrar {
  ChildRegistrar(const char* name, ChildFn fn);
};

}  // namespace xqt

#define XQT_CHILD_COMMAND(name)                                                   \
  static int xqt_child_##name(const ::xqt::ChildArgs& args);                      \
  static ::xqt::ChildRegistrar xqt_child_reg_##name(#name, &xqt_child_##name);    \
  static int xqt_child_##name([[maybe_unused]] const ::xqt::ChildArgs& args)
