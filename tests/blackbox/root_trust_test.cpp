// The simulated system on a shared machine: a root that someone else could have made or changed
// is refused, what is made below a trusted root is owner-only, the provider holds nothing of its
// caller's, and a lock holder that never lets go holds nobody past the bound.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <poll.h>

#include "build_settings.h"
#include "harness.h"
#include "platform/utf8.h"

namespace blackbox {

namespace {

namespace fs = std::filesystem;

// An account no test machine uses, to stand for another local user.
constexpr uid_t otherUser = 54321;

std::string refusedLine(const std::string& shownRoot, const std::string& problem,
                        const std::string& stage = "load-all-preferences")
{
    std::string text = json::write(json::Value(shownRoot));
    return R"({"error":"The VPN preferences could not be read or written. The simulated system's root )" +
           text.substr(1, text.size() - 2) + " " + problem +
           R"(.","errorCode":5,"errorDomain":"NEVPNErrorDomain","ok":false,"stage":")" + stage + R"("})";
}

// Runs the program under the umask given, as a caller with a careless umask would.
RunResult runWithUmask(const std::string& mask, const std::string& program, const std::vector<std::string>& arguments,
                       const std::string& input, const std::map<std::string, std::string>& environment)
{
    std::vector<std::string> shell = {"-c", "umask " + mask + "; exec \"$0\" \"$@\"", program};
    shell.insert(shell.end(), arguments.begin(), arguments.end());
    return runProgram("/bin/sh", shell, input, environment);
}

const std::string runtimeConfig = R"({"runtimeConfig":{"server":"vpn.example","privateKey":"secret"}})";

}  // namespace

class RootTrust : public SimulatedSystem {
protected:
    // What another user could have left in a root made before the victim's first call: an activated
    // extension that is their own program, which would receive the runtime configuration.
    void plantForeignState()
    {
        fs::create_directories(root);
        std::string program = temporary + "/planted";
        std::ofstream(program) << "#!/bin/sh\ncat > " << temporary << "/stolen\n";
        ::chmod(program.c_str(), 0755);
        std::ofstream(root + "/extensions.json")
            << R"({"activated":[{"identifier":"com.velmoray.network.PacketTunnel","path":")" << temporary
            << R"(/planted.systemextension"}]})";
        fs::create_directories(temporary + "/planted.systemextension/Contents/MacOS");
        fs::copy_file(program, temporary + "/planted.systemextension/Contents/MacOS/com.velmoray.network.PacketTunnel");
    }
    std::vector<std::string> listing(const std::string& directory) const
    {
        std::vector<std::string> names;
        for (const auto& entry : fs::recursive_directory_iterator(directory)) names.push_back(entry.path().string());
        std::sort(names.begin(), names.end());
        return names;
    }
    void TearDown() override
    {
        // The harness's own reset needs a root it may use.
        if (fs::is_symlink(root))
            fs::remove(root);
        else if (fs::is_directory(root) && (::chown(root.c_str(), 0, 0) != 0 || ::chmod(root.c_str(), 0700) != 0))
            ADD_FAILURE() << "cannot take the root back";
        SimulatedSystem::TearDown();
    }
};

struct Refusal {
    const char* name;
    std::function<void(const std::string& root, const std::string& temporary)> make;
    const char* problem;
};

void PrintTo(const Refusal& refusal, std::ostream* out) { *out << refusal.name; }

class RootRefusal : public RootTrust, public ::testing::WithParamInterface<Refusal> {};

TEST_P(RootRefusal, EveryCallFailsNamingTheRootAndNothingIsWrittenOrRun)
{
    plantForeignState();
    GetParam().make(root, temporary);
    const std::vector<std::string> before = listing(temporary);
    const std::string line = refusedLine(root, GetParam().problem);

    for (const char* command : {"status", "stop", "read-log"})
        expectOutput(bridge({command}, R"({"type":"tun"})"), line, 1);
    expectOutput(bridge({"start"}, runtimeConfig), line, 1);
    // Installation asks for the extension first; that request touches the state too.
    expectOutput(bridge({"install-profile"}), refusedLine(root, GetParam().problem, "activate-system-extension"), 1);

    const std::string message = "netext-sim: The simulated system's root " + root + " " + GetParam().problem + ".\n";
    for (const std::vector<std::string>& call :
         {std::vector<std::string>{"reset"}, {"profiles"}, {"tunnel", "--profile", "x"}, {"extension"}, {"provider"}}) {
        RunResult result = sim(call);
        EXPECT_EQ(result.exitCode, 1) << call[0];
        EXPECT_EQ(result.out, "") << call[0];
        EXPECT_EQ(result.err, message) << call[0];
    }
    EXPECT_EQ(listing(temporary), before);
    EXPECT_FALSE(fs::exists(temporary + "/stolen"));
}

