// netext-sim hold: another process that holds the state's lock or the install lock for a time, as
// a slow or stopped command would.
#include <future>

#include "harness.h"

namespace blackbox {

class HoldTest : public SimulatedSystem {};

TEST_F(HoldTest, SaysWhatItHoldsAndLetsGoWhenItsTimeIsUp)
{
    const struct {
        std::string lock;
        std::string seconds;
        std::string file;
        json::Value shown;
        std::chrono::milliseconds span;
    } cases[] = {
        {"store", "1.5", "lock", 1.5, 1500ms},
        {"install", "1", "install.lock", 1, 1000ms},
    };
    for (const auto& [lock, seconds, file, shown, span] : cases) {
        SCOPED_TRACE(lock);
        auto started = std::chrono::steady_clock::now();
        HeldLock held = holdLock(lock, seconds);
        EXPECT_EQ(held.said, json::Value({{"held", lock}, {"lock", root + "/" + file}, {"seconds", shown}}));
        EXPECT_TRUE(held.waitUntilReleased());
        EXPECT_GE(std::chrono::steady_clock::now() - started, span);
    }
}

// While it holds the store, every change waits for it, then goes through; reads do not wait.
TEST_F(HoldTest, ChangesWaitForTheStoreAndReadsDoNot)
{
    installProfile();
    HeldLock held = holdLock("store", "2");
    auto changed = std::async(std::launch::async, [this] { return sim({"tunnel", "script", "3"}); });
    RunResult read = bridge({"status"}, "", 5s);
    EXPECT_EQ(read.exitCode, 0) << read.out;
    EXPECT_EQ(parseOneLine(read.out)["result"]["status"], "disconnected");
    RunResult change = changed.get();
    EXPECT_EQ(change.exitCode, 0) << change.err;
    EXPECT_GE(change.elapsed, 1s);
    EXPECT_EQ(simJson({"tunnel"})["status"], 3);
}

// The control tool's own queries read as the bridge's reads do: a test that polls them while a
// bridge runs never makes that bridge find the lock busy.
TEST_F(HoldTest, TheToolsQueriesDoNotWaitForTheStore)
{
    installProfile();
    HeldLock held = holdLock("store", "5");
    for (const std::vector<std::string>& query :
         {std::vector<std::string>{"provider"}, {"tunnel"}, {"container"}, {"extension"}, {"fault"}, {"profiles"}}) {
        SCOPED_TRACE(query[0]);
        RunResult read = sim(query);
        EXPECT_EQ(read.exitCode, 0) << read.err;
        EXPECT_LT(read.elapsed, 2s);
    }
    EXPECT_EQ(simJson({"provider"})["running"], false);
    EXPECT_EQ(simJson({"tunnel"})["status"], 1);
}

// While it holds the install lock, an install waits for it; nothing else does.
TEST_F(HoldTest, AnInstallWaitsForTheInstallLock)
{
    installProfile();
    HeldLock held = holdLock("install", "2");
    RunResult status = bridge({"status"}, "", 5s);
    EXPECT_EQ(status.exitCode, 0) << status.out;
    RunResult installed = bridge({"install-profile"}, R"({"configRevision":5})", 30s);
    EXPECT_EQ(installed.exitCode, 0) << installed.out;
    EXPECT_GE(installed.elapsed, 1s);
    EXPECT_EQ(simJson({"profiles"})[0]["protocol"]["providerConfiguration"]["configRevision"], 5);
}

// Taking the lock is bounded as every other taker's wait is.
TEST_F(HoldTest, WaitsAtMostTheLocksBoundToTakeIt)
{
    HeldLock first = holdLock("store", "60");
    RunResult second = sim({"hold", "store", "1"});
    EXPECT_FALSE(second.timedOut);
    EXPECT_GE(second.elapsed, 10s);
    EXPECT_EQ(second.exitCode, 1);
    EXPECT_EQ(second.out, "");
    EXPECT_EQ(second.err, "netext-sim: The VPN configuration store is locked by another process: " + root +
                              "/lock stayed locked for 10 s.\n");
}

}  // namespace blackbox
