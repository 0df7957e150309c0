#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace platform::clock {

// Where the platform's time comes from: the wall clock for timestamps, a steady clock for the
// main loop's timers, and the loop's wait for its next timer. The system's clock serves the
// programs; a test installs one whose time it moves itself.
class Source {
public:
    using TimePoint = std::chrono::steady_clock::time_point;

    // Seconds since 1970-01-01 UTC, with fraction.
    virtual double now() = 0;
    virtual TimePoint steadyNow() = 0;
    // Called with the lock held, when the loop has nothing to do before the timer due at `due`;
    // returns at the latest once `due` has come, or earlier when `wake` is notified.
    virtual void waitUntil(std::condition_variable& wake, std::unique_lock<std::mutex>& lock, TimePoint due) = 0;

protected:
    // Not virtual, so that the system's source has no destructor to register at start-up.
    ~Source() = default;
};

// The current time in seconds since 1970-01-01 UTC, with fraction.
double now();

Source& source();
// Makes `replacement` the platform's time until the next call; returns the one it replaces.
// Only while no loop and no timer is in use.
Source& install(Source& replacement);

}  // namespace platform::clock