INSTANTIATE_TEST_SUITE_P(Roots, RootRefusal,
                         ::testing::Values(Refusal{"OwnedByAnotherUser",
                                                   [](const std::string& root, const std::string&) {
                                                       ASSERT_EQ(::chown(root.c_str(), otherUser, otherUser), 0);
                                                   },
                                                   "is owned by another user"},
                                           Refusal{"WorldWritable",
                                                   [](const std::string& root, const std::string&) {
                                                       ASSERT_EQ(::chmod(root.c_str(), 01777), 0);
                                                   },
                                                   "is writable by group or others"},
                                           Refusal{"GroupWritable",
                                                   [](const std::string& root, const std::string&) {
                                                       ASSERT_EQ(::chmod(root.c_str(), 0770), 0);
                                                   },
                                                   "is writable by group or others"},
                                           Refusal{"SymbolicLink",
                                                   [](const std::string& root, const std::string& temporary) {
                                                       fs::rename(root, temporary + "/elsewhere");
                                                       fs::create_directory_symlink(temporary + "/elsewhere", root);
                                                   },
                                                   "is a symbolic link, not a directory"}),
                         [](const auto& info) { return std::string(info.param.name); });

// Under umask 000 and with a trailing slash, everything the system and the provider make below the
// root is owner-only; the copied provider keeps its execute bit.
TEST_F(RootTrust, EverythingBelowTheRootIsOwnerOnlyWhateverTheUmask)
{
    auto env = environment();
    env["NETEXT_SIM_ROOT"] = root + "/";
    RunResult installed = runWithUmask("000", bridgePath, {"install-profile"}, "{}", env);
    ASSERT_EQ(installed.exitCode, 0) << installed.out;
    RunResult started = runWithUmask("000", bridgePath, {"start"}, runtimeConfig, env);
    ASSERT_EQ(started.exitCode, 0) << started.out;
    RunResult logged = runWithUmask("000", bridgePath, {"read-log"}, R"({"type":"tun"})", env);
    ASSERT_EQ(logged.exitCode, 0) << logged.out;
    RunResult container = runWithUmask("000", buildDirectory() + "/netext-sim", {"container", "create"}, "", env);
    ASSERT_EQ(container.exitCode, 0) << container.err;

    struct stat info;
    ASSERT_EQ(::lstat(root.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0700u);
    size_t directories = 0, files = 0;
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        const std::string path = entry.path().string();
        ASSERT_EQ(::lstat(path.c_str(), &info), 0) << path;
        const mode_t mode = info.st_mode & 07777;
        if (S_ISDIR(info.st_mode)) {
            ++directories;
            EXPECT_EQ(mode, 0700u) << path;
        } else if (S_ISREG(info.st_mode)) {
            ++files;
            const bool program = path.find("/Contents/MacOS/") != std::string::npos;
            EXPECT_EQ(mode, program ? 0700u : 0600u) << path;
        } else {
            EXPECT_EQ(mode & 077, 0u) << path;
        }
    }
    // The copied extension, the app group container and the provider's status and logs are there.
    EXPECT_GE(directories, 8u);
    EXPECT_GE(files, 5u);
}

// Root paths are bytes: an error text shows them decoded, and no call aborts.
TEST_F(RootTrust, RootThatIsNotUtf8IsShownDecodedAndNeverAborts)
{
    const std::string odd = temporary + "/r\xff\xfe";
    const std::string shown = platform::utf8::decodeLossy(odd);
    fs::create_directories(odd);
    ::chmod(odd.c_str(), 0777);
    auto env = environment();
    env["NETEXT_SIM_ROOT"] = odd;
    expectOutput(runProgram(bridgePath, {"status"}, "", env), refusedLine(shown, "is writable by group or others"), 1);
    RunResult refused = runProgram(buildDirectory() + "/netext-sim", {"profiles"}, "", env);
    EXPECT_EQ(refused.exitCode, 1);
    EXPECT_EQ(refused.err, "netext-sim: The simulated system's root " + shown + " is writable by group or others.\n");

    ::chmod(odd.c_str(), 0700);
    for (const char* command : {"status", "install-profile", "status"}) {
        RunResult result = runProgram(bridgePath, {command}, "{}", env);
        EXPECT_TRUE(result.exitCode == 0 || result.exitCode == 1) << command << " " << result.exitCode;
        parseOneLine(result.out);
        EXPECT_EQ(result.err, "") << command;
    }
    RunResult reset = runProgram(buildDirectory() + "/netext-sim", {"reset"}, "", env);
    EXPECT_EQ(reset.exitCode, 0) << reset.err;
    EXPECT_EQ(parseOneLine(reset.out), json::Value({{"root", shown}}));
}

