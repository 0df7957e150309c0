/*
 * Runs the bridge against a simulated store of saved VPN configurations and checks which entry it
 * takes as the app's and how it clears that entry's on-demand settings. A test builds entries,
 * puts them in the store, runs a command and compares its JSON line and exit code, then looks at
 * the store again. The store outlives a single bridge run, so a second run in the same test sees
 * what the first one saved. The "stage" in the output tells how far a command got: a status that
 * had nothing to clear ends at load-all-preferences, one that saved a cleanup ends at
 * reload-preferences. Injected faults make a chosen stage fail, which shows the order of the steps
 * and which of them were reached.
 */
#include <filesystem>
#include <fstream>

#include "harness.h"

namespace blackbox {

namespace {

// The match is exact: the lookup test below has near misses in letter case, a trailing space and a
// shorter identifier, and none of them count.
const char* packetTunnel = "com.velmoray.network.PacketTunnel";

// A saved configuration in the stored form, with every member present so that a save by the
// bridge writes back the same members.
json::Value configuration(const std::string& identifier, const std::string& className = "NETunnelProviderProtocol",
                          const std::optional<std::string>& bundle = std::string(packetTunnel))
{
    // The class and the bundle identifier are what the lookup tests vary; the other members are
    // the same in each entry.
    json::Value protocol = {{"class", className},
                            {"serverAddress", "vpn.example.net"},
                            {"providerConfiguration",
                             {{"appGroupID", "group.com.velmoray.network"},
                              {"configRevision", 7},
                              {"schemaVersion", 1}}}};
    // With no value the member is left out altogether, which is a different case from an empty
    // string. The lookup test covers both.
    if (bundle) protocol["providerBundleIdentifier"] = *bundle;
    // As returned, the entry is enabled, has on-demand off and has no rules member, so it needs no
    // cleanup until withOnDemand() changes it.
    return {{"identifier", identifier},
            {"localizedDescription", "Profile " + identifier},
            {"enabled", true},
            {"onDemandEnabled", false},
            {"protocol", protocol}};
}

// Works on its own copy, so the caller's entry stays as it was. Rules without a value remove the
// member, while an empty array is stored as an empty array; the tests rely on the two staying
// distinct.
json::Value withOnDemand(json::Value entry, bool enabled, std::optional<json::Value> rules)
{
    entry["onDemandEnabled"] = enabled;
    if (rules)
        entry["onDemandRules"] = *rules;
    else
        entry.erase("onDemandRules");
    return entry;
}

// The form the bridge's cleanup leaves behind. An entry with on-demand on and one connect rule
// becomes onDemandEnabled false with onDemandRules [], and its other members keep their values.
json::Value cleaned(json::Value entry) { return withOnDemand(std::move(entry), false, json::Value::array()); }

const json::Value connectRule = {{"action", "connect"}, {"interfaceTypeMatch", "any"}};

// The status answer for an installed, disconnected profile. Just the enabled flag and the stage
// vary between the tests.
std::string statusLine(bool enabled, const std::string& stage)
{
    return std::string(R"({"command":"status","ok":true,"result":{"enabled":)") + (enabled ? "true" : "false") +
           R"(,"installed":true,"status":"disconnected","statusCode":1},"stage":")" + stage + R"("})";
}

// The status and its code are the same as for an installed but disconnected profile, so
// "installed" is the member that tells the two apart.
const std::string notInstalled =
    R"({"command":"status","ok":true,"result":{"enabled":false,"installed":false,"status":"disconnected","statusCode":1},"stage":"load-all-preferences"})";

}  // namespace

class ManagerLookupTest : public SimulatedSystem {
protected:
    void store(const json::Value& list) { simJson({"profiles", "set"}, json::write(list)); }
    // Gives the parsed list, for comparing what is stored whatever its layout in the file.
    json::Value stored() { return simJson({"profiles"}); }
    // Gives the raw file, which is stricter than stored(): a save that changed just the spacing or
    // the order of members would show here. A file that cannot be opened reads as an empty string.
    std::string storeBytes() const
    {
        std::ifstream file(root + "/preferences.json", std::ios::binary);
        return std::string((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    }
    // The fault set as netext-sim reports it, without changing it.
    json::Value faults() { return simJson({"fault", "clear", "send-provider-message"})["faults"]; }
};

TEST_F(ManagerLookupTest, NoSavedConfigurationsStoresNothing)
{
    expectOutput(bridge({"status"}), notInstalled, 0);
    // Asking for the status must not create the store. The second half of the test repeats the
    // question with a file that holds an empty list and expects the same answer.
    EXPECT_FALSE(std::filesystem::exists(root + "/preferences.json"));
    store(json::Value::array());
    expectOutput(bridge({"status"}), notInstalled, 0);
    EXPECT_EQ(stored(), json::Value::array());
}

TEST_F(ManagerLookupTest, ConfigurationsThatAreNotTheAppsAreSkippedAndLeftAlone)
{
    // Has no protocol member at all, so the lookup must cope with its absence as well as with a
    // wrong class or identifier.
    json::Value bare = {{"identifier", "bare"},
                        {"localizedDescription", "No protocol"},
                        {"enabled", true},
                        {"onDemandEnabled", true}};
    // Each entry has on-demand switched on, so one wrongly taken as the app's would be cleaned and
    // the stored bytes would change. The first two carry the right bundle identifier and fail on
    // the class alone; the ones after them, up to "bare", have the right class and fail on the
    // identifier.
    json::Value list = json::Value::array({
        withOnDemand(configuration("ikev2", "NEVPNProtocolIKEv2"), true, json::Value::array({connectRule})),
        withOnDemand(configuration("ipsec", "NEVPNProtocolIPSec"), true, std::nullopt),
        withOnDemand(configuration("other", "NETunnelProviderProtocol", std::string("com.example.vpn.PacketTunnel")),
                     true, json::Value::array({connectRule})),
        withOnDemand(configuration("no-bundle", "NETunnelProviderProtocol", std::nullopt), true, std::nullopt),
        withOnDemand(configuration("case", "NETunnelProviderProtocol",
                                   std::string("com.velmoray.network.packettunnel")),
                     true, std::nullopt),
        withOnDemand(configuration("space", "NETunnelProviderProtocol", std::string(packetTunnel) + " "), true,
                     std::nullopt),
        withOnDemand(configuration("app", "NETunnelProviderProtocol", std::string("com.velmoray.network")), true,
                     std::nullopt),
        withOnDemand(configuration("empty", "NETunnelProviderProtocol", std::string()), true, std::nullopt),
        bare,
    });
    store(list);
    std::string before = storeBytes();
    expectOutput(bridge({"status"}), notInstalled, 0);
    EXPECT_EQ(storeBytes(), before);
    EXPECT_EQ(stored(), list);
    // No manager means no profile for the commands that need one.
    expectOutput(
        bridge({"read-log"}, R"({"type":"tun"})"),
        R"({"error":"Velmoray Network VPN profile is not installed","ok":false,"stage":"load-all-preferences"})", 1);
    // The refused read-log must leave the store as untouched as the status did.
    EXPECT_EQ(storeBytes(), before);
}

TEST_F(ManagerLookupTest, FirstMatchIsUsedAndCleanedTheSecondIsLeftUnchanged)
{
    // Both matching entries need cleanup and differ in their enabled flag, so the output shows
    // which was reported and the store shows which was changed.
    json::Value first = withOnDemand(configuration("first"), true, json::Value::array({connectRule}));
    first["enabled"] = false;
    json::Value second = withOnDemand(configuration("second"), true, json::Value::array({connectRule, connectRule}));
    // Two entries that do not match come first, so the first match is at index 2 and taking the
    // head of the list would fail.
    json::Value list = json::Value::array({
        withOnDemand(configuration("ikev2", "NEVPNProtocolIKEv2"), true, std::nullopt),
        configuration("no-bundle", "NETunnelProviderProtocol", std::nullopt),
        first,
        second,
    });
    store(list);
    // The report is the first match's: it is not enabled, the second is.
    expectOutput(bridge({"status"}), statusLine(false, "reload-preferences"), 0);
    json::Value expected = list;
    expected[2] = cleaned(first);
    EXPECT_EQ(stored(), expected);
    // Once clean, nothing more is stored.
    std::string before = storeBytes();
    // The stage is now load-all-preferences because the first match is clean. The second match
    // still has its rules, and that alone does not cause another save.
    expectOutput(bridge({"status"}), statusLine(false, "load-all-preferences"), 0);
    EXPECT_EQ(storeBytes(), before);
}

// One combination of on-demand flag and rules. Rules without a value mean that the member is
// absent, and "clears" tells whether status is expected to save a cleaned entry.
struct OnDemandCase {
    const char* name;
    bool enabled;
    std::optional<json::Value> rules;
    bool clears;
};

class OnDemandCleanupTest : public ManagerLookupTest, public ::testing::WithParamInterface<OnDemandCase> {};

TEST_P(OnDemandCleanupTest, StatusClearsLegacySettings)
{
    const auto& param = GetParam();
    // Comes before the app's entry and also has on-demand on, but is of another class, so the
    // cleanup has to pass over it.
    json::Value other = withOnDemand(configuration("other", "NEVPNProtocolIKEv2"), true, std::nullopt);
    json::Value app = withOnDemand(configuration("app"), param.enabled, param.rules);
    json::Value list = json::Value::array({other, app});
    store(list);
    std::string before = storeBytes();
    // The stage gives the path away: a cleanup saves and then reloads, while a clean entry ends at
    // the first load. The enabled flag stays true either way, since the cleanup does not touch it.
    expectOutput(bridge({"status"}), statusLine(true, param.clears ? "reload-preferences" : "load-all-preferences"), 0);
    if (param.clears) {
        // Switched off, with an empty rule list (not an absent one); nothing else changes.
        EXPECT_EQ(stored(), json::Value::array({other, cleaned(app)}));
    } else {
        // Comparing bytes also shows that an absent rule list is not turned into an empty one when
        // there is nothing to clear.
        EXPECT_EQ(storeBytes(), before);
    }
}

// Cleanup is due when the flag is on or the list has a rule in it. With the flag off, one stale
// rule is enough, whereas an absent or empty list is not.
INSTANTIATE_TEST_SUITE_P(
    ManagerLookupTest, OnDemandCleanupTest,
    ::testing::Values(OnDemandCase{"OffWithoutRules", false, std::nullopt, false},
                      OnDemandCase{"OffWithEmptyRules", false, json::Value::array(), false},
                      OnDemandCase{"OffWithOneStaleRule", false, json::Value::array({connectRule}), true},
                      OnDemandCase{"OnWithoutRules", true, std::nullopt, true},
                      OnDemandCase{"OnWithEmptyRules", true, json::Value::array(), true},
                      OnDemandCase{"OnWithRules", true, json::Value::array({connectRule, {{"action", "disconnect"}}}),
                                   true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ManagerLookupTest, LoadAllFailureWinsOverTheList)
{
    // This entry would need cleanup, so a command that went on after the failed load would change
    // the stored bytes.
    json::Value list = json::Value::array({withOnDemand(configuration("app"), true, std::nullopt)});
    store(list);
    std::string before = storeBytes();
    // Set once before the loop and still in force for each of the five commands. The domain, code
    // and message given here come back in the bridge's error output.
    simJson({"fault", "load-all-preferences", "NEVPNErrorDomain", "5", "The VPN preferences could not be read."});
    for (const char* command : {"status", "start", "stop", "read-log", "clear-log"}) {
        SCOPED_TRACE(command);
        expectOutput(
            bridge({command}, R"({"runtimeConfig":{},"type":"tun"})"),
            R"({"error":"The VPN preferences could not be read.","errorCode":5,"errorDomain":"NEVPNErrorDomain","ok":false,"stage":"load-all-preferences"})",
            1);
    }
    EXPECT_EQ(storeBytes(), before);
}

TEST_F(ManagerLookupTest, SaveFailureDuringCleanupSkipsTheReload)
{
    json::Value list =
        json::Value::array({withOnDemand(configuration("app"), true, json::Value::array({connectRule}))});
    store(list);
    std::string before = storeBytes();
    // The negative code checks that the sign survives into the error output.
    simJson({"fault", "save-preferences", "NEVPNErrorDomain", "-7", "Saving is not allowed."});
    // The number after "--after" is how many calls still succeed, and each call that gets through
    // lowers it by one. The fault serves as a counter here: a single reload would take it from 3
    // to 2.
    simJson({"fault", "reload-preferences", "R", "1", "r", "--after", "3"});
    expectOutput(
        bridge({"status"}),
        R"({"error":"Saving is not allowed.","errorCode":-7,"errorDomain":"NEVPNErrorDomain","ok":false,"stage":"save-preferences"})",
        1);
    EXPECT_EQ(storeBytes(), before);
    // Still 3, so no reload was attempted after the failed save.
    EXPECT_EQ(faults()["reload-preferences"]["after"], 3);
}

TEST_F(ManagerLookupTest, ReloadFailureAfterCleanupKeepsWhatWasStored)
{
    json::Value app = withOnDemand(configuration("app"), true, std::nullopt);
    store(json::Value::array({app}));
    simJson({"fault", "reload-preferences", "NEVPNErrorDomain", "6", "The VPN configuration is unknown."});
    expectOutput(
        bridge({"status"}),
        R"({"error":"The VPN configuration is unknown.","errorCode":6,"errorDomain":"NEVPNErrorDomain","ok":false,"stage":"reload-preferences"})",
        1);
    // The save comes before the reload, so the cleaned entry stays stored although the command
    // reports failure. Nothing is rolled back.
    EXPECT_EQ(stored(), json::Value::array({cleaned(app)}));
}

TEST_F(ManagerLookupTest, NothingToClearMeansNoSave)
{
    // The entry is used as configuration() builds it, with on-demand off and no rules.
    store(json::Value::array({configuration("app")}));
    // Any save or reload would fail at once.
    simJson({"fault", "save-preferences", "S", "1", "s"});
    simJson({"fault", "reload-preferences", "R", "1", "r"});
    expectOutput(bridge({"status"}), statusLine(true, "load-all-preferences"), 0);
}

TEST_F(ManagerLookupTest, FaultAfterSomeCallsSucceed)
{
    store(json::Value::array({withOnDemand(configuration("app"), true, std::nullopt)}));
    // The first save (the cleanup) succeeds, the reload after it fails.
    simJson({"fault", "reload-preferences", "D", "2", "second", "--after", "0"});
    // Lets one save through and fails the next. The cleanup's save uses up that one call, taking
    // the count from 1 to 0.
    simJson({"fault", "save-preferences", "D", "1", "first", "--after", "1"});
    expectOutput(bridge({"status"}),
                 R"({"error":"second","errorCode":2,"errorDomain":"D","ok":false,"stage":"reload-preferences"})", 1);
    // Cleaned by then: no save is needed, so the save fault is never reached.
    simJson({"fault", "clear", "reload-preferences"});
    // A further save would fail now, so success at this stage means that none was tried.
    expectOutput(bridge({"status"}), statusLine(true, "load-all-preferences"), 0);
    // The cleanup's save in the first run brought the count to 0, and the second run left it
    // there.
    EXPECT_EQ(faults()["save-preferences"]["after"], 0);
}

}  // namespace blackbox
