/*
 * These tests check what netext-sim's commands do to the simulated system and how the bridge
 * program sees the result. They store profiles, set faults, script the tunnel and control the
 * provider, and then compare the printed JSON, the files under the root and the bridge's answers.
 * Much of the work lies in proving that nothing changed: reads must not rewrite files, and refused
 * calls must leave the earlier state alone. The fixture's helpers take snapshots for that purpose,
 * which a test compares before and after. The order of calls matters, because state stays in the
 * root from one process to the next.
 */
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <thread>

#include "harness.h"

extern char** environ;

namespace blackbox {

namespace fs = std::filesystem;

namespace {

// An enabled profile for the packet tunnel. The bridge recognises it as its own and reports it as
// installed and enabled, which the scripted status test relies on.
const std::string packetTunnelEntry =
    R"({"identifier":"APP","localizedDescription":"Velmoray Network","enabled":true,"onDemandEnabled":false,)"
    R"("protocol":{"class":"NETunnelProviderProtocol","providerBundleIdentifier":"com.velmoray.network.PacketTunnel"}})";

// netext-sim writes each slash in its JSON as \/, so expected paths need the same form: /a/b
// becomes \/a\/b. Quotes and backslashes are not handled, so this suits plain paths only.
std::string escapedSlashes(const std::string& text)
{
    std::string out;
    for (char c : text) {
        if (c == '/') out += '\\';
        out += c;
    }
    return out;
}

}  // namespace

// Adds helpers to the shared fixture for refused calls and for snapshots of the stored state.
class NetextSimTest : public SimulatedSystem {
protected:
    // Holds what refused calls have in common: exit code 2, nothing on standard output, and an
    // error that starts with the program's name. These are EXPECT checks, so a loop over many
    // calls goes on after one fails.
    void expectBadCall(const std::vector<std::string>& arguments, const std::string& input = "")
    {
        RunResult result = sim(arguments, input);
        EXPECT_EQ(result.exitCode, 2) << result.out << result.err;
        EXPECT_EQ(result.out, "");
        EXPECT_EQ(result.err.rfind("netext-sim: ", 0), 0u) << result.err;
    }
    // Reads the store directly and not through netext-sim, so a change in the bytes shows even if
    // it would print the same. A missing file gives an empty string.
    std::string storeBytes() const
    {
        std::ifstream file(root + "/preferences.json", std::ios::binary);
        return std::string((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    }
    // Gets the list of faults from the answer to a `clear` call. That call also drops any fault on
    // send-provider-message, so tests that use this helper must not set one there.
    json::Value faults() { return simJson({"fault", "clear", "send-provider-message"})["faults"]; }
    // Each file of the root by name, with its inode and change time: an atomic rewrite changes both.
    std::map<std::string, std::pair<ino_t, std::int64_t>> files() const
    {
        std::map<std::string, std::pair<ino_t, std::int64_t>> found;
        for (const auto& entry : fs::directory_iterator(root)) {
            struct stat info;
            // A file that disappears between the listing and this call is left out.
            if (::stat(entry.path().c_str(), &info) != 0) continue;
            // The change time is joined into one number of nanoseconds, so 2 seconds and 5
            // nanoseconds become 2000000005. Writing to a file in place keeps its inode but moves
            // this time, so that is caught as well.
            found[entry.path().filename().string()] = {info.st_ino,
                                                       info.st_ctim.tv_sec * 1000000000LL + info.st_ctim.tv_nsec};
        }
        return found;
    }
};

// Commands that just show something must not touch a single file, not even to write back the same
// content.
TEST_F(NetextSimTest, ReadsWriteNothing)
{
    // The lines from here to the snapshot create files for the tunnel, the extension, the faults
    // and the controls. A read that rewrites what it has loaded would have something to rewrite.
    installProfile();
    ASSERT_EQ(bridge({"start"}, R"({"runtimeConfig":{}})").exitCode, 0);
    simJson({"fault", "save-preferences", "D", "1", "T", "--after", "5"});
    simJson({"provider", "fail-start", "later"});
    const auto before = files();
    // Guards the comparison: if one of these files had another name or did not exist, an unchanged
    // listing would prove little.
    ASSERT_TRUE(before.count("tunnel.json") && before.count("extensions.json") && before.count("controls.json"));
    for (const std::vector<std::string>& read :
         std::vector<std::vector<std::string>>{{"extension"},
                                               {"tunnel"},
                                               {"provider"},
                                               {"profiles"},
                                               {"container"},
                                               {"fault"},
                                               {"tunnel", "--profile", "nobody"}}) {
        SCOPED_TRACE(read.back());
        // The result is dropped on purpose, so a read that is refused, such as one for a profile
        // that does not exist, must leave the files alone too.
        sim(read);
        EXPECT_EQ(files(), before);
    }
}

// Separates an unknown profile, which exits 1, from bad arguments for a known one, which exit 2.
// None of these calls may create tunnel state.
TEST_F(NetextSimTest, TunnelOfAnUnknownProfileChangesNothing)
{
    simJson({"profiles", "set"}, "[" + packetTunnelEntry + "]");
    RunResult unknown = sim({"tunnel", "--profile", "no-such-id"});
    EXPECT_EQ(unknown.exitCode, 1);
    EXPECT_EQ(unknown.out, "");
    EXPECT_EQ(unknown.err, "netext-sim: no saved configuration has the identifier \"no-such-id\"\n");
    // The identifier is also checked when a change is asked for, so no script is stored for a
    // profile that does not exist.
    EXPECT_EQ(sim({"tunnel", "--profile", "no-such-id", "script", "3"}).exitCode, 1);
    EXPECT_EQ(sim({"tunnel", "--profile", "APP", "bogus"}).exitCode, 2);
    EXPECT_EQ(sim({"tunnel", "--profile", "APP", "script", "x"}).exitCode, 2);
    EXPECT_FALSE(fs::exists(root + "/tunnel.json"));
    // With no tunnel file written, the known profile shows the starting values: status 1 and no
    // start or stop calls.
    expectOutput(sim({"tunnel", "--profile", "APP"}),
                 R"({"lastStartOptions":null,"startCalls":0,"status":1,"stopCalls":0})", 0);
}

// Paths are bytes: a root or a reply file whose name is not UTF-8 works like any other.
TEST_F(NetextSimTest, PathsThatAreNotText)
{
    // The bytes 0xFF and 0xFE never occur in valid UTF-8, so this name cannot be decoded as text.
    const std::string odd = temporary + "/r\xff\xfe";
    // The programs below get this environment explicitly, since it names another root than the one
    // the fixture prepared. The local name hides the fixture's environment() for the rest of the
    // test.
    const std::map<std::string, std::string> environment = {{"NETEXT_SIM_ROOT", odd}};
    const std::string netextSim = buildDirectory() + "/netext-sim";
    auto install = runProgram(bridgePath, {"install-profile"}, "{}", environment);
    ASSERT_EQ(install.exitCode, 0) << install.out;
    EXPECT_TRUE(fs::is_directory(odd + "/system-extensions"));
    auto started = runProgram(bridgePath, {"start"}, R"({"runtimeConfig":{"k":"\u00e9"}})", environment);
    EXPECT_EQ(parseOneLine(started.out)["ok"], true) << started.out;
    auto status = runProgram(bridgePath, {"status"}, "", environment);
    EXPECT_EQ(parseOneLine(status.out)["result"]["status"], "connected") << status.out;
    auto log = runProgram(bridgePath, {"read-log"}, R"({"type":"tun"})", environment);
    EXPECT_NE(log.out.find("starting the tunnel"), std::string::npos) << log.out;

    auto shown = runProgram(netextSim, {"extension"}, "", environment);
    EXPECT_EQ(shown.exitCode, 0) << shown.err;
    // JSON output has to be valid text, so each of the two bad bytes is shown as U+FFFD. The
    // printed path is therefore for reading and does not name the real directory.
    EXPECT_EQ(parseOneLine(shown.out)["activated"][0]["path"],
              temporary + "/r\ufffd\ufffd/system-extensions/com.velmoray.network.PacketTunnel.systemextension");

    // The same for a path given as an argument: the file must be found by its exact bytes and
    // copied into the odd root.
    const std::string reply = temporary + "/reply\xff";
    std::ofstream(reply, std::ios::binary) << "raw";
    EXPECT_EQ(runProgram(netextSim, {"provider", "reply", reply}, "", environment).exitCode, 0);
    EXPECT_EQ(readFile(odd + "/provider-reply"), "raw");

    auto made = runProgram(netextSim, {"make-bundle", temporary + "/b\xff"}, "", environment);
    EXPECT_EQ(made.exitCode, 0) << made.err;
    // The bundle must stand under the exact bytes that were given, not under a name with
    // replacement characters.
    EXPECT_TRUE(fs::exists(temporary + "/b\xff/Velmoray Network.app/Contents/MacOS/VelmorayNetworkBridge"));
    // Reset under the odd root has to work too. It also ends the provider that the start above
    // left running there.
    EXPECT_EQ(runProgram(netextSim, {"reset"}, "", environment).exitCode, 0);
}

// Reset has to end the running process as well as remove the files, and afterwards the commands
// must show their starting values.
TEST_F(NetextSimTest, ResetStopsTheProviderAndRemovesAllState)
{
    installProfile();
    RunResult started = bridge({"start"}, R"({"runtimeConfig":{}})");
    ASSERT_EQ(started.exitCode, 0) << started.out;
    json::Value provider = simJson({"provider"});
    ASSERT_EQ(provider["running"], true);
    // Read before the reset, because afterwards netext-sim reports the pid as null.
    const pid_t pid = provider["pid"].get<pid_t>();
    // These calls leave faults, a tunnel script and three provider settings behind, all of them
    // different from the defaults checked further down.
    simJson({"fault", "save-preferences", "D", "1", "T"});
    simJson({"tunnel", "script", "3"});
    simJson({"provider", "connect-delay", "50"});
    simJson({"provider", "fail-start", "later"});
    simJson({"provider", "reply", "silent"});

    RunResult reset = sim({"reset"});
    EXPECT_EQ(reset.exitCode, 0);
    EXPECT_EQ(reset.out, R"({"root":")" + escapedSlashes(root) + "\"}\n");
    EXPECT_EQ(reset.err, "");

    bool gone = false;
    // The process may need a moment to end, so this looks up to 100 times with 20 ms between,
    // about 2 seconds in all.
    for (int i = 0; i < 100 && !gone; ++i) {
        gone = ::kill(pid, 0) != 0;
        if (!gone) {
            // A process that has ended but has not yet been collected by its parent still answers
            // signal 0. Its stat line shows the state after the name in parentheses, as in "123
            // (name) Z", and Z counts as gone here.
            std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
            std::string line;
            std::getline(stat, line);
            gone = line.find(") Z") != std::string::npos;
        }
        if (!gone) std::this_thread::sleep_for(20ms);
    }
    EXPECT_TRUE(gone) << "the provider still runs";

    std::vector<std::string> left;
    for (const auto& entry : fs::directory_iterator(root)) left.push_back(entry.path().filename().string());
    // Directory iteration has no fixed order, so the names are sorted. A dot sorts before letters,
    // which puts .netext-sim first.
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, std::vector<std::string>({".netext-sim", "lock"}));
    EXPECT_EQ(sim({"profiles"}).out, "[]\n");
    EXPECT_EQ(faults(), json::Value::object());
    EXPECT_EQ(simJson({"container"})["exists"], false);
    // The delay is back from 50 to 300 and the reply from silent to live, and no messages are
    // remembered.
    expectOutput(sim({"provider"}),
                 R"({"connectDelay":300,"failStart":null,"failedMessages":[],"messages":[],"pid":null,"reply":"live",)"
                 R"("running":false})",
                 0);
    EXPECT_EQ(simJson({"extension"})["activated"], json::Value::array());
    // The bridge agrees that the profile is gone: neither installed nor enabled, and disconnected.
    expectOutput(
        bridge({}),
        R"({"command":"status","ok":true,"result":{"enabled":false,"installed":false,"status":"disconnected","statusCode":1},"stage":"load-all-preferences"})",
        0);
}

// Reset must also work when no earlier call has stored anything, and it leaves a usable root
// directory behind.
TEST_F(NetextSimTest, ResetOfAFreshRoot)
{
    RunResult reset = sim({"reset"});
    EXPECT_EQ(reset.exitCode, 0);
    EXPECT_EQ(reset.out, R"({"root":")" + escapedSlashes(root) + "\"}\n");
    EXPECT_TRUE(fs::is_directory(root));
    expectBadCall({"reset", "now"});
}

