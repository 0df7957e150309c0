#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>

#include "platform/clock.h"

namespace fake {

// Virtual time for the platform: it stands still while the loop has work and jumps to the next
// timer when the loop would wait, so timers fire in order of their due time without real waits.
// Installed for the platform while the object lives.
class VirtualClock final : public platform::clock::Source {
public:
    explicit VirtualClock(double wallStart);
    ~VirtualClock();
    VirtualClock(const VirtualClock&) = delete;
    VirtualClock& operator=(const VirtualClock&) = delete;

    // Time since the clock was made.
    std::chrono::nanoseconds elapsed() const { return std::chrono::nanoseconds(elapsed_.load()); }
    void advance(std::chrono::nanoseconds by) { elapsed_ += by.count(); }

    double now() override;
    TimePoint steadyNow() override;
    void waitUntil(std::condition_variable& wake, std::unique_lock<std::mutex>& lock, TimePoint due) override;

private:
    double wallStart_;
    std::atomic<std::int64_t> elapsed_{0};
    Source& replaced_;
};

}  // namespace fake
