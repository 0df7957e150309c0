/*
 * Runs the bridge's install-profile command against a fresh simulated system for each test and
 * compares its output line and exit status byte for byte. What was saved is then read back through
 * netext-sim and compared, as text, with what storedProfile and listText build. Tests that need
 * earlier configurations put them in place with setProfiles before the run, and simulated faults
 * make one chosen call into the preferences fail. Two parameterised suites share the same fixture:
 * one goes through the failing calls, the other through the ways request members are read.
 */
#include <filesystem>
#include <fstream>
#include <sstream>

#include "harness.h"

namespace blackbox {

namespace {

namespace fs = std::filesystem;

// The comparison is of text, so member order and spacing count as well as the values. The status
// is "disconnected" because installing a profile does not start the tunnel.
const std::string installed =
    R"({"command":"install-profile","ok":true,"result":{"enabled":true,"installed":true,"status":"disconnected","statusCode":1},"stage":"reload-preferences"})";
// Unlike the errors of the preferences calls below, a rejection has no errorCode or errorDomain.
// Its stage is still the activation's, which shows that the request is refused before the
// preferences are loaded: a failure there reports load-all-preferences.
const std::string invalidRequest =
    R"({"error":"Invalid macOS Packet Tunnel profile configuration","ok":false,"stage":"activate-system-extension"})";

// One saved configuration exactly as the bridge writes it; the description is given as JSON text.
std::string storedProfile(const std::string& identifier, const std::string& descriptionJson,
                          const std::string& revision)
{
    // Only the identifier, description and revision vary. The rest is fixed text, so a leftover
    // on-demand rule, server address or provider setting makes the comparison fail. The revision
    // is inserted as text so that 9223372036854775807 is compared digit by digit, with no number
    // conversion in the test.
    return R"({"enabled":true,"identifier":")" + identifier + R"(","localizedDescription":)" + descriptionJson +
           R"(,"onDemandEnabled":false,"onDemandRules":[],"protocol":{"class":"NETunnelProviderProtocol","providerBundleIdentifier":"com.velmoray.network.PacketTunnel","providerConfiguration":{"appGroupID":"group.com.velmoray.network","configRevision":)" +
           revision + R"(,"schemaVersion":1},"serverAddress":"Velmoray Network"}})";
}

// A JSON array text of these entry texts.
std::string listText(const std::vector<std::string>& entries)
{
    std::string list = "[";
    for (const auto& entry : entries) {
        // A size above 1 means that an entry already follows the bracket, so the first entry gets
        // no comma: no entries give "[]", and the entries a and b give "[a,b]".
        if (list.size() > 1) list += ',';
        list += entry;
    }
    list += ']';
    return list;
}

}  // namespace

class InstallProfileTest : public SimulatedSystem {
protected:
    // The saved configurations as netext-sim prints them, without the line feed.
    std::string profilesText()
    {
        // The parsed value is dropped: parseOneLine is called for its check that the output is a
        // single line of JSON. The text itself is returned, since a parsed value would hide
        // differences in spacing and escaping.
        RunResult result = sim({"profiles"});
        EXPECT_EQ(result.exitCode, 0) << result.err;
        parseOneLine(result.out);
        // Cuts off the final line feed. The test for empty output keeps size() - 1 from wrapping
        // round to a huge length.
        return result.out.substr(0, result.out.empty() ? 0 : result.out.size() - 1);
    }

    // Identifiers are assigned when a configuration is stored, so a test cannot know them
    // beforehand and reads them back to build its expected text. With anything but one
    // configuration this records a failure and returns an empty string instead of indexing an
    // entry that may not be there; ASSERT macros cannot be used in a function that returns a
    // value.
    std::string onlyIdentifier()
    {
        json::Value list = simJson({"profiles"});
        if (!list.is_array() || list.size() != 1 || !list[0].contains("identifier")) {
            ADD_FAILURE() << "expected one saved configuration: " << list.dump();
            return "";
        }
        return list[0]["identifier"].get<std::string>();
    }

