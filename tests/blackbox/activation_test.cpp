/*
 * Runs the bridge program's install-profile command against a simulated system and checks the line
 * it prints, its exit code and the state the simulator reports afterwards. A test first shapes the
 * app bundle, the path the program is started by or the simulator's answer to activation requests,
 * and then starts the bridge. The tests pin an order: the bundle is checked first, then the system
 * is asked to activate the extension, and the profile is saved last. Where the user's approval is
 * needed, the bridge runs in the background while the test polls the simulator and decides for the
 * user. Failures are checked from both sides, by the error reported and by what was left
 * untouched.
 */
#include <signal.h>
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <set>
#include <sstream>
#include <thread>

#include "build_settings.h"
#include "harness.h"

namespace blackbox {

namespace {

namespace fs = std::filesystem;

// The expected lines are compared as text, so compact form and sorted keys are part of what is
// tested. The parameterised tests also use this one as a switch: a case that expects it expects
// exit code 0, any other case 1.
const std::string installed =
    R"({"command":"install-profile","ok":true,"result":{"enabled":true,"installed":true,"status":"disconnected","statusCode":1},"stage":"reload-preferences"})";
// The stage tells how far the command got. With "install-profile" the bridge gave up by itself,
// before any request reached the system.
const std::string extensionMissing =
    R"({"error":"Packet Tunnel system extension is missing; install the signed Velmoray Network app","ok":false,"stage":"install-profile"})";
const std::string provisioningMissing =
    R"({"error":"Network Extension provisioning profile is missing; install a signed Velmoray Network app","ok":false,"stage":"install-profile"})";
const std::string restartNeeded =
    R"({"error":"Packet Tunnel update requires a macOS restart","ok":false,"stage":"activate-system-extension"})";
// This goes to standard error, so that standard output holds nothing but the one JSON line.
const std::string approvalNotice = "system-extension.approval-required\n";
const std::string extensionIdentifier = "com.velmoray.network.PacketTunnel";
// The answer to a waiting request when a newer one takes its place. A reset of the system gives
// the next one instead, with code 11 in place of 12.
const std::string superseded =
    R"({"error":"The activation request was superseded by a newer request.","errorCode":12,"errorDomain":"OSSystemExtensionErrorDomain","ok":false,"stage":"activate-system-extension"})";
const std::string cancelled =
    R"({"error":"The activation request was canceled.","errorCode":11,"errorDomain":"OSSystemExtensionErrorDomain","ok":false,"stage":"activate-system-extension"})";
// Kept as parsed JSON because it is compared with the pending member of the simulator's state,
// where key order and spacing do not matter.
const json::Value waiting = json::Value::parse(R"({"identifier":"com.velmoray.network.PacketTunnel"})");

}  // namespace

// Paths into the bundle and helpers for requests that wait. The paths are worked out from
// bridgePath on each call, so they hold only while the bundle stays where the fixture put it.
class ActivationTest : public SimulatedSystem {
protected:
    // Three steps up from the program: from Contents/MacOS/VelmorayNetworkBridge to MacOS, to
    // Contents, to the app itself.
    fs::path app() const { return fs::path(bridgePath).parent_path().parent_path().parent_path(); }
    fs::path bundledExtension() const
    {
        return app() / "Contents/Library/SystemExtensions" / (extensionIdentifier + ".systemextension");
    }
    fs::path provisioningProfile() const { return app() / "Contents/embedded.provisionprofile"; }

    // Runs the bridge's install-profile from the working directory with this argv[0].
    RunResult installFrom(const fs::path& directory, const std::string& argv0, const std::string& input = "{}")
    {
        // exec -a starts the program at "$3" under the name "$2", so argv[0] need not match the
        // file being run. The word "bash" fills $0, which makes the directory $1. If the cd fails,
        // nothing is started.
        return runProgram("/bin/bash",
                          {"-c", R"(cd -- "$1" && exec -a "$2" "$3" install-profile)", "bash", directory.string(),
                           argv0, bridgePath},
                          input, environment());
    }

    std::string profilesText()
    {
        // The text is returned unparsed, so that a test can compare the saved profiles before and
        // after to the byte. With none saved it is "[]" and a newline.
        RunResult result = sim({"profiles"});
        EXPECT_EQ(result.exitCode, 0) << result.err;
        return result.out;
    }

    // Waits until the system holds an activation request for the user's decision.
    bool waitForPendingRequest()
    {
        // 200 tries 50 ms apart give the bridge about ten seconds, plus the time the simulator
        // calls take. Running out returns false, so the caller can stop with an assertion on its
        // own line.
        for (int attempt = 0; attempt < 200; ++attempt) {
            if (!simJson({"extension"})["pending"].is_null()) return true;
            std::this_thread::sleep_for(50ms);
        }
        return false;
    }

    std::future<RunResult> installInBackground()
    {
        // The async policy forces a thread of its own. A deferred call would not start until get,
        // and wait_for would answer "deferred" where the tests expect "timeout". The future's
        // destructor waits for the call, so a test that leaves early is held until the bridge has
        // ended.
        return std::async(std::launch::async, [this] { return bridge({"install-profile"}, "{}", 30s); });
    }

