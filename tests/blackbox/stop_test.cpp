/*
 * Runs the bridge's stop command against the simulated VPN system and checks its line of JSON, its
 * exit code and what the simulator recorded. A test typically installs a profile, may script the
 * statuses to be reported or arm a fault, runs stop, and then queries the tunnel, provider or
 * profiles. The stage in the answer is the last preference step reached, so it also shows whether
 * on-demand settings had to be cleaned up. Tests with a live provider keep its process id, to
 * check that the process really ends.
 */
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "harness.h"

namespace blackbox {

namespace {

namespace fs = std::filesystem;

// The stage stays at load-all-preferences because this profile has no on-demand settings to switch
// off. A stop that must save first ends at reload-preferences instead.
const std::string stoppedLine =
    R"({"command":"stop","ok":true,"result":{"enabled":true,"installed":true,"status":"disconnected","statusCode":1},"stage":"load-all-preferences"})";

// The status is pasted in as text, so timeoutLine("5") expects "got 5". The stage differs from the
// default only when an on-demand update was tried before the wait.
std::string timeoutLine(const std::string& got, const std::string& stage = "load-all-preferences")
{
    return R"({"error":"Timed out waiting for VPN status 1; got )" + got + R"(","ok":false,"stage":")" + stage +
           R"("})";
}

// Gone, or a zombie that nobody has reaped yet.
bool processGone(long pid)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    // A process that has been reaped has no stat entry, so failing to open it means the process is
    // gone.
    if (!in) return true;
    std::ostringstream stat;
    stat << in.rdbuf();
    std::string text = stat.str();
    // The command name stands in parentheses and may itself contain spaces or parentheses, so the
    // search runs from the end. In "42 (a) b) S 1" the last one follows b, and the state letter S
    // is two characters further on.
    auto close = text.rfind(')');
    // The length is tested before the index, so an empty or cut-off text counts as gone and is
    // never read past its end.
    return close == std::string::npos || close + 2 >= text.size() || text[close + 2] == 'Z' || text[close + 2] == 'X';
}

bool waitUntilGone(long pid)
{
    // A hundred attempts 30 ms apart give the process about three seconds to go.
    for (int attempt = 0; attempt < 100; ++attempt) {
        if (processGone(pid)) return true;
        std::this_thread::sleep_for(30ms);
    }
    return false;
}

}  // namespace

class StopCommand : public SimulatedSystem {
protected:
    // Starts the live provider and returns its process id.
    long startLive()
    {
        RunResult started = bridge({"start"}, R"({"runtimeConfig":{"server":"vpn.example.net"}})");
        // These checks are not fatal, because GoogleTest's ASSERT macros cannot be used in a
        // function that returns a value.
        EXPECT_EQ(started.exitCode, 0) << started.out;
        json::Value provider = simJson({"provider"});
        EXPECT_EQ(provider["running"], true) << provider;
        // Without a numeric pid the result is -1. There is no /proc/-1, so processGone would call
        // it gone.
        return provider["pid"].is_number() ? provider["pid"].get<long>() : -1;
    }
};

TEST_F(StopCommand, WithoutProfileReportsDisconnected)
{
    // The payload is not read, but it must still be JSON.
    for (const char* request : {"", R"({"runtimeConfig":5})"})
        expectOutput(
            bridge({"stop"}, request),
            R"({"command":"stop","ok":true,"result":{"enabled":false,"installed":false,"status":"disconnected","statusCode":1},"stage":"load-all-preferences"})",
            0);
}

TEST_F(StopCommand, AlreadyDisconnectedTunnelIsStillStopped)
{
    installProfile();
    expectOutput(bridge({"stop"}), stoppedLine, 0);
    // The status was 1 before the command ran, so only stopCalls shows that the stop was still
    // passed on.
    expectOutput(sim({"tunnel"}), R"({"lastStartOptions":null,"startCalls":0,"status":1,"stopCalls":1})", 0);
}

TEST_F(StopCommand, InvalidStatusFailsAtTheFirstPoll)
{
    installProfile();
    // Status 0 ends the wait at once, while 3 and 5 are waited on. The 10 s limit below tells this
    // from a full wait, which takes at least 15 s.
    script({"0"});
    RunResult result = bridge({"stop"});
    expectOutput(result, timeoutLine("0"), 1);
    EXPECT_LT(result.elapsed, 10s);
    EXPECT_EQ(simJson({"tunnel"})["stopCalls"], 1);
}

TEST_F(StopCommand, WaitsThroughDisconnecting)
{
    installProfile();
    // Both 5s must be waited through before the 1 counts as success.
    script({"5", "5", "1"});
    expectOutput(bridge({"stop"}), stoppedLine, 0);
}

TEST_F(StopCommand, OnDemandIsSwitchedOffBeforeTheStop)
{
    installProfile();
    enableLegacyOnDemand();
    expectOutput(
        bridge({"stop"}),
        R"({"command":"stop","ok":true,"result":{"enabled":true,"installed":true,"status":"disconnected","statusCode":1},"stage":"reload-preferences"})",
        0);
    // The rules must be emptied in the store as well, not just the flag cleared.
    json::Value stored = simJson({"profiles"})[0];
    EXPECT_EQ(stored["onDemandEnabled"], false);
    EXPECT_EQ(stored["onDemandRules"], json::Value::array());
}

TEST_F(StopCommand, LookupFailureStopsNothing)
{
    installProfile();
    simJson({"fault", "load-all-preferences", "NEVPNErrorDomain", "5", "Preferences are busy."});
    expectOutput(
        bridge({"stop"}),
        R"({"error":"Preferences are busy.","errorCode":5,"errorDomain":"NEVPNErrorDomain","ok":false,"stage":"load-all-preferences"})",
        1);
    // The fault hits the first stage, before the stop is requested.
    EXPECT_EQ(simJson({"tunnel"})["stopCalls"], 0);
}