    // Expects exactly one activation request since the root was made, so it suits tests that have
    // run one installation. The ASSERT protects the access to entry 0, but it leaves only this
    // helper: the calling test goes on.
    void expectExtensionActivated()
    {
        json::Value extension = simJson({"extension"});
        EXPECT_EQ(extension["requests"], 1);
        ASSERT_EQ(extension["activated"].size(), 1u) << extension.dump();
        EXPECT_EQ(extension["activated"][0]["identifier"], "com.velmoray.network.PacketTunnel");
    }

    // Replaces the saved configurations and returns them as stored (identifiers assigned).
    json::Value setProfiles(const std::string& list) { return simJson({"profiles", "set"}, list); }
};

// No input at all counts as a request with every member missing, so the description and the
// revision take their defaults, "Velmoray Network" and 0.
TEST_F(InstallProfileTest, EmptyRequestStoresExactDefaultProfile)
{
    expectOutput(bridge({"install-profile"}), installed, 0);
    std::string identifier = onlyIdentifier();
    // The expected text below is built from this same identifier, so that comparison alone would
    // also accept an empty one.
    EXPECT_FALSE(identifier.empty());
    EXPECT_EQ(profilesText(), listText({storedProfile(identifier, R"("Velmoray Network")", "0")}));
    expectExtensionActivated();
}

TEST_F(InstallProfileTest, EmptyObjectRequestIsTheSameAsEmptyInput)
{
    expectOutput(bridge({"install-profile"}, "{}"), installed, 0);
    EXPECT_EQ(profilesText(), listText({storedProfile(onlyIdentifier(), R"("Velmoray Network")", "0")}));
}

TEST_F(InstallProfileTest, UnknownRequestMembersAreIgnored)
{
    expectOutput(
        bridge(
            {"install-profile"},
            R"({"serverAddress":"evil.example","enabled":false,"onDemandEnabled":true,"providerConfiguration":{"x":1},"configRevision":4})"),
        installed, 0);
    // Of the members sent, only configRevision shows in the result, as 4. Had another been read,
    // the stored text would have a different server address, enabled state, on-demand setting or
    // provider configuration.
    EXPECT_EQ(profilesText(), listText({storedProfile(onlyIdentifier(), R"("Velmoray Network")", "4")}));
}

TEST_F(InstallProfileTest, RejectedRequestStillActivatesTheExtensionAndStoresNothing)
{
    // The extension is activated before the request is checked, so a rejected request still leaves
    // a trace: one activation and the container directory, but no saved configuration.
    expectOutput(bridge({"install-profile"}, R"({"schemaVersion":2})"), invalidRequest, 1);
    expectExtensionActivated();
    EXPECT_EQ(profilesText(), "[]");
    EXPECT_TRUE(fs::is_directory(containerPath()));
}

TEST_F(InstallProfileTest, EveryBrokenRuleGivesTheSameMessage)
{
    // The schema version, the group and the revision are all wrong here, and the answer is the
    // same as for a single broken rule.
    expectOutput(bridge({"install-profile"}, R"({"schemaVersion":3,"appGroupID":"group.other","configRevision":-5})"),
                 invalidRequest, 1);
    EXPECT_EQ(profilesText(), "[]");
}

TEST_F(InstallProfileTest, InstallingTwiceUpdatesTheSameConfiguration)
{
    expectOutput(bridge({"install-profile"}, R"({"configRevision":1,"localizedDescription":"First"})"), installed, 0);
    std::string identifier = onlyIdentifier();
    ASSERT_FALSE(identifier.empty());

    // Settings only the old protocol carried must not survive the update.
    json::Value list = simJson({"profiles"});
    list[0]["enabled"] = false;
    list[0]["protocol"]["serverAddress"] = "old.example";
    list[0]["protocol"]["providerConfiguration"]["legacyKey"] = "legacy";
    list[0]["protocol"]["providerConfiguration"]["schemaVersion"] = 0;
    // The edited list still carries the identifier of the first installation. The comparison below
    // expects that identifier again, which tells an update in place from a new entry.
    setProfiles(json::write(list));

    expectOutput(bridge({"install-profile"}, R"({"configRevision":2})"), installed, 0);
    EXPECT_EQ(profilesText(), listText({storedProfile(identifier, R"("Velmoray Network")", "2")}));
    // Two installations leave one entry here, so only one of the two activations added an answer.
    EXPECT_EQ(simJson({"extension"})["replacementAnswers"], json::Value::parse("[1]"));
}

TEST_F(InstallProfileTest, UpdatesOnlyTheFirstMatchingConfiguration)
{
    // The first entry has another protocol class and the second another provider, while the third
    // and fourth both match. Only the third may change; the other three must come back as they
    // were and in the same order, the second match included.
    json::Value before = setProfiles(R"([
        {"localizedDescription":"Office","enabled":true,"protocol":{"class":"NEVPNProtocolIKEv2","serverAddress":"vpn.example"}},
        {"localizedDescription":"Other tunnel","protocol":{"class":"NETunnelProviderProtocol","providerBundleIdentifier":"com.example.Tunnel"}},
        {"localizedDescription":"Old","enabled":false,"protocol":{"class":"NETunnelProviderProtocol","providerBundleIdentifier":"com.velmoray.network.PacketTunnel","serverAddress":"old","providerConfiguration":{"configRevision":9}}},
        {"localizedDescription":"Duplicate","protocol":{"class":"NETunnelProviderProtocol","providerBundleIdentifier":"com.velmoray.network.PacketTunnel"}}
    ])");
    ASSERT_EQ(before.size(), 4u);