// An absent store counts as an empty list, not as an error.
TEST_F(NetextSimTest, ProfilesOfAFreshRoot)
{
    RunResult listed = sim({"profiles"});
    EXPECT_EQ(listed.exitCode, 0);
    EXPECT_EQ(listed.out, "[]\n");
}

// Stored as given means that no field is added, dropped or merged. The text itself is brought into
// one fixed form.
TEST_F(NetextSimTest, ProfilesSetStoresTheListAsGiven)
{
    const std::string input =
        R"([{"identifier":"b/1","localizedDescription":"Zweigbüro","enabled":true,"onDemandEnabled":true,)"
        R"("onDemandRules":[{"action":"connect","ssids":["a","b"]},{}],"protocol":{"class":"NEVPNProtocolIKEv2",)"
        R"("serverAddress":"b.example.com"}},{"identifier":"a"}])";
    // Compared with the input, the keys are in alphabetical order and the slash is escaped. The
    // order of the arrays, the empty rule and the letter ü are kept, and the second entry gets no
    // default fields.
    const std::string expected =
        R"([{"enabled":true,"identifier":"b\/1","localizedDescription":"Zweigbüro","onDemandEnabled":true,)"
        R"("onDemandRules":[{"action":"connect","ssids":["a","b"]},{}],"protocol":{"class":"NEVPNProtocolIKEv2",)"
        R"("serverAddress":"b.example.com"}},{"identifier":"a"}])"
        "\n";
    RunResult set = sim({"profiles", "set"}, input);
    EXPECT_EQ(set.exitCode, 0) << set.err;
    EXPECT_EQ(set.out, expected);
    EXPECT_EQ(sim({"profiles"}).out, expected);
    // Replaced as a whole, not merged.
    EXPECT_EQ(sim({"profiles", "set"}, "[]").out, "[]\n");
    EXPECT_EQ(sim({"profiles"}).out, "[]\n");
}

