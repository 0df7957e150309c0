/*
 * Runs the bridge's start command against a simulated system and checks the printed line and exit
 * code, then what the simulator recorded: start calls, start options, tunnel status and provider
 * state. The cases follow a start in its order: the profile is looked up, legacy on-demand
 * settings are cleared, the runtime configuration is checked, the tunnel status is read, and the
 * request goes out. Scripted statuses stand in for a live tunnel where only the decision matters;
 * other tests let a provider process run, hang or never read its options. A profile has to be
 * installed first, since without one the command ends at the lookup.
 */
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include "harness.h"

namespace blackbox {

namespace {

namespace fs = std::filesystem;

// Expected with scripted statuses. The result has four members here, while the live start further
// down has a fifth, diagnostics, and so cannot be compared as fixed text.
const std::string connectedLine =
    R"({"command":"start","ok":true,"result":{"enabled":true,"installed":true,"status":"connected","statusCode":3},"stage":"load-all-preferences"})";
// Carries no errorCode or errorDomain, unlike the lines for system errors and refused starts
// further down.
const std::string missingConfigLine =
    R"({"error":"Packet Tunnel runtime configuration is missing","ok":false,"stage":"load-all-preferences"})";
const std::string notInstalledLine =
    R"({"error":"Velmoray Network VPN profile is not installed","ok":false,"stage":"load-all-preferences"})";

}  // namespace

// Adds nothing to the simulated system; it gives these tests a suite name of their own and the
// parameterized fixtures a common base.
class StartCommand : public SimulatedSystem {
protected:
};

namespace {
struct StatusAtStart {
    const char* name;
    // Status numbers as text, given out in order: the first is what the decision to start sees,
    // the second what the wait after it sees.
    std::vector<std::string> script;
    // Start requests the simulator should have counted, 0 or 1.
    int startCalls;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of the
// type. Without it a failure would print the bytes of the struct instead of the case name.
void PrintTo(const StatusAtStart& value, std::ostream* out) { *out << value.name; }

}  // namespace

class StartCommandStatusAtStart : public StartCommand, public ::testing::WithParamInterface<StatusAtStart> {};

// A tunnel that is up or on its way up is not started again; any other status gets the request at once.
TEST_P(StartCommandStatusAtStart, StartsOnlyWhenNotUpOrComingUp)
{
    installProfile();
    script(GetParam().script);
    // Each script ends in 3, so the connected line is the same whether or not a request was sent;
    // only the simulator's count tells the cases apart.
    expectOutput(bridge({"start"}, R"({"runtimeConfig":{"server":"a"}})"), connectedLine, 0);
    json::Value tunnel = simJson({"tunnel"});
    EXPECT_EQ(tunnel["startCalls"], GetParam().startCalls);
    if (GetParam().startCalls == 0) {
        EXPECT_TRUE(tunnel["lastStartOptions"].is_null()) << tunnel;
    } else {
        // The text handed over is {"server":"a"}, which is 14 bytes.
        EXPECT_EQ(tunnel["lastStartOptions"]["runtimeConfig"]["length"], 14) << tunnel;
    }
}

// Statuses 2, 3 and 4 expect no request; 5, 1, 0 and the values without a name of their own, 7 and
// -1, expect one. For "disconnecting" the bridge reads 5, sends the request, then reads 3 and
// reports connected. The lambda turns the case name into the test name.
INSTANTIATE_TEST_SUITE_P(
    , StartCommandStatusAtStart,
    ::testing::Values(StatusAtStart{"connecting", {"2", "3"}, 0}, StatusAtStart{"connected", {"3"}, 0},
                      StatusAtStart{"reasserting", {"4", "3"}, 0}, StatusAtStart{"disconnecting", {"5", "3"}, 1},
                      StatusAtStart{"disconnected", {"1", "3"}, 1}, StatusAtStart{"invalid", {"0", "3"}, 1},
                      StatusAtStart{"unknown", {"7", "3"}, 1}, StatusAtStart{"negative", {"-1", "3"}, 1}),
    [](const auto& info) { return std::string(info.param.name); });

// The parameter is the whole input given to the bridge, not just the member under test.
class StartCommandBadRuntimeConfig : public StartCommand, public ::testing::WithParamInterface<const char*> {};

// The check comes before the status is read: the script's first value is still unread afterwards.
TEST_P(StartCommandBadRuntimeConfig, FailsBeforeTheTunnelIsTouched)
{
    installProfile();
    script({"3", "1"});
    expectOutput(bridge({"start"}, GetParam()), missingConfigLine, 1);
    // Asking for the tunnel takes the next scripted value. Had the bridge read a status, the 3
    // would be used up and this line would show 1.
    expectOutput(sim({"tunnel"}), R"({"lastStartOptions":null,"startCalls":0,"status":3,"stopCalls":0})", 0);
}

// Only an object directly under the exact key is accepted. The cases cover no input, a missing
// member, each other JSON type (including an object written as a string), a key that differs in
// case, and the right key one level too deep.
INSTANTIATE_TEST_SUITE_P(, StartCommandBadRuntimeConfig,
                         ::testing::Values("", "{}", R"({"runtimeConfig":[]})", R"({"runtimeConfig":[{"a":1}]})",
                                           R"({"runtimeConfig":"{\"a\":1}"})", R"({"runtimeConfig":5})",
                                           R"({"runtimeConfig":null})", R"({"runtimeConfig":true})",
                                           R"({"RuntimeConfig":{}})", R"({"config":{"runtimeConfig":{}}})"));

// An empty request, a wrongly typed configuration and a good one all give the same line, which
// shows that the lookup ends the command before the configuration is examined.
TEST_F(StartCommand, NoProfileIsReportedBeforeTheRuntimeConfig)
{
    for (const char* request : {"", R"({"runtimeConfig":5})", R"({"runtimeConfig":{"a":1}})"})
        expectOutput(bridge({"start"}, request), notInstalledLine, 1);
    // A profile of another provider is not the app's.
    simJson(
        {"profiles", "set"},
        R"([{"enabled":true,"protocol":{"class":"NETunnelProviderProtocol","providerBundleIdentifier":"com.example.other"}}])");
    // The request would pass the configuration check, so the refusal can only come from the
    // lookup.
    expectOutput(bridge({"start"}, R"({"runtimeConfig":{}})"), notInstalledLine, 1);
}

namespace {
// The length and digest describe the compact text handed to the system, not the request as it was
// sent.
struct StartOption {
    const char* name;
    const char* request;
    int length;
    const char* sha256;
};

void PrintTo(const StartOption& value, std::ostream* out) { *out << value.name; }

}  // namespace

class StartCommandOption : public StartCommand, public ::testing::WithParamInterface<StartOption> {};

// The option holds the compact JSON text of "runtimeConfig" alone.
TEST_P(StartCommandOption, HoldsTheCompactRuntimeConfig)
{
    installProfile();
    script({"1", "3"});
    expectOutput(bridge({"start"}, GetParam().request), connectedLine, 0);
    // The whole object is compared, so an additional start option or a stray stop call fails the
    // test too.
    json::Value expected = {{"lastStartOptions",
                             {{"runtimeConfig", {{"length", GetParam().length}, {"sha256", GetParam().sha256}}}}},
                            {"startCalls", 1},
                            {"status", 3},
                            {"stopCalls", 0}};
    EXPECT_EQ(simJson({"tunnel"}), expected);
}

// The spaced request shrinks to {"a":[1,2],"b":{"c":"d"}}, 25 bytes, and its sibling "other" is
// left out. The empty object is still a valid configuration and gives the two bytes {}.
INSTANTIATE_TEST_SUITE_P(
    , StartCommandOption,
    ::testing::Values(
        StartOption{"emptyObject", R"({"runtimeConfig":{}})", 2,
                    "44136fa355b3678a1146ad16f7e8649e94fb4fc21fe77e8310c060f61caaff8a"},
        StartOption{"spacedNested",
                    "{ \"other\" : 1,\n \"runtimeConfig\" : { \"a\" : [ 1, 2 ], \"b\" : { \"c\" : \"d\" } } }", 25,
                    "61da759e4ad964d511e7a8b6f846c41fbce28840ab4545f35ecbcbffbe6d4aba"}),
    [](const auto& info) { return std::string(info.param.name); });

// Clearing saves and reloads the preferences before the configuration is checked. The failure
// therefore carries the reload stage, and the stored profile stays changed although no start
// follows.
TEST_F(StartCommand, LegacyOnDemandIsClearedBeforeTheRuntimeConfigFails)
{
    installProfile();
    enableLegacyOnDemand();
    expectOutput(
        bridge({"start"}, "{}"),
        R"({"error":"Packet Tunnel runtime configuration is missing","ok":false,"stage":"reload-preferences"})", 1);
    json::Value stored = simJson({"profiles"})[0];
    EXPECT_EQ(stored["onDemandEnabled"], false);
    EXPECT_EQ(stored["onDemandRules"], json::Value::array());
    EXPECT_EQ(simJson({"tunnel"})["startCalls"], 0);
}

// The stage in a reply is the last preferences step reached: load-all-preferences as a rule,
// reload-preferences once the profile had to be rewritten.
TEST_F(StartCommand, StartAfterClearingOnDemandReportsTheReloadStage)
{
    installProfile();
    enableLegacyOnDemand();
    script({"1", "3"});
    expectOutput(
        bridge({"start"}, R"({"runtimeConfig":{}})"),
        R"({"command":"start","ok":true,"result":{"enabled":true,"installed":true,"status":"connected","statusCode":3},"stage":"reload-preferences"})",
        0);
}

namespace {
struct LookupFault {
    // Serves both as the simulator's name for the step that fails and as the stage expected in the
    // reply.
    const char* operation;
    // Saving and reloading happen only when there are on-demand settings to clear, so faults in
    // those two steps are reached only with this set.
    bool onDemand;
};

void PrintTo(const LookupFault& value, std::ostream* out) { *out << value.operation; }

}  // namespace

class StartCommandLookupFault : public StartCommand, public ::testing::WithParamInterface<LookupFault> {};

// The injected message, code and domain must come back unchanged, and the start must end before
// any request reaches the tunnel.
TEST_P(StartCommandLookupFault, EndsTheStartWithTheSystemError)
{
    installProfile();
    if (GetParam().onDemand) enableLegacyOnDemand();
    simJson({"fault", GetParam().operation, "NEVPNErrorDomain", "5", "Preferences are busy."});
    expectOutput(
        bridge({"start"}, R"({"runtimeConfig":{}})"),
        std::string(
            R"({"error":"Preferences are busy.","errorCode":5,"errorDomain":"NEVPNErrorDomain","ok":false,"stage":")") +
            GetParam().operation + R"("})",
        1);
    EXPECT_EQ(simJson({"tunnel"})["startCalls"], 0);
}

