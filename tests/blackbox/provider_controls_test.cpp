// The controls of the stand-in provider: its status file, its connect delay, and signals to the
// process the system recorded, never to any other.
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "harness.h"

namespace blackbox {

namespace {

namespace fs = std::filesystem;

const std::string startRequest = R"({"runtimeConfig":{"server":"vpn.example.net"}})";

// The state letter of /proc/PID/stat: 'T' when stopped; '?' when it is gone.
char processState(pid_t pid)
{
    std::string stat = readFile("/proc/" + std::to_string(pid) + "/stat");
    auto close = stat.rfind(')');
    return close == std::string::npos || close + 2 >= stat.size() ? '?' : stat[close + 2];
}

mode_t modeOf(const std::string& path)
{
    struct stat info;
    return ::lstat(path.c_str(), &info) == 0 ? info.st_mode & 07777 : 0;
}

}  // namespace

class ProviderControls : public SimulatedSystem {};

TEST_F(ProviderControls, ProviderShowsTheControlsInForce)
{
    expectOutput(sim({"provider"}),
                 R"({"connectDelay":300,"failStart":null,"failedMessages":[],"messages":[],"pid":null,"reply":"live",)"
                 R"("running":false})",
                 0);
    simJson({"provider", "fail-start", "TLS handshake failed"});
    simJson({"provider", "connect-delay", "0"});
    expectOutput(sim({"provider", "reply", temporaryFile("reply", "bytes")}),
                 R"({"connectDelay":0,"failStart":"TLS handshake failed","failedMessages":[],"messages":[],)"
                 R"("pid":null,"reply":"file","running":false})",
                 0);
    for (const char* mode : {"none", "silent", "live"}) {
        SCOPED_TRACE(mode);
        EXPECT_EQ(simJson({"provider", "reply", mode})["reply"], mode);
    }
    // The start it applies to consumes the fail-start; the delay stays for the next starts.
    installProfile();
    EXPECT_EQ(bridge({"start"}, startRequest).exitCode, 1);
    json::Value after = simJson({"provider"});
    EXPECT_TRUE(after["failStart"].is_null()) << after;
    EXPECT_EQ(after["connectDelay"], 0);
    EXPECT_EQ(simJson({"provider", "fail-start", "again"})["failStart"], "again");
    EXPECT_TRUE(simJson({"provider", "fail-start", "none"})["failStart"].is_null());
}

// Only lower bounds: a loaded machine makes every start slower, never faster.
TEST_F(ProviderControls, ConnectDelayIsUsedByEveryNextStart)
{
    installProfile();
    simJson({"provider", "connect-delay", "1500"});
    for (int start = 0; start < 2; ++start) {
        SCOPED_TRACE(start);
        RunResult started = bridge({"start"}, startRequest);
        EXPECT_EQ(started.exitCode, 0) << started.out;
        EXPECT_GE(started.elapsed, 1500ms);
        ASSERT_EQ(bridge({"stop"}).exitCode, 0);
    }
    // Past the bridge's 20 s wait: the start times out while the tunnel still connects.
    simJson({"provider", "connect-delay", "3600000"});
    RunResult waited = bridge({"start"}, startRequest, 40s);
    expectOutput(
        waited,
        R"({"error":"VPN did not connect; system status connecting (2); phase starting","ok":false,"stage":"load-all-preferences"})",
        1);
    EXPECT_EQ(simJson({"provider"})["running"], true);
}

TEST_F(ProviderControls, StatusFileIsWrittenWholeAndRemoved)
{
    installProfile();
    std::string bytes = "{\"state\":\"connected\",\n\"note\":\"\xff\"}";
    bytes += '\0';
    bytes += "tail";
    expectOutput(sim({"provider", "status-file", temporaryFile("status", bytes)}),
                 R"({"connectDelay":300,"failStart":null,"failedMessages":[],"messages":[],"pid":null,"reply":"live",)"
                 R"("running":false})",
                 0);
    EXPECT_EQ(readFile(statusFilePath()), bytes);
    EXPECT_EQ(modeOf(statusFilePath()), 0600u);
    for (fs::path folder = fs::path(statusFilePath()).parent_path(); folder != fs::path(root);
         folder = folder.parent_path())
        EXPECT_EQ(modeOf(folder), 0700u) << folder;

    const std::string object = R"({"lastError":"handshake","state":"error"})";
    writeStatusFile(object);
    EXPECT_EQ(parseOneLine(bridge({"status"}).out)["result"]["diagnostics"], json::read(object));

    simJson({"provider", "status-file", "none"});
    EXPECT_FALSE(fs::exists(statusFilePath()));
    EXPECT_FALSE(parseOneLine(bridge({"status"}).out)["result"].contains("diagnostics"));
    // Nothing to remove, not even a container, is no failure.
    simJson({"provider", "status-file", "none"});
    simJson({"container", "remove"});
    simJson({"provider", "status-file", "none"});
    EXPECT_FALSE(fs::exists(containerPath()));

    // A file named like the word is given as a path.
    temporaryFile("none", "{}");
    RunResult byPath = runProgram("/bin/sh",
                                  {"-c", "cd \"$1\" && exec \"$0\" provider status-file ./none",
                                   buildDirectory() + "/netext-sim", temporary},
                                  "", environment());
    EXPECT_EQ(byPath.exitCode, 0) << byPath.err;
    EXPECT_EQ(readFile(statusFilePath()), "{}");
}

// As the provider writes it: under the lock, with what killed writers left swept, and never
// through a link.
TEST_F(ProviderControls, StatusFileSweepsTemporariesAndFollowsNoLink)
{
    const fs::path folder = fs::path(statusFilePath()).parent_path();
    fs::create_directories(folder);
    const fs::path left = folder / "provider-status.json.tmp.123456789";
    std::ofstream(left) << R"({"state":"conn)";
    std::ofstream(folder / "notes.txt") << "mine";
    simJson({"provider", "status-file", temporaryFile("status", "{}")});
    EXPECT_FALSE(fs::exists(left));
    EXPECT_EQ(readFile((folder / "notes.txt").string()), "mine");