    expectOutput(bridge({"install-profile"}, R"({"configRevision":10,"localizedDescription":"Home"})"), installed, 0);
    // The untouched entries are written again from their parsed form, so this relies on
    // json::write giving the same text as netext-sim prints.
    std::string expected = listText({json::write(before[0]), json::write(before[1]),
                                     storedProfile(before[2]["identifier"].get<std::string>(), R"("Home")", "10"),
                                     json::write(before[3])});
    EXPECT_EQ(profilesText(), expected);
}

TEST_F(InstallProfileTest, LegacyOnDemandIsClearedAndStoredBeforeTheNewSettings)
{
    json::Value before = setProfiles(R"([{"localizedDescription":"Old","enabled":false,"onDemandEnabled":true,
        "onDemandRules":[{"action":"connect","interfaceTypeMatch":"any"}],
        "protocol":{"class":"NETunnelProviderProtocol","providerBundleIdentifier":"com.velmoray.network.PacketTunnel",
                    "serverAddress":"old","providerConfiguration":{"configRevision":3,"legacyKey":true}}}])");
    ASSERT_EQ(before.size(), 1u);
    // The cleanup's save goes through; the second save, with the new settings, fails.
    simJson({"fault", "save-preferences", "NEVPNErrorDomain", "7", "Second save refused", "--after", "1"});

    expectOutput(
        bridge({"install-profile"}, R"({"configRevision":4})"),
        R"({"error":"Second save refused","errorCode":7,"errorDomain":"NEVPNErrorDomain","ok":false,"stage":"save-preferences"})",
        1);
    // The expected state is the one between the two saves. Only the on-demand members differ from
    // before: the old server address, revision 3, legacyKey and the disabled state remain, so none
    // of the new settings slipped into the cleanup's save.
    json::Value cleaned = before;
    cleaned[0]["onDemandEnabled"] = false;
    cleaned[0]["onDemandRules"] = json::Value::array();
    EXPECT_EQ(profilesText(), json::write(cleaned));
}

TEST_F(InstallProfileTest, LegacyOnDemandProfileIsReplacedWhenBothSavesSucceed)
{
    // On-demand is already off here and only a rule is left over. The expected profile has an
    // empty rule list and keeps the old identifier, so the rule must go and the entry must be
    // reused.
    json::Value before = setProfiles(R"([{"localizedDescription":"Old","onDemandEnabled":false,
        "onDemandRules":[{"action":"disconnect"}],
        "protocol":{"class":"NETunnelProviderProtocol","providerBundleIdentifier":"com.velmoray.network.PacketTunnel"}}])");
    expectOutput(bridge({"install-profile"}), installed, 0);
    EXPECT_EQ(profilesText(),
              listText({storedProfile(before[0]["identifier"].get<std::string>(), R"("Velmoray Network")", "0")}));
}

