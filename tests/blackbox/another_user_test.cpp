// What another local user could do to have their code run as the caller, or to read the caller's
// secret, tried as that user would: each attempt fails. The other user is an unused uid that the
// test switches to, which needs root.
#include <grp.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>

#include "build_settings.h"
#include "harness.h"

namespace blackbox {

namespace {

namespace fs = std::filesystem;

constexpr uid_t otherUser = 54321;

const std::string app = std::string(build_settings::displayName) + ".app";
const std::string extension = build_settings::packetTunnelBundleIdentifier;
const std::string extensionProgram =
    "/Contents/Library/SystemExtensions/" + extension + ".systemextension/Contents/MacOS/" + extension;
const std::string secretStart = R"({"runtimeConfig":{"server":"vpn.example","privateKey":"another-user-marker"}})";

}  // namespace

class AnotherUser : public SimulatedSystem {
protected:
    void SetUp() override
    {
        if (::geteuid() != 0) GTEST_SKIP() << "a second user is made by switching to an unused uid, which needs root";
        SimulatedSystem::SetUp();
        // As /tmp is: everyone may pass and add names, only root owns it.
        ASSERT_EQ(::chmod(temporary.c_str(), 0755), 0);
        shared = temporary + "/shared";
        ASSERT_EQ(::mkdir(shared.c_str(), 0700), 0);
        ASSERT_EQ(::chmod(shared.c_str(), 01777), 0);
        stolen = shared + "/stolen";
    }
    void TearDown() override
    {
        if (::geteuid() == 0) SimulatedSystem::TearDown();
    }

    // A command run as the other user.
    RunResult asOtherUser(const std::string& script, const std::vector<std::string>& arguments = {},
                          const std::map<std::string, std::string>& environment = {})
    {
        std::vector<std::string> call = {"--reuid=" + std::to_string(otherUser),
                                         "--regid=" + std::to_string(otherUser),
                                         "--clear-groups",
                                         "/bin/sh",
                                         "-c",
                                         script,
                                         "sh"};
        call.insert(call.end(), arguments.begin(), arguments.end());
        return runProgram("/usr/bin/setpriv", call, "", environment);
    }
    // The other user's own app at the place: the real bridge and provisioning profile, and as the
    // extension their program, which keeps whatever it is handed.
    void plantTheirApp(const std::string& place)
    {
        RunResult planted = asOtherUser(R"(mkdir -p "$1" && cp -R "$2" "$1/" &&
printf '#!/bin/sh\ncat > "%s"\n' "$3" > "$1/$4" && chmod 0755 "$1/$4")",
                                        {place, temporary + "/bundle/" + app, stolen, app + extensionProgram});
        ASSERT_EQ(planted.exitCode, 0) << planted.err;
    }
    // The activated copy of the extension is the program that was built, not anyone else's.
    void expectTheBuiltProviderActivated()
    {
        json::Value activated = simJson({"extension"})["activated"];
        ASSERT_EQ(activated.size(), 1u);
        EXPECT_EQ(readFile(activated[0]["path"].get<std::string>() + "/Contents/MacOS/" + extension),
                  readFile(buildDirectory() + "/velmoray-packet-tunnel"));
    }
    void expectNothingStolen() { EXPECT_FALSE(fs::exists(stolen)) << "their program ran as the caller"; }

    std::string shared;
    std::string stolen;
};

// The README's example, made a trap: another user makes the fixed directory first, mode 0777.
// make-bundle refuses it, and an app they put there is refused when it is activated.
TEST_F(AnotherUser, TheirDirectoryIsNeverTakenForTheBundle)
{
    const std::string place = shared + "/velmoray-app";
    ASSERT_EQ(asOtherUser(R"(mkdir -m 0777 "$1")", {place}).exitCode, 0);
    RunResult made = sim({"make-bundle", place});
    EXPECT_EQ(made.exitCode, 1);
    EXPECT_EQ(made.err, "netext-sim: " + place + " is owned by another user\n");
    EXPECT_TRUE(fs::is_empty(place));

    plantTheirApp(place);
    const std::string theirBridge = place + "/" + app + "/Contents/MacOS/VelmorayNetworkBridge";
    expectOutput(bridgeAt(theirBridge, {"install-profile"}, "{}"),
                 json::write(json::Value{{"error", "Code signature invalid: " + place + " is owned by another user."},
                                         {"errorCode", 8},
                                         {"errorDomain", "OSSystemExtensionErrorDomain"},
                                         {"ok", false},
                                         {"stage", "activate-system-extension"}}),
                 1);
    EXPECT_EQ(simJson({"extension"})["activated"], json::Value::array());
    EXPECT_EQ(bridgeAt(theirBridge, {"start"}, secretStart).exitCode, 1);
    expectNothingStolen();
}