INSTANTIATE_TEST_SUITE_P(, StartCommandLookupFault,
                         ::testing::Values(LookupFault{"load-all-preferences", false},
                                           LookupFault{"save-preferences", true},
                                           LookupFault{"reload-preferences", true}),
                         [](const auto& info) {
                             // GoogleTest does not accept hyphens in test names, so
                             // "load-all-preferences" becomes "loadallpreferences".
                             std::string name = info.param.operation;
                             std::erase(name, '-');
                             return name;
                         });

TEST_F(StartCommand, RefusedStartRequestIsTheSystemError)
{
    installProfile();
    simJson({"fault", "start-tunnel", "NEVPNErrorDomain", "-7", "The start was refused."});
    expectOutput(
        bridge({"start"}, R"({"runtimeConfig":{}})"),
        R"({"error":"The start was refused.","errorCode":-7,"errorDomain":"NEVPNErrorDomain","ok":false,"stage":"load-all-preferences"})",
        1);
    // The simulator counts a refused request and keeps its options, here the two bytes {}, yet the
    // status stays at 1 and no provider is launched.
    json::Value tunnel = simJson({"tunnel"});
    EXPECT_EQ(tunnel["startCalls"], 1);
    EXPECT_EQ(tunnel["status"], 1);
    EXPECT_EQ(tunnel["lastStartOptions"]["runtimeConfig"]["length"], 2);
    EXPECT_EQ(simJson({"provider"})["running"], false);
}