// Entries without an identifier get a random one, while those that have one keep it.
TEST_F(NetextSimTest, ProfilesSetAssignsMissingIdentifiers)
{
    json::Value set = simJson({"profiles", "set"}, R"([{"enabled":true},{"identifier":"keep"},{}])");
    ASSERT_EQ(set.size(), 3u);
    // The form of a version 4 UUID in capitals: the third group starts with 4 for the version, and
    // the fourth with 8, 9, A or B for the variant.
    const std::regex uuid("[0-9A-F]{8}-[0-9A-F]{4}-4[0-9A-F]{3}-[89AB][0-9A-F]{3}-[0-9A-F]{12}");
    const std::string first = set[0]["identifier"].get<std::string>();
    const std::string third = set[2]["identifier"].get<std::string>();
    EXPECT_TRUE(std::regex_match(first, uuid)) << first;
    EXPECT_TRUE(std::regex_match(third, uuid)) << third;
    EXPECT_NE(first, third);
    EXPECT_EQ(set[1]["identifier"], "keep");
    EXPECT_EQ(set[0]["enabled"], true);
    // A second process must show the same identifiers, so they are made once on storing and not
    // again on each listing.
    EXPECT_EQ(simJson({"profiles"}), set);
}

// A bad list is refused as a whole, so one wrong entry must not let the good ones through.
TEST_F(NetextSimTest, ProfilesSetRejectsBadListsAndKeepsTheStore)
{
    simJson({"profiles", "set"}, "[" + packetTunnelEntry + "]");
    const std::string before = storeBytes();
    // The rows cover input that is no list, entries that are no objects, fields of the wrong type,
    // a protocol without a class, repeated identifiers that are not neighbours, bytes that are not
    // UTF-8, and text cut short. A null identifier is refused although a missing one would be
    // filled in. The 10000 open brackets must end in an ordinary refusal, not in a crash from deep
    // recursion.
    const std::string inputs[] = {
        "",
        "not json",
        "{}",
        "5",
        "[1]",
        "[[]]",
        R"([{"identifier":""}])",
        R"([{"identifier":5}])",
        R"([{"identifier":null}])",
        R"([{"localizedDescription":1}])",
        R"([{"enabled":"yes"}])",
        R"([{"onDemandEnabled":1}])",
        R"([{"onDemandRules":{}}])",
        R"([{"onDemandRules":["connect"]}])",
        R"([{"protocol":[]}])",
        R"([{"protocol":{}}])",
        R"([{"protocol":{"class":5}}])",
        R"([{"protocol":{"class":"X","providerBundleIdentifier":1}}])",
        R"([{"protocol":{"class":"X","serverAddress":null}}])",
        R"([{"protocol":{"class":"X","providerConfiguration":"a"}}])",
        R"([{"identifier":"a"},{"identifier":"a"}])",
        R"([{"identifier":"a"},{"identifier":"b"},{},{"identifier":"b"}])",
        "[{\"identifier\":\"\xFF\"}]",
        "[{\"identifier\":\"a\"}",
        std::string(10000, '['),
    };
    for (const auto& input : inputs) {
        // Shortened because the last input is 10000 characters long.
        SCOPED_TRACE(input.substr(0, 60));
        expectBadCall({"profiles", "set"}, input);
        EXPECT_EQ(storeBytes(), before);
    }
    expectBadCall({"profiles", "set", "extra"});
    expectBadCall({"profiles", "get"});
    EXPECT_EQ(storeBytes(), before);
}