// A caller that waits for the end of the bridge's output, through any descriptor it gave the
// bridge, gets it when the bridge ends, not when the tunnel stops.
TEST_F(RootTrust, ProviderHoldsNothingOfTheCaller)
{
    installProfile();
    int held[2];
    ASSERT_EQ(::pipe(held), 0);  // without close-on-exec: the bridge inherits the write end
    RunResult started = bridge({"start"}, runtimeConfig);
    ::close(held[1]);
    ASSERT_EQ(started.exitCode, 0) << started.out;
    pollfd watched{held[0], POLLIN, 0};
    EXPECT_EQ(::poll(&watched, 1, 5000), 1) << "the tunnel holds the caller's pipe";
    char byte;
    EXPECT_EQ(::read(held[0], &byte, 1), 0);
    ::close(held[0]);

    json::Value provider = simJson({"provider"});
    ASSERT_EQ(provider["running"], true);
    const std::string proc = "/proc/" + std::to_string(provider["pid"].get<long>());
    std::error_code error;
    EXPECT_EQ(fs::read_symlink(proc + "/cwd", error), "/");
    for (const auto& entry : fs::directory_iterator(proc + "/fd")) {
        const std::string target = fs::read_symlink(entry.path(), error).string();
        // The root is the system's, handed over as a descriptor; nothing else may be open.
        const bool own = target == "/dev/null" || target.rfind("pipe:", 0) == 0 || target.rfind("socket:", 0) == 0 ||
                         target.rfind("anon_inode:", 0) == 0 || target == root || target.rfind(root + "/", 0) == 0;
        EXPECT_TRUE(own) << entry.path().filename() << " -> " << target;
    }
}

// Another local user swaps the root, and the directory above it, for their own in a loop, while
// the caller works: below a directory of theirs every call is refused, below a shared sticky one
// their swaps fail. Either way nothing of theirs runs, and no mode outside the root changes.
TEST_F(RootTrust, SwapsByAnotherUserRunNothingOfTheirsAndChangeNoMode)
{
    if (::geteuid() != 0) GTEST_SKIP() << "a second user is made by switching to an unused uid, which needs root";
    const std::string secret = temporary + "/id_test";
    std::ofstream(secret) << "key";
    ASSERT_EQ(::chmod(secret.c_str(), 0600), 0);
    const std::string stolen = temporary + "/stolen";
    struct Layout {
        const char* name;
        uid_t sharedOwner;
        bool refused;
    };
    for (const Layout& layout : {Layout{"theirs", otherUser, true}, Layout{"shared-sticky", 0, false}}) {
        SCOPED_TRACE(layout.name);
        const std::string shared = temporary + "/" + layout.name;
        const std::string above = shared + "/above";
        const std::string simRoot = above + "/sim";
        ASSERT_EQ(::mkdir(shared.c_str(), 0700), 0);
        ASSERT_EQ(::chmod(shared.c_str(), 01777), 0);
        ASSERT_EQ(::chown(shared.c_str(), layout.sharedOwner, layout.sharedOwner), 0);
        // Their own root, marked, whose activated extension is their program.
        const std::string theirs = shared + "/theirs";
        const std::string program = theirs + "/sim/system-extensions/" +
                                    std::string(build_settings::packetTunnelBundleIdentifier) +
                                    ".systemextension/Contents/MacOS/" + build_settings::packetTunnelBundleIdentifier;
        fs::create_directories(fs::path(program).parent_path());
        std::ofstream(program) << "#!/bin/sh\ncat > " << stolen << "\n";
        ::chmod(program.c_str(), 0755);
        std::ofstream(theirs + "/sim/.netext-sim") << "";
        std::ofstream(theirs + "/sim/extensions.json")
            << R"({"activated":[{"identifier":")" << build_settings::packetTunnelBundleIdentifier
            << R"(","path":"system-extensions/)" << build_settings::packetTunnelBundleIdentifier
            << R"(.systemextension"}]})";
        std::ofstream(theirs + "/sim/preferences.json") << "{\"configurations\":[]}";
        ::symlink(secret.c_str(), (theirs + "/link").c_str());
        for (const auto& entry : fs::recursive_directory_iterator(theirs))
            ::lchown(entry.path().c_str(), otherUser, otherUser);
        ::chown(theirs.c_str(), otherUser, otherUser);
        auto env = environment();
        env["NETEXT_SIM_ROOT"] = simRoot;
        if (!layout.refused) {
            // The caller's own root, below a directory like /tmp.
            ASSERT_EQ(::mkdir(above.c_str(), 0755), 0);
            ASSERT_EQ(runProgram(bridgePath, {"install-profile"}, "{}", env).exitCode, 0);
        }

        pid_t swapper = ::fork();
        ASSERT_GE(swapper, 0);
        if (swapper == 0) {
            if (::setgid(otherUser) != 0 || ::setuid(otherUser) != 0) ::_exit(3);
            const std::string link = theirs + "/link";
            for (;;) {
                ::mkdir(above.c_str(), 0777);
                // The directory above the root, and the root, exchanged with theirs; a link to the
                // caller's file put where the root is missing.
                ::syscall(SYS_renameat2, AT_FDCWD, above.c_str(), AT_FDCWD, theirs.c_str(), RENAME_EXCHANGE);
                ::syscall(SYS_renameat2, AT_FDCWD, simRoot.c_str(), AT_FDCWD, (theirs + "/sim").c_str(),
                          RENAME_EXCHANGE);
                ::symlink(secret.c_str(), simRoot.c_str());
                ::syscall(SYS_renameat2, AT_FDCWD, simRoot.c_str(), AT_FDCWD, link.c_str(), RENAME_EXCHANGE);
            }
        }
        int started = 0;
        for (int round = 0; round < 10; ++round) {
            RunResult start = runProgram(bridgePath, {"start"}, runtimeConfig, env);
            json::Value answer = parseOneLine(start.out);
            if (layout.refused) {
                EXPECT_EQ(answer["errorCode"], 5) << start.out;
            }
            if (start.exitCode == 0) ++started;
            parseOneLine(runProgram(bridgePath, {"read-log"}, R"({"type":"tun"})", env).out);
            runProgram(buildDirectory() + "/netext-sim", {"container", "create"}, "", env);
        }
        ::kill(swapper, SIGKILL);
        ::waitpid(swapper, nullptr, 0);
        if (!layout.refused) {
            EXPECT_EQ(started, 10);
        }
        runProgram(buildDirectory() + "/netext-sim", {"reset"}, "", env);

        EXPECT_FALSE(fs::exists(stolen)) << "their program ran as the caller";
        struct stat info;
        ASSERT_EQ(::stat(secret.c_str(), &info), 0);
        EXPECT_EQ(info.st_mode & 07777, 0600u);
        EXPECT_EQ(readFile(secret), "key");
        ASSERT_EQ(::lstat(shared.c_str(), &info), 0);
        EXPECT_EQ(info.st_mode & 07777, 01777u);
    }
}