TEST_F(InstallProfileTest, CorruptStoreIsReportedAndLeftAlone)
{
    simJson({"extension"});  // creates the root
    std::string store = root + "/preferences.json";
    std::ofstream(store, std::ios::binary) << "{\"configurations\": [trunc";
    expectOutput(
        bridge({"install-profile"}),
        R"({"error":"The VPN preferences could not be read or written.","errorCode":5,"errorDomain":"NEVPNErrorDomain","ok":false,"stage":"load-all-preferences"})",
        1);
    // A store that cannot be parsed must keep its exact bytes: writing a new list over it would
    // destroy whatever could still be recovered.
    EXPECT_EQ(readFile(store), "{\"configurations\": [trunc");
    // The query at the top of the test made the root but is not an activation request, so the
    // count is still 1.
    expectExtensionActivated();
}

// A fault on each call into the VPN preferences during an installation.
struct FaultCase {
    // The name of the call that fails, as the netext-sim fault command takes it.
    std::string operation;
    // The whole expected output line, with the fault's message already escaped for JSON.
    std::string line;
    // Whether the new profile is in the store after the failure, which depends on whether the save
    // came before the failing call.
    bool profileStored;
};

// Adding the parameter interface to the existing fixture gives TEST_P both the parameter and the
// helpers for reading the store.
class InstallProfileFaultTest : public InstallProfileTest, public ::testing::WithParamInterface<FaultCase> {};

TEST_P(InstallProfileFaultTest, ReportsTheSystemErrorAndItsStage)
{
    const FaultCase& fault = GetParam();
    // The quotes and the slash in the message check the escaping, and the negative code checks
    // that the sign survives.
    simJson({"fault", fault.operation, "NEVPNErrorDomain", "-42", "Store \"busy\" / try later"});
    expectOutput(bridge({"install-profile"}, R"({"configRevision":6})"), fault.line, 1);
    // The fault is still set at this point, so these checks rely on it reaching the bridge's calls
    // and not netext-sim's own reading of the profiles.
    if (fault.profileStored)
        EXPECT_EQ(profilesText(), listText({storedProfile(onlyIdentifier(), R"("Velmoray Network")", "6")}));
    else
        EXPECT_EQ(profilesText(), "[]");
    expectExtensionActivated();
}

INSTANTIATE_TEST_SUITE_P(
    Operations, InstallProfileFaultTest,
    ::testing::Values(
        FaultCase{
            "load-all-preferences",
            R"({"error":"Store \"busy\" \/ try later","errorCode":-42,"errorDomain":"NEVPNErrorDomain","ok":false,"stage":"load-all-preferences"})",
            false},
        FaultCase{
            "save-preferences",
            R"({"error":"Store \"busy\" \/ try later","errorCode":-42,"errorDomain":"NEVPNErrorDomain","ok":false,"stage":"save-preferences"})",
            false},
        // The save before it stays done.
        FaultCase{
            "reload-preferences",
            R"({"error":"Store \"busy\" \/ try later","errorCode":-42,"errorDomain":"NEVPNErrorDomain","ok":false,"stage":"reload-preferences"})",
            true}),
    [](const auto& info) {
        // Test names may hold only letters, digits and underscores, so the hyphens are dropped:
        // "save-preferences" becomes "savepreferences".
        std::string name;
        for (char c : info.param.operation)
            if (c != '-') name += c;
        return name;
    });

TEST_F(InstallProfileTest, FaultDuringLegacyCleanupReportsItsStage)
{
    json::Value before = setProfiles(R"([{"localizedDescription":"Old","enabled":true,"onDemandEnabled":true,
        "protocol":{"class":"NETunnelProviderProtocol","providerBundleIdentifier":"com.velmoray.network.PacketTunnel"}}])");
    // An installation over an on-demand profile reloads once for the cleanup and again after the
    // new settings. The stage is the same for both, so only the store tells which reload failed:
    // the old settings are still there, so it was the first.
    simJson({"fault", "reload-preferences", "NEVPNErrorDomain", "5", "Reload failed"});
    expectOutput(
        bridge({"install-profile"}),
        R"({"error":"Reload failed","errorCode":5,"errorDomain":"NEVPNErrorDomain","ok":false,"stage":"reload-preferences"})",
        1);
    // The cleanup was stored; the new settings never were.
    json::Value cleaned = before;
    cleaned[0]["onDemandEnabled"] = false;
    // The configuration was set without any rules member, and the cleaned one is expected to have
    // an empty list.
    cleaned[0]["onDemandRules"] = json::Value::array();
    EXPECT_EQ(profilesText(), json::write(cleaned));
}

