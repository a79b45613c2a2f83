#include "common/vasio_audio_map.h"

#include <cstring>

#include "common/xq_names.h"

int vasio_slot_number(int32_t channelNum, int32_t isInput, int32_t half) {
  if (channelNum < 0 || channelNum >= static_cast<int32_t>(VASIO_MAX_CHANNELS) || (half != 0 && half != 1)) return -1;
  return channelNum + (isInput != 0 ? 64 : 0) + 32 * half;
}

DWORD vasio_map_open(VASIO_MAP_VIEW* m) {
  *m = VASIO_MAP_VIEW{};
  HANDLE h = CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, VASIO_MAP_SIZE,
                                xq_names::kAudioMapping);
  if (!h) return GetLastError();
  const bool created = GetLastError() != ERROR_ALREADY_EXISTS;
  void* view = MapViewOfFile(h, FILE_MAP_ALL_ACCESS, 0, 0, VASIO_MAP_SIZE);
  if (!view) {
    const DWORD e = GetLastError();
    CloseHandle(h);
    return e ? e : ERROR_NOT_ENOUGH_MEMORY;
  }
  m->handle = h;
  m->view = static_cast<vasio_audio_map*>(view);
  m->created = created;
  return 0;
}

void vasio_map_clear(VASIO_MAP_VIEW* m) {
  if (m->view) std::memset(m->view, 0, VASIO_MAP_SIZE);
}

void vasio_map_close(VASIO_MAP_VIEW* m) {
  if (m->view) UnmapViewOfFile(m->view);
  if (m->handle) CloseHandle(m->handle);
  *m = VASIO_MAP_VIEW{};
}
