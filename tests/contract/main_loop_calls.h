#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <exception>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "platform/async_runtime.h"
#include "platform/system_error.h"

// The tests run on a thread of their own while the process's main thread serves the main loop, as
// in the bridge: every platform call is made on the main loop, and the tests watch from outside.
namespace contract {

using namespace std::chrono_literals;

// The thread that serves the main loop.
std::thread::id mainLoopThread();

// Far past what any promise allows: only a hang reaches it.
constexpr std::chrono::seconds hangBound{30};
// How long a test goes on watching for a handler that must not run, or not run again.
constexpr std::chrono::milliseconds settleTime{300};

// A call that never returned has the main loop: nothing after it could run. Ends the program.
[[noreturn]] void hung(const std::string& what);

// Runs the call on the main loop and returns what it returned.
template <class Call>
auto onMainLoop(Call call) -> decltype(call())
{
    using Result = decltype(call());
    auto done = std::make_shared<std::promise<Result>>();
    auto answer = done->get_future();
    platform::MainLoop::shared().post([done, call = std::move(call)]() mutable {
        try {
            if constexpr (std::is_void_v<Result>) {
                call();
                done->set_value();
            } else {
                done->set_value(call());
            }
        } catch (...) {
            done->set_exception(std::current_exception());
        }
    });
    if (answer.wait_for(hangBound) != std::future_status::ready) hung("a call on the main loop");
    return answer.get();
}

// Polls the condition until it holds; false when it still does not after the bound.
bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds bound = hangBound);

// Every run of one handler: what it was given, on which thread, and whether the call that took the
// handler had returned by then. Copies share the record, so a handler that comes late, or again,
// after the test has ended, still finds it.
template <class Value>
class Deliveries {
public:
    struct Delivery {
        Value value;
        std::thread::id thread;
        bool afterTheCall = false;
    };

    void deliver(Value value) const
    {
        {
            std::lock_guard guard(state_->mutex);
            state_->runs.push_back({std::move(value), std::this_thread::get_id(), state_->callReturned});
        }
        state_->changed.notify_all();
    }

    // Marked on the main loop right after the call returned.
    void callReturned() const
    {
        std::lock_guard guard(state_->mutex);
        state_->callReturned = true;
    }

    // Waits for as many runs as expected and watches a while longer for more: exactly these, each
    // outside the call that took the handler. Returns the runs.
    std::vector<Delivery> expectExactly(const std::vector<Value>& expected) const
    {
        std::vector<Delivery> runs = settle(expected.size());
        std::vector<Value> values;
        for (const auto& run : runs) {
            values.push_back(run.value);
            EXPECT_FALSE(run.thread == mainLoopThread() && !run.afterTheCall)
                << "the handler ran inside the call that took it: " << ::testing::PrintToString(run.value);
        }
        EXPECT_EQ(values, expected);
        return runs;
    }

    // The first run, once there is one; none when there is none within the bound.
    std::optional<Value> first() const
    {
        std::unique_lock guard(state_->mutex);
        if (!state_->changed.wait_for(guard, hangBound, [&] { return !state_->runs.empty(); })) return std::nullopt;
        return state_->runs.front().value;
    }

    // Waits for the count of runs, then watches a while longer for more; returns them all.
    std::vector<Delivery> settle(size_t count = 1) const
    {
        std::unique_lock guard(state_->mutex);
        if (!state_->changed.wait_for(guard, hangBound, [&] { return state_->runs.size() >= count; }))
            return state_->runs;
        state_->changed.wait_for(guard, settleTime, [&] { return state_->runs.size() > count; });
        return state_->runs;
    }

private:
    struct State {
        std::mutex mutex;
        std::condition_variable changed;
        std::vector<Delivery> runs;
        bool callReturned = false;
    };
    std::shared_ptr<State> state_ = std::make_shared<State>();
};

// Bytes as the tests compare and show them: quoted, every byte outside printable ASCII escaped.
std::string printable(const std::string& bytes);

// An error as the tests compare it: every field, so a changed one shows.
std::string describe(const std::optional<platform::SystemError>& error);

}  // namespace contract
