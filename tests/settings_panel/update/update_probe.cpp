// Plays the maker's installer or firmware updater: records its start (its
// arguments and working folder) in the system root and exits.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

int main(int argc, char** argv) {
  const char* root = std::getenv("XQ_SYSTEM_ROOT");
  if (!root) return 2;
  const std::string log = std::string(root) + "/update-probe.log";
  FILE* out = std::fopen(log.c_str(), "a");
  if (!out) return 3;
  char cwd[4096] = "";
  if (!getcwd(cwd, sizeof cwd)) cwd[0] = '\0';
  std::fprintf(out, "program=%s\targs=%d\tcwd=%s\n", argv[0], argc - 1, cwd);
  std::fclose(out);
  return 0;
}
