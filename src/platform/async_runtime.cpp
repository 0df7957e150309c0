/*
 * Serves posted work and timers under one mutex, on the thread that called run(). post, postAfter
 * and stop change the shared state and wake the loop, which then checks it afresh. spawn starts a
 * task there through a coroutine that frees its own frame.
 */
#include "platform/async_runtime.h"

namespace platform {

MainLoop& MainLoop::shared()
{
    static MainLoop loop;
    return loop;
}

// Each wake-up is given under the lock: once the loop has taken the work, the thread that posted
// it no longer touches the loop, which may then be gone with the process.
void MainLoop::post(std::function<void()> work)
{
    std::lock_guard lock(mutex_);
    ready_.push_back(std::move(work));
    wake_.notify_one();
}

void MainLoop::postAfter(std::chrono::nanoseconds delay, std::function<void()> work)
{
    std::lock_guard lock(mutex_);
    // Timers due at the same instant run in the order they were added.
    timers_.push(Timer{clock::source().steadyNow() + delay, nextSequence_++, std::move(work)});
    wake_.notify_one();
}

void MainLoop::run()
{
    std::unique_lock lock(mutex_);
    stopping_ = false;
    while (!stopping_) {
        std::function<void()> work;
        if (!timers_.empty() && timers_.top().due <= clock::source().steadyNow()) {
            // top() is const; moving out only the work leaves the due time and sequence that pop()
            // orders by.
            work = std::move(const_cast<Timer&>(timers_.top()).work);
            timers_.pop();
        } else if (!ready_.empty()) {
            work = std::move(ready_.front());
            ready_.pop_front();
        } else if (!timers_.empty()) {
            clock::source().waitUntil(wake_, lock, timers_.top().due);
            continue;
        } else {
            wake_.wait(lock);
            continue;
        }
        // The work may itself post or stop, which would deadlock if the mutex were still held.
        lock.unlock();
        work();
        lock.lock();
    }
}

void MainLoop::stop()
{
    std::lock_guard lock(mutex_);
    stopping_ = true;
    wake_.notify_one();
}

namespace {

struct Detached {
    struct promise_type {
        Detached get_return_object() { return {}; }
        std::suspend_never initial_suspend() noexcept { return {}; }
        std::suspend_never final_suspend() noexcept { return {}; }
        void return_void() {}
        void unhandled_exception() { std::terminate(); }
    };
};

// The coroutine's frame holds the shared pointer, so the task lives until it has ended.
Detached runDetached(std::shared_ptr<Task<void>> task) { co_await std::move(*task); }

}  // namespace

void spawn(Task<void> task)
{
    // std::function needs a copyable callable, and a Task can only be moved.
    auto shared = std::make_shared<Task<void>>(std::move(task));
    MainLoop::shared().post([shared] { runDetached(shared); });
}

}  // namespace platform