// A refusal that comes with no error is the bridge's own: the VPN could not be started.
TEST_F(StartCommand, RefusedStartWithoutAnErrorCouldNotBeStarted)
{
    installProfile();
    // With --times 1 the fault is spent by the first start, so the second fault below is the only
    // one in force when it is set.
    simJson({"fault", "start-tunnel", "refuse", "--times", "1"});
    expectOutput(
        bridge({"start"}, R"({"runtimeConfig":{}})"),
        R"({"error":"The VPN could not be started.","errorCode":1,"errorDomain":"NEVPNErrorDomain","ok":false,"stage":"load-all-preferences"})",
        1);
    json::Value tunnel = simJson({"tunnel"});
    EXPECT_EQ(tunnel["startCalls"], 1);
    EXPECT_EQ(tunnel["status"], 1);
    EXPECT_EQ(simJson({"provider"})["running"], false);
    // Any fault without a domain is that refusal; once it is gone the next start connects.
    simJson({"fault", "start-tunnel", "", "9", "ignored", "--times", "1"});
    // The code 9 and its message do not reach the reply: with an empty domain the text is the same
    // fixed one as above.
    EXPECT_EQ(parseOneLine(bridge({"start"}, R"({"runtimeConfig":{}})").out)["error"], "The VPN could not be started.");
    EXPECT_EQ(bridge({"start"}, R"({"runtimeConfig":{}})").exitCode, 0);
}

