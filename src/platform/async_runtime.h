#pragma once

#include <chrono>
#include <condition_variable>
#include <coroutine>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <queue>
#include <utility>
#include <variant>
#include <vector>

#include "platform/clock.h"

namespace platform {

// The main event loop: work posted from any thread runs on the thread that runs the loop, one
// item at a time, timers included. Timers keep the time of the platform's clock source, so under
// a test's clock they fire in order of their due time without any real wait.
class MainLoop {
public:
    // The loop of the process, served by the main thread.
    static MainLoop& shared();

    void post(std::function<void()> work);
    void postAfter(std::chrono::nanoseconds delay, std::function<void()> work);

    // Serves the loop on the calling thread until stop() is called.
    void run();
    void stop();

private:
    struct Timer {
        clock::Source::TimePoint due;
        std::uint64_t sequence;
        std::function<void()> work;
        bool operator>(const Timer& other) const
        {
            return due != other.due ? due > other.due : sequence > other.sequence;
        }
    };

    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::function<void()>> ready_;
    std::priority_queue<Timer, std::vector<Timer>, std::greater<Timer>> timers_;
    std::uint64_t nextSequence_ = 0;
    bool stopping_ = false;
};

template <class T>
class Task;

namespace detail {

template <class T>
struct TaskResult {
    std::variant<std::monostate, T, std::exception_ptr> slot;
    void return_value(T value) { slot.template emplace<1>(std::move(value)); }
    T take()
    {
        if (auto* error = std::get_if<2>(&slot)) std::rethrow_exception(*error);
        return std::move(std::get<1>(slot));
    }
    void fail(std::exception_ptr error) { slot.template emplace<2>(std::move(error)); }
};

template <>
struct TaskResult<void> {
    std::exception_ptr error;
    void return_void() {}
    void take()
    {
        if (error) std::rethrow_exception(error);
    }
    void fail(std::exception_ptr e) { error = std::move(e); }
};

}  // namespace detail

// A lazy coroutine: it starts when awaited and resumes its awaiter when it ends. An exception
// thrown inside comes out of the co_await unchanged.
template <class T = void>
class [[nodiscard]] Task {
public:
    struct promise_type : detail::TaskResult<T> {
        std::coroutine_handle<> continuation;

        Task get_return_object() { return Task(std::coroutine_handle<promise_type>::from_promise(*this)); }
        std::suspend_always initial_suspend() noexcept { return {}; }
        auto final_suspend() noexcept
        {
            struct Final {
                bool await_ready() noexcept { return false; }
                std::coroutine_handle<> await_suspend(std::coroutine_handle<promise_type> self) noexcept
                {
                    auto next = self.promise().continuation;
                    return next ? next : std::noop_coroutine();
                }
                void await_resume() noexcept {}
            };
            return Final{};
        }
        void unhandled_exception() { this->fail(std::current_exception()); }
    };

    Task(Task&& other) noexcept : handle_(std::exchange(other.handle_, {})) {}
    Task& operator=(Task&& other) noexcept
    {
        if (this != &other) {
            if (handle_) handle_.destroy();
            handle_ = std::exchange(other.handle_, {});
        }
        return *this;
    }
    Task(const Task&) = delete;
    Task& operator=(const Task&) = delete;
    ~Task()
    {
        if (handle_) handle_.destroy();
    }

    auto operator co_await() && noexcept
    {
        struct Awaiter {
            std::coroutine_handle<promise_type> handle;
            bool await_ready() noexcept { return false; }
            std::coroutine_handle<> await_suspend(std::coroutine_handle<> awaiting) noexcept
            {
                handle.promise().continuation = awaiting;
                return handle;
            }
            T await_resume() { return handle.promise().take(); }
        };
        return Awaiter{handle_};
    }

private:
    explicit Task(std::coroutine_handle<promise_type> handle) : handle_(handle) {}
    std::coroutine_handle<promise_type> handle_;
};

// Starts the task on the shared main loop. An exception that escapes it ends the process, so the
// task must handle its own failures.
void spawn(Task<void> task);

// A one-shot hand-over of one result from a handler on any thread to the awaiting coroutine,
// which resumes on the shared main loop. Only the first delivery counts.
template <class T>
class HandOver {
public:
    HandOver() : state_(std::make_shared<State>()) {}

    // A handler that delivers into this hand-over; it may be copied and called from any thread.
    std::function<void(T)> deliverer() const
    {
        return [state = state_](T value) { deliver(*state, std::move(value)); };
    }

    void deliver(T value) const { deliver(*state_, std::move(value)); }

    bool await_ready() const
    {
        std::lock_guard lock(state_->mutex);
        return state_->value.has_value();
    }
    bool await_suspend(std::coroutine_handle<> waiter) const
    {
        std::lock_guard lock(state_->mutex);
        if (state_->value) return false;
        state_->waiter = waiter;
        return true;
    }
    T await_resume() const { return std::move(*state_->value); }

private:
    struct State {
        std::mutex mutex;
        std::optional<T> value;
        std::coroutine_handle<> waiter;
    };

    static void deliver(State& state, T value)
    {
        std::coroutine_handle<> waiter;
        {
            std::lock_guard lock(state.mutex);
            if (state.value) return;
            state.value.emplace(std::move(value));
            waiter = std::exchange(state.waiter, {});
        }
        if (waiter) MainLoop::shared().post([waiter] { waiter.resume(); });
    }

    std::shared_ptr<State> state_;
};

// Suspends the awaiting coroutine for the delay on a timer of the shared main loop.
struct Pause {
    std::chrono::nanoseconds delay;
    bool await_ready() const noexcept { return false; }
    void await_suspend(std::coroutine_handle<> waiter) const
    {
        MainLoop::shared().postAfter(delay, [waiter] { waiter.resume(); });
    }
    void await_resume() const noexcept {}
};

inline Pause pauseFor(std::chrono::nanoseconds delay) { return Pause{delay}; }

}  // namespace platform