// The program must not hold the lock on the root while it waits for a slow writer, or the other
// programs would wait with it.
TEST_F(NetextSimTest, ProfilesSetReadsItsInputBeforeItLocks)
{
    int in[2];
    // Close-on-exec matters for the write end. If the child, or the bridge run in between, kept a
    // copy of it, closing it here would not end the input and the child would go on waiting.
    ASSERT_EQ(::pipe2(in, O_CLOEXEC), 0);
    pid_t pid = launch(buildDirectory() + "/netext-sim", {"profiles", "set"}, environment(), in[0]);
    ::close(in[0]);

    // While it waits for the end of its input, everyone else goes on.
    std::this_thread::sleep_for(200ms);
    // Succeeds within its 10 seconds only if the waiting child does not hold the lock that the
    // bridge needs.
    RunResult status = bridge({"status"}, "", 10s);
    EXPECT_FALSE(status.timedOut) << "a bridge waited for netext-sim's input";
    EXPECT_EQ(status.exitCode, 0);
    // Nothing has been stored yet, since the child has not seen its whole input.
    EXPECT_EQ(sim({"profiles"}).out, "[]\n");

    const std::string list = "[" + packetTunnelEntry + "]";
    // The list is far smaller than a pipe's buffer, so a single write takes it whole. The child
    // goes on once the close that follows ends its input.
    ASSERT_EQ(::write(in[1], list.data(), list.size()), static_cast<ssize_t>(list.size()));
    ::close(in[1]);
    int exitStatus = 0;
    ASSERT_EQ(::waitpid(pid, &exitStatus, 0), pid);
    EXPECT_TRUE(WIFEXITED(exitStatus) && WEXITSTATUS(exitStatus) == 0);
    EXPECT_EQ(simJson({"profiles"})[0]["identifier"], "APP");
}