    // Waits until the system has counted this many activation requests.
    bool waitForRequests(int count)
    {
        for (int attempt = 0; attempt < 200; ++attempt) {
            if (simJson({"extension"})["requests"] == count) return true;
            std::this_thread::sleep_for(50ms);
        }
        return false;
    }

    fs::path activatedCopy() const
    {
        // The place is worked out here and not asked of the simulator, so a test can compare it
        // with the path the state names.
        return fs::path(root) / "system-extensions" / (extensionIdentifier + ".systemextension");
    }
    // A file that tells one build of the bundled extension from another.
    void markBundledExtension(const std::string& mark)
    {
        // The stream is a temporary, closed at the end of the statement, so the mark is on disk
        // before a bridge starts.
        std::ofstream(bundledExtension() / "Contents/mark", std::ios::trunc) << mark;
    }
    std::string activatedMark() const { return readFile((activatedCopy() / "Contents/mark").string()); }
    // What the system's set of extensions holds: no leftover of a copy or of a swap.
    std::set<std::string> extensionEntries() const
    {
        std::set<std::string> names;
        // Iterating throws when the directory does not exist, so an empty set means a directory
        // that is there and holds nothing.
        for (const auto& entry : fs::directory_iterator(fs::path(root) / "system-extensions"))
            names.insert(entry.path().filename().string());
        return names;
    }
};

// Whether a test can make a directory immutable here (root, and a file system that supports it).
bool makeImmutable(const std::string& path, bool on)
{
    // The flag bars adding, renaming and removing entries in this one directory, even for root,
    // whom permissions would not stop. Its subdirectories are not covered, so below an immutable
    // root the extension can still be swapped. The error text is dropped, since the exit status is
    // enough for a test to skip itself.
    std::string command = std::string("chattr ") + (on ? "+i" : "-i") + " -- '" + path + "' 2>/dev/null";
    return std::system(command.c_str()) == 0;
}

// What the bundle check sees: a change to the app bundle, a request, and the answer.
struct BundleCase {
    std::string name;
    std::function<void(const fs::path& extension, const fs::path& profile)> alter;
    std::string request;
    std::string line;
    // How many activation requests must have reached the system: 0 where the bridge's own check
    // stops it, 1 where the system gets to decide.
    int requests;
};

class ActivationBundleTest : public ActivationTest, public ::testing::WithParamInterface<BundleCase> {};

TEST_P(ActivationBundleTest, ChecksTheBundleBeforeActivating)
{
    const BundleCase& bundle = GetParam();
    // The bundle is changed before the bridge starts. Each case gets a fixture of its own, so the
    // damage does not reach the next one.
    bundle.alter(bundledExtension(), provisioningProfile());
    RunResult result = bridge({"install-profile"}, bundle.request);
    expectOutput(result, bundle.line, bundle.line == installed ? 0 : 1);
    json::Value extension = simJson({"extension"});
    EXPECT_EQ(extension["requests"], bundle.requests);
    // Whichever side refused, nothing may be activated and no profile saved.
    if (bundle.line != installed) {
        EXPECT_EQ(extension["activated"], json::Value::array());
        EXPECT_EQ(profilesText(), "[]\n");
    }
}

INSTANTIATE_TEST_SUITE_P(
    Layouts, ActivationBundleTest,
    ::testing::Values(
        BundleCase{"ExtensionMissing", [](const fs::path& extension, const fs::path&) { fs::remove_all(extension); },
                   "{}", extensionMissing, 0},
        BundleCase{"ProvisioningProfileMissing", [](const fs::path&, const fs::path& profile) { fs::remove(profile); },
                   "{}", provisioningMissing, 0},
        BundleCase{"BothMissing",
                   [](const fs::path& extension, const fs::path& profile) {
                       // With both gone the extension's message is expected, which fixes the order
                       // of the two checks.
                       fs::remove_all(extension);
                       fs::remove(profile);
                   },
                   "{}", extensionMissing, 0},
        // The bundle is checked before the request is looked at.
        BundleCase{"MissingBeforeInvalidRequest", [](const fs::path&, const fs::path& profile) { fs::remove(profile); },
                   R"({"schemaVersion":2,"configRevision":-1})", provisioningMissing, 0},
        BundleCase{"SystemExtensionsFolderEmpty",
                   [](const fs::path& extension, const fs::path&) {
                       // An extension under another identifier does not count: the folder is there
                       // and not empty, yet the one looked for is missing.
                       fs::remove_all(extension);
                       fs::create_directories(extension.parent_path() / "com.velmoray.network.Other.systemextension");
                   },
                   "{}", extensionMissing, 0},
        // Only existence counts: a directory as profile passes, and so does a plain file as the
        // extension, which then fails in the system's own activation.
        BundleCase{"ProvisioningProfileIsADirectory",
                   [](const fs::path&, const fs::path& profile) {
                       // The file has to go first, because a directory cannot be created over it.
                       fs::remove(profile);
                       fs::create_directory(profile);
                   },
                   "{}", installed, 1},
        BundleCase{"ProvisioningProfileEmpty",
                   [](const fs::path&, const fs::path& profile) { std::ofstream(profile, std::ios::trunc); }, "{}",
                   installed, 1},
        BundleCase{
            "ExtensionIsAFile",
            [](const fs::path& extension, const fs::path&) {
                // The path is a directory until now, and a stream could not open it for writing.
                // The error then carries the system's domain and code, and the request is counted.
                fs::remove_all(extension);
                std::ofstream(extension) << "not a bundle";
            },
            "{}",
            R"({"error":"The system extension com.velmoray.network.PacketTunnel was not found in the app bundle.","errorCode":4,"errorDomain":"OSSystemExtensionErrorDomain","ok":false,"stage":"activate-system-extension"})",
            1}),
    [](const auto& info) { return info.param.name; });

// The bridge started through symbolic links: the real bundle is found behind them.
struct LinkCase {
    std::string name;
    // Makes the links below the test's directory and returns the path to start the bridge by.
    std::function<fs::path(const fs::path& temporary, const fs::path& bridge)> make;
    std::string line;
};

class ActivationLinkTest : public ActivationTest, public ::testing::WithParamInterface<LinkCase> {};

TEST_P(ActivationLinkTest, ResolvesLinksBeforeLookingForTheBundle)
{
    const LinkCase& link = GetParam();
    // The links are made in the test's own temporary directory, and the program is then started by
    // the path the case returns.
    fs::path program = link.make(temporary, bridgePath);
    expectOutput(bridgeAt(program.string(), {"install-profile"}), link.line, link.line == installed ? 0 : 1);
    json::Value extension = simJson({"extension"});
    if (link.line == installed) {
        // An assertion and not an expectation, because the lines below read the first element.
        ASSERT_EQ(extension["activated"].size(), 1u);
        EXPECT_EQ(extension["activated"][0]["identifier"], extensionIdentifier);
        EXPECT_TRUE(fs::exists(extension["activated"][0]["path"].get<std::string>() + "/Contents/MacOS/" +
                               extensionIdentifier));
    } else {
        // Without a bundle around the program the system must not even be asked.
        EXPECT_EQ(extension["requests"], 0);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Links, ActivationLinkTest,
    ::testing::Values(
        LinkCase{"AbsoluteLinkToProgram",
                 [](const fs::path& temporary, const fs::path& bridge) {
                     fs::create_directories(temporary / "usr/local/bin");
                     // The link's target is the bridge path as the fixture gives it, so resolving
                     // it does not depend on where the link lies.
                     fs::create_symlink(bridge, temporary / "usr/local/bin/velmoray-bridge");
                     return temporary / "usr/local/bin/velmoray-bridge";
                 },
                 installed},
        LinkCase{"RelativeLinkToProgram",
                 [](const fs::path& temporary, const fs::path&) {
                     fs::create_directories(temporary / "bin");
                     // A relative target counts from the directory the link lies in, here
                     // temporary/bin, so "../bundle" is temporary/bundle. Taken against the
                     // working directory it could lead elsewhere.
                     fs::create_symlink("../bundle/Velmoray Network.app/Contents/MacOS/VelmorayNetworkBridge",
                                        temporary / "bin/bridge");
                     return temporary / "bin/bridge";
                 },
                 installed},
        LinkCase{"ChainOfLinks",
                 [](const fs::path& temporary, const fs::path& bridge) {
                     fs::create_directories(temporary / "a/b/c");
                     fs::create_symlink(bridge, temporary / "a/b/c/first");
                     // The chain mixes both kinds: a/b/second leads to c/first, counted from a/b,
                     // and a/b/c/first leads on to the program.
                     fs::create_symlink("c/first", temporary / "a/b/second");
                     return temporary / "a/b/second";
                 },
                 installed},
        LinkCase{"LinkedDirectoryInThePath",
                 [](const fs::path& temporary, const fs::path& bridge) {
                     // The link stands for Contents, and the program file itself is no link. Going
                     // up three names in the path as written would end at the temporary directory,
                     // so the directories in the path have to be resolved too.
                     fs::create_directory_symlink(bridge.parent_path().parent_path(), temporary / "shortcut");
                     return temporary / "shortcut/MacOS/VelmorayNetworkBridge";
                 },
                 installed},
        // A copy has no bundle around it, so there is nothing to find.
        LinkCase{"CopyOutsideTheBundle",
                 [](const fs::path& temporary, const fs::path& bridge) {
                     // Three levels deep, so that going up from the copy stays within the test's
                     // directory: from x/y/z/bridge it ends at x, which holds no Contents.
                     fs::create_directories(temporary / "x/y/z");
                     fs::copy_file(bridge, temporary / "x/y/z/bridge");
                     return temporary / "x/y/z/bridge";
                 },
                 extensionMissing}),
    [](const auto& info) { return info.param.name; });

// A relative argv[0] with a slash is taken against the working directory.
struct RelativeCase {
    std::string name;
    std::string directory;  // below the test's directory
    // Handed to the program as its name. The file that runs is the real bridge in every case, so a
    // case varies just this and the working directory.
    std::string argv0;
    std::string line;
};

class ActivationRelativeTest : public ActivationTest, public ::testing::WithParamInterface<RelativeCase> {};

TEST_P(ActivationRelativeTest, MakesArgv0AbsoluteAgainstTheWorkingDirectory)
{
    const RelativeCase& relative = GetParam();
    // The link and the other app are set up for each case, though few start from them, so that the
    // cases differ in nothing but their parameters.
    fs::create_directory_symlink(app() / "Contents", temporary + "/shortcut");
    // Another app, with no extension and no profile, as another user could have left it.
    fs::create_directories(temporary + "/decoy/Velmoray Network.app/Contents/MacOS");
    expectOutput(installFrom(temporary + "/" + relative.directory, relative.argv0), relative.line,
                 relative.line == installed ? 0 : 1);
}

// Where argv[0] has a slash, joining it to the directory leads to the real program:
// Contents/Library with ../MacOS/VelmorayNetworkBridge gives Contents/MacOS/VelmorayNetworkBridge.
// In the last case a bridge that trusted its working directory would look into the decoy and
// report the extension missing, so the installed line shows that it did not.
INSTANTIATE_TEST_SUITE_P(
    Paths, ActivationRelativeTest,
    ::testing::Values(
        RelativeCase{"BareNameInItsDirectory", "bundle/Velmoray Network.app/Contents/MacOS", "VelmorayNetworkBridge",
                     installed},
        RelativeCase{"DotSlash", "bundle/Velmoray Network.app/Contents/MacOS", "./VelmorayNetworkBridge", installed},
        RelativeCase{"FromTheBundleRoot", "bundle/Velmoray Network.app", "Contents/MacOS/VelmorayNetworkBridge",
                     installed},
        RelativeCase{"WithDotDot", "bundle/Velmoray Network.app/Contents/Library", "../MacOS/VelmorayNetworkBridge",
                     installed},
        RelativeCase{"FromFarAbove", ".", "bundle/Velmoray Network.app/Contents/MacOS/VelmorayNetworkBridge",
                     installed},
        RelativeCase{"ThroughLinkedWorkingDirectory", "shortcut", "MacOS/VelmorayNetworkBridge", installed},
        // A bare name was found through PATH: the working directory, whatever it holds, says nothing.
        RelativeCase{"BareNameElsewhere", ".", "VelmorayNetworkBridge", installed},
        RelativeCase{"BareNameInAnotherBundle", "decoy/Velmoray Network.app/Contents/MacOS", "VelmorayNetworkBridge",
                     installed}),
    [](const auto& info) { return info.param.name; });

// The bundle check opens the path it was started by as the bytes given: decoded for display, a
// directory name that is not UTF-8 would name another directory.
TEST_F(ActivationTest, BundleUnderADirectoryNameThatIsNotUtf8)
{
    // The bytes FF and FE cannot occur in UTF-8, so no decoding gives this name back unchanged.
    const fs::path moved = fs::path(temporary) / "bundle\xff\xfe";
    const fs::path movedApp = moved / app().filename();
    // From here on bridgePath and the fixture's path helpers name a place that is gone, so the
    // paths below are built from movedApp.
    fs::rename(fs::path(temporary) / "bundle", moved);
    const fs::path bridge = movedApp / "Contents/MacOS/VelmorayNetworkBridge";
    // The profile goes first for a reason. The extension is looked for before it, so a complaint
    // about the profile proves that the extension was found under the odd name. The extension's
    // message alone could also come from a wrongly decoded path.
    fs::remove(movedApp / "Contents/embedded.provisionprofile");
    expectOutput(bridgeAt(bridge.string(), {"install-profile"}, "{}"), provisioningMissing, 1);
    fs::remove_all(movedApp / "Contents/Library/SystemExtensions" / (extensionIdentifier + ".systemextension"));
    expectOutput(bridgeAt(bridge.string(), {"install-profile"}, "{}"), extensionMissing, 1);
}

// The product name in the messages is the build's display name.
TEST_F(ActivationTest, BundleMessagesNameTheProduct)
{
    const std::string name = build_settings::displayName;
    // Taking the profile away first lets both messages be seen without restoring anything: once
    // the extension is gone too, its message comes before the profile's.
    fs::remove(provisioningProfile());
    RunResult result = bridge({"install-profile"}, "{}");
    EXPECT_EQ(parseOneLine(result.out)["error"],
              "Network Extension provisioning profile is missing; install a signed " + name + " app");
    fs::remove_all(bundledExtension());
    result = bridge({"install-profile"}, "{}");
    EXPECT_EQ(parseOneLine(result.out)["error"],
              "Packet Tunnel system extension is missing; install the signed " + name + " app");
    // No install has succeeded in this test, so start and read-log find no profile, and their
    // messages must carry the same name.
    result = bridge({"start"}, R"({"runtimeConfig":{}})");
    EXPECT_EQ(parseOneLine(result.out)["error"], name + " VPN profile is not installed");
    result = bridge({"read-log"}, R"({"type":"tun"})");
    EXPECT_EQ(parseOneLine(result.out)["error"], name + " VPN profile is not installed");
}

TEST_F(ActivationTest, ActivationCopiesTheExtensionAndCreatesTheContainer)
{
    // The container must be absent at first, or finding it after the install would prove nothing.
    EXPECT_EQ(simJson({"container"})["exists"], false);
    expectOutput(bridge({"install-profile"}), installed, 0);
    json::Value extension = simJson({"extension"});
    EXPECT_EQ(extension["requests"], 1);
    EXPECT_EQ(extension["pending"], nullptr);
    EXPECT_EQ(extension["replacementAnswers"], json::Value::array());
    ASSERT_EQ(extension["activated"].size(), 1u);
    EXPECT_EQ(extension["activated"][0]["identifier"], extensionIdentifier);
    // The contents are compared, not just the presence of the file, so an empty or cut-off copy
    // fails.
    EXPECT_EQ(readFile(extension["activated"][0]["path"].get<std::string>() + "/Contents/MacOS/" + extensionIdentifier),
              readFile((bundledExtension() / "Contents/MacOS" / extensionIdentifier).string()));
    EXPECT_EQ(simJson({"container"})["exists"], true);
    EXPECT_TRUE(fs::is_directory(containerPath()));
}

TEST_F(ActivationTest, ActivationKeepsWhatTheContainerHolds)
{
    // The container is there before the first activation, which must then take it as it is and not
    // create it afresh.
    simJson({"container", "create"});
    fs::create_directories(containerPath() + "/Library/Caches");
    // The length is given because of the zero byte: four letters, the zero and two letters make 7.
    // Built without it, the string would end after "keep", and a loss behind the zero byte would
    // go unnoticed.
    std::ofstream(containerPath() + "/Library/Caches/state.bin", std::ios::binary) << std::string("keep\0me", 7);
    std::ofstream(containerPath() + "/top.txt") << "top";
    expectOutput(bridge({"install-profile"}), installed, 0);
    EXPECT_EQ(readFile(containerPath() + "/Library/Caches/state.bin"), std::string("keep\0me", 7));
    EXPECT_EQ(readFile(containerPath() + "/top.txt"), "top");
}

TEST_F(ActivationTest, AlreadyActivatedExtensionIsAlwaysReplaced)
{
    expectOutput(bridge({"install-profile"}), installed, 0);
    // The first activation meets no earlier copy, so the system has nothing to ask. Each later one
    // adds an answer to the list.
    EXPECT_EQ(simJson({"extension"})["replacementAnswers"], json::Value::array());
    expectOutput(bridge({"install-profile"}), installed, 0);
    EXPECT_EQ(simJson({"extension"})["replacementAnswers"], json::Value::parse("[1]"));
    expectOutput(
        bridge({"install-profile"}, R"({"schemaVersion":5})"),
        R"({"error":"Invalid macOS Packet Tunnel profile configuration","ok":false,"stage":"activate-system-extension"})",
        1);
    json::Value extension = simJson({"extension"});
    EXPECT_EQ(extension["replacementAnswers"], json::Value::parse("[1,1]"));
    // The third call was refused for its configuration, yet its request is counted and its
    // replacement answered. Unlike a faulty bundle, an invalid configuration is reported after the
    // activation, as its stage says.
    EXPECT_EQ(extension["requests"], 3);
    EXPECT_EQ(extension["activated"].size(), 1u);
}

TEST_F(ActivationTest, RestartNeededWritesNoProfile)
{
    // The policy is the simulator's answer to later requests, so it has to be set before the
    // bridge starts.
    simJson({"extension", "policy", "reboot"});
    expectOutput(bridge({"install-profile"}), restartNeeded, 1);
    json::Value extension = simJson({"extension"});
    EXPECT_EQ(extension["requests"], 1);
    EXPECT_EQ(extension["activated"], json::Value::array());
    EXPECT_EQ(profilesText(), "[]\n");
}

TEST_F(ActivationTest, RestartNeededLeavesTheSavedProfileAlone)
{
    installProfile(R"({"configRevision":1})");
    std::string before = profilesText();
    simJson({"extension", "policy", "reboot"});
    // The request differs from the saved profile in revision and description, so a save made in
    // spite of the restart would show in the text.
    expectOutput(bridge({"install-profile"}, R"({"configRevision":2,"localizedDescription":"New"})"), restartNeeded, 1);
    EXPECT_EQ(profilesText(), before);
    // The system still asked about the copy it already had.
    EXPECT_EQ(simJson({"extension"})["replacementAnswers"], json::Value::parse("[1]"));
}

struct FailureCase {
    std::string name;
    // Domain, code and message, added to the words "extension policy fail" to make up the
    // simulator's command line.
    std::vector<std::string> policy;
    std::string line;
};

class ActivationFailureTest : public ActivationTest, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(ActivationFailureTest, PassesTheSystemErrorThrough)
{
    const FailureCase& failure = GetParam();
    std::vector<std::string> call = {"extension", "policy", "fail"};
    call.insert(call.end(), failure.policy.begin(), failure.policy.end());
    simJson(call);
    expectOutput(bridge({"install-profile"}), failure.line, 1);
    // The system's refusal must leave no trace: no activated copy and no profile.
    EXPECT_EQ(simJson({"extension"})["activated"], json::Value::array());
    EXPECT_EQ(profilesText(), "[]\n");
}

// The second case takes a foreign domain, a negative code and a message with quotes, a slash and a
// line break. The expected line is a raw string, so its backslashes are the very characters
// printed: the slash comes out as \/ and the line break as \n, which keeps the answer on one line.
INSTANTIATE_TEST_SUITE_P(
    Errors, ActivationFailureTest,
    ::testing::Values(
        FailureCase{
            "CodeSignature",
            {"OSSystemExtensionErrorDomain", "8", "Code signature invalid"},
            R"({"error":"Code signature invalid","errorCode":8,"errorDomain":"OSSystemExtensionErrorDomain","ok":false,"stage":"activate-system-extension"})"},
        FailureCase{
            "NegativeCodeAndEscapes",
            {"com.example.Domain", "-42", "Bad \"extension\" / path\nsecond line"},
            R"({"error":"Bad \"extension\" \/ path\nsecond line","errorCode":-42,"errorDomain":"com.example.Domain","ok":false,"stage":"activate-system-extension"})"}),
    [](const auto& info) { return info.param.name; });

TEST_F(ActivationTest, ApprovalKeepsTheCommandWaitingUntilApproved)
{
    simJson({"extension", "policy", "approval"});
    auto running = installInBackground();
    // Everything below needs a waiting request. Approving earlier would find nothing to approve.
    ASSERT_TRUE(waitForPendingRequest());
    EXPECT_EQ(simJson({"extension"})["pending"],
              json::Value::parse(R"({"identifier":"com.velmoray.network.PacketTunnel"})"));
    // Still waiting for the user, however long that takes.
    EXPECT_EQ(running.wait_for(700ms), std::future_status::timeout);
    // The profile is not saved ahead of the user's decision, so a denial has nothing to undo.
    EXPECT_EQ(profilesText(), "[]\n");

    simJson({"extension", "approve"});
    RunResult result = running.get();
    EXPECT_EQ(result.out, installed + "\n");
    EXPECT_EQ(result.exitCode, 0);
    EXPECT_EQ(result.err, approvalNotice);
    // 34 characters and a line break. A notice repeated while waiting would be longer.
    EXPECT_EQ(result.err.size(), 35u);

    json::Value extension = simJson({"extension"});
    EXPECT_EQ(extension["pending"], nullptr);
    ASSERT_EQ(extension["activated"].size(), 1u);
    EXPECT_EQ(extension["activated"][0]["identifier"], extensionIdentifier);
    EXPECT_NE(profilesText(), "[]\n");
}

TEST_F(ActivationTest, DeniedApprovalFailsWithTheSystemError)
{
    simJson({"extension", "policy", "approval"});
    auto running = installInBackground();
    ASSERT_TRUE(waitForPendingRequest());
    // A denial is an answer like any other for the bridge: it ends the wait and passes on the
    // system's domain, code and text.
    simJson({"extension", "deny"});
    RunResult result = running.get();
    EXPECT_EQ(
        result.out,
        R"({"error":"The user did not approve the system extension.","errorCode":13,"errorDomain":"OSSystemExtensionErrorDomain","ok":false,"stage":"activate-system-extension"})"
        "\n");
    EXPECT_EQ(result.exitCode, 1);
    EXPECT_EQ(result.err, approvalNotice);
    json::Value extension = simJson({"extension"});
    EXPECT_EQ(extension["pending"], nullptr);
    EXPECT_EQ(extension["activated"], json::Value::array());
    EXPECT_EQ(profilesText(), "[]\n");
}

TEST_F(ActivationTest, ApprovedReplacementOfAnActivatedExtension)
{
    // The profile is installed before the policy changes, so the first copy goes in without
    // approval and the request under test is a replacement.
    installProfile();
    simJson({"extension", "policy", "approval"});
    auto running = installInBackground();
    ASSERT_TRUE(waitForPendingRequest());
    simJson({"extension", "approve"});
    RunResult result = running.get();
    EXPECT_EQ(result.out, installed + "\n");
    EXPECT_EQ(result.err, approvalNotice);
    // One answer for two activations: the one from the setup had no earlier copy to replace.
    EXPECT_EQ(simJson({"extension"})["replacementAnswers"], json::Value::parse("[1]"));
}

// Two installs waiting for approval: the newer request supersedes the older one, and the one
// approval decides the newer.
TEST_F(ActivationTest, ANewerRequestSupersedesTheWaitingOne)
{
    simJson({"extension", "policy", "approval"});
    auto first = installInBackground();
    ASSERT_TRUE(waitForPendingRequest());
    auto second = installInBackground();
    // Waiting for a pending request would return at once here, because the first is still pending.
    // The end of the first bridge is the sign that the second request has arrived.
    ASSERT_EQ(first.wait_for(10s), std::future_status::ready);
    RunResult older = first.get();
    EXPECT_EQ(older.out, superseded + "\n");
    EXPECT_EQ(older.exitCode, 1);
    EXPECT_EQ(older.err, approvalNotice);

    json::Value extension = simJson({"extension"});
    EXPECT_EQ(extension["pending"], waiting);
    // The pending entry names just the identifier and looks the same for both requests, so the
    // count is what shows that the second came in.
    EXPECT_EQ(extension["requests"], 2);
    EXPECT_EQ(extension["activated"], json::Value::array());
    // The newer request must not be ended along with the older one. It goes on waiting for the
    // user.
    EXPECT_EQ(second.wait_for(300ms), std::future_status::timeout);

    // The command answers with the new state, so the swap can be checked without waiting for the
    // second bridge to end.
    extension = simJson({"extension", "approve"});
    EXPECT_EQ(extension["pending"], nullptr);
    ASSERT_EQ(extension["activated"].size(), 1u);
    RunResult newer = second.get();
    EXPECT_EQ(newer.out, installed + "\n");
    EXPECT_EQ(newer.exitCode, 0);
    EXPECT_EQ(newer.err, approvalNotice);
    EXPECT_EQ(simJson({"extension"})["pending"], nullptr);
    EXPECT_EQ(extensionEntries(), std::set<std::string>{extensionIdentifier + ".systemextension"});
}

// A newer request that completes at once also ends the waiting one, which is no longer shown.
TEST_F(ActivationTest, ACompletedRequestClearsTheWaitingOne)
{
    simJson({"extension", "policy", "approval"});
    auto first = installInBackground();
    ASSERT_TRUE(waitForPendingRequest());
    // The first request keeps waiting under the policy it met, and the change decides how the next
    // one is answered.
    simJson({"extension", "policy", "complete"});
    expectOutput(bridge({"install-profile"}), installed, 0);
    ASSERT_EQ(first.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(first.get().out, superseded + "\n");

    json::Value extension = simJson({"extension"});
    EXPECT_EQ(extension["pending"], nullptr);
    EXPECT_EQ(extension["requests"], 2);
    EXPECT_EQ(extension["activated"].size(), 1u);
    EXPECT_EQ(extensionEntries(), std::set<std::string>{extensionIdentifier + ".systemextension"});
    // Nothing is left to approve, so the command has to fail. An approval that still worked would
    // activate for a bridge that has already reported failure.
    EXPECT_EQ(sim({"extension", "approve"}).exitCode, 1);
}

TEST_F(ActivationTest, ResetCancelsTheWaitingRequest)
{
    simJson({"extension", "policy", "approval"});
    auto running = installInBackground();
    ASSERT_TRUE(waitForPendingRequest());
    simJson({"reset"});
    // The reset has to reach a bridge that is already waiting. One left without an answer would
    // run into this limit.
    ASSERT_EQ(running.wait_for(10s), std::future_status::ready);
    RunResult result = running.get();
    EXPECT_EQ(result.out, cancelled + "\n");
    EXPECT_EQ(result.exitCode, 1);
    EXPECT_EQ(result.err, approvalNotice);
    // The reset clears more than the request: the approval policy set above is back to "complete"
    // and the count is 0.
    EXPECT_EQ(
        simJson({"extension"}),
        json::Value::parse(
            R"({"activated":[],"pending":null,"policy":{"kind":"complete"},"replacementAnswers":[],"requests":0})"));
    EXPECT_EQ(profilesText(), "[]\n");
    // The system works on as after any reset.
    expectOutput(bridge({"install-profile"}), installed, 0);
}

// A waiting request outlives its bridge: approving it then still activates the extension, and
// denying it ends it.
TEST_F(ActivationTest, AWaitingRequestOutlivesItsBridge)
{
    // Both rounds share one system, so their order matters. The denial leaves nothing activated,
    // and the approval starts from there; the other way round, the denial would find an activated
    // copy.
    for (const std::string decision : {"deny", "approve"}) {
        SCOPED_TRACE(decision);
        simJson({"extension", "policy", "approval"});
        // Started without waiting for its end, because the test needs the process id to kill it.
        pid_t pid = launch(bridgePath, {"install-profile"}, environment());
        ASSERT_TRUE(waitForPendingRequest());
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
        // SIGKILL cannot be caught, so the bridge had no chance to withdraw its request, and
        // waitpid has made sure that it is gone before this look.
        EXPECT_EQ(simJson({"extension"})["pending"], waiting);

        json::Value extension = simJson({"extension", decision});
        EXPECT_EQ(extension["pending"], nullptr);
        EXPECT_EQ(extension["activated"].size(), decision == "approve" ? 1u : 0u);
        if (decision == "approve") {
            EXPECT_TRUE(fs::exists(activatedCopy() / "Contents/MacOS" / extensionIdentifier));
            // The container is the system's work too: it appears although no bridge is left to ask
            // for it.
            EXPECT_TRUE(fs::is_directory(containerPath()));
        }
        EXPECT_EQ(extensionEntries(), decision == "approve"
                                          ? std::set<std::string>{extensionIdentifier + ".systemextension"}
                                          : std::set<std::string>{});
        EXPECT_EQ(sim({"extension", "approve"}).exitCode, 1);
    }
    simJson({"extension", "policy", "complete"});
    expectOutput(bridge({"install-profile"}), installed, 0);
    // One request from each round and one from the install just above.
    EXPECT_EQ(simJson({"extension"})["requests"], 3);
}

// A copy that fails leaves the activated one as it was, named by the state, with nothing beside it.
TEST_F(ActivationTest, AFailedCopyKeepsTheActivatedExtension)
{
    // The marks tell which build is in place: "one" is activated first, and "two" is the build
    // whose copy is made to fail.
    markBundledExtension("one");
    expectOutput(bridge({"install-profile"}), installed, 0);
    markBundledExtension("two");
    // A named pipe is no regular file with contents to copy, so the copying breaks on the bundle
    // itself while the rest of the system stays in order.
    ASSERT_EQ(::mkfifo((bundledExtension() / "Contents/pipe").c_str(), 0600), 0);

    RunResult result = bridge({"install-profile"}, "{}", 30s);
    json::Value line = parseOneLine(result.out);
    EXPECT_EQ(result.exitCode, 1);
    EXPECT_EQ(line["errorDomain"], "OSSystemExtensionErrorDomain");
    EXPECT_EQ(line["errorCode"], 9);
    EXPECT_EQ(line["stage"], "activate-system-extension");

    // The old build is still whole, not a mixture of the two, so the copy must not be made over
    // the activated one.
    EXPECT_EQ(activatedMark(), "one");
    json::Value extension = simJson({"extension"});
    ASSERT_EQ(extension["activated"].size(), 1u);
    EXPECT_EQ(extension["activated"][0]["path"], activatedCopy().string());
    // A failed request counts as well: the count tells what was asked, not what succeeded.
    EXPECT_EQ(extension["requests"], 2);
    EXPECT_EQ(extensionEntries(), std::set<std::string>{extensionIdentifier + ".systemextension"});

    // With the pipe gone the same install goes through, which shows that the failure left nothing
    // behind that stands in its way.
    fs::remove(bundledExtension() / "Contents/pipe");
    expectOutput(bridge({"install-profile"}), installed, 0);
    EXPECT_EQ(activatedMark(), "two");
}

// The state cannot be written after the new copy went in: the old copy is put back, and the call
// that tried reports it.
TEST_F(ActivationTest, AFailedStateWriteAfterTheSwapPutsTheOldCopyBack)
{
    markBundledExtension("one");
    expectOutput(bridge({"install-profile"}), installed, 0);
    // Taken after the first install, so that it can be compared with the state file once the
    // failed one is over.
    std::string before = readFile(root + "/extensions.json");
    markBundledExtension("two");
    // Not earlier, because the first install has to write its state into this directory.
    if (!makeImmutable(root, true)) GTEST_SKIP() << "cannot make a directory immutable here";

    RunResult result = bridge({"install-profile"}, "{}", 30s);
    // Lifted as soon as the bridge has ended and before anything is checked. Left in place, the
    // flag would block later writes here and the removal of the directory.
    makeImmutable(root, false);
    json::Value line = parseOneLine(result.out);
    EXPECT_EQ(result.exitCode, 1);
    EXPECT_EQ(line["errorDomain"], "OSSystemExtensionErrorDomain");
    EXPECT_EQ(line["errorCode"], 9);
    EXPECT_EQ(activatedMark(), "one");
    EXPECT_EQ(readFile(root + "/extensions.json"), before);
    // The swap was begun and undone, so neither the new copy nor a set-aside old one may remain
    // beside the activated one.
    EXPECT_EQ(extensionEntries(), std::set<std::string>{extensionIdentifier + ".systemextension"});
}

// The same after an approval: the approval fails and says so, the request still waits, and a
// later approval activates the new copy.
TEST_F(ActivationTest, AFailedApprovalKeepsTheRequestWaiting)
{
    markBundledExtension("one");
    expectOutput(bridge({"install-profile"}), installed, 0);
    markBundledExtension("two");
    simJson({"extension", "policy", "approval"});
    auto running = installInBackground();
    ASSERT_TRUE(waitForPendingRequest());
    if (!makeImmutable(root, true)) {
        // The bridge in the background is still waiting. It is denied and collected first, because
        // leaving the test would otherwise block in the future's destructor.
        simJson({"extension", "deny"});
        running.get();
        GTEST_SKIP() << "cannot make a directory immutable here";
    }
    // Called through sim and not simJson, since the exit code and the error text of a failing
    // command are what is wanted.
    RunResult approval = sim({"extension", "approve"});
    makeImmutable(root, false);
    EXPECT_EQ(approval.exitCode, 1);
    EXPECT_EQ(approval.out, "");
    EXPECT_NE(approval.err, "");
    // The approval got as far as putting the new build in, so finding the old mark means that it
    // was put back.
    EXPECT_EQ(activatedMark(), "one");
    EXPECT_EQ(simJson({"extension"})["pending"], waiting);
    // The failure is told to the one who approved. The bridge hears nothing of it and goes on
    // waiting.
    EXPECT_EQ(running.wait_for(300ms), std::future_status::timeout);

    // The directory can be written again, so the same request is approved a second time and no new
    // install is needed.
    simJson({"extension", "approve"});
    RunResult result = running.get();
    EXPECT_EQ(result.out, installed + "\n");
    EXPECT_EQ(activatedMark(), "two");
    EXPECT_EQ(extensionEntries(), std::set<std::string>{extensionIdentifier + ".systemextension"});
}

}  // namespace blackbox
