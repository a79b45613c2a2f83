#include "tests/helpers/child_main.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>

namespace xqt {
namespace {

std::map<std::string, ChildFn>& commands() {
  static std::map<std::string, ChildFn> m;
  return m;
}

}  // namespace

ChildRegistrar::ChildRegistrar(const char* name, ChildFn fn) {
  // Two families choosing one name would silently run the wrong command.
  if (!commands().emplace(name, fn).second) {
    std::fprintf(stderr, "xqtest-child: command %s registered twice\n", name);
    std::abort();
  }
}

}  // namespace xqt

int main() {
  int argc = 0;
  LPWSTR* argv = CommandLineToArgvW(GetCommandLineW(), &argc);
  if (!argv || argc < 2) {
    std::fprintf(stderr, "usage: xqtest-child COMMAND [ARGS...]\n");
    return 2;
  }
  std::string name;
  for (const WCHAR* p = argv[1]; *p; ++p) name.push_back(static_cast<char>(*p));
  xqt::ChildArgs args;
  for (int i = 2; i < argc; ++i) args.emplace_back(argv[i]);
  LocalFree(argv);
  auto it = xqt::commands().find(name);
  if (it == xqt::commands().end()) {
    std::fprintf(stderr, "xqtest-child: unknown command %s\n", name.c_str());
    return 2;
  }
  return it->second(args);
}