// Each operation name must be accepted and come back unchanged as the key of its fault.
TEST_F(NetextSimTest, FaultIsSetForEachOperation)
{
    for (const char* operation :
         {"load-all-preferences", "save-preferences", "reload-preferences", "start-tunnel", "send-provider-message"}) {
        // Starts each round empty, otherwise the faults of earlier rounds would show up in the
        // expected output.
        simJson({"fault", "clear"});
        RunResult set = sim({"fault", operation, "Some/Domain", "-42", "It \"failed\""});
        EXPECT_EQ(set.exitCode, 0);
        EXPECT_EQ(set.err, "");
        EXPECT_EQ(set.out,
                  std::string(R"({"faults":{")") + operation +
                      R"(":{"after":0,"code":-42,"description":"It \"failed\"","domain":"Some\/Domain","times":null}}})"
                      "\n");
    }
}

// The count starts when the fault is set, and without --times the fault goes on firing once it has
// started.
TEST_F(NetextSimTest, FaultFiresFromNowOnAfterNCalls)
{
    simJson({"fault", "load-all-preferences", "D", "9", "T", "--after", "2"});
    const std::string ok =
        R"({"command":"status","ok":true,"result":{"enabled":false,"installed":false,"status":"disconnected","statusCode":1},"stage":"load-all-preferences"})";
    const std::string failed =
        R"({"error":"T","errorCode":9,"errorDomain":"D","ok":false,"stage":"load-all-preferences"})";
    // With --after 2 the first two bridge calls pass, and the stored count goes from 2 to 1 after
    // the first. The third call and those after it fail.
    expectOutput(bridge({}), ok, 0);
    EXPECT_EQ(faults()["load-all-preferences"]["after"], 1);
    expectOutput(bridge({}), ok, 0);
    expectOutput(bridge({}), failed, 1);
    expectOutput(bridge({}), failed, 1);
    // The option may stand anywhere.
    simJson({"fault", "--after", "1", "load-all-preferences", "E", "-1", "U"});
    // The new fault replaced the old one, which was already firing, and brought its own count of
    // 1. So one call passes again before the next one fails.
    expectOutput(bridge({}), ok, 0);
    expectOutput(bridge({}),
                 R"({"error":"U","errorCode":-1,"errorDomain":"E","ok":false,"stage":"load-all-preferences"})", 1);
}