// How the request's members are read: a request and the stored revision and description, or
// rejection when the revision is empty.
struct ReaderCase {
    // Used as the test's name, so it must be unique in the list and made of letters and digits.
    std::string name;
    std::string request;
    // Text and not a number, so that an empty string can stand for rejection and the largest
    // values stay exact.
    std::string revision;
    // The description as it appears in the output, with its quotes and escapes, "/" being written
    // as "\/".
    std::string descriptionJson = R"("Velmoray Network")";
};

class InstallProfileReaderTest : public InstallProfileTest, public ::testing::WithParamInterface<ReaderCase> {};

TEST_P(InstallProfileReaderTest, StoresOrRejects)
{
    const ReaderCase& reader = GetParam();
    RunResult result = bridge({"install-profile"}, reader.request);
    if (reader.revision.empty()) {
        expectOutput(result, invalidRequest, 1);
        EXPECT_EQ(profilesText(), "[]");
    } else {
        expectOutput(result, installed, 0);
        std::string stored = profilesText();
        std::string expected = listText({storedProfile(onlyIdentifier(), reader.descriptionJson, reader.revision)});
        // Kept out of the message: some of these texts are a megabyte long.
        EXPECT_TRUE(stored == expected) << "stored " << stored.size() << " bytes: " << stored.substr(0, 400);
    }
    // Holds for both branches: a rejected request has activated the extension just as an accepted
    // one has.
    EXPECT_EQ(simJson({"extension"})["requests"], 1);
}

// 1,048,576 bytes, far more than the 64 KiB a Linux pipe holds by default, so neither the request
// nor the stored text passes in one piece.
const std::string megabyte(1 << 20, 'd');