TEST_F(StartCommand, DisabledProfileIsRefused)
{
    installProfile();
    // Editing the list just read changes "enabled" and nothing else, so the profile is still found
    // and the refusal has no other cause.
    json::Value list = simJson({"profiles"});
    list[0]["enabled"] = false;
    simJson({"profiles", "set"}, json::write(list));
    expectOutput(
        bridge({"start"}, R"({"runtimeConfig":{}})"),
        R"({"error":"The VPN configuration is not enabled.","errorCode":2,"errorDomain":"NEVPNErrorDomain","ok":false,"stage":"load-all-preferences"})",
        1);
    // The request was counted, so the refusal is the answer to it and not the result of an earlier
    // check.
    EXPECT_EQ(simJson({"tunnel"})["startCalls"], 1);
    EXPECT_EQ(simJson({"provider"})["running"], false);
}

TEST_F(StartCommand, LiveStartConnects)
{
    // No script is set, so the statuses come from a running provider. Revision 4 is chosen to be
    // recognized again in the diagnostics.
    installProfile(R"({"configRevision":4})");
    RunResult started = bridge({"start"}, R"({"runtimeConfig":{"server":"vpn.example.net"}})");
    EXPECT_EQ(started.exitCode, 0) << started.out;
    EXPECT_EQ(started.err, "");
    json::Value output = parseOneLine(started.out);
    EXPECT_EQ(output["command"], "start");
    EXPECT_EQ(output["ok"], true);
    EXPECT_EQ(output["stage"], "load-all-preferences");
    json::Value result = output["result"];
    EXPECT_EQ(result.size(), 5u) << result;
    EXPECT_EQ(result["status"], "connected");
    EXPECT_EQ(result["statusCode"], 3);
    EXPECT_EQ(result["installed"], true);
    EXPECT_EQ(result["enabled"], true);
    json::Value diagnostics = result["diagnostics"];
    EXPECT_EQ(diagnostics["state"], "connected") << diagnostics;
    EXPECT_EQ(diagnostics["configRevision"], 4) << diagnostics;
    // The time differs with each run, so only its type is checked; this is also why the output is
    // parsed rather than compared as a line.
    EXPECT_TRUE(diagnostics["updatedAt"].is_number()) << diagnostics;

    json::Value tunnel = simJson({"tunnel"});
    EXPECT_EQ(tunnel["status"], 3);
    EXPECT_EQ(tunnel["startCalls"], 1);
    json::Value provider = simJson({"provider"});
    EXPECT_EQ(provider["running"], true);

    // A second start finds it connected and leaves the running provider alone.
    RunResult again = bridge({"start"}, R"({"runtimeConfig":{"server":"other"}})");
    EXPECT_EQ(again.exitCode, 0) << again.out;
    EXPECT_EQ(parseOneLine(again.out)["result"]["status"], "connected");
    EXPECT_EQ(simJson({"tunnel"})["startCalls"], 1);
    // The same process id shows that the provider was neither restarted nor replaced; the start
    // count alone would not show that.
    EXPECT_EQ(simJson({"provider"})["pid"], provider["pid"]);

    RunResult status = bridge({"status"});
    EXPECT_EQ(parseOneLine(status.out)["result"]["status"], "connected");
}