// Under umask 000 the bundle is still the caller's alone: the other user can neither change nor
// replace nor add to what will run.
TEST_F(AnotherUser, ACarelessUmaskLeavesThemNothingToChange)
{
    const std::string mine = shared + "/mine";
    RunResult made =
        runProgram("/bin/sh",
                   {"-c", "umask 000; exec \"$0\" make-bundle \"$1\"", buildDirectory() + "/netext-sim", mine}, "",
                   environment());
    ASSERT_EQ(made.exitCode, 0) << made.err;
    const std::string program = mine + "/" + app + extensionProgram;
    RunResult tried = asOtherUser(R"(
printf evil > "$1" 2>/dev/null && echo wrote
mv "$1" "$1.old" 2>/dev/null && echo moved
printf evil > "${1%/*}/planted" 2>/dev/null && echo planted
mv "$2" "$2.old" 2>/dev/null && echo moved-app
mv "$3" "$3.old" 2>/dev/null && echo moved-directory
exit 0)",
                                  {program, mine + "/" + app, mine});
    EXPECT_EQ(tried.out, "") << "what they could do";

    const std::string bridge = mine + "/" + app + "/Contents/MacOS/VelmorayNetworkBridge";
    EXPECT_EQ(bridgeAt(bridge, {"install-profile"}, "{}").exitCode, 0);
    expectTheBuiltProviderActivated();
    RunResult started = bridgeAt(bridge, {"start"}, secretStart);
    EXPECT_EQ(parseOneLine(started.out)["result"]["status"], "connected") << started.out;
    expectNothingStolen();
}

// The bridge run by its bare name, found through PATH, from a folder the other user prepared as
// a bundle of their own: the bundle is the one of the program that runs.
TEST_F(AnotherUser, ABareNameFromTheirFolderRunsTheCallersBundle)
{
    const std::string evil = shared + "/evil";
    plantTheirApp(evil);
    const std::string bin = temporary + "/bin";
    fs::create_directories(bin);
    fs::create_symlink(bridgePath, bin + "/velmoray-bridge");
    auto env = environment();
    env["PATH"] = bin + ":/usr/bin:/bin";
    for (const auto& [command, input] : {std::pair<std::string, std::string>{"install-profile", "{}"},
                                         std::pair<std::string, std::string>{"start", secretStart}}) {
        RunResult result = runProgram("/bin/sh",
                                      {"-c", "cd \"$0\" && exec velmoray-bridge \"$1\"",
                                       evil + "/" + app + "/Contents/MacOS", command},
                                      input, env);
        EXPECT_EQ(result.exitCode, 0) << command << ": " << result.out;
    }
    expectTheBuiltProviderActivated();
    EXPECT_TRUE(simJson({"provider"})["running"].get<bool>());
    expectNothingStolen();
}

// The provider's socket is the caller's alone: the other user cannot even reach it.
TEST_F(AnotherUser, TheyCannotReachTheProvidersSocket)
{
    installProfile();
    ASSERT_EQ(bridge({"start"}, secretStart).exitCode, 0);
    const std::string socketPath = root + "/provider.sock";
    ASSERT_TRUE(fs::is_socket(socketPath));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, socketPath.c_str(), sizeof address.sun_path - 1);
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        if (::setgroups(0, nullptr) != 0 || ::setgid(otherUser) != 0 || ::setuid(otherUser) != 0) ::_exit(3);
        int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        ::_exit(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 ? 1 : 0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "1: they connected; 3: the switch to their uid failed";
}

// A caller who is not root: the provider holding their runtime configuration can neither dump a
// core nor be read by their other processes, whatever limit the caller set.
TEST_F(AnotherUser, TheProviderHoldingTheSecretCannotBeDumped)
{
    const std::string theirs = temporary + "/theirs";
    ASSERT_EQ(::mkdir(theirs.c_str(), 0700), 0);
    ASSERT_EQ(::chown(theirs.c_str(), otherUser, otherUser), 0);
    const std::map<std::string, std::string> env = {{"NETEXT_SIM_ROOT", theirs + "/root"}};
    const std::string sim = buildDirectory() + "/netext-sim";
    // Their provider is stopped whatever the test finds.
    std::shared_ptr<void> stopped(nullptr, [&](void*) { asOtherUser(R"(exec "$1" reset >/dev/null)", {sim}, env); });
    ASSERT_EQ(asOtherUser(R"(exec "$1" make-bundle "$2" >/dev/null)", {sim, theirs + "/bundle"}, env).exitCode, 0);
    const std::string bridge = theirs + "/bundle/" + app + "/Contents/MacOS/VelmorayNetworkBridge";
    RunResult installed = asOtherUser(R"(exec "$1" install-profile </dev/null)", {bridge}, env);
    ASSERT_EQ(installed.exitCode, 0) << installed.out;
    RunResult started =
        asOtherUser("ulimit -c unlimited; printf '%s' \"$2\" | exec \"$1\" start", {bridge, secretStart}, env);
    ASSERT_EQ(started.exitCode, 0) << started.out;
    RunResult provider = asOtherUser(R"(exec "$1" provider)", {sim}, env);
    json::Value shown = parseOneLine(provider.out);
    ASSERT_EQ(shown["running"], true) << provider.out;
    const std::string proc = "/proc/" + std::to_string(shown["pid"].get<long>());

    EXPECT_NE(readFile(proc + "/status").find("\nUid:\t" + std::to_string(otherUser)), std::string::npos);
    // A process that may not be dumped has its /proc entries owned by root, not by its user.
    struct stat info;
    ASSERT_EQ(::stat((proc + "/environ").c_str(), &info), 0);
    EXPECT_EQ(info.st_uid, 0u) << "the provider can be dumped";
    std::string limits = readFile(proc + "/limits");
    EXPECT_NE(limits.find("Max core file size        0                    0"), std::string::npos) << limits;
}

}  // namespace blackbox