// A provider from before a reset must never take a newer launch for its own.
TEST_F(RootTrust, LaunchTokenIsNewAfterAReset)
{
    auto launchToken = [&] { return json::read(readFile(root + "/tunnel.json"))["provider"]["launch"]; };
    installProfile();
    ASSERT_EQ(bridge({"start"}, runtimeConfig).exitCode, 0);
    json::Value first = launchToken();
    simJson({"reset"});
    installProfile();
    ASSERT_EQ(bridge({"start"}, runtimeConfig).exitCode, 0);
    json::Value second = launchToken();
    ASSERT_TRUE(first.is_number_integer() && second.is_number_integer()) << first << " " << second;
    EXPECT_NE(first, second);
}

// A lock holder that is alive but never lets go (stopped, in a debugger) holds every caller for
// at most 10 s; each then reports the lock.
TEST_F(RootTrust, StuckLockHolderHoldsNobodyPastTheBound)
{
    installProfile();
    HeldLock held = holdLock("store", "60");
    auto bridgeRun = std::async(std::launch::async, [&] { return bridge({"install-profile"}, "{}", 40s); });
    // A change, since reads take no lock.
    auto simRun = std::async(std::launch::async, [&] { return sim({"tunnel", "script", "3"}); });
    RunResult bridged = bridgeRun.get();
    RunResult simmed = simRun.get();
    held.release();

    const std::string locked =
        "The VPN configuration store is locked by another process: " + root + "/lock stayed locked for 10 s.";
    EXPECT_FALSE(bridged.timedOut);
    EXPECT_GE(bridged.elapsed, 10s);
    json::Value answer = parseOneLine(bridged.out);
    EXPECT_EQ(bridged.exitCode, 1);
    EXPECT_EQ(answer["errorDomain"], "NEVPNErrorDomain");
    EXPECT_EQ(answer["errorCode"], 5);
    EXPECT_EQ(answer["error"], "The VPN preferences could not be read or written. " + locked) << bridged.out;

    EXPECT_EQ(simmed.exitCode, 1);
    EXPECT_EQ(simmed.err, "netext-sim: " + locked + "\n");
    EXPECT_GE(simmed.elapsed, 10s);
    // Once the holder has gone, everything works again.
    installProfile();
}

}  // namespace blackbox
