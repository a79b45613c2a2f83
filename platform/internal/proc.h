// Shared by the process family's files (process.cpp, cmdline.cpp).
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace xq::proc {

// The Linux argv that carries a Windows command line: the line split with
// CommandLineToArgvW's rules, so that programs which split none still see it.
// Never empty (a blank line gives one empty argument).
std::vector<std::string> linux_argv(std::u16string_view command_line);

// The variable that hands a child its exact command line (UTF-8).
inline constexpr const char* kCommandLineVar = "XQ_COMMAND_LINE";

}  // namespace xq::proc
