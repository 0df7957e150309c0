/*
 * Checks the error text the bridge composes when a start was requested but the tunnel does not
 * come up. The text opens with the status read at the end of the wait, then takes optional pieces
 * in a fixed order: phase, provider error and stop reason from the provider's status file, and
 * last the system's disconnect error. Table cases script the statuses and plant the file and the
 * error, while later ones make a provider fail, die or impossible to launch. These inputs have to
 * be in place before the bridge runs. Whole lines are compared, so a missing, extra or reordered
 * piece fails a test.
 */
#include <filesystem>

#include "harness.h"

namespace blackbox {

namespace {

namespace fs = std::filesystem;

const std::string startRequest = R"({"runtimeConfig":{"server":"vpn.example.net"}})";
// The opening piece for a wait that ends at status 1; further pieces are joined to it with "; ".
const std::string firstPiece = "VPN did not connect; system status disconnected (1)";
// Two pieces in one: the domain with its code, then the description after another "; ".
const std::string providerExited =
    "system error NEVPNConnectionErrorDomain (12); The Packet Tunnel provider exited unexpectedly.";

// Writing through the JSON library escapes quotes and line breaks, so expected messages can be
// given as plain text. The stage is fixed because no profile here has on-demand settings that
// would need a reload.
std::string failureLine(const std::string& message)
{
    return json::write(json::Value{{"error", message}, {"ok", false}, {"stage", "load-all-preferences"}});
}

}  // namespace

class StartupFailure : public SimulatedSystem {
protected:
    // Erases the member from the stored profile instead of setting another value. It edits the
    // first profile in the list, so one must have been installed before the call.
    void removeProfileRevision()
    {
        json::Value list = simJson({"profiles"});
        list[0]["protocol"]["providerConfiguration"].erase("configRevision");
        simJson({"profiles", "set"}, json::write(list));
    }
};

namespace {
struct Account {
    const char* name;
    std::optional<std::string> file;  // the provider status file, none for no file
    // Domain, code and description, passed on as arguments to the simulator; empty means that no
    // disconnect error is set.
    std::vector<std::string> disconnectError;
    std::string expected;
    // Separates a profile that has no revision from one whose revision differs from the file's.
    bool profileWithoutRevision = false;
};

void PrintTo(const Account& value, std::ostream* out) { *out << value.name; }

}  // namespace

class StartupFailureMessage : public StartupFailure, public ::testing::WithParamInterface<Account> {};

// The profile carries revision 5; the tunnel falls back from connecting, which ends the start at once.
TEST_P(StartupFailureMessage, ComposesTheFreshAccountOfTheInstalledRevision)
{
    const Account& account = GetParam();
    installProfile(R"({"configRevision":5})");
    if (account.profileWithoutRevision) removeProfileRevision();
    if (account.file) writeStatusFile(*account.file);
    if (!account.disconnectError.empty()) {
        std::vector<std::string> call = {"tunnel", "disconnect-error"};
        call.insert(call.end(), account.disconnectError.begin(), account.disconnectError.end());
        simJson(call);
    }
    // The first 1 lets the request go out, 2 is connecting, and the next 1 is the fall back that
    // ends the wait and leaves "disconnected (1)" as the reported status.
    script({"1", "2", "1"});
    expectOutput(bridge({"start"}, startRequest), failureLine(account.expected), 1);
}

// The file counts only as a well-formed object with a fresh numeric updatedAt and the profile's
// revision; a revision missing on both sides also matches. So 9999999999 passes, while 1.5 or
// revision 4 against 5 leaves only the first piece. In an accepted file each member is judged
// alone: a phase of 42 is dropped, but the error and stop reason stay. A stop reason needs state
// "disconnected" and a whole number in the signed 64-bit range: 6.0 prints as 6, while 3.5 and
// 9223372036854775808 are dropped.
INSTANTIATE_TEST_SUITE_P(
    , StartupFailureMessage,
    ::testing::Values(
        Account{"noAccount", std::nullopt, {}, firstPiece},
        Account{
            "allPieces",
            R"({"configRevision":5,"lastError":"handshake failed","lastStopReason":3,"phase":"tunnel-setup","state":"disconnected","updatedAt":9999999999})",
            {"NEVPNConnectionErrorDomain", "12", "The VPN session failed."},
            firstPiece + "; phase tunnel-setup; provider handshake failed; stop reason 3; "
                         "system error NEVPNConnectionErrorDomain (12); The VPN session failed."},
        Account{
            "stopReasonOnlyWhenDisconnected",
            R"({"configRevision":5,"lastError":"e","lastStopReason":3,"phase":"p","state":"error","updatedAt":9999999999})",
            {},
            firstPiece + "; phase p; provider e"},
        Account{"stopReasonWithoutState",
                R"({"configRevision":5,"lastStopReason":3,"phase":"p","updatedAt":9999999999})",
                {},
                firstPiece + "; phase p"},
        Account{
            "stopReasonAsText",
            R"({"configRevision":5,"lastStopReason":"3","phase":"p","state":"disconnected","updatedAt":9999999999})",
            {},
            firstPiece + "; phase p"},
        Account{
            "stopReasonWithFraction",
            R"({"configRevision":5,"lastStopReason":3.5,"phase":"p","state":"disconnected","updatedAt":9999999999})",
            {},
            firstPiece + "; phase p"},
        // Integral members count by their value, however the provider wrote the number.
        Account{
            "numbersByValue",
            R"({"configRevision":5.0,"lastError":"e","lastStopReason":6.0,"state":"disconnected","updatedAt":9999999999})",
            {},
            firstPiece + "; provider e; stop reason 6"},
        Account{
            "numbersWithExponents",
            R"({"configRevision":50e-1,"lastStopReason":4e0,"phase":"p","state":"disconnected","updatedAt":9999999999})",
            {},
            firstPiece + "; phase p; stop reason 4"},
        Account{
            "stopReasonBeyondTheRange",
            R"({"configRevision":5,"lastStopReason":9223372036854775808,"phase":"p","state":"disconnected","updatedAt":9999999999})",
            {},
            firstPiece + "; phase p"},
        Account{
            "largestStopReason",
            R"({"configRevision":5,"lastStopReason":9223372036854775807,"state":"disconnected","updatedAt":9999999999})",
            {},
            firstPiece + "; stop reason 9223372036854775807"},
        Account{"negativeStopReason",
                R"({"configRevision":5,"lastStopReason":-2,"state":"disconnected","updatedAt":9999999999})",
                {},
                firstPiece + "; stop reason -2"},
        Account{
            "phaseNotText",
            R"({"configRevision":5,"lastError":"e","lastStopReason":0,"phase":42,"state":"disconnected","updatedAt":9999999999})",
            {},
            firstPiece + "; provider e; stop reason 0"},
        Account{"lastErrorNotText",
                R"({"configRevision":5,"lastError":{"text":"e"},"phase":"p","state":"error","updatedAt":9999999999})",
                {},
                firstPiece + "; phase p"},
        Account{"emptyTexts",
                R"({"configRevision":5,"lastError":"","phase":"","state":"error","updatedAt":9999999999})",
                {},
                firstPiece + "; phase ; provider "},
        Account{
            "textsAsTheyAre",
            R"({"configRevision":5,"lastError":"bad \"key\"; see /etc\nline two","phase":" p ","updatedAt":9999999999})",
            {},
            firstPiece + "; phase  p ; provider bad \"key\"; see /etc\nline two"},
        Account{
            "extraMembers",
            R"({"configRevision":5,"detail":"x","lastError":"e","state":"error","tunnel":{"mtu":1280},"updatedAt":9999999999})",
            {},
            firstPiece + "; provider e"},
        Account{"staleUpdatedAt",
                R"({"configRevision":5,"lastError":"old","phase":"p","state":"error","updatedAt":1.5})",
                {},
                firstPiece},
        Account{"noUpdatedAt", R"({"configRevision":5,"lastError":"e","phase":"p","state":"error"})", {}, firstPiece},
        Account{"textUpdatedAt",
                R"({"configRevision":5,"lastError":"e","phase":"p","state":"error","updatedAt":"9999999999"})",
                {},
                firstPiece},
        Account{"otherRevision",
                R"({"configRevision":4,"lastError":"e","phase":"p","state":"error","updatedAt":9999999999})",
                {},
                firstPiece},
        Account{"fractionalRevision",
                R"({"configRevision":5.5,"lastError":"e","phase":"p","state":"error","updatedAt":9999999999})",
                {},
                firstPiece},
        Account{"fileWithoutRevision",
                R"({"lastError":"e","phase":"p","state":"error","updatedAt":9999999999})",
                {},
                firstPiece},
        Account{"profileWithoutRevision",
                R"({"configRevision":5,"lastError":"e","phase":"p","state":"error","updatedAt":9999999999})",
                {},
                firstPiece,
                true},
        Account{"bothWithoutRevision",
                R"({"lastError":"e","phase":"p","state":"error","updatedAt":9999999999})",
                {},
                firstPiece + "; phase p; provider e",
                true},
        Account{"malformedFile", R"({"configRevision":5,"lastError":"e","updatedAt":9999999999)", {}, firstPiece},
        Account{"arrayFile", R"([{"configRevision":5,"lastError":"e","updatedAt":9999999999}])", {}, firstPiece},
        Account{"systemErrorAlone",
                std::nullopt,
                {"com.example.Domain", "-42", "Something broke."},
                firstPiece + "; system error com.example.Domain (-42); Something broke."},
        Account{"staleFileWithSystemError",
                R"({"configRevision":5,"lastError":"old","updatedAt":1})",
                {"NEVPNConnectionErrorDomain", "12", "Plugin failed."},
                firstPiece + "; system error NEVPNConnectionErrorDomain (12); Plugin failed."}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(StartupFailure, ClearedDisconnectErrorLeavesNoSystemPieces)
{
    installProfile();
    simJson({"tunnel", "disconnect-error", "NEVPNConnectionErrorDomain", "12", "Plugin failed."});
    // An error is set first so that "none" has something to clear; the message must then equal
    // that of a start where none was ever set.
    simJson({"tunnel", "disconnect-error", "none"});
    script({"1", "2", "1"});
    expectOutput(bridge({"start"}, startRequest), failureLine(firstPiece), 1);
}

namespace {
struct Named {
    // Used twice, as the scripted value and as the number in parentheses in the expected message.
    const char* status;
    const char* name;
};

void PrintTo(const Named& value, std::ostream* out) { *out << value.status; }

}  // namespace

class StartupFailureStatusName : public StartupFailure, public ::testing::WithParamInterface<Named> {};

// An invalid status ends the wait, which then reports the status it reads next.
TEST_P(StartupFailureStatusName, NamesTheStatusReadAtTheEnd)
{
    installProfile();
    // 1 lets the request go out, 0 ends the wait, and the third value is the one named: "4" gives
    // "system status reasserting (4)". Even 3 is reported as a failure, because the wait is
    // already over when it is read.
    script({"1", "0", GetParam().status});
    expectOutput(bridge({"start"}, startRequest),
                 failureLine(std::string("VPN did not connect; system status ") + GetParam().name + " (" +
                             GetParam().status + ")"),
                 1);
}

// 0 to 5 have names of their own. The neighbours 6 and -1 and both ends of the signed 32-bit range
// are "unknown", but the message keeps their number.
INSTANTIATE_TEST_SUITE_P(, StartupFailureStatusName,
                         ::testing::Values(Named{"0", "invalid"}, Named{"1", "disconnected"}, Named{"2", "connecting"},
                                           Named{"3", "connected"}, Named{"4", "reasserting"},
                                           Named{"5", "disconnecting"}, Named{"6", "unknown"}, Named{"7", "unknown"},
                                           Named{"-1", "unknown"}, Named{"-2147483648", "unknown"},
                                           Named{"2147483647", "unknown"}));

// The live provider fails its start: the tunnel falls back and the start ends well before the grace.
TEST_F(StartupFailure, ProviderFailStartEndsTheStartEarly)
{
    installProfile();
    // The text given here comes back as the provider piece of the message, through the account the
    // provider writes itself and not through a planted file.
    simJson({"provider", "fail-start", "tun device busy"});
    RunResult result = bridge({"start"}, startRequest);
    // Provider and system each contribute: phase and error come from the provider's account, the
    // domain, code and description from the disconnect error.
    expectOutput(result,
                 failureLine(
                     firstPiece +
                     "; phase starting; provider tun device busy; system error NEVPNConnectionErrorDomain (12); "
                     "The Packet Tunnel provider could not start the tunnel."),
                 1);
    EXPECT_LT(result.elapsed, 3s);
    // The failed provider must be gone and the status back at 1, or the second start below would
    // not begin afresh.
    EXPECT_EQ(simJson({"provider"})["running"], false);
    EXPECT_EQ(simJson({"tunnel"})["status"], 1);

    // The failure is for one start only.
    RunResult again = bridge({"start"}, startRequest);
    EXPECT_EQ(again.exitCode, 0) << again.out;
    EXPECT_EQ(parseOneLine(again.out)["result"]["status"], "connected");
}

TEST_F(StartupFailure, KilledProviderDisconnectsWithAnError)
{
    installProfile();
    RunResult started = bridge({"start"}, startRequest);
    ASSERT_EQ(started.exitCode, 0) << started.out;
    // The crash below needs a provider to kill, so the test stops here if none is running.
    ASSERT_EQ(simJson({"provider"})["running"], true);
    // The reply to the crash already shows the provider as not running, so the status can be
    // checked next without polling.
    EXPECT_EQ(simJson({"provider", "crash"})["running"], false);
    EXPECT_EQ(simJson({"tunnel"})["status"], 1);
    EXPECT_EQ(parseOneLine(bridge({"status"}).out)["result"]["status"], "disconnected");

    // The next failed start reports the disconnect error; the provider's old account is stale by then.
    script({"1", "2", "1"});
    expectOutput(bridge({"start"}, startRequest), failureLine(firstPiece + "; " + providerExited), 1);
}

namespace {
// Two ways to have nothing to launch: no activated extension at all, or an activated one without
// its program.
struct Unlaunchable {
    const char* name;
    bool installed;  // installed: the extension is activated, but its program is gone
    // The system's text, expected as the last piece of the message.
    std::string description;
};

void PrintTo(const Unlaunchable& value, std::ostream* out) { *out << value.name; }

}  // namespace

class StartupFailureUnlaunchable : public StartupFailure, public ::testing::WithParamInterface<Unlaunchable> {};

// With no provider to launch the tunnel never reaches connecting, so only the grace ends the start.
TEST_P(StartupFailureUnlaunchable, FailsAfterTheGraceWithTheSystemError)
{
    if (GetParam().installed) {
        installProfile();
        json::Value extensions = simJson({"extension"});
        // Checked with an assertion because the next line takes the first entry, and the program
        // to remove must be the only candidate.
        ASSERT_EQ(extensions["activated"].size(), 1u) << extensions;
        fs::path extension = extensions["activated"][0]["path"].get<std::string>();
        // Only the program goes; the extension stays activated. The system therefore finds the
        // extension and fails at launching it, which gives a different description from the other
        // case.
        fs::remove(extension / "Contents/MacOS/com.velmoray.network.PacketTunnel");
    } else {
        // The profile is stored directly because installProfile also leaves an extension
        // activated, as the branch above relies on. The profile is enabled and names the right
        // provider, so the lookup succeeds and the start gets as far as the launch.
        simJson(
            {"profiles", "set"},
            R"([{"enabled":true,"localizedDescription":"Velmoray Network","onDemandEnabled":false,"protocol":{"class":"NETunnelProviderProtocol","providerBundleIdentifier":"com.velmoray.network.PacketTunnel","providerConfiguration":{"appGroupID":"group.com.velmoray.network","configRevision":0,"schemaVersion":1}}}])");
    }
    // No script is set: the statuses are the simulator's own, and they must stay at 1 for the wait
    // to run its full length.
    RunResult result = bridge({"start"}, startRequest);
    expectOutput(result,
                 failureLine(firstPiece + "; system error NEVPNConnectionErrorDomain (12); " + GetParam().description),
                 1);
    // The lower limit shows that the bridge waited for a late change of status instead of taking
    // the first 1 as a failure; the upper one shows that the wait does end.
    EXPECT_GE(result.elapsed, 2500ms);
    EXPECT_LT(result.elapsed, 10s);
    json::Value tunnel = simJson({"tunnel"});
    EXPECT_EQ(tunnel["status"], 1);
    // The request was accepted and counted, and the launch failed only after it. That is why the
    // error arrives as a piece of the composed message and not as the errorCode and errorDomain
    // members of a refused start.
    EXPECT_EQ(tunnel["startCalls"], 1);
    EXPECT_EQ(simJson({"provider"})["running"], false);
}

// The first case names the missing provider in its description, the second only says that the
// launch failed, so a mix-up of the two causes would show.
INSTANTIATE_TEST_SUITE_P(
    , StartupFailureUnlaunchable,
    ::testing::Values(Unlaunchable{"noActivatedExtension", false,
                                   "No activated system extension provides com.velmoray.network.PacketTunnel."},
                      Unlaunchable{"providerProgramMissing", true,
                                   "The Packet Tunnel provider could not be launched."}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace blackbox
