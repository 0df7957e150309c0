/*
 * Keeps virtual time as one atomic nanosecond count, from which both the wall and the steady clock
 * are derived.
 */
#include "fake_platform/virtual_clock.h"

namespace fake {

VirtualClock::VirtualClock(double wallStart) : wallStart_(wallStart), replaced_(platform::clock::install(*this)) {}

VirtualClock::~VirtualClock() { platform::clock::install(replaced_); }

double VirtualClock::now() { return wallStart_ + std::chrono::duration<double>(elapsed()).count(); }

VirtualClock::TimePoint VirtualClock::steadyNow() { return TimePoint(elapsed()); }

void VirtualClock::waitUntil(std::condition_variable&, std::unique_lock<std::mutex>&, TimePoint due)
{
    std::int64_t target = std::chrono::duration_cast<std::chrono::nanoseconds>(due.time_since_epoch()).count();
    std::int64_t seen = elapsed_.load();
    // Never moves time back: with 8 ns elapsed, a due time of 5 changes nothing. A failed exchange
    // reloads seen.
    while (seen < target && !elapsed_.compare_exchange_weak(seen, target)) {
    }
}

}  // namespace fake
