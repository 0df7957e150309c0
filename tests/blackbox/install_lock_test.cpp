#include <sys/wait.h>

#include <vector>

#include "harness.h"

namespace blackbox {

namespace {

// The answer line as the bridge writes it, "/" as "\/".
std::string storeLocked(const std::string& root)
{
    json::Value answer = {{"error", "The VPN preferences could not be read or written. The VPN configuration store is "
                                    "locked by another process: " +
                                        root + "/install.lock stayed locked for 10 s."},
                          {"errorCode", 5},
                          {"errorDomain", "NEVPNErrorDomain"},
                          {"ok", false},
                          {"stage", "load-all-preferences"}};
    return json::write(answer);
}

}  // namespace

class InstallLockTest : public SimulatedSystem {};

// Each install looks up the profile and saves a new one when it finds none; unserialised, several
// of them find none and each adds its own.
TEST_F(InstallLockTest, ConcurrentFirstInstallsLeaveOneProfile)
{
    constexpr int rounds = 6;
    constexpr int installers = 12;
    for (int round = 0; round < rounds; ++round) {
        simJson({"reset"});
        std::vector<pid_t> pids;
        for (int i = 0; i < installers; ++i) pids.push_back(launch(bridgePath, {"install-profile"}, environment()));
        int succeeded = 0;
        for (pid_t pid : pids) {
            int status = 0;
            ::waitpid(pid, &status, 0);
            if (WIFEXITED(status) && WEXITSTATUS(status) == 0) ++succeeded;
        }
        EXPECT_EQ(succeeded, installers) << "round " << round;
        json::Value profiles = simJson({"profiles"});
        ASSERT_EQ(profiles.size(), 1u) << "round " << round << ": " << profiles.dump();
    }
}

TEST_F(InstallLockTest, WaitIsBoundedAndLeavesTheStoreAlone)
{
    installProfile(R"({"configRevision":1})");
    const std::string before = sim({"profiles"}).out;
    // Another installer that does not let go in time.
    HeldLock held = holdLock("install", "30");
    RunResult result = bridge({"install-profile"}, R"({"configRevision":2})", 30s);
    held.release();
    expectOutput(result, storeLocked(root), 1);
    EXPECT_GE(result.elapsed, 9s);
    EXPECT_EQ(sim({"profiles"}).out, before);
    // Released, the next install goes through.
    installProfile(R"({"configRevision":2})");
    EXPECT_EQ(simJson({"profiles"})[0]["protocol"]["providerConfiguration"]["configRevision"], 2);
}

// Only installations take the lock: the other commands read and change the profile on their own.
TEST_F(InstallLockTest, OtherCommandsDoNotWaitForIt)
{
    installProfile();
    HeldLock held = holdLock("install", "30");
    RunResult result = bridge({"status"}, "", 5s);
    EXPECT_FALSE(result.timedOut);
    EXPECT_EQ(result.exitCode, 0) << result.out;
}

}  // namespace blackbox