// The runtime configuration may hold secrets: only its length and digest may leave the provider's pipe.
TEST_F(StartCommand, RuntimeConfigNeverLeavesThePrivatePipe)
{
    const std::string marker = "q7Zx-velmoray-secret-5f3a";
    // The text the bridge has to produce from the spaced request below. Its size is compared with
    // the recorded option and with the provider's log entry.
    const std::string compact = R"({"endpoint":"vpn.example.net","privateKey":")" + marker + R"("})";
    installProfile();
    RunResult started =
        bridge({"start"}, R"({"runtimeConfig": {"endpoint": "vpn.example.net", "privateKey": ")" + marker + R"("}})");
    ASSERT_EQ(started.exitCode, 0) << started.out;
    // Collects each output the test obtains, to be searched together at the end.
    std::vector<std::string> seen = {started.out};

    json::Value tunnel = simJson({"tunnel"});
    EXPECT_EQ(tunnel["lastStartOptions"],
              json::Value({{"runtimeConfig",
                            {{"length", compact.size()},
                             {"sha256", "e1bcb500badb010b8d346aaef96d6e1d207478a796a358a90489e9446fef5185"}}}}));

    json::Value provider = simJson({"provider"});
    ASSERT_EQ(provider["running"], true);
    std::string pid = std::to_string(provider["pid"].get<long>());
    std::string cmdline = readFile("/proc/" + pid + "/cmdline");
    std::string environBytes = readFile("/proc/" + pid + "/environ");
    // An empty read would let the search for the marker succeed without showing anything.
    EXPECT_FALSE(cmdline.empty());
    EXPECT_EQ(cmdline.find(marker), std::string::npos) << cmdline;
    EXPECT_EQ(environBytes.find(marker), std::string::npos);

    // The provider did get it, through the pipe.
    RunResult log = bridge({"read-log"}, R"({"type":"tun"})");
    // The provider logs the size of what it received, so this entry proves the hand-over without
    // repeating the content.
    EXPECT_NE(log.out.find("runtime configuration of " + std::to_string(compact.size()) + " bytes"), std::string::npos)
        << log.out;
    seen.push_back(log.out);
    for (const char* type : {"access", "error"})
        seen.push_back(bridge({"read-log"}, std::string(R"({"type":")") + type + R"("})").out);

    // Searches the content of each regular file below the root. Other entries are skipped because
    // reading a pipe, for one, could block. It runs once with the provider alive and once after
    // the stop, since stopping may write files of its own.
    auto scanRoot = [&] {
        for (const auto& entry : fs::recursive_directory_iterator(root)) {
            if (entry.is_regular_file()) {
                EXPECT_EQ(readFile(entry.path()).find(marker), std::string::npos) << entry.path();
            }
        }
    };
    scanRoot();
    seen.push_back(bridge({"stop"}).out);
    scanRoot();
    for (auto call :
         std::vector<std::vector<std::string>>{{"tunnel"}, {"provider"}, {"profiles"}, {"extension"}, {"container"}})
        seen.push_back(sim(call).out);
    for (const auto& out : seen) EXPECT_EQ(out.find(marker), std::string::npos) << out;
}

namespace {

// A start whose options are larger than a pipe holds, so that handing them over needs a reader.
std::string largeStartRequest(size_t size)
{
    // The size counts only the filler: for 1 << 20 the option {"blob":"x..."} has 1048576 + 11
    // bytes, while a Linux pipe holds 65536 by default.
    return R"({"runtimeConfig":{"blob":")" + std::string(size, 'x') + R"("}})";
}

// Both tests below expect this line, whether the provider never read at all or stopped partway.
const std::string notHandedOver =
    R"({"error":"The Packet Tunnel provider could not be handed its start options.","errorCode":12,)"
    R"("errorDomain":"NEVPNConnectionErrorDomain","ok":false,"stage":"load-all-preferences"})";

}  // namespace

// A provider that never reads its launch pipe holds its start for the hand-over's bound only;
// then the system kills it, and the start fails as any failed hand-over does.
TEST_F(StartCommand, AProviderThatDoesNotReadItsOptionsFailsTheStartWithinTheBound)
{
    installProfile();
    // The path is taken from the simulator's own list, so that the program replaced is the one the
    // next start launches.
    const fs::path program = fs::path(simJson({"extension"})["activated"][0]["path"].get<std::string>()) /
                             "Contents/MacOS/com.velmoray.network.PacketTunnel";
    // Removed first so that the script becomes a new file; writing to the old path would change
    // the existing file's content wherever else it is linked.
    fs::remove(program);
    // With exec the sleep takes over the shell's process, so killing the provider leaves no child
    // behind. It never reads what it is handed.
    std::ofstream(program) << "#!/bin/sh\nexec sleep 60\n";
    // A newly written file has no execute permission, and without it the launch itself would fail
    // instead of the hand-over.
    fs::permissions(program, fs::perms::owner_all);
    RunResult result = bridge({"start"}, largeStartRequest(1 << 20), 60s);
    expectOutput(result, notHandedOver, 1);
    // A lower limit on the time shows that the bound was waited out and the start did not fail at
    // once for another reason.
    EXPECT_GE(result.elapsed, 5s);
    EXPECT_EQ(simJson({"provider"})["running"], false);
    EXPECT_EQ(simJson({"tunnel"})["status"], 1);
}

// The same with the stand-in provider stopped while it reads: the start has its answer, and the
// provider is gone. A provider that read everything before it was stopped would have been a
// start that timed out; the options are large enough that it never does here.
TEST_F(StartCommand, AProviderHungWhileReadingItsOptionsFailsTheStart)
{
    installProfile();
    // The bridge call blocks until the start has ended, so it runs on another thread while this
    // one finds and stops the provider. If an assertion below returns early, the future's
    // destructor still waits for that thread, so the captured references stay valid.
    auto started = std::async(std::launch::async, [&] { return bridge({"start"}, largeStartRequest(16 << 20), 60s); });
    // Recorded before it is handed anything.
    bool recorded = false;
    for (auto until = std::chrono::steady_clock::now() + 30s; !recorded && std::chrono::steady_clock::now() < until;)
        recorded = simJson({"provider"})["running"] == true;
    ASSERT_TRUE(recorded);
    simJson({"provider", "hang"});
    RunResult result = started.get();
    expectOutput(result, notHandedOver, 1);
    EXPECT_EQ(simJson({"provider"})["running"], false);
    EXPECT_EQ(simJson({"tunnel"})["status"], 1);
}

// A bridge that crashes while it holds a start request leaves no core file with the runtime
// configuration in it, however the caller set its limits.
TEST_F(StartCommand, ACrashDuringStartLeavesNoCoreFile)
{
    installProfile();
    script({"1", "2"});  // started, then connecting for as long as the wait lasts
    // An empty directory made the bridge's working directory, where a core file with a relative
    // name would land.
    const fs::path directory = fs::path(temporary) / "crash";
    fs::create_directory(directory);
    const std::string request = R"({"runtimeConfig":{"secret":"core-file-marker"}})";
    int in[2];
    // Close-on-exec keeps the write end out of the child; holding a copy, the bridge would never
    // see the end of its input.
    ASSERT_EQ(::pipe2(in, O_CLOEXEC), 0);
    // The shell raises the core limit, changes to the directory in $1 and then execs the bridge
    // from $2. Because of exec, the pid is the bridge's own, which the limits and the signal below
    // depend on.
    pid_t pid = launch("/bin/bash",
                       {"-c", R"(ulimit -c unlimited && cd -- "$1" && exec "$2" start)", "bash", directory.string(),
                        bridgePath},
                       environment(), in[0]);
    ::close(in[0]);
    // The request is far smaller than a pipe's capacity, so one write takes all of it without a
    // reader.
    ASSERT_EQ(::write(in[1], request.data(), request.size()), static_cast<ssize_t>(request.size()));
    ::close(in[1]);
    // The request has been handed over once the system counted the start.
    for (int attempt = 0; attempt < 200 && simJson({"tunnel"})["startCalls"] != 1; ++attempt)
        std::this_thread::sleep_for(25ms);
    ASSERT_EQ(simJson({"tunnel"})["startCalls"], 1);

    // Has to be read before the signal, because the entry is gone once the process has been
    // reaped.
    std::string limits = readFile("/proc/" + std::to_string(pid) + "/limits");
    // Soft and hard limit are both 0 although the shell asked for unlimited, so the bridge lowered
    // them itself. The spaces must match the kernel's column layout.
    EXPECT_NE(limits.find("Max core file size        0                    0"), std::string::npos) << limits;
    ASSERT_EQ(::kill(pid, SIGABRT), 0);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGABRT);
    EXPECT_FALSE(WCOREDUMP(status));
    if (readFile("/proc/sys/kernel/core_pattern").starts_with("|"))
        GTEST_SKIP() << "cores go to a program here, so only the process's own refusal is checked";
    EXPECT_TRUE(fs::is_empty(directory));
}

}  // namespace blackbox
