// Requests that a bridge hands to the system while another process holds the state's lock: the
// system carries each out after the bridge answered, and a failure of one is recorded where the
// caller and netext-sim see it.
#include <future>

#include "harness.h"

namespace blackbox {

namespace {

const std::string startRequest = R"({"runtimeConfig":{"server":"vpn.example.net"}})";

const std::string stopped =
    R"({"command":"stop","ok":true,"result":{"enabled":true,"installed":true,"status":"disconnected","statusCode":1},"stage":"load-all-preferences"})";

}  // namespace

class TakenRequests : public SimulatedSystem {};

// With nothing running the stop changes no status, so the answer could come before the stop is
// done: it is counted all the same.
TEST_F(TakenRequests, AStopBehindABriefHolderIsCounted)
{
    installProfile();
    RunResult result;
    {
        HeldLock held = holdLock("store", "1.5");
        result = bridge({"stop"}, "", 30s);
    }
    expectOutput(result, stopped, 0);
    EXPECT_LT(result.elapsed, 10s);
    json::Value tunnel = simJson({"tunnel"});
    EXPECT_EQ(tunnel["stopCalls"], 1);
    EXPECT_EQ(tunnel["status"], 1);
}

// Sixty bridges at once: every stop that answered ok was counted, none twice.
TEST_F(TakenRequests, SixtyBridgesCountExactlyTheStopsThatSucceeded)
{
    installProfile();
    std::vector<std::future<RunResult>> runs;
    std::vector<std::string> words;
    for (int i = 0; i < 60; ++i) {
        const char* word = i % 3 == 0 ? "status" : i % 3 == 1 ? "install-profile" : "stop";
        words.push_back(word);
        runs.push_back(std::async(std::launch::async, [this, word] { return bridge({word}, "{}", 60s); }));
    }
    int stopsOk = 0;
    for (size_t i = 0; i < runs.size(); ++i) {
        RunResult result = runs[i].get();
        json::Value answer = parseOneLine(result.out);
        EXPECT_EQ(result.err, "") << words[i];
        if (words[i] == "stop" && result.exitCode == 0 && answer["ok"] == true) ++stopsOk;
    }
    EXPECT_GT(stopsOk, 0);
    EXPECT_EQ(simJson({"tunnel"})["stopCalls"], stopsOk);
}

// A fault that the readable state shows fires is the call's own error, and it is counted once
// the lock is free, before the bridge ends.
TEST_F(TakenRequests, AMessageFaultBehindABusyLockIsTheCallsError)
{
    installProfile();
    ASSERT_EQ(bridge({"start"}, startRequest).exitCode, 0);
    simJson({"fault", "send-provider-message", "Some.Domain", "7", "Refused.", "--times", "1"});
    RunResult result;
    {
        HeldLock held = holdLock("store", "1.5");
        result = bridge({"read-log"}, R"({"type":"tun"})", 30s);
    }
    expectOutput(
        result,
        R"({"error":"Refused.","errorCode":7,"errorDomain":"Some.Domain","ok":false,"stage":"load-all-preferences"})",
        1);
    EXPECT_EQ(simJson({"fault"})["faults"], json::Value::object());
    EXPECT_EQ(simJson({"provider"})["messages"], json::Value::array());
}

// A message the system took on and could not deliver, because the lock never came free, is
// recorded with the lock's error; the caller has its answer from the reply bound.
TEST_F(TakenRequests, AMessageThatCouldNotBeDeliveredIsRecordedWithItsError)
{
    installProfile();
    ASSERT_EQ(bridge({"start"}, startRequest).exitCode, 0);
    RunResult result;
    {
        HeldLock held = holdLock("store", "30");
        result = bridge({"read-log"}, R"({"type":"tun"})", 40s);
    }
    expectOutput(result,
                 R"({"error":"Packet Tunnel did not return its log","ok":false,"stage":"load-all-preferences"})", 1);
    EXPECT_LT(result.elapsed, 20s);
    json::Value provider = simJson({"provider"});
    EXPECT_EQ(provider["messages"], json::Value::array());
    EXPECT_EQ(provider["failedMessages"],
              json::Value::array(
                  {json::Value{{"message", R"({"action":"read-log","type":"tun"})"},
                               {"error",
                                {{"domain", "NEVPNErrorDomain"},
                                 {"code", 5},
                                 {"description",
                                  "The VPN preferences could not be read or written. The VPN configuration store "
                                  "is locked by another process: " +
                                      root + "/lock stayed locked for 10 s."}}}}}));
}

}  // namespace blackbox