// Numbers are cut toward zero and booleans count as 0 or 1; another type counts as a missing
// member. The schema version must then be 1: 1.9 passes, 0.5 becomes 0 and fails, and the text "2"
// passes because it is ignored. A revision must not be negative: -0.5 becomes 0 and passes, -1
// fails, and values above 9223372036854775807 are stored as that number. A group that is empty or
// not a string is ignored, while any other must match exactly, with case, spaces and a trailing
// NUL all counting.
INSTANTIATE_TEST_SUITE_P(
    Members, InstallProfileReaderTest,
    ::testing::Values(
        ReaderCase{"SchemaVersionTwo", R"({"schemaVersion":2})", ""},
        ReaderCase{"SchemaVersionZero", R"({"schemaVersion":0})", ""},
        ReaderCase{"SchemaVersionFalse", R"({"schemaVersion":false})", ""},
        ReaderCase{"SchemaVersionMinusOne", R"({"schemaVersion":-1})", ""},
        ReaderCase{"SchemaVersionHalf", R"({"schemaVersion":0.5})", ""},
        ReaderCase{"SchemaVersionOne", R"({"schemaVersion":1})", "0"},
        ReaderCase{"SchemaVersionOnePointZero", R"({"schemaVersion":1.0})", "0"},
        ReaderCase{"SchemaVersionOnePointNine", R"({"schemaVersion":1.9})", "0"},
        ReaderCase{"SchemaVersionTrue", R"({"schemaVersion":true})", "0"},
        ReaderCase{"SchemaVersionText", R"({"schemaVersion":"1"})", "0"},
        ReaderCase{"SchemaVersionTextTwo", R"({"schemaVersion":"2"})", "0"},
        ReaderCase{"SchemaVersionNull", R"({"schemaVersion":null})", "0"},
        ReaderCase{"SchemaVersionArray", R"({"schemaVersion":[2]})", "0"},
        ReaderCase{"SchemaVersionObject", R"({"schemaVersion":{"value":2}})", "0"},
        ReaderCase{"SchemaVersionHuge", R"({"schemaVersion":1e300})", ""},
        ReaderCase{"SchemaVersionHugeNegative", R"({"schemaVersion":-1e300})", ""},
        ReaderCase{"SchemaVersionLargestUnsigned", R"({"schemaVersion":18446744073709551615})", ""},
        // Wrapped modulo 2^64 this would read as 1.
        ReaderCase{"SchemaVersionTwoToThe64PlusOne", R"({"schemaVersion":18446744073709551617})", ""},
        ReaderCase{"RevisionMinusOne", R"({"configRevision":-1})", ""},
        ReaderCase{"RevisionSmallest", R"({"configRevision":-9223372036854775808})", ""},
        ReaderCase{"RevisionBelowSmallest", R"({"configRevision":-9223372036854775809})", ""},
        ReaderCase{"RevisionHugeNegative", R"({"configRevision":-1e300})", ""},
        ReaderCase{"RevisionFraction", R"({"configRevision":2.7})", "2"},
        ReaderCase{"RevisionNegativeFraction", R"({"configRevision":-0.5})", "0"},
        ReaderCase{"RevisionTiny", R"({"configRevision":1e-300})", "0"},
        ReaderCase{"RevisionExponent", R"({"configRevision":4.2e1})", "42"},
        ReaderCase{"RevisionText", R"({"configRevision":"5"})", "0"},
        ReaderCase{"RevisionTrue", R"({"configRevision":true})", "1"},
        ReaderCase{"RevisionNull", R"({"configRevision":null})", "0"},
        ReaderCase{"RevisionLargest", R"({"configRevision":9223372036854775807})", "9223372036854775807"},
        ReaderCase{"RevisionJustBeyond", R"({"configRevision":9223372036854775808})", "9223372036854775807"},
        ReaderCase{"RevisionLargestUnsigned", R"({"configRevision":18446744073709551615})", "9223372036854775807"},
        ReaderCase{"RevisionBeyondUnsigned", R"({"configRevision":99999999999999999999999})", "9223372036854775807"},
        ReaderCase{"RevisionHuge", R"({"configRevision":1e300})", "9223372036854775807"},
        ReaderCase{"RevisionWholeWithExponent", R"({"configRevision":40e-1})", "4"},
        ReaderCase{"RevisionNegativeZero", R"({"configRevision":-0.0})", "0"},
        // As a double, 2^63: one past the largest, so it saturates.
        ReaderCase{"RevisionLargestAsDouble", R"({"configRevision":9.223372036854775807e18})", "9223372036854775807"},
        ReaderCase{"GroupEmpty", R"({"appGroupID":""})", "0"}, ReaderCase{"GroupNumber", R"({"appGroupID":7})", "0"},
        ReaderCase{"GroupNull", R"({"appGroupID":null})", "0"},
        ReaderCase{"GroupArray", R"({"appGroupID":["group.other"]})", "0"},
        ReaderCase{"GroupExact", R"({"appGroupID":"group.com.velmoray.network"})", "0"},
        ReaderCase{"GroupCase", R"({"appGroupID":"group.com.Velmoray.network"})", ""},
        ReaderCase{"GroupLeadingSpace", R"({"appGroupID":" group.com.velmoray.network"})", ""},
        ReaderCase{"GroupPrefix", R"({"appGroupID":"group.com.velmoray.networ"})", ""},
        ReaderCase{"GroupTrailingNul", R"({"appGroupID":"group.com.velmoray.network\u0000"})", ""},
        ReaderCase{"GroupHuge", R"({"appGroupID":")" + megabyte + R"("})", ""},
        ReaderCase{"DescriptionEmpty", R"({"localizedDescription":""})", "0"},
        ReaderCase{"DescriptionNumber", R"({"localizedDescription":12})", "0"},
        ReaderCase{"DescriptionObject", R"({"localizedDescription":{"en":"Home"}})", "0"},
        ReaderCase{"DescriptionSpaces", R"({"localizedDescription":"  "})", "0", R"("  ")"},
        ReaderCase{"DescriptionEscapes", R"({"localizedDescription":"Home \"VPN\" / B\u00fcro\n"})", "0",
                   "\"Home \\\"VPN\\\" \\/ B\xc3\xbcro\\n\""},
        ReaderCase{"DescriptionHuge", R"({"localizedDescription":")" + megabyte + R"("})", "0", "\"" + megabyte + "\""},
        // The description is read only for an otherwise valid request.
        ReaderCase{"DescriptionWithBadRevision", R"({"localizedDescription":"Home","configRevision":-3})", ""}),
    [](const auto& info) { return info.param.name; });

}  // namespace blackbox
