/*
 * Tests how the bridge's start command waits for the tunnel and when it gives up. A test installs
 * a profile, scripts the statuses that successive reads return, may place a provider's status
 * file, and then checks the output, the exit code and sometimes the elapsed time. Connected ends
 * the wait with success; invalid, or a fall back to disconnected after progress, ends it with
 * failure. Disconnected without earlier progress is tolerated for a short grace, unless the file
 * holds a fresh error of the installed revision. The parameterised fixtures run the same steps
 * over tables of such cases.
 */
#include "harness.h"

namespace blackbox {

namespace {

const std::string startRequest = R"({"runtimeConfig":{}})";

// A failure line has an error member and no command or result. The message is inserted unescaped,
// so it must not contain quotes or backslashes.
std::string startFailureLine(const std::string& message)
{
    return R"({"error":")" + message + R"(","ok":false,"stage":"load-all-preferences"})";
}

const std::string disconnectedFailure = "VPN did not connect; system status disconnected (1)";

// A provider error written long after any start, so that it always counts as fresh.
std::string providerError(const std::string& revisionMember, const std::string& updatedAt = "9999999999")
{
    // revisionMember is either empty or brings its own trailing comma, as in "configRevision":7,
    // for example. updatedAt is pasted in raw too, so an argument with quotes makes it a JSON
    // string.
    return R"({)" + revisionMember + R"("lastError":"auth rejected","phase":"handshake","state":"error","updatedAt":)" +
           updatedAt + "}";
}

}  // namespace

// The start command reads the status once before the wait; the scripts below begin with that read.
class StatusWait : public SimulatedSystem {
protected:
    // Rewrites the stored list without the revision in its first entry, so a profile must have
    // been installed before.
    void removeProfileRevision()
    {
        json::Value list = simJson({"profiles"});
        list[0]["protocol"]["providerConfiguration"].erase("configRevision");
        simJson({"profiles", "set"}, json::write(list));
    }
};

// The wait returns at its first poll, and the report reads the status once more afterwards.
TEST_F(StatusWait, ReturnsAtTheFirstPollAndReportsAFreshRead)
{
    installProfile();
    // The command's own read takes the first 1, the first poll takes 3 and ends the wait, and the
    // report takes the last 1. The start thus succeeds while its result says disconnected.
    script({"1", "3", "1"});
    expectOutput(
        bridge({"start"}, startRequest),
        R"({"command":"start","ok":true,"result":{"enabled":true,"installed":true,"status":"disconnected","statusCode":1},"stage":"load-all-preferences"})",
        0);
}

TEST_F(StatusWait, InvalidStatusEndsTheStartAtOnce)
{
    installProfile();
    script({"1", "0"});
    RunResult result = bridge({"start"}, startRequest);
    expectOutput(result, startFailureLine("VPN did not connect; system status invalid (0)"), 1);
    // Well under the 15 seconds that a wait up to the time limit takes, so the failure cannot come
    // from running out of time.
    EXPECT_LT(result.elapsed, 10s);
}

namespace {
// One row of the table below; script includes the command's own read before the wait as its first
// value.
struct Sequence {
    const char* name;
    std::vector<std::string> script;
    bool connects;
};

// GoogleTest finds this by argument-dependent lookup and prints the name instead of the bytes of
// the struct.
void PrintTo(const Sequence& value, std::ostream* out) { *out << value.name; }

}  // namespace

class StatusWaitSequence : public StatusWait, public ::testing::WithParamInterface<Sequence> {};

// Each failing script ends in connected, so a wait that missed the early sign would succeed instead.
TEST_P(StatusWaitSequence, EndsEarlyOnlyAfterAFallBack)
{
    installProfile();
    script(GetParam().script);
    // Each script ends in 3 and the last status repeats, so the report after a successful wait
    // reads connected as well.
    std::string expected =
        GetParam().connects
            ? R"({"command":"start","ok":true,"result":{"enabled":true,"installed":true,"status":"connected","statusCode":3},"stage":"load-all-preferences"})"
            : startFailureLine(disconnectedFailure);
    expectOutput(bridge({"start"}, startRequest), expected, GetParam().connects ? 0 : 1);
}

// Progress, once seen, is remembered. In 1, 2, 5, 1, 3 the poll of 2 is progress and 5 does not
// cancel it, so the next 1 is a fall back and the 3 is never reached. In 1, 1, 1, 1, 3 no poll
// shows progress, so the wait goes on to 3. The lambda turns each name into a test name, so names
// must be unique and free of spaces and punctuation.
INSTANTIATE_TEST_SUITE_P(
    , StatusWaitSequence,
    ::testing::Values(Sequence{"connectingThenDisconnected", {"1", "2", "1", "3"}, false},
                      Sequence{"reassertingThenDisconnected", {"1", "4", "1", "3"}, false},
                      Sequence{"longConnectingThenDisconnected", {"1", "2", "2", "2", "1", "3"}, false},
                      Sequence{"progressOutlastsDisconnecting", {"1", "2", "5", "1", "3"}, false},
                      Sequence{"progressOutlastsUnknown", {"1", "4", "9", "1", "3"}, false},
                      Sequence{"disconnectedWithinGrace", {"1", "1", "1", "1", "3"}, true},
                      Sequence{"connectingThenConnected", {"1", "2", "2", "3"}, true},
                      Sequence{"reassertingThenConnected", {"1", "4", "3"}, true},
                      Sequence{"disconnectingDoesNotEnd", {"1", "5", "5", "3"}, true},
                      Sequence{"unknownDoesNotEnd", {"1", "7", "-3", "3"}, true},
                      // Connecting seen by the command before the wait is no poll of the wait.
                      Sequence{"connectingBeforeTheWait", {"2", "1", "1", "3"}, true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(StatusWait, DisconnectedWithoutProviderAccountFailsAfterTheGrace)
{
    installProfile();
    script({"1"});
    RunResult result = bridge({"start"}, startRequest);
    expectOutput(result, startFailureLine(disconnectedFailure), 1);
    // The status stays at 1. The lower bound shows that the grace was waited out, the upper one
    // that the wait did not run on to the time limit.
    EXPECT_GE(result.elapsed, 2500ms);
    EXPECT_LT(result.elapsed, 10s);
}

TEST_F(StatusWait, FreshProviderErrorOfTheInstalledRevisionFailsAtOnce)
{
    installProfile(R"({"configRevision":7})");
    writeStatusFile(providerError(R"("configRevision":7,)"));
    // The first poll takes the second 1 and must fail there because of the file. Were the error
    // ignored, the next poll would see 3 and the start would succeed.
    script({"1", "1", "3"});
    expectOutput(bridge({"start"}, startRequest),
                 startFailureLine(disconnectedFailure + "; phase handshake; provider auth rejected"), 1);
}

class StatusWaitRevisionByValue : public StatusWait, public ::testing::WithParamInterface<const char*> {};

// The revision counts by its value: any of these is revision 7, so the fresh error ends the start.
TEST_P(StatusWaitRevisionByValue, FreshProviderErrorFailsAtOnce)
{
    installProfile(R"({"configRevision":7})");
    writeStatusFile(providerError(std::string(R"("configRevision":)") + GetParam() + ","));
    script({"1", "1", "3"});
    expectOutput(bridge({"start"}, startRequest),
                 startFailureLine(disconnectedFailure + "; phase handshake; provider auth rejected"), 1);
}

// Each text has a fraction or an exponent and so is not written as an integer, yet its value is
// exactly 7: 70e-1 is 70 / 10.
INSTANTIATE_TEST_SUITE_P(, StatusWaitRevisionByValue, ::testing::Values("7.0", "7e0", "70e-1", "0.7E1", "7.000"));

// The largest revision keeps its exact value; written as a double it is 2^63, which is no revision.
TEST_F(StatusWait, LargestRevisionByValue)
{
    installProfile(R"({"configRevision":9223372036854775807})");
    writeStatusFile(providerError(R"("configRevision":9223372036854775807,)"));
    script({"1", "1", "3"});
    expectOutput(bridge({"start"}, startRequest),
                 startFailureLine(disconnectedFailure + "; phase handshake; provider auth rejected"), 1);

    writeStatusFile(providerError(R"("configRevision":9.223372036854775807e18,)"));
    // Set anew so that the second start begins at the first value again. The file's revision now
    // matches nothing, so the wait goes on to 3.
    script({"1", "1", "3"});
    RunResult result = bridge({"start"}, startRequest);
    EXPECT_EQ(result.exitCode, 0) << result.out;
    EXPECT_EQ(parseOneLine(result.out)["result"]["status"], "connected");
}

namespace {
struct ProviderAccount {
    const char* name;
    std::string file;
    // When true, the test removes the revision from the profile after installing it, leaving the
    // file nothing to match.
    bool profileWithoutRevision = false;
};

void PrintTo(const ProviderAccount& value, std::ostream* out) { *out << value.name; }

}  // namespace

class StatusWaitIgnoredAccount : public StatusWait, public ::testing::WithParamInterface<ProviderAccount> {};

// None of these ends the wait early: the next poll sees connected and the start succeeds.
TEST_P(StatusWaitIgnoredAccount, DoesNotEndTheWaitEarly)
{
    installProfile(R"({"configRevision":7})");
    if (GetParam().profileWithoutRevision) removeProfileRevision();
    writeStatusFile(GetParam().file);
    script({"1", "1", "3"});
    RunResult result = bridge({"start"}, startRequest);
    EXPECT_EQ(result.exitCode, 0) << result.out;
    EXPECT_EQ(parseOneLine(result.out)["result"]["status"], "connected");
}

// Each row breaks a condition for an early end: a matching revision, a numeric updatedAt that is
// not older than the start, the exact state "error", or a well-formed object at the top.
// bothWithoutRevision shows that two missing revisions do not count as equal.
INSTANTIATE_TEST_SUITE_P(
    , StatusWaitIgnoredAccount,
    ::testing::Values(ProviderAccount{"otherRevision", providerError(R"("configRevision":8,)")},
                      ProviderAccount{"fileWithoutRevision", providerError("")},
                      ProviderAccount{"fractionalRevision", providerError(R"("configRevision":7.5,)")},
                      ProviderAccount{"textRevision", providerError(R"("configRevision":"7",)")},
                      ProviderAccount{"profileWithoutRevision", providerError(R"("configRevision":7,)"), true},
                      ProviderAccount{"bothWithoutRevision", providerError(""), true},
                      ProviderAccount{"staleUpdatedAt", providerError(R"("configRevision":7,)", "1.5")},
                      ProviderAccount{"textUpdatedAt", providerError(R"("configRevision":7,)", R"("9999999999")")},
                      ProviderAccount{"noUpdatedAt", R"({"configRevision":7,"lastError":"x","state":"error"})"},
                      ProviderAccount{"otherState",
                                      R"({"configRevision":7,"state":"connecting","updatedAt":9999999999})"},
                      ProviderAccount{"stateCase", R"({"configRevision":7,"state":"Error","updatedAt":9999999999})"},
                      ProviderAccount{"array", R"([{"configRevision":7,"state":"error","updatedAt":9999999999}])"},
                      ProviderAccount{"malformed", R"({"configRevision":7,"state":"error","updatedAt":99)"}),
    [](const auto& info) { return std::string(info.param.name); });

// A fresh error of another revision still ends the start once the grace has passed; the message
// then leaves out the account of the other revision.
TEST_F(StatusWait, ProviderErrorOfAnotherRevisionFailsAfterTheGrace)
{
    installProfile(R"({"configRevision":7})");
    writeStatusFile(providerError(R"("configRevision":8,)"));
    script({"1"});
    RunResult result = bridge({"start"}, startRequest);
    expectOutput(result, startFailureLine(disconnectedFailure), 1);
    // The same bounds as without any provider file: the foreign error neither shortens the grace
    // nor prolongs the wait.
    EXPECT_GE(result.elapsed, 2500ms);
    EXPECT_LT(result.elapsed, 10s);
}

TEST_F(StatusWait, DisconnectingThroughoutEndsAtTheTimeLimit)
{
    installProfile();
    // After the first read each poll sees 5, which is neither connected nor a fall back to
    // disconnected, so only the time limit can end the wait.
    script({"1", "5"});
    RunResult result = bridge({"start"}, startRequest);
    expectOutput(result, startFailureLine("VPN did not connect; system status disconnecting (5)"), 1);
    EXPECT_GE(result.elapsed, 15s);
    EXPECT_LT(result.elapsed, 40s);
}

}  // namespace blackbox
