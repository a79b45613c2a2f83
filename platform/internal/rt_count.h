// The critical-section entry points of the layer count their own acquisitions
// (rt_check.h keeps them apart from other locks).
#pragma once

#include <pthread.h>

namespace xq::k {

int counted_cs_lock(pthread_mutex_t* m);
int counted_cs_trylock(pthread_mutex_t* m);

}  // namespace xq::k