namespace {
// One preference operation that fails during the on-demand clean-up, and what the store holds
// afterwards.
struct DeferredFault {
    const char* operation;
    // A failed save leaves on-demand enabled in the store. A failed reload comes after the save,
    // so the store already has it off.
    bool onDemandStoredOff;
};

// GoogleTest finds this by argument-dependent lookup and prints the operation's name instead of
// the struct's raw bytes.
void PrintTo(const DeferredFault& value, std::ostream* out) { *out << value.operation; }

}  // namespace

class StopCommandDeferredFault : public StopCommand, public ::testing::WithParamInterface<DeferredFault> {};

// A failed on-demand update is reported only after the running tunnel has been stopped.
TEST_P(StopCommandDeferredFault, StopsTheTunnelThenReportsTheFault)
{
    installProfile();
    long pid = startLive();
    // On-demand is enabled only once the tunnel is up, so that the clean-up which meets the fault
    // belongs to the stop.
    enableLegacyOnDemand();
    simJson({"fault", GetParam().operation, "NEVPNErrorDomain", "-42", "Disk full."});
    expectOutput(bridge({"stop"}),
                 std::string(
                     R"({"error":"Disk full.","errorCode":-42,"errorDomain":"NEVPNErrorDomain","ok":false,"stage":")") +
                     GetParam().operation + R"("})",
                 1);
    json::Value tunnel = simJson({"tunnel"});
    EXPECT_EQ(tunnel["status"], 1);
    EXPECT_EQ(tunnel["stopCalls"], 1);
    EXPECT_EQ(simJson({"provider"})["running"], false);
    EXPECT_TRUE(waitUntilGone(pid));
    EXPECT_EQ(simJson({"profiles"})[0]["onDemandEnabled"], !GetParam().onDemandStoredOff);
}

INSTANTIATE_TEST_SUITE_P(, StopCommandDeferredFault,
                         ::testing::Values(DeferredFault{"save-preferences", false},
                                           DeferredFault{"reload-preferences", true}),
                         [](const auto& info) {
                             // Test names may not contain hyphens, so "save-preferences" becomes
                             // "savepreferences".
                             std::string name = info.param.operation;
                             std::erase(name, '-');
                             return name;
                         });

TEST_F(StopCommand, WaitFailureWinsOverTheDeferredFault)
{
    installProfile();
    enableLegacyOnDemand();
    // Two things go wrong here: the save fails, and then the wait ends on status 0. The answer
    // carries the wait's error, but its stage is still that of the failed save.
    simJson({"fault", "save-preferences", "NEVPNErrorDomain", "-42", "Disk full."});
    script({"0"});
    expectOutput(bridge({"stop"}), timeoutLine("0", "save-preferences"), 1);
    EXPECT_EQ(simJson({"tunnel"})["stopCalls"], 1);
}

TEST_F(StopCommand, LiveStopEndsTheProvider)
{
    // The unusual revision is looked for again in the diagnostics below, which shows that they
    // come from this profile's provider.
    installProfile(R"({"configRevision":3})");
    long pid = startLive();
    RunResult stopped = bridge({"stop"});
    EXPECT_EQ(stopped.exitCode, 0) << stopped.out;
    EXPECT_EQ(stopped.err, "");
    json::Value output = parseOneLine(stopped.out);
    EXPECT_EQ(output["stage"], "load-all-preferences");
    json::Value result = output["result"];
    EXPECT_EQ(result["status"], "disconnected");
    EXPECT_EQ(result["statusCode"], 1);
    EXPECT_EQ(result["diagnostics"]["state"], "disconnected") << result;
    EXPECT_EQ(result["diagnostics"]["lastStopReason"], 1) << result;
    EXPECT_EQ(result["diagnostics"]["configRevision"], 3) << result;

    EXPECT_EQ(simJson({"provider"})["running"], false);
    EXPECT_TRUE(waitUntilGone(pid));
    json::Value tunnel = simJson({"tunnel"});
    EXPECT_EQ(tunnel["status"], 1);
    EXPECT_EQ(tunnel["stopCalls"], 1);

    // The tunnel starts again, with a new provider.
    long again = startLive();
    EXPECT_NE(again, pid);
}

TEST_F(StopCommand, ResetLeavesNoProviderRunning)
{
    installProfile();
    long pid = startLive();
    // Without a real pid the wait below would succeed without proving anything.
    ASSERT_GT(pid, 0);
    simJson({"reset"});
    EXPECT_TRUE(waitUntilGone(pid));
    // Nothing but the lock file and the root's marker is left.
    std::vector<std::string> left;
    for (const auto& entry : fs::directory_iterator(root)) left.push_back(entry.path().filename());
    // Directory iteration has no fixed order, so the names are sorted before they are compared.
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, (std::vector<std::string>{".netext-sim", "lock"}));
    EXPECT_EQ(simJson({"provider"})["running"], false);
}

TEST_F(StopCommand, TimesOutWhileTheTunnelStaysConnected)
{
    installProfile();
    script({"3"});
    RunResult result = bridge({"stop"});
    expectOutput(result, timeoutLine("3"), 1);
    // The lower bound proves that the bridge kept waiting and did not give up early. The upper one
    // is loose, to allow for a slow machine.
    EXPECT_GE(result.elapsed, 15s);
    EXPECT_LT(result.elapsed, 40s);
}

TEST_F(StopCommand, TimesOutWhileStillDisconnecting)
{
    installProfile();
    // A tunnel that never leaves 5 runs into the same limit as one that stays connected.
    script({"5"});
    expectOutput(bridge({"stop"}), timeoutLine("5"), 1);
}

}  // namespace blackbox