// Faults stand for errors of the system as the bridge meets them. If they also hit netext-sim, a
// test could no longer set up or inspect the state while one is active.
TEST_F(NetextSimTest, FaultsApplyToTheBridgeOnly)
{
    for (const char* operation : {"load-all-preferences", "save-preferences", "reload-preferences"})
        simJson({"fault", operation, "D", "1", "T"});
    json::Value list = simJson({"profiles", "set"}, "[" + packetTunnelEntry + "]");
    EXPECT_EQ(simJson({"profiles"}), list);
    EXPECT_EQ(simJson({"tunnel"})["status"], 1);
}

// The earlier fault must survive with its count intact, so a bad call may neither replace it nor
// use up one of its three passes.
TEST_F(NetextSimTest, BadFaultCallsChangeNothing)
{
    simJson({"fault", "save-preferences", "D", "1", "T", "--after", "3"});
    const json::Value before = faults();
    // Operation names are case sensitive and codes must be plain integers, so 1.5, +1, an empty
    // text and a number too large for 64 bits are refused. `clear` takes at most one operation and
    // no options.
    const std::vector<std::vector<std::string>> calls = {
        {"fault", "load-all-preferences"},
        {"fault", "load-all-preferences", "D", "1"},
        {"fault", "load-all-preferences", "D", "1", "T", "extra"},
        {"fault", "load-everything", "D", "1", "T"},
        {"fault", "Load-All-Preferences", "D", "1", "T"},
        {"fault", "load-all-preferences", "D", "x", "T"},
        {"fault", "load-all-preferences", "D", "1.5", "T"},
        {"fault", "load-all-preferences", "D", "", "T"},
        {"fault", "load-all-preferences", "D", "+1", "T"},
        {"fault", "load-all-preferences", "D", "99999999999999999999", "T"},
        {"fault", "load-all-preferences", "D", "1", "T", "--after"},
        {"fault", "load-all-preferences", "D", "1", "T", "--after", "-1"},
        {"fault", "load-all-preferences", "D", "1", "T", "--after", "x"},
        {"fault", "load-all-preferences", "D", "1", "T", "--times"},
        {"fault", "load-all-preferences", "D", "1", "T", "--times", "0"},
        {"fault", "load-all-preferences", "D", "1", "T", "--times", "-2"},
        {"fault", "load-all-preferences", "D", "1", "T", "--times", "1.5"},
        {"fault", "clear", "--times", "1"},
        {"fault", "clear", "load-everything"},
        {"fault", "clear", "save-preferences", "reload-preferences"},
    };
    for (const auto& call : calls) {
        // The number of arguments is added to the label because many rows share the same second
        // word.
        SCOPED_TRACE(call.size() > 1 ? call[1] + " " + std::to_string(call.size()) : "fault");
        expectBadCall(call);
    }
    EXPECT_EQ(faults(), before);
}

