#include "platform/sim/host/system_thread.h"

#include <malloc.h>

#include <mutex>

namespace sim {

void limitHeapArenas()
{
    // A short-lived process gains nothing from a heap arena per handler thread, only its set-up.
    static std::once_flag once;
    std::call_once(once, [] { mallopt(M_ARENA_MAX, 1); });
}

}  // namespace sim
