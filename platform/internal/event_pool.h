// States of unnamed events in one block of shared memory, so that a device
// stand-in that the process hands an event to can set it directly, as a
// driver sets a caller's event, without a message to the I/O engine.
#pragma once

#include <cstdint>

#include "platform/internal/object.h"

namespace xq::k::event_pool {

// A zeroed state in the block; null when the block is full or cannot be made.
SyncState* take();
// Gives a state back. One that was lent is never used again: the stand-in may
// still set it after the event is gone.
void give_back(SyncState* state);
// Marks a state of the block lent; its offset in the block and the block's
// descriptor (owned by the pool). False for a state outside the block.
bool lend(SyncState* state, uint32_t* offset, int* fd);

}  // namespace xq::k::event_pool
