/*
 * Tests the main loop and its coroutines: handing a value over from another thread, timers,
 * exceptions and a replaceable clock. A test starts a coroutine on the shared loop, serves the
 * loop from its own thread until the coroutine has ended, and then checks the local variables it
 * filled. Those variables can be captured by reference because the test does not go on before the
 * loop has stopped.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "fake_platform/virtual_clock.h"
#include "platform/async_runtime.h"

using namespace std::chrono_literals;
using platform::HandOver;
using platform::MainLoop;
using platform::Task;

namespace {

// Runs the task on the shared loop until it ends; the loop is served by this (the test's) thread.
template <class Make>
void runOnLoop(Make make)
{
    // The lambda takes make as a parameter and captures nothing. Parameters live in the
    // coroutine's frame, while captures would die with the temporary lambda at the end of this
    // statement, with the coroutine perhaps still suspended.
    platform::spawn([](Make make) -> Task<> {
        co_await make();
        MainLoop::shared().stop();
    }(make));
    MainLoop::shared().run();
}

}  // namespace

TEST(AsyncRuntime, HandlerOnAnotherThreadResumesOnTheLoopThread)
{
    std::thread::id resumedOn;
    int received = 0;
    runOnLoop([&]() -> Task<> {
        HandOver<int> handOver;
        std::thread([deliver = handOver.deliverer()] {
            // The delay lets the coroutine reach its co_await first, so that the delivery has to
            // wake a suspended awaiter from the other thread.
            std::this_thread::sleep_for(20ms);
            deliver(42);
        }).detach();
        received = co_await handOver;
        resumedOn = std::this_thread::get_id();
    });
    EXPECT_EQ(received, 42);
    EXPECT_EQ(resumedOn, std::this_thread::get_id());
}

TEST(AsyncRuntime, HandOverDeliversExactlyOnce)
{
    std::vector<int> seen;
    runOnLoop([&]() -> Task<> {
        HandOver<int> handOver;
        std::vector<std::thread> racers;
        for (int i = 1; i <= 8; ++i) racers.emplace_back([deliver = handOver.deliverer(), i] { deliver(i); });
        // All eight deliveries are over before the await. Which one came first is open, hence the
        // range 1 to 8 below.
        for (auto& racer : racers) racer.join();
        seen.push_back(co_await handOver);
        // A later delivery neither resumes the awaiter again nor changes the result.
        handOver.deliver(99);
        co_await platform::pauseFor(10ms);
    });
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_GE(seen[0], 1);
    EXPECT_LE(seen[0], 8);
}

TEST(AsyncRuntime, DeliveryBeforeAwaitIsKept)
{
    int received = 0;
    runOnLoop([&]() -> Task<> {
        HandOver<int> handOver;
        handOver.deliver(7);
        received = co_await handOver;
    });
    EXPECT_EQ(received, 7);
}

TEST(AsyncRuntime, TimerDoesNotBlockTheLoop)
{
    std::vector<std::string> order;
    runOnLoop([&]() -> Task<> {
        MainLoop::shared().post([&] { order.push_back("posted work"); });
        // If the pause held the thread, the posted work would run after it and the order would be
        // reversed.
        co_await platform::pauseFor(50ms);
        order.push_back("after pause");
    });
    EXPECT_EQ(order, (std::vector<std::string>{"posted work", "after pause"}));
}

TEST(AsyncRuntime, ExceptionsTravelThroughAwaits)
{
    std::string caught;
    runOnLoop([&]() -> Task<> {
        auto failing = []() -> Task<int> {
            // Suspending first makes the exception start in a resumed coroutine, not in the call
            // that created it.
            co_await platform::pauseFor(1ms);
            throw std::runtime_error("from inside");
        };
        try {
            co_await failing();
        } catch (const std::runtime_error& error) {
            caught = error.what();
        }
    });
    EXPECT_EQ(caught, "from inside");
}

TEST(AsyncRuntime, TimersFireInOrderOfDueTimeUnderVirtualTime)
{
    fake::VirtualClock clock(1000.0);
    std::vector<std::pair<std::string, std::chrono::nanoseconds>> fired;
    runOnLoop([&]() -> Task<> {
        auto& loop = MainLoop::shared();
        // The delays are out of order, so posting order cannot pass for due order. The two of 10
        // ms settle the tie: the one posted first fires first.
        for (auto [name, delay] :
             {std::pair{"30 ms", 30ms}, {"10 ms, first", 10ms}, {"20 ms", 20ms}, {"10 ms, second", 10ms}})
            loop.postAfter(delay,
                           [&fired, &clock, name = std::string(name)] { fired.emplace_back(name, clock.elapsed()); });
        co_await platform::pauseFor(20s);
    });
    const std::vector<std::pair<std::string, std::chrono::nanoseconds>> expected = {{"10 ms, first", 10ms},
                                                                                    {"10 ms, second", 10ms},
                                                                                    {"20 ms", 20ms},
                                                                                    {"30 ms", 30ms}};
    EXPECT_EQ(fired, expected);
    EXPECT_EQ(clock.elapsed(), 20s);
    // The clock starts at 1000 s and the pause takes 20 s, giving exactly 1020.
    EXPECT_EQ(platform::clock::now(), 1020.0);
}

TEST(AsyncRuntime, ClockThatATestInstalledIsGoneWithIt)
{
    const double before = platform::clock::now();
    {
        fake::VirtualClock clock(5.0);
        EXPECT_EQ(platform::clock::now(), 5.0);
        clock.advance(250ms);
        // 5 s plus 250 ms is 5.25, which a double holds exactly, so plain equality works.
        EXPECT_EQ(platform::clock::now(), 5.25);
    }
    EXPECT_GE(platform::clock::now(), before);
}