    // The container's folder replaced by a link to somewhere else.
    const fs::path elsewhere = temporary + "/elsewhere";
    fs::create_directories(elsewhere);
    fs::remove_all(containerPath() + "/Library");
    fs::create_directory_symlink(elsewhere, containerPath() + "/Library");
    RunResult refused = sim({"provider", "status-file", temporaryFile("status", "{}")});
    EXPECT_EQ(refused.exitCode, 1);
    EXPECT_EQ(refused.out, "");
    EXPECT_EQ(refused.err.rfind("netext-sim: ", 0), 0u) << refused.err;
    EXPECT_TRUE(fs::is_empty(elsewhere));
    EXPECT_EQ(sim({"provider", "status-file", "none"}).exitCode, 1);
}

TEST_F(ProviderControls, StatusFilesThatCannotBeReadSayWhy)
{
    const std::string fifo = temporary + "/fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const std::string huge = temporaryFile("huge", "");
    fs::resize_file(huge, (std::uintmax_t{256} << 20) + 1);
    const struct {
        std::string path;
        std::string reason;
    } cases[] = {
        {temporary + "/missing", "No such file or directory"},
        {temporary, "not a regular file"},
        {fifo, "not a regular file"},
        {huge, "larger than 256 MiB"},
    };
    for (const auto& [path, reason] : cases) {
        SCOPED_TRACE(path);
        RunResult refused = sim({"provider", "status-file", path});
        EXPECT_FALSE(refused.timedOut);
        EXPECT_EQ(refused.exitCode, 1);
        EXPECT_EQ(refused.out, "");
        EXPECT_EQ(refused.err, "netext-sim: cannot read " + path + ": " + reason + "\n");
    }
    EXPECT_FALSE(fs::exists(statusFilePath()));
}

TEST_F(ProviderControls, HangResumeAndCrashTheRecordedProvider)
{
    for (const char* action : {"crash", "hang", "resume"}) {
        RunResult none = sim({"provider", action});
        EXPECT_EQ(none.exitCode, 1) << action;
        EXPECT_EQ(none.out, "");
        EXPECT_EQ(none.err, "netext-sim: no provider is running\n");
    }
    installProfile();
    const pid_t pid = startTunnel();
    json::Value hung = simJson({"provider", "hang"});
    EXPECT_EQ(hung["running"], true);
    EXPECT_EQ(hung["pid"], pid);
    EXPECT_EQ(processState(pid), 'T');
    // A hung provider is still the tunnel: the system sees it running.
    EXPECT_EQ(parseOneLine(bridge({"status"}).out)["result"]["status"], "connected");

    simJson({"provider", "resume"});
    EXPECT_NE(processState(pid), 'T');
    RunResult read = bridge({"read-log"}, R"({"type":"tun"})");
    EXPECT_EQ(read.exitCode, 0) << read.out;

    // Stopped or not, a crash ends it, and the system records it as it finds any crash.
    simJson({"provider", "hang"});
    json::Value crashed = simJson({"provider", "crash"});
    EXPECT_EQ(crashed["running"], false);
    EXPECT_TRUE(crashed["pid"].is_null());
    EXPECT_TRUE(processState(pid) == '?' || processState(pid) == 'Z');
    EXPECT_EQ(simJson({"tunnel"})["status"], 1);
    script({"1", "2", "1"});
    expectOutput(bridge({"start"}, startRequest),
                 R"({"error":"VPN did not connect; system status disconnected (1); system error )"
                 R"(NEVPNConnectionErrorDomain (12); The Packet Tunnel provider exited unexpectedly.",)"
                 R"("ok":false,"stage":"load-all-preferences"})",
                 1);
}

// A record whose pid now belongs to another process (the provider ended, its pid reused) is not a
// provider: that process gets no signal.
TEST_F(ProviderControls, APidThatIsAnotherProcessNowGetsNoSignal)
{
    installProfile();
    startTunnel();
    simJson({"provider", "crash"});
    const pid_t other = launch("/bin/sleep", {"30"}, {});
    json::Value tunnel = json::read(readFile(root + "/tunnel.json"));
    tunnel["provider"]["pid"] = other;
    // Another process's start time, as a reused pid would have.
    tunnel["provider"]["startTime"] = 1;
    std::ofstream(root + "/tunnel.json", std::ios::binary | std::ios::trunc) << json::write(tunnel) << "\n";
    for (const char* action : {"hang", "crash"}) {
        RunResult refused = sim({"provider", action});
        EXPECT_EQ(refused.exitCode, 1) << action;
        EXPECT_EQ(refused.err, "netext-sim: no provider is running\n");
        EXPECT_NE(processState(other), 'T');
        EXPECT_EQ(::kill(other, 0), 0);
    }
    ::kill(other, SIGKILL);
    ::waitpid(other, nullptr, 0);
}

}  // namespace blackbox
