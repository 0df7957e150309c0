// A lock holder that is stopped, not dead, never holds the bridge's main loop: status reads
// answer from the readable state at once, and starts, stops and provider messages wait for the
// lock on a system thread, within the bound.
#include "harness.h"

namespace blackbox {

namespace {

const std::string startRequest = R"({"runtimeConfig":{"server":"vpn.example.net"}})";

std::string statusLine(const std::string& command, const std::string& status, int code)
{
    return R"({"command":")" + command + R"(","ok":true,"result":{"enabled":true,"installed":true,"status":")" +
           status + R"(","statusCode":)" + std::to_string(code) + R"(},"stage":"load-all-preferences"})";
}

// A live provider adds its diagnostics, whose time varies: the rest is checked.
void expectLiveStatus(const RunResult& result, const std::string& command, const std::string& status)
{
    EXPECT_EQ(result.exitCode, 0) << result.out;
    EXPECT_EQ(result.err, "");
    json::Value answer = parseOneLine(result.out);
    EXPECT_EQ(answer["command"], command) << result.out;
    EXPECT_EQ(answer["ok"], true) << result.out;
    EXPECT_EQ(answer["result"]["status"], status) << result.out;
}

}  // namespace

class BusyLock : public SimulatedSystem {};

TEST_F(BusyLock, StatusAnswersAtOnceWithoutConsumingTheScript)
{
    installProfile();
    script({"2", "3"});
    {
        HeldLock held = holdLock("store", "30");
        RunResult result = bridge({"status"}, "", 20s);
        EXPECT_LT(result.elapsed, 5s);
        expectOutput(result, statusLine("status", "connecting", 2), 0);
    }
    // The busy read stepped nothing: the script starts from its first value.
    expectOutput(bridge({"status"}), statusLine("status", "connecting", 2), 0);
    expectOutput(bridge({"status"}), statusLine("status", "connected", 3), 0);
}

TEST_F(BusyLock, StopWaitsForTheLockOffTheMainLoop)
{
    installProfile();
    expectLiveStatus(bridge({"start"}, startRequest), "start", "connected");
    HeldLock held = holdLock("store", "1.5");
    RunResult result = bridge({"stop"}, "", 30s);
    EXPECT_LT(result.elapsed, 10s);
    expectLiveStatus(result, "stop", "disconnected");
    json::Value tunnel = simJson({"tunnel"});
    EXPECT_EQ(tunnel["status"], 1);
    EXPECT_EQ(tunnel["stopCalls"], 1);
    EXPECT_EQ(simJson({"provider"})["running"], false);
}

TEST_F(BusyLock, StartQueuedBehindABriefHolderConnects)
{
    installProfile();
    HeldLock held = holdLock("store", "1.5");
    RunResult result = bridge({"start"}, startRequest, 30s);
    EXPECT_LT(result.elapsed, 10s);
    expectLiveStatus(result, "start", "connected");
    json::Value tunnel = simJson({"tunnel"});
    EXPECT_EQ(tunnel["startCalls"], 1);
    EXPECT_EQ(tunnel["lastStartOptions"]["runtimeConfig"]["length"], 28);
}

// Past the bound the queued start gives up, and the bridge reports it as the start's failure.
TEST_F(BusyLock, StartBehindAStuckHolderFailsWithTheLockError)
{
    installProfile();
    RunResult result;
    {
        HeldLock held = holdLock("store", "30");
        result = bridge({"start"}, startRequest, 40s);
    }
    EXPECT_FALSE(result.timedOut);
    EXPECT_GE(result.elapsed, 10s);
    EXPECT_LT(result.elapsed, 15s);
    const std::string message =
        "VPN did not connect; system status disconnected (1); system error NEVPNErrorDomain (5); The VPN "
        "preferences could not be read or written. The VPN configuration store is locked by another process: " +
        root + "/lock stayed locked for 10 s.";
    expectOutput(result, json::write(json::Value{{"error", message}, {"ok", false}, {"stage", "load-all-preferences"}}),
                 1);
    // Nothing was recorded or launched.
    EXPECT_EQ(simJson({"tunnel"})["startCalls"], 0);
    EXPECT_EQ(simJson({"provider"})["running"], false);
}

// A fault found once the lock is free is the start's failure, as the connection's fall-back.
TEST_F(BusyLock, StartQueuedBehindABriefHolderReportsItsFault)
{
    installProfile();
    simJson({"fault", "start-tunnel", "Some.Domain", "7", "Refused."});
    HeldLock held = holdLock("store", "1.5");
    RunResult result = bridge({"start"}, startRequest, 30s);
    EXPECT_LT(result.elapsed, 10s);
    expectOutput(
        result,
        R"({"error":"VPN did not connect; system status disconnected (1); system error Some.Domain (7); Refused.","ok":false,"stage":"load-all-preferences"})",
        1);
    json::Value tunnel = simJson({"tunnel"});
    EXPECT_EQ(tunnel["startCalls"], 1);
    EXPECT_EQ(tunnel["status"], 1);
    EXPECT_EQ(simJson({"provider"})["running"], false);
}

// A refusal with no error, found once the lock is free, leaves the connection disconnected with
// no error of its own: there is nothing for the failure to name.
TEST_F(BusyLock, StartQueuedBehindABriefHolderIsRefusedWithoutAnError)
{
    installProfile();
    simJson({"fault", "start-tunnel", "refuse"});
    HeldLock held = holdLock("store", "1.5");
    RunResult result = bridge({"start"}, startRequest, 30s);
    EXPECT_LT(result.elapsed, 10s);
    expectOutput(
        result,
        R"x({"error":"VPN did not connect; system status disconnected (1)","ok":false,"stage":"load-all-preferences"})x",
        1);
    json::Value tunnel = simJson({"tunnel"});
    EXPECT_EQ(tunnel["startCalls"], 1);
    EXPECT_EQ(tunnel["status"], 1);
    EXPECT_EQ(simJson({"provider"})["running"], false);
}

// Refusals that need no state still come back from the call itself.
TEST_F(BusyLock, DisabledProfileIsRefusedAtOnce)
{
    installProfile();
    json::Value list = simJson({"profiles"});
    list[0]["enabled"] = false;
    simJson({"profiles", "set"}, json::write(list));
    HeldLock held = holdLock("store", "30");
    RunResult result = bridge({"start"}, startRequest, 30s);
    EXPECT_LT(result.elapsed, 5s);
    expectOutput(
        result,
        R"({"error":"The VPN configuration is not enabled.","errorCode":2,"errorDomain":"NEVPNErrorDomain","ok":false,"stage":"load-all-preferences"})",
        1);
}

TEST_F(BusyLock, ProviderMessageWaitsForTheLockOffTheMainLoop)
{
    installProfile();
    expectLiveStatus(bridge({"start"}, startRequest), "start", "connected");
    HeldLock held = holdLock("store", "1.5");
    RunResult result = bridge({"read-log"}, R"({"type":"tun"})", 30s);
    EXPECT_LT(result.elapsed, 10s);
    EXPECT_EQ(result.exitCode, 0) << result.out;
    json::Value answer = parseOneLine(result.out);
    EXPECT_EQ(answer["ok"], true) << result.out;
    EXPECT_TRUE(answer["result"]["log"].is_string()) << result.out;
    EXPECT_EQ(simJson({"provider"})["messages"].size(), 1u);
}

}  // namespace blackbox
