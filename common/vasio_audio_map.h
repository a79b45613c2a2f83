// The shared audio mapping (xq_names::kAudioMapping): 128 slots of 0x20000 bytes,
// one per client channel, direction and buffer half, of 32-bit samples
// (ASIOSTInt32LSB). No header, no counters, no lock: the buffer-half index of
// the callback message says which half each side may touch.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/win32.h"

enum : uint32_t {
  VASIO_MAP_SIZE = 0x1000000,
  VASIO_SLOT_SIZE = 0x20000,
  VASIO_SLOT_COUNT = 128,
  VASIO_SLOT_SAMPLES = VASIO_SLOT_SIZE / 4,  // 32768
  VASIO_MAX_CHANNELS = 32,                   // per direction
};

typedef struct vasio_audio_map {
  int32_t slot[VASIO_SLOT_COUNT][VASIO_SLOT_SAMPLES];
} vasio_audio_map;

static_assert(sizeof(vasio_audio_map) == VASIO_MAP_SIZE);
static_assert(sizeof(vasio_audio_map::slot[0]) == VASIO_SLOT_SIZE);

// Slot = channelNum + 64 x input + 32 x half; -1 when channelNum is not 0..31
// or half not 0 or 1. Any isInput but 0 is input.
int vasio_slot_number(int32_t channelNum, int32_t isInput, int32_t half);

// One process's view of the mapping.
struct VASIO_MAP_VIEW {
  HANDLE handle = nullptr;
  vasio_audio_map* view = nullptr;
  bool created = false;  // this open made the mapping (it did not exist before)
};

// Creates or opens the mapping and maps all of it with full access. Returns 0,
// or the Win32 error of the step that failed (an existing mapping smaller than
// 16 MiB cannot be mapped whole); on failure nothing stays open. The view is
// not cleared here: who clears it when is the caller's rule.
DWORD vasio_map_open(VASIO_MAP_VIEW* m);
void vasio_map_clear(VASIO_MAP_VIEW* m);
// Unmaps the view and closes the handle; safe on a view never opened.
void vasio_map_close(VASIO_MAP_VIEW* m);
