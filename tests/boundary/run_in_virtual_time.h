#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "bridge/bridge_error.h"
#include "fake_platform/virtual_clock.h"
#include "platform/async_runtime.h"
#include "platform/system_error.h"

// How a bridge operation ended, and when in virtual time.
template <class T>
struct Ended {
    std::optional<T> value;
    std::optional<std::string> failure;
    std::chrono::nanoseconds at{};
};

// Runs the operation to its end on the main loop, served by the test's thread.
template <class T>
Ended<T> runInVirtualTime(fake::VirtualClock& clock, platform::Task<T> operation)
{
    Ended<T> ended;
    platform::spawn([](platform::Task<T> operation, Ended<T>& ended, fake::VirtualClock& clock) -> platform::Task<> {
        try {
            ended.value = co_await std::move(operation);
        } catch (const BridgeError& error) {
            ended.failure = error.message;
        } catch (const platform::SystemError& error) {
            ended.failure = error.domain + " " + std::to_string(error.code) + " " + error.description;
        } catch (...) {
            ended.failure = "unexpected exception";
        }
        ended.at = clock.elapsed();
        // Timers the operation left behind fire now, in virtual time, and not in the next test.
        co_await platform::pauseFor(std::chrono::hours(1));
        platform::MainLoop::shared().stop();
    }(std::move(operation), ended, clock));
    platform::MainLoop::shared().run();
    return ended;
}
