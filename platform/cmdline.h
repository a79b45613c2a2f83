// Windows command lines for our own programs: splitting as CommandLineToArgvW
// does, and quoting so that a split gives the arguments back exactly.
// Not Windows API.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/wintypes.h"

namespace xq::cmdline {

// Splits a full command line (program name first) with CommandLineToArgvW's rules.
// An empty line gives no arguments here (CommandLineToArgvW itself answers the
// program's path for it); a line that starts with a blank has an empty program name.
XQ_CPP_API std::vector<std::u16string> split(std::u16string_view command_line);

// Quotes one argument (not the program name) so that split() gives it back unchanged.
XQ_CPP_API std::u16string quote(std::u16string_view arg);

// Quotes the program name, which split() takes without backslash processing:
// quoted when it holds a blank. A name holding a quote cannot be written exactly.
XQ_CPP_API std::u16string quote_program(std::u16string_view program);

// The command line of a program and its arguments: quote_program, then quote, blank-separated.
XQ_CPP_API std::u16string join(const std::vector<std::u16string>& args);

}  // namespace xq::cmdline
