// Helper commands for the multi-process tests of named file mappings.
#include <cstdint>
#include <cstdio>
#include <string>

#include "tests/helpers/child_main.h"

namespace {

constexpr DWORD kPatience = 60000;

int report(int code, const char* what) {
  std::fprintf(stderr, "xqtest-child: %s (error %lu)\n", what, static_cast<unsigned long>(GetLastError()));
  return code;
}

uint64_t number(const std::u16string& s) {
  uint64_t v = 0;
  for (char16_t c : s) {
    if (c < u'0' || c > u'9') return 0;
    v = v * 10 + static_cast<uint64_t>(c - u'0');
  }
  return v;
}

// The same pattern as the tests write: every 32-bit word differs from its neighbours.
uint32_t pattern_word(uint64_t index, uint32_t seed) {
  return static_cast<uint32_t>(index * 2654435761u) ^ seed ^ static_cast<uint32_t>(index >> 20);
}

bool pattern_holds(const void* view, uint64_t size, uint32_t seed) {
  const uint32_t* w = static_cast<const uint32_t*>(view);
  for (uint64_t i = 0; i < size / 4; ++i)
    if (w[i] != pattern_word(i, seed)) return false;
  return true;
}

void write_pattern(void* view, uint64_t size, uint32_t seed) {
  uint32_t* w = static_cast<uint32_t*>(view);
  for (uint64_t i = 0; i < size / 4; ++i) w[i] = pattern_word(i, seed);
}

bool set_named(const std::u16string& name) {
  HANDLE e = OpenEventW(EVENT_MODIFY_STATE, FALSE, name.c_str());
  if (!e) return false;
  BOOL ok = SetEvent(e);
  CloseHandle(e);
  return ok != FALSE;
}

}  // namespace

// map_rewrite NAME SIZE SEED NEWSEED READY GO: opens the mapping and maps
// it, sets READY, and once GO is set checks the SEED pattern over SIZE bytes
// and writes the NEWSEED one.
XQT_CHILD_COMMAND(map_rewrite) {
  if (args.size() != 6) return 2;
  const uint64_t size = number(args[1]);
  HANDLE m = OpenFileMappingW(FILE_MAP_ALL_ACCESS, FALSE, args[0].c_str());
  if (!m) return report(10, "open the mapping");
  void* view = MapViewOfFile(m, FILE_MAP_WRITE, 0, 0, static_cast<SIZE_T>(size));
  CloseHandle(m);
  if (!view) return report(11, "map the mapping");
  HANDLE go = OpenEventW(SYNCHRONIZE, FALSE, args[5].c_str());
  if (!go) return report(12, "open go");
  if (!set_named(args[4])) return report(13, "set ready");
  DWORD r = WaitForSingleObject(go, kPatience);
  CloseHandle(go);
  if (r != WAIT_OBJECT_0) return report(14, "go never came");
  if (!pattern_holds(view, size, static_cast<uint32_t>(number(args[2])))) return report(15, "pattern differs");
  write_pattern(view, size, static_cast<uint32_t>(number(args[3])));
  UnmapViewOfFile(view);
  return 0;
}

// map_hold NAME SIZE SEED HELD GO: makes a new mapping, writes the SEED
// pattern into it, sets HELD, and ends when GO is set.
XQT_CHILD_COMMAND(map_hold) {
  if (args.size() != 5) return 2;
  const uint64_t size = number(args[1]);
  HANDLE m = CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, static_cast<DWORD>(size >> 32),
                                static_cast<DWORD>(size), args[0].c_str());
  if (!m || GetLastError() == ERROR_ALREADY_EXISTS) return report(10, "create a new mapping");
  void* view = MapViewOfFile(m, FILE_MAP_WRITE, 0, 0, 0);
  if (!view) return report(11, "map the mapping");
  write_pattern(view, size, static_cast<uint32_t>(number(args[2])));
  HANDLE go = OpenEventW(SYNCHRONIZE, FALSE, args[4].c_str());
  if (!go) return report(12, "open go");
  if (!set_named(args[3])) return report(13, "set held");
  DWORD r = WaitForSingleObject(go, kPatience);
  CloseHandle(go);
  UnmapViewOfFile(view);
  CloseHandle(m);
  return r == WAIT_OBJECT_0 ? 0 : report(14, "go never came");
}
