/*
 * Routes time queries through one pointer to a source it does not own, the system's clocks until
 * install() swaps it.
 */
#include "platform/clock.h"

#include <atomic>

namespace platform::clock {

namespace {

class SystemSource final : public Source {
public:
    constexpr SystemSource() = default;

    double now() override
    {
        using namespace std::chrono;
        return duration<double>(system_clock::now().time_since_epoch()).count();
    }
    TimePoint steadyNow() override { return std::chrono::steady_clock::now(); }
    void waitUntil(std::condition_variable& wake, std::unique_lock<std::mutex>& lock, TimePoint due) override
    {
        // This may return early or spuriously; MainLoop::run then checks its timers and ready work
        // again.
        wake.wait_until(lock, due);
    }
};

// Constant-initialised: choosing the clock costs the programs nothing at start-up.
constinit SystemSource systemSource;
constinit std::atomic<Source*> current{&systemSource};

}  // namespace

double now() { return source().now(); }

Source& source() { return *current.load(std::memory_order_relaxed); }

// Installing the returned source again restores the earlier clock.
Source& install(Source& replacement) { return *current.exchange(&replacement); }

}  // namespace platform::clock