// Clearing is by operation or altogether, and the answer lists the faults that are left.
TEST_F(NetextSimTest, FaultClearDropsOneOrAll)
{
    simJson({"fault", "save-preferences", "D", "1", "T"});
    simJson({"fault", "reload-preferences", "D", "2", "U"});
    RunResult cleared = sim({"fault", "clear", "save-preferences"});
    EXPECT_EQ(cleared.exitCode, 0);
    EXPECT_EQ(cleared.out,
              R"({"faults":{"reload-preferences":{"after":0,"code":2,"description":"U","domain":"D","times":null}}})"
              "\n");
    // A known operation without a fault is fine.
    EXPECT_EQ(sim({"fault", "clear", "save-preferences"}).exitCode, 0);
    EXPECT_EQ(sim({"fault", "clear"}).out, "{\"faults\":{}}\n");
    // Cleared twice in a row: having nothing to drop is not an error.
    EXPECT_EQ(sim({"fault", "clear"}).out, "{\"faults\":{}}\n");
}

// Creating and removing the app group container can be repeated safely, and the answer shows the
// state after the call.
TEST_F(NetextSimTest, Container)
{
    const std::string path = escapedSlashes(containerPath());
    RunResult shown = sim({"container"});
    EXPECT_EQ(shown.exitCode, 0);
    EXPECT_EQ(shown.out, R"({"exists":false,"path":")" + path + "\"}\n");
    EXPECT_EQ(sim({"container", "create"}).out, R"({"exists":true,"path":")" + path + "\"}\n");
    EXPECT_TRUE(fs::is_directory(containerPath()));
    // Creating it again keeps what it holds.
    writeStatusFile("{}");
    EXPECT_EQ(sim({"container", "create"}).out, R"({"exists":true,"path":")" + path + "\"}\n");
    EXPECT_TRUE(fs::exists(statusFilePath()));
    EXPECT_EQ(sim({"container"}).out, R"({"exists":true,"path":")" + path + "\"}\n");
    // Removal takes the status file inside along with the directory, so the container need not be
    // empty.
    EXPECT_EQ(sim({"container", "remove"}).out, R"({"exists":false,"path":")" + path + "\"}\n");
    EXPECT_FALSE(fs::exists(containerPath()));
    EXPECT_EQ(sim({"container", "remove"}).out, R"({"exists":false,"path":")" + path + "\"}\n");
    expectBadCall({"container", "make"});
    // An extra argument must stop the call before it acts, which the check on the path after it
    // confirms.
    expectBadCall({"container", "create", "now"});
    EXPECT_FALSE(fs::exists(containerPath()));
}

// Covers malformed calls across the commands. Their exact messages are not compared here, just the
// common form of a refusal.
TEST_F(NetextSimTest, BadCallsExitTwo)
{
    // With a profile stored, the tunnel calls below are refused for their arguments and not for
    // want of a configuration.
    simJson({"profiles", "set"}, "[" + packetTunnelEntry + "]");
    // Status codes must fit 32 bits: 2147483648 is one above the largest value and -2147483649 one
    // below the smallest.
    const std::vector<std::vector<std::string>> calls = {
        {},
        {"bogus"},
        {"Profiles"},
        {"make-bundle"},
        {"make-bundle", "a", "b"},
        {"tunnel", "--profile"},
        {"tunnel", "script"},
        {"tunnel", "script", "x"},
        {"tunnel", "script", "1.5"},
        {"tunnel", "script", "2147483648"},
        {"tunnel", "script", "-2147483649"},
        {"tunnel", "live", "now"},
        {"tunnel", "bogus"},
        {"tunnel", "disconnect-error", "D"},
        {"tunnel", "disconnect-error", "D", "x", "T"},
        {"extension", "bogus"},
        {"extension", "policy", "bogus"},
        {"extension", "policy", "fail", "D", "1"},
        {"extension", "approve", "now"},
        {"provider", "reply"},
        {"provider", "bogus", "x"},
        {"provider", "fail-start"},
    };
    for (const auto& call : calls) {
        SCOPED_TRACE(call.empty() ? std::string("(none)") : call[0] + " " + std::to_string(call.size()));
        expectBadCall(call);
    }
}

// An argument that starts with a dash is a value where a number is expected, not an unknown
// option.
TEST_F(NetextSimTest, NegativeNumbersAreArguments)
{
    simJson({"profiles", "set"}, "[" + packetTunnelEntry + "]");
    EXPECT_EQ(simJson({"tunnel", "script", "-1"})["status"], -1);
    // The bridge has no name for status -1, so it reports "unknown" and passes the number on.
    expectOutput(
        bridge({}),
        R"({"command":"status","ok":true,"result":{"enabled":true,"installed":true,"status":"unknown","statusCode":-1},"stage":"load-all-preferences"})",
        0);
    // The smallest 32-bit value is still accepted. The literal is a long long, because 2147483648
    // without its sign does not fit an int.
    EXPECT_EQ(simJson({"tunnel", "script", "-2147483648", "-5"})["status"], -2147483648LL);
    // The status shown is still the first of the script, so setting the disconnect error did not
    // move on to -5.
    EXPECT_EQ(simJson({"tunnel", "--profile", "APP", "disconnect-error", "D", "-7", "T"})["status"], -2147483648LL);
    // Setting a policy is not an activation request, so the number of requests stays 0.
    EXPECT_EQ(simJson({"extension", "policy", "fail", "D", "-3", "T"})["requests"], 0);
    simJson({"fault", "save-preferences", "D", "-42", "T"});
    EXPECT_EQ(faults()["save-preferences"]["code"], -42);
}

// Without an explicit root, the place comes from XDG_STATE_HOME or else from HOME, and both
// programs must work out the same one.
TEST_F(NetextSimTest, RootFromTheStateDirectory)
{
    const std::string xdg = temporary + "/xdg";
    const std::string home = temporary + "/home";
    struct Place {
        std::map<std::string, std::string> environment;
        std::string root;
    };
    // An empty variable counts as not set. In the first row XDG_STATE_HOME wins although HOME is
    // set too, and in the second its empty value leads to .local/state under HOME.
    const Place places[] = {
        {{{"NETEXT_SIM_ROOT", ""}, {"XDG_STATE_HOME", xdg}, {"HOME", home}}, xdg + "/netext-sim"},
        {{{"NETEXT_SIM_ROOT", ""}, {"XDG_STATE_HOME", ""}, {"HOME", home}}, home + "/.local/state/netext-sim"},
    };
    for (const auto& place : places) {
        SCOPED_TRACE(place.root);
        RunResult shown = runProgram(buildDirectory() + "/netext-sim", {"container", "create"}, "", place.environment);
        EXPECT_EQ(shown.exitCode, 0) << shown.err;
        EXPECT_EQ(shown.out, R"({"exists":true,"path":")" +
                                 escapedSlashes(place.root + "/group-containers/group.com.velmoray.network") + "\"}\n");
        struct stat info;
        ASSERT_EQ(::stat(place.root.c_str(), &info), 0);
        // The mask removes the file type bits. What is left must give access to the owner alone.
        EXPECT_EQ(info.st_mode & 0777, 0700u);
        // The bridge finds the same root.
        const std::string statusFile = temporary + "/status";
        std::ofstream(statusFile) << R"({"state":"here"})";
        EXPECT_EQ(runProgram(buildDirectory() + "/netext-sim", {"provider", "status-file", statusFile}, "",
                             place.environment)
                      .exitCode,
                  0);
        // The status file was set through netext-sim, so finding its content in the bridge's
        // answer proves that both use the same root.
        RunResult status = runProgram(bridgePath, {"status"}, "", place.environment);
        EXPECT_EQ(status.exitCode, 0);
        EXPECT_EQ(parseOneLine(status.out)["result"]["diagnostics"]["state"], "here");
        // Clears this place through its own environment, since the fixture's root is a different
        // directory.
        runProgram(buildDirectory() + "/netext-sim", {"reset"}, "", place.environment);
    }
}

}  // namespace blackbox
